// A stand-in agent application for the hand-off's end-to-end test: opened with a "claude://...?q=..." or
// "codex://...?prompt=..." URL, it shows a window with a focused text editor holding that item, exposes it over
// AT-SPI, counts Return presses, writes its pid to FAKE_AGENT_STATE_DIR/pid, and on SIGUSR1 writes its document
// (the text, then the number of images, then the number of Return presses) to FAKE_AGENT_STATE_DIR/document.

#include <csignal>
#include <fstream>

#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTextDocument>
#include <QTextEdit>
#include <QUrl>
#include <QUrlQuery>
#include <QMainWindow>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2];

class Editor : public QTextEdit {
public:
    int returns = 0;
    int images = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            ++returns;
            return;
        }
        QTextEdit::keyPressEvent(event);
    }
    bool canInsertFromMimeData(const QMimeData* source) const override {
        return source->hasImage() || source->hasFormat("image/png") || QTextEdit::canInsertFromMimeData(source);
    }
    void insertFromMimeData(const QMimeData* source) override {
        // Images become attachments, counted; text is inserted as plain text.
        if (source->hasFormat("image/png")) {
            ++images;
            return;
        }
        insertPlainText(source->text());
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString stateDir = qEnvironmentVariable("FAKE_AGENT_STATE_DIR");
    QString item;
    if (argc > 1) {
        const QUrlQuery query(QUrl(QString::fromUtf8(argv[1])));
        item = query.hasQueryItem("q") ? query.queryItemValue("q", QUrl::FullyDecoded)
                                       : query.queryItemValue("prompt", QUrl::FullyDecoded);
    }
    QMainWindow window;  // a frame, as agent applications' windows are
    auto* composer = new Editor;
    Editor& editor = *composer;
    window.setCentralWidget(composer);
    editor.setAcceptRichText(false);
    editor.setPlainText(item);
    window.resize(600, 400);
    window.show();
    window.activateWindow();
    editor.setFocus();

    socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe);
    std::signal(SIGUSR1, [](int) {
        char c = 1;
        (void)!write(signalPipe[0], &c, 1);
    });
    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char c;
        (void)!read(signalPipe[1], &c, 1);
        std::ofstream out((stateDir + "/document.tmp").toStdString(), std::ios::binary);
        out << editor.toPlainText().toStdString() << '\n' << editor.images << '\n' << editor.returns << '\n';
        out.close();
        std::rename((stateDir + "/document.tmp").toStdString().c_str(), (stateDir + "/document").toStdString().c_str());
    });
    std::ofstream((stateDir + "/pid").toStdString()) << getpid() << '\n';
    return app.exec();
}

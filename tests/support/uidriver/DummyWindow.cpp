// A window of its own process that takes the focus and keeps it until the process is stopped: the application
// in front while the interface test runs.

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Dummy meeting app"));
    window.resize(320, 200);
    window.show();
    // Activation waits for the window to be mapped; ask once the loop runs.
    QTimer::singleShot(0, &window, [&window] { window.activateWindow(); });
    return application.exec();
}

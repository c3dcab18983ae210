/*
 * Runs a four-step setup dialog: welcome, permissions, agent connection and a closing summary.
 * Every change of state, whether the step, the chosen client, the connection status or the copied
 * flag, redraws the whole surface in render after discarding the old widgets. next and back move
 * between steps; past either end they close the dialog and call onFinish, with true or false. The
 * finished flag ensures onFinish runs once, so closing the window counts as a cancel only when
 * neither end was reached. A missing scheduler or permission probe gets a default, and a shared
 * lifetime token keeps late callbacks from touching a destroyed wizard.
 */
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"

#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>

#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/PermissionStatus.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/MainThread.hpp"

namespace corvane {
namespace {

// The wizard's window: closing it by any means tells the wizard first.
class SetupPanel : public QDialog {
public:
    std::function<void()> willClose;
    std::function<void()> returnPressed;

protected:
    // Return acts as the next button on every step.
    void keyPressEvent(QKeyEvent* event) override {
        // Both Return and keypad Enter count; with no handler set, the key goes to QDialog's
        // normal handling.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && returnPressed) {
            returnPressed();
            return;
        }
        QDialog::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        if (willClose) willClose();
        QDialog::closeEvent(event);
    }
    // Escape goes through close, so closeEvent runs willClose instead of the dialog only hiding.
    void reject() override { close(); }
};

struct ClientChoice {
    const char* title;
    const char* id;
};
// The index in this array is the combo box index that selectClient receives, and the id is what
// onConnect and onFinish get.
constexpr ClientChoice clients[3] = {
    {"T3 Code", "t3"}, {"Claude Desktop", "claude"}, {"ChatGPT via Codex desktop", "chatgpt"}};

Color green(bool dark) { return dark ? Color{0.43, 0.85, 0.55, 1} : Color{0.12, 0.45, 0.23, 1}; }
Color amber(bool dark) { return dark ? Color{1.0, 0.72, 0.35, 1} : Color{0.57, 0.35, 0.06, 1}; }

}  // namespace

SetupWizard::SetupWizard(Environment environment) : environment_(std::move(environment)) {
    if (!environment_.schedule) {
        environment_.schedule = [](double seconds, std::function<void()> work) -> std::function<void()> {
            // The returned function cancels by invalidating the timer, and its captured shared
            // pointer keeps the timer alive until then.
            auto timer = std::make_shared<platform::desktop::Timer>(
                platform::desktop::Timer::singleShot(platform::desktop::Timer::Seconds(seconds), std::move(work)));
            return [timer] { timer->invalidate(); };
        };
    }
    if (!environment_.inputMonitoringGranted) {
        environment_.inputMonitoringGranted = [] { return PermissionStatus::probes().listenEventAccess(); };
    }
    auto* window = new SetupPanel();
    // These flags leave only a title and a close button.
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(QStringLiteral("Set up Corvane"));
    window->setFixedSize(530, 420);
    std::weak_ptr<int> alive = lifetime_;
    window->willClose = [this, alive] {
        if (!alive.expired()) windowWillClose();
    };
    window->returnPressed = [this, alive] {
        if (!alive.expired()) next();
    };
    panel = window;
    surface = new platform::desktop::LayerView(panel);
    surface->setGeometry(0, 0, 530, 420);
}

SetupWizard::~SetupWizard() {
    lifetime_.reset();
    // Deleting the panel also deletes the surface, its child.
    delete panel;
}

void SetupWizard::show() {
    render();
    // In a control test the widgets are built, but the window is never shown.
    if (environment_.launch.controlTest) return;
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void SetupWizard::render() {
    // The button being clicked may be among them: take them out now, delete them once the click is over.
    for (QWidget* child : surface->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->setParent(nullptr);
        child->deleteLater();
    }
    const bool dark = CorvaneStyle::dark();
    panel->setProperty("appearance", dark ? QStringLiteral("DarkAqua") : QStringLiteral("Aqua"));
    surface->setBackgroundColor(dark ? Color::rgb255(16, 26, 43) : Color::white());
    const Color ink = CorvaneStyle::ink();
    const Color muted = CorvaneStyle::muted();
    // Every button handler checks this weak copy when clicked, so a click delivered after
    // destruction does nothing.
    std::weak_ptr<int> alive = lifetime_;

    const auto label = [&](const std::string& text, double size, FontWeight weight, const Color& colour,
                           platform::desktop::Rect frame) {
        auto* l = new TextLabel(text, surface);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        l->setFont(CorvaneStyle::font(size, weight));
        setTextColor(*l, colour);
        setFrame(*l, frame);
        l->show();
        return static_cast<QLabel*>(l);
    };
    const auto button = [&](const std::string& title, bool primary, platform::desktop::Rect frame,
                            std::function<void()> action) {
        auto* b = new PushButton(title, surface);
        b->setAutoDefault(false);
        CorvaneStyle::button(*b, primary);
        setFrame(*b, frame);
        QObject::connect(b, &QPushButton::clicked, b, [alive, action = std::move(action)] {
            if (!alive.expired()) action();
        });
        b->show();
        return b;
    };

    // Steps are shown from one: step 0 reads "Step 1 of 4".
    label("Step " + std::to_string(step + 1) + " of 4", 11, FontWeight::medium, muted, {28, 22, 474, 18});
    // On the first step this button reads "Later", and back then finishes the wizard with false.
    button(step == 0 ? "Later" : "Back", false, {28, 372, 88, 32}, [this] { back(); });
    PushButton* nextButton =
        button(step == 3 ? "Finish setup" : "Continue", true, {364, 372, 138, 32}, [this] { next(); });
    nextButton->setObjectName(QStringLiteral("next"));

    if (step == 0) {
        label("Welcome to Corvane", 24, FontWeight::semibold, ink, {28, 61, 474, 36});
        label("Listen to your microphone and meeting app. Transcribe locally, then create a recap with your existing "
              "agent.",
              13, FontWeight::regular, ink, {28, 117, 474, 56});
        label("Speech models are included. Audio stays in memory. Final notes and screenshots you choose to keep are "
              "saved. Your agent's history can retain shared text and images.",
              13, FontWeight::regular, ink, {28, 190, 474, 80});
        label("Use headphones to avoid transcribing remote voices twice.", 12, FontWeight::regular, ink,
              {28, 290, 474, 35});
    } else if (step == 1) {
        label("Allow meeting capture", 24, FontWeight::semibold, ink, {28, 61, 474, 36});
        // The three statuses line up with names by index, and permission(i) receives the same
        // index.
        const auto statuses = PermissionStatus::current(environment_.inputMonitoringGranted());
        const char* names[3] = {"Microphone", "Screen & system audio", "Global shortcut"};
        for (int i = 0; i < 3; ++i) {
            const double y = 117 + 60 * i;
            const std::string& status = statuses[static_cast<std::size_t>(i)];
            label(names[i], 13, FontWeight::medium, ink, {28, y, 360, 20});
            // Only "Allowed" is green; every other status is amber.
            QLabel* s = label(status, 12, FontWeight::regular, status == "Allowed" ? green(dark) : amber(dark),
                              {28, y + 21, 360, 18});
            s->setObjectName(QStringLiteral("status%1").arg(i));
            PushButton* b = button(status == "Not requested" ? "Allow…" : "Manage", false, {400, y + 4, 102, 32},
                                   [this, i] { permission(i); });
            b->tag = i;
        }
        label("The sound server and the X server grant access. You can finish setup now and change permissions "
              "later in Settings.", 12,
              FontWeight::regular, muted, {28, 306, 474, 38});
    } else if (step == 2) {
        label("Connect your agent", 24, FontWeight::semibold, ink, {28, 61, 474, 36});
        auto* popup = new QComboBox(surface);
        popup->setObjectName(QStringLiteral("client"));
        int selected = 0;
        for (int i = 0; i < 3; ++i) {
            popup->addItem(QString::fromUtf8(clients[i].title));
            // A client that matches no id leaves the first entry selected.
            if (client == clients[i].id) selected = i;
        }
        popup->setCurrentIndex(selected);
        popup->setFont(CorvaneStyle::font(13));
        setFrame(*popup, {28, 115, 474, 30});
        // activated fires only on a user choice, so setCurrentIndex above does not trigger
        // selectClient.
        QObject::connect(popup, qOverload<int>(&QComboBox::activated), popup, [this, alive](int index) {
            if (!alive.expired()) selectClient(index);
        });
        popup->show();
        button("Configure connection", false, {28, 159, 232, 32}, [this] { connect(); });
        button(promptCopied ? "Copied" : "Copy connection prompt", false, {270, 159, 232, 32}, [this] {
            copyPrompt();
        })->setObjectName(QStringLiteral("copy"));
        // With no status yet, general guidance is shown instead.
        const std::string status =
            connectionStatus.empty()
                ? "Use your existing agent account. Setup adds its local connection. To paste a finished recap into a "
                  "desktop chat, turn on assistive technologies (the accessibility bus) in the desktop's "
                  "Accessibility settings."
                : connectionStatus;
        label(status, 13, FontWeight::regular, ink, {28, 211, 474, 74})->setObjectName(QStringLiteral("status"));
    } else {
        label("Ready for your first meeting", 24, FontWeight::semibold, ink, {28, 61, 474, 65});
        // With no shortcut provider, the fnSpace shortcut is described.
        const MeetingShortcut shortcut = environment_.shortcut ? environment_.shortcut() : MeetingShortcut::fnSpace;
        const std::string keys = shortcut == MeetingShortcut::keypadOnly ? std::string("the keypad + key")
                                                                          : std::string(shortcut.title());
        label("Bring the meeting app to the front, then use Start meeting or " + keys +
                  ". The app stays fixed even when you switch windows.",
              13, FontWeight::regular, ink, {28, 139, 474, 64});
        label("Recaps go to Documents/Corvane/meetings. Cancel discards local meeting contents. Unsaved text is lost "
              "if the app exits.",
              13, FontWeight::regular, ink, {28, 221, 474, 72});
    }
}

void SetupWizard::setConnectionStatus(const std::string& status) {
    connectionStatus = status;
    // Only the connection step shows the status, so other steps are not redrawn.
    if (step == 2) render();
}

void SetupWizard::next() {
    if (step < 3) {
        ++step;
        render();
        return;
    }
    // Once finished, further presses do nothing.
    if (finished) return;
    finished = true;
    // close runs windowWillClose, which returns early because finished is already set, so onFinish
    // runs once, with true.
    panel->close();
    onFinish(true, client);
}

void SetupWizard::back() {
    if (step > 0) {
        --step;
        render();
        return;
    }
    if (finished) return;
    finished = true;
    panel->close();
    // As in next, close runs before onFinish, and the guard in windowWillClose keeps this the only
    // call.
    onFinish(false, client);
}

void SetupWizard::windowWillClose() {
    // Closing the window before either end reports a cancel with the current client.
    if (finished) return;
    finished = true;
    onFinish(false, client);
}

void SetupWizard::permission(int index) {
    std::weak_ptr<int> alive = lifetime_;
    // The step is redrawn after the permission is managed, so it shows the new statuses.
    PermissionStatus::manage(index, [this, alive] {
        if (!alive.expired()) render();
    });
}

void SetupWizard::selectClient(int index) {
    // Only indexes 0 to 2 match the clients array.
    if (index < 0 || index > 2) return;
    client = clients[index].id;
    // The old status described the previous client, so it is cleared.
    connectionStatus.clear();
    render();
}

void SetupWizard::connect() {
    // The status is shown before onConnect runs, which may replace it through setConnectionStatus.
    connectionStatus = "Configuring…";
    render();
    onConnect(client);
}

void SetupWizard::copyPrompt() {
    // With no clipboard, nothing is copied, but the button still reads "Copied".
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(QString::fromUtf8(connectionPrompt));
    }
    promptCopied = true;
    render();
    std::weak_ptr<int> alive = lifetime_;
    environment_.schedule(2.0, [this, alive] {
        // This skips the reset if the wizard is gone or the flag was already cleared.
        if (alive.expired() || !promptCopied) return;
        promptCopied = false;
        if (step == 2) render();
    });
}

}  // namespace corvane

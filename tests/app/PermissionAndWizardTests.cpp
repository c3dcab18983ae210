// Permission statuses and their requests over scripted probes, and the setup wizard's steps.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>

#include "CorvaneRecorder/checks/OverlayProbe.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/PermissionStatus.hpp"
#include "CorvaneRecorder/ui/panels/SetupWizard.hpp"
#include "Platform/desktop/Workspace.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "tests/support/overlay/OverlayFixture.hpp"

using namespace corvane;
using namespace corvane::testing;
using Microphone = PermissionProbes::Microphone;

namespace {

// Scripted platform answers; records every request and opened address.
struct FakePlatform {
    // By default everything is granted and settings pages open. Each test changes only the fields
    // it needs.
    Microphone microphone = Microphone::authorized;
    bool screen = true;
    bool listen = true;
    bool opens = true;
    // Every request and every opened page appends one entry, so tests can compare the exact
    // sequence of platform calls.
    std::vector<std::string> log;
    // The microphone request does not answer at once. Its completion is held here until the test
    // calls it, so code that waits for the answer can be observed both before and after.
    std::function<void()> pendingMicrophoneAnswer;

    // The lambdas capture this, so the FakePlatform must outlive any probes installed from it.
    // Field changes made later are seen by the next probe call.
    PermissionProbes probes() {
        PermissionProbes p;
        p.microphone = [this] { return microphone; };
        p.requestMicrophone = [this](std::function<void()> done) {
            log.push_back("request microphone");
            pendingMicrophoneAnswer = std::move(done);
        };
        p.screenCaptureAccess = [this] { return screen; };
        p.requestScreenCaptureAccess = [this] { log.push_back("request screen"); };
        p.listenEventAccess = [this] { return listen; };
        p.requestListenEventAccess = [this] { log.push_back("request listen"); };
        // The sound page logs "open sound" and every other page logs "open keyboard". The return
        // value reports whether the page opened.
        p.openSettings = [this](platform::desktop::workspace::SettingsPage page) {
            log.push_back(page == platform::desktop::workspace::SettingsPage::sound ? "open sound" : "open keyboard");
            return opens;
        };
        return p;
    }
};

// Installs the fake probes for one scope and restores the system probes in the destructor, which
// also runs when an ASSERT ends the test early.
struct ProbeScope {
    explicit ProbeScope(FakePlatform& fake) { PermissionStatus::setProbes(fake.probes()); }
    ~ProbeScope() { PermissionStatus::setProbes(PermissionProbes::system()); }
};

// Collects the text of direct child labels and the titles of direct child buttons wrapped in
// brackets, so "[Later]" matches only a button and "Later" only a label.
std::vector<std::string> texts(QWidget* surface) {
    std::vector<std::string> result;
    for (QWidget* v : surface->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (auto* l = dynamic_cast<QLabel*>(v)) result.push_back(l->text().toStdString());
        if (auto* b = dynamic_cast<PushButton*>(v)) result.push_back("[" + b->title() + "]");
    }
    return result;
}

bool shows(QWidget* surface, const std::string& text) {
    const auto all = texts(surface);
    return std::find(all.begin(), all.end(), text) != all.end();
}

// Returns the first direct child button with exactly that title, or nullptr if there is none.
PushButton* buttonTitled(QWidget* surface, const std::string& title) {
    for (auto* b : surface->findChildren<PushButton*>(Qt::FindDirectChildrenOnly)) {
        if (b->title() == title) return b;
    }
    return nullptr;
}

}  // namespace

TEST(PermissionStatus, StatusTextsFollowTheProbes) {
    FakePlatform fake;
    ProbeScope scope(fake);
    struct Case {
        Microphone microphone;
        bool screen, listen, listening;
        std::vector<std::string> expected;
    };
    // The rows are the microphone, screen capture and the key listener. For the listener,
    // listening gives "Allowed" even when the access probe is false (the restricted row). When not
    // listening, it reads "Needs access" without access and "Listener unavailable" with access.
    const std::vector<Case> cases{
        {Microphone::authorized, true, true, true, {"Allowed", "Allowed", "Allowed"}},
        {Microphone::notDetermined, false, true, false, {"Not requested", "Needs access", "Listener unavailable"}},
        {Microphone::denied, true, false, false, {"Denied", "Allowed", "Needs access"}},
        {Microphone::restricted, true, false, true, {"Restricted", "Allowed", "Allowed"}},
        {Microphone::unknown, true, true, false, {"Unknown", "Allowed", "Listener unavailable"}},
    };
    for (const Case& c : cases) {
        // The probes read these fields live through the captured pointer, so each case only needs
        // to change them.
        fake.microphone = c.microphone;
        fake.screen = c.screen;
        fake.listen = c.listen;
        EXPECT_EQ(PermissionStatus::current(c.listening), c.expected);
    }
}

TEST(PermissionStatus, ManagePromptsOrOpensTheSettingsPage) {
    FakePlatform fake;
    ProbeScope scope(fake);
    int completions = 0;
    const auto done = [&] { ++completions; };

    // Indices 3 and -1 fall outside the three rows, so they cause no platform call and no
    // completion.
    PermissionStatus::manage(3, done);
    PermissionStatus::manage(-1, done);
    EXPECT_TRUE(fake.log.empty());
    EXPECT_EQ(completions, 0);

    fake.microphone = Microphone::notDetermined;
    // An undetermined microphone is asked for. The completion waits for the held answer and runs
    // only when that answer is called.
    PermissionStatus::manage(0, done);
    EXPECT_EQ(fake.log, std::vector<std::string>{"request microphone"});
    EXPECT_EQ(completions, 0) << "the completion waits for the answer";
    fake.pendingMicrophoneAnswer();
    EXPECT_EQ(completions, 1);

    fake.log.clear();
    fake.microphone = Microphone::denied;
    // A denied microphone opens the sound page instead and completes at once, which brings
    // completions to 2.
    PermissionStatus::manage(0, done);
    EXPECT_EQ(fake.log, std::vector<std::string>{"open sound"}) << "the sound server's page of the desktop settings";
    EXPECT_EQ(completions, 2);

    fake.log.clear();
    // Screen capture is granted, so there is no platform call. The completion still runs, bringing
    // the count to 3, as the later check of 4 implies.
    PermissionStatus::manage(1, done);
    EXPECT_EQ(fake.log, std::vector<std::string>{}) << "granted: no prompt; the X server has no settings page";

    fake.log.clear();
    fake.listen = false;
    fake.opens = false;
    // Without listen access, the listener is requested and the keyboard page is opened. The open
    // fails, yet the completion runs and brings the count to 4.
    PermissionStatus::manage(2, done);
    EXPECT_EQ(fake.log, (std::vector<std::string>{"request listen", "open keyboard"}));
    EXPECT_EQ(completions, 4) << "nothing opened, the completion still runs";
}

// With no settings program to start (neither GNOME Settings nor KDE System Settings installed), "Manage" says in its
// row what to open by hand, and so does "Open keyboard settings" in the shortcut's notice; a later attempt that
// opens the page shows the status again.
TEST(PermissionStatus, WithoutASettingsProgramTheRowSaysWhatToOpenByHand) {
    ensureApplication();
    FakePlatform fake;
    ProbeScope scope(fake);
    fake.listen = false;
    fake.opens = false;
    // Null completions are accepted. Both opens fail, so rows 0 and 2 show by-hand text in place
    // of their status, while screen capture still reads Allowed.
    PermissionStatus::manage(0, nullptr);
    PermissionStatus::manage(2, nullptr);
    EXPECT_EQ(PermissionStatus::current(false), (std::vector<std::string>{"Open Sound settings by hand", "Allowed",
                                                                          "Open Keyboard settings by hand"}));
    EXPECT_EQ(PermissionStatus::openShortcutSettings(), "Open Keyboard settings by hand");

    fake.opens = true;
    // Now the open succeeds, so row 0 shows its status again while row 2 keeps its by-hand text.
    // openShortcutSettings then returns no text.
    PermissionStatus::manage(0, nullptr);
    EXPECT_EQ(PermissionStatus::current(false),
              (std::vector<std::string>{"Allowed", "Allowed", "Open Keyboard settings by hand"}));
    EXPECT_EQ(PermissionStatus::openShortcutSettings(), std::nullopt);

    OverlayHarness harness;
    Overlay& overlay = harness.make();
    overlay.setShortcutAccess(ShortcutAccess::permissionRequired);
    overlay.showOpenByHand("Open Keyboard settings by hand");
    // Passing the same by-hand text twice still shows it only once in the notice, after the
    // sentence for permissionRequired.
    overlay.showOpenByHand("Open Keyboard settings by hand");
    EXPECT_EQ(probe(overlay).shortcutNotice()->text().toStdString(),
              "The shortcut needs the X server's key events. Open Keyboard settings by hand.");
}

// The last step names the start shortcut the user chose, as a Linux keyboard prints it.
TEST(SetupWizard, TheLastStepNamesTheChosenShortcut) {
    ensureApplication();
    FakePlatform fake;
    ProbeScope scope(fake);
    const std::pair<MeetingShortcut, std::string> cases[] = {
        {MeetingShortcut::controlOptionM, "Ctrl + Alt + M"},
        {MeetingShortcut::controlOptionR, "Ctrl + Alt + R"},
        {MeetingShortcut::fnSpace, "Fn + Space"},
        {MeetingShortcut::keypadOnly, "the keypad + key"},
    };
    for (const auto& [shortcut, keys] : cases) {
        SCOPED_TRACE(keys);
        // Only the shortcut provider changes from case to case. Steps count from 0 and the counter
        // shows step + 1 of 4, so step 3 is the last step.
        SetupWizard::Environment environment{nullptr, [] { return true; }, LaunchOptions{true, false, false},
                                             [shortcut = shortcut] { return shortcut; }};
        SetupWizard wizard(std::move(environment));
        // The step is set directly and render() is called, so the last step is drawn without going
        // through the earlier ones.
        wizard.step = 3;
        wizard.render();
        EXPECT_TRUE(shows(wizard.surface, "Bring the meeting app to the front, then use Start meeting or " + keys +
                                              ". The app stays fixed even when you switch windows."));
    }
}

TEST(SetupWizard, StepsAdvanceWithReturnAndTheWizardEndsOnce) {
    ensureApplication();
    FakePlatform fake;
    ProbeScope scope(fake);
    ManualScheduler scheduler;
    // The first Environment field gets a manual scheduler here; other tests pass nullptr where no
    // timers are checked.
    SetupWizard wizard({scheduler.scheduler(), [] { return true; }, LaunchOptions{true, false, false}, nullptr});
    std::vector<std::pair<bool, std::string>> finishes;
    wizard.onFinish = [&](bool completed, const std::string& client) { finishes.emplace_back(completed, client); };
    wizard.render();
    EXPECT_TRUE(shows(wizard.surface, "Step 1 of 4"));
    EXPECT_TRUE(shows(wizard.surface, "[Later]"));
    for (int expected = 1; expected <= 3; ++expected) {
        // Each Return press sent to the panel moves forward one step, giving 1, 2 and 3 in turn.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(wizard.panel, &press);
        EXPECT_EQ(wizard.step, expected);
    }
    // On the last step the forward button reads "Finish setup".
    EXPECT_TRUE(shows(wizard.surface, "[Finish setup]"));
    // This goes back to step 2 and then chooses client index 1, which is "claude".
    wizard.back();
    wizard.selectClient(1);
    EXPECT_EQ(wizard.client, "claude");
    // Closing on step 2 ends the wizard once, not completed, with the client chosen so far.
    wizard.panel->show();
    // Closing reports once, and the three back() calls after it must not add further entries.
    wizard.panel->close();
    wizard.back();
    wizard.back();
    wizard.back();
    EXPECT_EQ(finishes, (std::vector<std::pair<bool, std::string>>{{false, "claude"}}));
}

TEST(SetupWizard, FinishAndLaterReportCompletion) {
    ensureApplication();
    FakePlatform fake;
    ProbeScope scope(fake);
    // Both paths must end with exactly one onFinish call, with completed true only on the finish
    // path.
    for (bool finish : {true, false}) {
        SetupWizard wizard({nullptr, [] { return true; }, LaunchOptions{true, false, false}, nullptr});
        int calls = 0;
        // The flag is seeded to the opposite of the expected value, so a callback that never runs
        // makes the check fail.
        bool completed = !finish;
        wizard.onFinish = [&](bool c, const std::string&) {
            ++calls;
            completed = c;
        };
        wizard.render();
        if (finish) {
            // From step 0, three next() calls reach the last step and the fourth is taken there.
            for (int i = 0; i < 4; ++i) wizard.next();
        } else {
            wizard.back();
        }
        // windowWillClose follows in both branches, and only one report is allowed in total.
        wizard.windowWillClose();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(completed, finish);
    }
}

// On the permission step, input monitoring reads "Allowed" from the listen probe alone, while the
// overlay's text also depends on listening.
TEST(SetupWizard, PermissionStepReadsGrantedInputMonitoringAsAllowed) {
    ensureApplication();
    FakePlatform fake;
    fake.microphone = Microphone::notDetermined;
    ProbeScope scope(fake);
    SetupWizard wizard({nullptr, [] { return true; }, LaunchOptions{true, false, false}, nullptr});
    wizard.step = 1;
    wizard.render();
    // Status labels are found by object name: status0 is the microphone row and status2 is input
    // monitoring.
    auto* input = wizard.surface->findChild<QLabel*>(QStringLiteral("status2"));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->text().toStdString(), "Allowed") << "the overlay would read Listener unavailable";
    EXPECT_TRUE(shows(wizard.surface, "[Allow…]"));
    // "Allow…" triggers the microphone request. The fake then answers as authorized by changing
    // the field before calling the held completion.
    buttonTitled(wizard.surface, "Allow…")->click();
    EXPECT_EQ(fake.log, std::vector<std::string>{"request microphone"});
    fake.microphone = Microphone::authorized;
    fake.pendingMicrophoneAnswer();
    // Pending events are run before the check, so a redraw queued on the event loop is already in
    // place.
    QCoreApplication::processEvents();
    EXPECT_EQ(wizard.surface->findChild<QLabel*>(QStringLiteral("status0"))->text().toStdString(), "Allowed");
}

TEST(SetupWizard, CopyShowsCopiedUntilTwoSecondsAfterTheFirstCopy) {
    ensureApplication();
    ManualScheduler scheduler;
    SetupWizard wizard({scheduler.scheduler(), [] { return true; }, LaunchOptions{true, false, false}, nullptr});
    wizard.step = 2;
    wizard.render();
    // The first copy puts the prompt on the clipboard, shows "Copied" and schedules a 2 s reset.
    wizard.copyPrompt();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), SetupWizard::connectionPrompt);
    EXPECT_TRUE(shows(wizard.surface, "[Copied]"));
    wizard.copyPrompt();  // a second copy within 2 s
    // Each copy schedules its own reset, and the first one is due after 2 s. Running all pending
    // entries clears promptCopied and gives the button back its copy title.
    ASSERT_EQ(scheduler.entries().size(), 2U);
    EXPECT_EQ(scheduler.entries()[0].seconds, 2.0);
    scheduler.runPending();  // 2 s after the first copy: both timers are due by then
    EXPECT_FALSE(wizard.promptCopied);
    EXPECT_TRUE(shows(wizard.surface, "[Copy connection prompt]"));
}

TEST(SetupWizard, StatusReceivedOnStepOneShowsOnStepTwoUnlessTheClientChanges) {
    ensureApplication();
    FakePlatform fake;
    ProbeScope scope(fake);
    SetupWizard wizard({nullptr, [] { return true; }, LaunchOptions{true, false, false}, nullptr});
    std::vector<std::string> connects;
    wizard.onConnect = [&](const std::string& c) { connects.push_back(c); };
    wizard.step = 1;
    wizard.render();
    // A status received on step 1 is stored but not drawn, and moving to step 2 shows it.
    wizard.setConnectionStatus("Connected to T3 Code.");
    EXPECT_FALSE(shows(wizard.surface, "Connected to T3 Code.")) << "stored without a redraw";
    wizard.next();
    EXPECT_TRUE(shows(wizard.surface, "Connected to T3 Code."));
    // connect() shows "Configuring…" and passes the current client, "t3", to onConnect.
    wizard.connect();
    EXPECT_TRUE(shows(wizard.surface, "Configuring…"));
    EXPECT_EQ(connects, std::vector<std::string>{"t3"});
    // Choosing another client clears the stored status and moves the client combo to index 2.
    wizard.selectClient(2);
    EXPECT_EQ(wizard.connectionStatus, "");
    EXPECT_EQ(wizard.surface->findChild<QComboBox*>(QStringLiteral("client"))->currentIndex(), 2);
}

// Each step as a user sees it: the panel in the look's own colours, its step counter and every text painted so that
// it stands out from what is behind it.
TEST(PanelSnapshots, WizardStepsInBothLooks) {
    OverlayHarness harness;
    FakePlatform fake;
    // The undetermined microphone and missing listener make the status rows show their non-granted
    // texts in every snapshot.
    fake.microphone = Microphone::notDetermined;
    fake.listen = false;
    ProbeScope scope(fake);
    for (bool dark : {false, true}) {
        // setDark switches the look before each wizard is built, so every panel is drawn in that
        // look.
        CorvaneStyle::setDark(dark);
        SetupWizard wizard({nullptr, [] { return false; }, LaunchOptions{true, false, false}, nullptr});
        for (int step = 0; step < 4; ++step) {
            wizard.step = step;
            wizard.render();
            // Snapshot names run from wizard-step1-light to wizard-step4-dark, one for each step
            // and look.
            const std::string name = "wizard-step" + std::to_string(step + 1) + (dark ? "-dark" : "-light");
            const SnapshotReading seen = readSnapshot(*wizard.panel, name);
            // A dark look must have a background lightness under 128, and a light look 128 or
            // more.
            EXPECT_EQ(seen.background.lightness() < 128, dark) << name;
            // No text may be read as illegible against its background, and the step counter must
            // be among the legible texts.
            EXPECT_EQ(seen.illegible, std::vector<std::string>{}) << name;
            const std::string counter = "Step " + std::to_string(step + 1) + " of 4";
            EXPECT_NE(std::find(seen.legible.begin(), seen.legible.end(), counter), seen.legible.end()) << name;
        }
    }
}

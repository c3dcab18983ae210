// The overlay's construction: every control with its text, font, colour and action, the window behaviour, the view
// tree, the first layout and where the panel first appears.

#include "CorvaneRecorder/ui/overlay/Overlay.hpp"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QCoreApplication>
#include <QTabBar>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/ui/common/Widgets.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapDrawer.hpp"
#include "Platform/desktop/CorvaneSurface.hpp"
#include "Platform/desktop/OverlayPanel.hpp"
#include "Platform/desktop/ScreenFrames.hpp"
#include "Platform/desktop/ShortcutBadge.hpp"
#include "Platform/desktop/Symbols.hpp"
#include "Platform/system/Env.hpp"

namespace corvane {

using platform::desktop::Rect;
using platform::desktop::SymbolView;
using platform::desktop::SymbolWeight;

namespace {


// Returns a scheduler for the main loop: each call arms a one-shot timer for `work` and returns a
// function that cancels it. The returned function holds the timer through a shared pointer, so the
// timer can be invalidated after the scheduler call has returned.
std::function<std::function<void()>(double, std::function<void()>)> mainLoopScheduler() {
    return [](double seconds, std::function<void()> work) -> std::function<void()> {
        auto timer = std::make_shared<platform::desktop::Timer>(
            platform::desktop::Timer::singleShot(platform::desktop::Timer::Seconds(seconds), std::move(work)));
        return [timer] { timer->invalidate(); };
    };
}

// Gives no version when there is no application object yet or when its version string is empty, so
// callers can show their own placeholder.
std::optional<std::string> applicationVersion() {
    if (QCoreApplication::instance() == nullptr) return std::nullopt;
    const QString version = QCoreApplication::applicationVersion();
    if (version.isEmpty()) return std::nullopt;
    return version.toStdString();
}

// Labels are `TextLabel`s, so a text that does not fit on one line ends in an ellipsis and is not
// clipped.
QLabel* newLabel(QWidget* parent, const std::string& text) { return new TextLabel(text, parent); }

// A wrapping label is aligned to the top left, so text of any length starts at the same place in
// its frame.
QLabel* newWrappingLabel(QWidget* parent, const std::string& text) {
    auto* l = new TextLabel(text, parent);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return l;
}

PushButton* newButton(QWidget* parent, const std::string& title) { return new PushButton(title, parent); }

// Pickers, like buttons, take focus only through Tab.
QComboBox* newPicker(QWidget* parent) {
    auto* p = new QComboBox(parent);
    p->setFocusPolicy(Qt::TabFocus);
    return p;
}

QCheckBox* newSwitch(QWidget* parent) {
    auto* s = new QCheckBox(parent);
    s->setFocusPolicy(Qt::TabFocus);
    return s;
}

}  // namespace

// Gives the widget's integer geometry as doubles, in the coordinates of its parent.
Rect frameOf(const QWidget& view) {
    const QRect g = view.geometry();
    return {static_cast<double>(g.x()), static_cast<double>(g.y()), static_cast<double>(g.width()),
            static_cast<double>(g.height())};
}

// Each of the four values is rounded on its own, e.g. x 10.5 and width 99.4 give 11 and 99. The
// right edge can therefore move by a point from x + width.
void setFrame(QWidget& view, const Rect& frame) {
    view.setGeometry(static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)),
                     static_cast<int>(std::lround(frame.width)), static_cast<int>(std::lround(frame.height)));
}

// Uses the settings store injected through the environment, or the standard store when none is
// given.
Settings& Overlay::defaults() const {
    return environment_.defaults != nullptr ? *environment_.defaults : Settings::standard();
}

// Each hook the environment leaves empty gets the desktop default, so tests can inject only the
// hooks they need.
Overlay::Overlay(OverlayEnvironment environment) : environment_(std::move(environment)) {
    if (!environment_.reduceMotion) environment_.reduceMotion = platform::desktop::reduceMotionEnabled;
    if (!environment_.pointerLocation) environment_.pointerLocation = platform::desktop::screens::pointerLocation;
    if (!environment_.schedule) environment_.schedule = mainLoopScheduler();
    if (!environment_.bundleVersion) environment_.bundleVersion = applicationVersion;
    if (!environment_.uptime) environment_.uptime = platform::systemClockPtr();

    microphonePreference = MicrophonePreference::load(defaults());
    // Under a UI test the overlay starts as hovered, and `makeWindow` also ignores hover changes,
    // so the layout stays in its expanded state.
    hovering = environment_.launch.uiTest;
    blue = CorvaneStyle::blue();
    recapDrawer = std::make_unique<RecapDrawer>();

    // The steps depend on their order. The surface must exist before controls are made into it,
    // and fonts, symbols and actions need every control. The pickers are filled before
    // `showFirstTime` lays out and places the panel.
    makeWindow();
    // The controls are made straight into the view tree, in its order: the settings rows first, so the meeting card
    // draws over them.
    makeSettingsControls(surface);
    makeCardControls(surface);
    applyFonts();
    styleSymbols();
    connectActions();
    setUpUpdateArea();
    fillPickers();
    showFirstTime();
}

// The window and its content view.
void Overlay::makeWindow() {
    // The panel starts at 340 × 350; `showFirstTime` lays it out and then moves it.
    panel = std::make_unique<platform::desktop::OverlayPanel>(Rect{0, 0, 340, 350});
    panel->setWindowTitle(QStringLiteral("Corvane"));
    panel->setAccessibleName(QStringLiteral("Corvane meeting controls"));
    panel->setLevel(platform::desktop::OverlayPanel::floatingLevel);
    // Replaced in `showFirstTime` by flags built from the window settings.
    panel->setCollectionBehavior(257);
    surface = new platform::desktop::CorvaneSurface(panel.get());
    surface->setGeometry(0, 0, 340, 350);
    surface->setCornerRadius(15);
    surface->setBorderWidth(1);
    {
        // Callbacks hold the overlay only through this weak pointer, and the destructor expires
        // it, so a late hover event does nothing.
        std::weak_ptr<int> alive = lifetime_;
        const bool ignoresHover = environment_.launch.uiTest;
        surface->onHover = [this, alive, ignoresHover](bool inside) {
            if (ignoresHover || alive.expired()) return;
            hoverChanged(inside, false);
        };
    }
}

void Overlay::makeSettingsControls(QWidget* parent) {
    // The row index, kept in `tag` and passed to `managePermission`, follows this order. The
    // tooltips in `connectActions` rely on it for rows 1 and 2.
    const char* permissionNames[3] = {"Microphone", "Screen & system audio", "Global shortcut"};
    for (int i = 0; i < 3; ++i) {
        permissionLabels.push_back(newLabel(parent, permissionNames[i]));
        permissionStatuses.push_back(newLabel(parent, "Not checked"));
        auto* manage = newButton(parent, "Manage");
        manage->tag = i;
        permissionButtons.push_back(manage);
    }
    logs = newButton(parent, "Open logs");
    setupAgain = newButton(parent, "Run setup again");
    settingsTabs = new QTabBar(parent);
    // Tab indices 0 to 3 follow this order.
    for (const char* tab : {"General", "Permissions", "Updates", "Audio"}) settingsTabs->addTab(QString::fromUtf8(tab));
    settingsTabs->setExpanding(true);
    settingsTabs->setDrawBase(false);
    settingsTabs->setCurrentIndex(0);
    updateStatus = newLabel(parent, "Check for a new version");
    updateCheck = newButton(parent, "Check for updates");
    updateChannelPicker = newPicker(parent);
    // Indices 0 to 2 follow this order, and `showFirstTime` reads the settings by the same
    // indices.
    const char* windowNames[3] = {"Keep above other apps", "Show on every desktop", "Open in mini view"};
    for (int i = 0; i < 3; ++i) {
        windowSettingLabels.push_back(newLabel(parent, windowNames[i]));
        windowSettingToggles.push_back(newSwitch(parent));
    }
    microphonePreferenceLabel = newLabel(parent, "Preferred microphone");
    microphonePicker = newPicker(parent);
    microphoneHint = newWrappingLabel(parent, "");
    transcriptionLabel = newLabel(parent, "Transcription model");
    transcriptionPicker = newPicker(parent);
    transcriptionHint = newWrappingLabel(parent, "");
    transcriptionApply = newButton(parent, "Active");
}

void Overlay::makeCardControls(QWidget* parent) {
    appTitle = newLabel(parent, "Corvane");
    state = newLabel(parent, "Loading local models…");
    detail = newWrappingLabel(parent, "");
    target = newLabel(parent, "Meeting app");
    elapsed = newLabel(parent, "00:00:00");
    destination = newLabel(parent, "Send recap to");
    mic = newLabel(parent, "System default");
    remote = newLabel(parent, "Uses the app in front when you start");
    micLabel = newLabel(parent, "Your microphone");
    targetLabel = newLabel(parent, "Captured application");
    micIcon = new SymbolView("mic", parent);
    appIcon = new SymbolView("macwindow", parent);
    destinationIcon = new SymbolView("doc.text", parent);
    indicator = new platform::desktop::LayerView(parent);
    separator = new platform::desktop::LayerView(parent);
    shortcutHint = new platform::desktop::ShortcutBadge(parent);
    // Zero size until the layout gives it a frame.
    shortcutHint->setGeometry(0, 0, 0, 0);
    shortcutLabel = newLabel(parent, "Start / Screenshot shortcut");
    shortcutPicker = newPicker(parent);
    keypadHint = newLabel(parent, "Keypad + also works. Choose before you start.");
    projectLabel = newLabel(parent, "Project glossary");
    projects = newPicker(parent);
    projects->addItem(QStringLiteral("No project glossary"));
    glossary = newButton(parent, "Review");
    collapse = newButton(parent, "");
    options = newButton(parent, "");
    button = newButton(parent, "Start meeting");
    retry = newButton(parent, "Retry recap");
    open = newButton(parent, "Open recap");
    quit = newButton(parent, "Quit Corvane");
    back = newButton(parent, "Back");
    settingsTitle = newLabel(parent, "Settings");
    settingsDescription =
        newWrappingLabel(parent, "Choose your shortcut and project glossary before starting a meeting.");
    darkModeLabel = newLabel(parent, "Dark mode");
    darkModeToggle = newSwitch(parent);
    camera = newButton(parent, "Screenshot");
    cancel = newButton(parent, "Cancel meeting");
    recapsButton = newButton(parent, "Recaps");
    destinationPicker = newPicker(parent);
    permissionSettings = newButton(parent, "Open keyboard settings");
    shortcutNotice = newWrappingLabel(parent, "");
    recapDivider = new platform::desktop::LayerView(parent);
    recapDivider->setBackgroundColor(CorvaneStyle::separator());
    // The drawer's view is moved into the surface, so it is laid out and drawn with the card.
    recapDrawer->view->setParent(parent);
    recapDrawer->view->show();
    // Raised above the controls made before it, so the badge is not hidden under the card's
    // labels.
    shortcutHint->raise();
    listeningGlyph = new SymbolView("waveform", parent);
}

void Overlay::applyFonts() {
    // The ink and muted colours are read once here from the current appearance; later switches
    // need these colours set again.
    const Color ink = CorvaneStyle::ink();
    const Color muted = CorvaneStyle::muted();
    appTitle->setFont(CorvaneStyle::font(15, FontWeight::semibold));
    appTitle->setAlignment(Qt::AlignCenter);
    // Only these labels get the ink colour; the other labels keep the colour of their palette.
    for (QLabel* l : {state, target, elapsed, destination, mic, remote, micLabel, targetLabel, shortcutLabel,
                      keypadHint, projectLabel}) {
        l->setFont(CorvaneStyle::font(11));
        setTextColor(*l, ink);
    }
    shortcutNotice->setFont(CorvaneStyle::font(11));
    setTextColor(*shortcutNotice, muted);
    detail->setFont(CorvaneStyle::font(11));
    settingsTitle->setFont(CorvaneStyle::heading());
    for (int i = 0; i < 3; ++i) {
        permissionLabels[i]->setFont(CorvaneStyle::font(12, FontWeight::medium));
        permissionStatuses[i]->setFont(CorvaneStyle::font(11));
    }
    updateStatus->setFont(CorvaneStyle::font(12));
    darkModeLabel->setFont(CorvaneStyle::font(11));
    for (QLabel* l : windowSettingLabels) l->setFont(CorvaneStyle::font(11));
    for (QLabel* l : {settingsDescription, microphoneHint, transcriptionHint}) l->setFont(CorvaneStyle::font(11));
    for (QComboBox* p : {destinationPicker, microphonePicker, transcriptionPicker, projects, shortcutPicker}) {
        p->setFont(CorvaneStyle::font(11));
    }
}

void Overlay::styleSymbols() {
    // An empty description leaves the decorative icons out for accessibility tools, because the
    // labels beside them already name the rows.
    for (SymbolView* icon : {micIcon, appIcon, destinationIcon}) icon->setAccessibilityDescription("");
    listeningGlyph->setAccessibilityDescription("Listening");
    listeningGlyph->setPointSize(13);
    listeningGlyph->setWeight(SymbolWeight::semibold);
    // Hidden from the start.
    listeningGlyph->hide();
    // Back shows a chevron left of its title. Collapse and settings show only their symbol, so
    // their symbol descriptions and accessible names are what accessibility tools announce.
    back->setSymbol("chevron.left", 11, SymbolWeight::medium);
    back->imagePosition = PushButton::ImagePosition::imageLeft;
    back->setAccessibleName(QStringLiteral("Back to meeting"));
    collapse->setSymbol("chevron.down", 13, SymbolWeight::regular, "Collapse to meeting capsule");
    collapse->imagePosition = PushButton::ImagePosition::imageOnly;
    options->setSymbol("gearshape", 13, SymbolWeight::regular, "Settings");
    options->imagePosition = PushButton::ImagePosition::imageOnly;
    options->setToolTip(QStringLiteral("Settings"));
    options->setAccessibleName(QStringLiteral("Settings"));
    indicator->setCornerRadius(3);
    darkModeToggle->setAttribute(Qt::WA_MacSmallSize);
    for (QCheckBox* s : windowSettingToggles) s->setAttribute(Qt::WA_MacSmallSize);
}

// Actions, tooltips and accessibility labels.
void Overlay::connectActions() {
    std::weak_ptr<int> alive = lifetime_;
    // Wires a click to a member function, with the button as the context object so the connection
    // ends with the button. The call is skipped once the overlay is gone. Every button wired this
    // way also gets the non-primary look here.
    const auto connectButton = [this, alive](PushButton* b, void (Overlay::*action)()) {
        QObject::connect(b, &QPushButton::clicked, b, [this, alive, action] {
            if (!alive.expired()) (this->*action)();
        });
        CorvaneStyle::button(*b, false);
    };
    connectButton(button, &Overlay::pressed);
    connectButton(retry, &Overlay::retried);
    connectButton(open, &Overlay::opened);
    connectButton(quit, &Overlay::quitPressed);
    connectButton(permissionSettings, &Overlay::openPermissionSettings);
    connectButton(recapsButton, &Overlay::showRecaps);
    connectButton(camera, &Overlay::screenshotPressed);
    camera->setToolTip(QStringLiteral(
        "Capture the meeting window, or the display for microphone-only meetings · Ctrl + Alt + S"));
    camera->setAccessibleName(QStringLiteral("Capture meeting screenshot"));
    connectButton(cancel, &Overlay::cancelled);
    cancel->setToolTip(
        QStringLiteral("Cancel this meeting and discard its audio and transcript. No recap will be created."));
    cancel->setAccessibleName(QStringLiteral("Cancel meeting and discard transcript"));
    connectButton(collapse, &Overlay::collapsed);
    connectButton(options, &Overlay::optionsPressed);
    connectButton(back, &Overlay::backPressed);
    for (int i = 0; i < 3; ++i) {
        PushButton* b = permissionButtons[i];
        // Each manage button passes its row index, so one handler serves all three rows.
        QObject::connect(b, &QPushButton::clicked, b, [this, alive, i] {
            if (!alive.expired()) managePermission(i);
        });
        CorvaneStyle::button(*b, false);
        // The name is built from the row's label, e.g. "Manage Microphone permission".
        b->setAccessibleName(QStringLiteral("Manage ") + permissionLabels[i]->text() + QStringLiteral(" permission"));
    }
    connectButton(updateCheck, &Overlay::checkForUpdates);
    connectButton(transcriptionApply, &Overlay::applyTranscriptionMode);
    // `clicked` fires only when the user toggles the box, not when code sets its state, so setting
    // the toggles in code starts no handler.
    QObject::connect(darkModeToggle, &QCheckBox::clicked, darkModeToggle, [this, alive](bool) {
        if (!alive.expired()) appearanceChanged();
    });
    for (int i = 0; i < 3; ++i) {
        QObject::connect(windowSettingToggles[i], &QCheckBox::clicked, windowSettingToggles[i], [this, alive, i](bool) {
            if (!alive.expired()) windowSettingChanged(i);
        });
    }
    // `activated` fires only on a user's choice, so filling or selecting items in code starts no
    // handler.
    QObject::connect(microphonePicker, qOverload<int>(&QComboBox::activated), microphonePicker, [this, alive](int) {
        if (!alive.expired()) microphoneChanged();
    });
    QObject::connect(transcriptionPicker, qOverload<int>(&QComboBox::activated), transcriptionPicker,
                     [this, alive](int) {
                         if (!alive.expired()) transcriptionSelectionChanged();
                     });
    connectButton(logs, &Overlay::openLogs);
    logs->setToolTip(
        QStringLiteral("Open local diagnostics. No audio, transcript text or provider responses are logged."));
    connectButton(setupAgain, &Overlay::runSetupAgain);
    connectButton(glossary, &Overlay::reviewGlossary);
    QObject::connect(settingsTabs, &QTabBar::currentChanged, settingsTabs, [this, alive](int) {
        if (!alive.expired()) settingsTabChanged();
    });
    settingsTabs->setAccessibleName(QStringLiteral("Settings section"));
    darkModeToggle->setAccessibleName(QStringLiteral("Dark mode"));
    // Each toggle is named after its row label, as the switches have no text of their own.
    for (int i = 0; i < 3; ++i) windowSettingToggles[i]->setAccessibleName(windowSettingLabels[i]->text());
    windowSettingToggles[2]->setToolTip(QStringLiteral("Applies the next time Corvane opens."));
    QObject::connect(projects, qOverload<int>(&QComboBox::activated), projects, [this, alive](int) {
        if (!alive.expired()) projectChanged();
    });
    projects->setToolTip(QStringLiteral("Choose before Start. The project stays fixed for this meeting."));
    QObject::connect(destinationPicker, qOverload<int>(&QComboBox::activated), destinationPicker, [this, alive](int) {
        if (!alive.expired()) destinationChanged();
    });
    destinationPicker->setToolTip(QStringLiteral(
        "Choose before you start. Open chat during the meeting to connect it, then press Send in the selected app."));
    destinationPicker->setAccessibleName(QStringLiteral("Send recap to"));
    QObject::connect(shortcutPicker, qOverload<int>(&QComboBox::activated), shortcutPicker, [this, alive](int) {
        if (!alive.expired()) shortcutChanged();
    });
    microphonePicker->setAccessibleName(QStringLiteral("Preferred microphone"));
    transcriptionPicker->setAccessibleName(QStringLiteral("Transcription model"));
    permissionStatuses[1]->setToolTip(QStringLiteral(
        "The application's audio comes from the sound server (PulseAudio or PipeWire) and screenshots from the X "
        "server; nothing else grants them. A live audio test is still needed."));
    permissionStatuses[2]->setToolTip(QStringLiteral(
        "The shortcut listens through the X server's RECORD extension; in a Wayland session only X11 windows are "
        "heard."));
}

// The update area: a release page when portable, else the channel picker.
void Overlay::setUpUpdateArea() {
    std::weak_ptr<int> alive = lifetime_;
    // A portable build offers the release page and shows its version, e.g. "v" plus the bundle
    // version plus " · Beta", or "vUnknown · Beta" without one. The channel picker then stays
    // empty and unconnected.
    if (portable()) {
        updateCheck->setTitle("View releases");
        updateStatus->setText(qs("v" + environment_.bundleVersion().value_or("Unknown") + " · Beta"));
        updateStatus->setToolTip(QStringLiteral("Opens the public release page in your browser."));
    } else {
        updateChannelPicker->addItem(QStringLiteral("Alpha · Every commit"));
        updateChannelPicker->addItem(QStringLiteral("Beta · Published releases"));
        updateChannelPicker->setCurrentIndex(
            platform::env::get("CORVANE_UPDATE_CHANNEL") == std::optional<std::string>("beta") ? 1 : 0);
        // A display version from the environment replaces the default status text.
        if (auto shown = platform::env::get("CORVANE_DISPLAY_VERSION")) updateStatus->setText(qs(*shown));
        QObject::connect(updateChannelPicker, qOverload<int>(&QComboBox::activated), updateChannelPicker,
                         [this, alive](int) {
                             if (!alive.expired()) updateChannelChanged();
                         });
    }
}

void Overlay::fillPickers() {
    // Items follow the order of `allCases()`.
    for (RecapDestination d : RecapDestination::allCases()) destinationPicker->addItem(qs(std::string(d.title())));
    {
        const auto stored = defaults().string("recapDestination");
        const auto chosen = stored ? RecapDestination::fromRawValue(*stored) : std::nullopt;
        // The stored destination's value is used as the index. A missing or unrecognised value
        // falls back to `t3`.
        destinationPicker->setCurrentIndex(static_cast<int>(chosen.value_or(RecapDestination::t3).value));
    }
    for (MeetingShortcut s : MeetingShortcut::allCases()) shortcutPicker->addItem(qs(std::string(s.title())));
    rebuildMicrophonePicker();
    // Index 0 is the standard model, and it starts selected.
    transcriptionPicker->addItem(QStringLiteral("Standard · Parakeet v3"));
    transcriptionPicker->addItem(QStringLiteral("Frontier · Canary v2"));
    transcriptionPicker->setCurrentIndex(0);
}

// Initial state, the window settings and where the panel first appears.
void Overlay::showFirstTime() {
    retry->hide();
    open->hide();
    // The start button stays disabled until later state enables it.
    button->setEnabled(false);
    compact = windowSettingValue(2);
    panel->setLevel(windowSettingValue(0) ? platform::desktop::OverlayPanel::floatingLevel
                                          : platform::desktop::OverlayPanel::normalLevel);
    panel->setCollectionBehavior(platform::desktop::OverlayPanel::fullScreenAuxiliary |
                                 (windowSettingValue(1) ? platform::desktop::OverlayPanel::canJoinAllSpaces : 0U));
    setShortcut(currentShortcut);
    layout(true);
    if (const auto screen = platform::desktop::screens::main()) {
        const Rect visible = screen->visibleFrame;
        // In mini view, and while not hovered, the panel sits 52 points lower.
        const double lowered = compact && !hovering ? 52 : 0;
        // Places the panel 24 points from the right of the visible frame and 28 from its top, e.g.
        // x = 1920 − 340 − 24 = 1556 on a screen whose visible frame ends at 1920. Without a main
        // screen it keeps its frame.
        panel->setFrameTopLeftPoint(
            {visible.maxX() - panel->frame().width - 24, visible.maxY() - 28 - lowered});
        setFrame(*surface, {0, 0, panel->frame().width, panel->frame().height});
    }
    // A control test leaves the panel out of the front.
    if (!environment_.launch.controlTest) panel->orderFrontRegardless();
}

Overlay::~Overlay() {
    // Timers and pending work hold the overlay weakly; they find it gone from here on.
    lifetime_.reset();
    // Resets the timer after the lifetime expires, so any callback already in progress sees the
    // overlay as gone.
    transitionTimer.reset();
    // Called only when set.
    if (hoverExitWork) hoverExitWork();
    delete namePanel;  // a top-level window of its own, not part of the panel's view tree
}

}  // namespace corvane

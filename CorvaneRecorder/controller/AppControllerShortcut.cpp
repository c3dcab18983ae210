// The global meeting shortcut (the key listener, its key rules and the refresh of its access state), the workspace
// observers (front application, system sleep) and the application-wide quit key.

#include "CorvaneRecorder/controller/AppController.hpp"
#include "CorvaneRecorder/controller/ShortcutKeys.hpp"
#include "CorvaneRecorder/ui/overlay/Overlay.hpp"
#include "CorvaneRecorder/ui/panels/PermissionStatus.hpp"
#include "Platform/desktop/ActivationObserver.hpp"
#include "Platform/desktop/QuitShortcut.hpp"
#include "Platform/desktop/SleepObserver.hpp"

namespace corvane {

// The installed listener. Kept even when creation failed (then without a listener), as the refresh expects.
class ShortcutTap {
public:
    // May be null when the platform could not create a listener.
    std::shared_ptr<platform::desktop::KeyListener> listener;
};

// The listener's place on the main event loop; removing it takes the listener off the loop.
class ShortcutTapSource {
public:
    std::shared_ptr<void> token;
};

namespace shortcutkeys {

// Every "down" modifier must be held and no "up" one; other flag bits are ignored. Example:
// Control+Option+M with Shift also held does not match. keypadOnly never matches, so only keypad
// plus fires for it.
bool matches(MeetingShortcut shortcut, int key, std::uint64_t flags) {
    const auto downExactly = [flags](std::uint64_t down, std::uint64_t up) {
        return (flags & down) == down && (flags & up) == 0;
    };
    switch (shortcut.value) {
    case MeetingShortcut::fnSpace: return key == keySpace && downExactly(function, shift | command | control | option);
    case MeetingShortcut::controlOptionM: return key == keyM && downExactly(control | option, shift | command | function);
    case MeetingShortcut::controlOptionR: return key == keyR && downExactly(control | option, shift | command | function);
    case MeetingShortcut::keypadOnly: return false;
    }
    return false;
}

// The screenshot chord is tested first. Other keys that are not one of the four return none
// without touching the latch. A key is recorded as held before its modifiers are checked. So a
// press that does not match still blocks that key until it is released. Keypad plus fires with any
// modifiers and any chosen shortcut.
Action apply(KeypadLatch& latch, MeetingShortcut shortcut, int key, bool down, bool repeated, std::uint64_t flags) {
    // The screenshot chord: Fn is not looked at, and the latch is not touched.
    if (key == keyS && down && !repeated && (flags & (shift | control | option | command)) == (control | option))
        return Action::screenshot;
    if (key != keyR && key != keyM && key != keySpace && key != keyKeypadPlus) return Action::none;
    if (!down) {
        latch.held.erase(key);
        return Action::none;
    }
    // One press gives one action however long it is held.
    if (latch.held.count(key) != 0 || repeated) return Action::none;
    latch.held.insert(key);
    if (key == keyKeypadPlus) return Action::fire;
    return matches(shortcut, key, flags) ? Action::fire : Action::none;
}

}  // namespace shortcutkeys

AppController::ShortcutPlatform AppController::ShortcutPlatform::system() {
    ShortcutPlatform platform;
    // Without a probe, permission counts as not granted.
    platform.inputMonitoringGranted = [] {
        const auto& probe = PermissionStatus::probes().listenEventAccess;
        return probe ? probe() : false;
    };
    platform.makeListener = [](platform::desktop::KeyListener::Handler handler) {
        return platform::desktop::KeyListener::create(std::move(handler));
    };
    return platform;
}

bool AppController::shortcutListening() const {
    return tap && tap->listener && tap->listener->isValid() && tap->listener->isEnabled();
}

// The tap is made even when no listener could be created. It then has no source on the loop, and
// refreshShortcutAccess treats that as not listening.
void AppController::installHotkey() {
    const std::weak_ptr<AppController> weak = weak_from_this();
    // Listen only: the listener sees presses and releases and never changes or swallows them. Its handler only
    // reads the event; the work happens in a task of its own on the main thread.
    auto handler = [weak](const platform::desktop::KeyListenerEvent& event) {
        if (weak.expired()) return;
        // Clearing the latch keeps a key whose release went unseen from blocking its next press.
        // The listener is then enabled again.
        if (event.kind == platform::desktop::KeyListenerEvent::Kind::disabledBySystem) {
            platform::desktop::post([weak] {
                auto controller = weak.lock();
                if (!controller) return;
                controller->latch.held.clear();
                if (controller->tap && controller->tap->listener) controller->tap->listener->enable();
            });
            return;
        }
        const bool down = event.kind == platform::desktop::KeyListenerEvent::Kind::keyDown;
        platform::desktop::post([weak, key = event.key, down, repeated = event.repeated, flags = event.flags] {
            if (auto controller = weak.lock()) controller->handleKeyEvent(key, down, repeated, flags);
        });
    };
    tap = std::make_shared<ShortcutTap>();
    if (shortcutPlatform.makeListener) tap->listener = shortcutPlatform.makeListener(std::move(handler));
    if (!tap->listener) return;
    tapSource = std::make_shared<ShortcutTapSource>();
    tapSource->token = tap->listener->addToMainLoop();
    tap->listener->enable();
}

// Firing while listening takes a screenshot, and in idle or complete it starts a meeting. In every
// other phase it does nothing, so the shortcut never stops or cancels a meeting.
void AppController::handleKeyEvent(int key, bool down, bool repeated, std::uint64_t flags) {
    switch (shortcutkeys::apply(latch, shortcut, key, down, repeated, flags)) {
    case shortcutkeys::Action::none: return;
    case shortcutkeys::Action::screenshot: takeScreenshot(); return;
    case shortcutkeys::Action::fire: break;
    }
    if (phase() == Phase::listening) {
        takeScreenshot();
    } else if (phase() == Phase::idle || phase() == Phase::complete) {
        toggle(std::nullopt, false, std::nullopt, std::nullopt);
    }
}

// First it enables a valid listener that was disabled. If that still leaves nothing listening, it
// tears down the source, listener and latch, and installs again only on the first call or when
// permission is granted.
void AppController::refreshShortcutAccess(bool initial) {
    const bool granted = shortcutPlatform.inputMonitoringGranted ? shortcutPlatform.inputMonitoringGranted() : false;
    auto* listener = tap ? tap->listener.get() : nullptr;
    if (listener && listener->isValid() && !listener->isEnabled()) {
        latch.held.clear();
        listener->enable();
    }
    if (!shortcutListening()) {
        tapSource.reset();
        if (tap && tap->listener) tap->listener->invalidate();
        tap.reset();
        latch.held.clear();
        if (initial || granted) installHotkey();
    }
    // With no listener, the state tells a missing permission apart from a listener that failed
    // despite permission.
    const ShortcutAccess state = shortcutListening()
                                     ? ShortcutAccess::listening
                                     : (granted ? ShortcutAccess::listenerUnavailable
                                                : ShortcutAccess::permissionRequired);
    // The overlay is told only of a change. The first call always informs it, since shortcutAccess
    // starts empty.
    if (shortcutAccess && *shortcutAccess == state) return;
    shortcutAccess = state;
    if (overlay) overlay->setShortcutAccess(state);
}

void AppController::installWorkspaceObservers() {
    const std::weak_ptr<AppController> weak = weak_from_this();
    // Corvane's own windows are skipped, so defaultTarget can fall back to the last outside
    // application when Corvane is in front.
    activationObserver = platform::desktop::observeActivation([weak](const platform::desktop::RunningApplication& app) {
        if (isOwnApplication(app)) return;
        platform::desktop::post([weak, app] {
            if (auto controller = weak.lock()) controller->lastExternalApplication = app;
        });
    });
    // failCapture ignores this outside live capture, so sleeping while idle changes nothing.
    sleepObserver = platform::desktop::observeSystemSleep([weak] {
        platform::desktop::post([weak] {
            if (auto controller = weak.lock())
                controller->failCapture(
                    "The computer is going to sleep. Capture stopped; review the final transcript for missing speech.");
        });
    });
}

void AppController::installQuitShortcut() { quitShortcut = platform::desktop::installQuitShortcut(); }

}  // namespace corvane

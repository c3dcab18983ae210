#include "Platform/desktop/KeyListener.hpp"

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

#include "Platform/desktop/X11Connections.hpp"

namespace platform::desktop {

int keyCodeForKeysym(unsigned long keysym) {
    switch (keysym) {
    case XK_s:
    case XK_S: return 1;
    case XK_r:
    case XK_R: return 15;
    case XK_m:
    case XK_M: return 46;
    case XK_space: return 49;
    case XK_KP_Add: return 69;
    default: return unmappedKey;
    }
}

bool decodeRecordedKey(const unsigned char* bytes, std::size_t length, RecordedKey& out) {
    // A core device event is one 32-byte xEvent: type, detail (key code), sequence, then the key fields.
    if (bytes == nullptr || length < sizeof(xEvent)) return false;
    xEvent event;
    std::memcpy(&event, bytes, sizeof event);
    const int type = event.u.u.type & 0x7f;
    if (type != KeyPress && type != KeyRelease) return false;
    out.press = type == KeyPress;
    out.keycode = event.u.u.detail;
    out.time = event.u.keyButtonPointer.time;
    out.state = event.u.keyButtonPointer.state;
    return true;
}

std::uint64_t modifierFlags(unsigned state, unsigned functionMask) {
    std::uint64_t flags = 0;
    if (state & ShiftMask) flags |= keyflags::shift;
    if (state & ControlMask) flags |= keyflags::control;
    if (state & Mod1Mask) flags |= keyflags::option;
    if (state & Mod4Mask) flags |= keyflags::command;
    if (functionMask != 0 && (state & functionMask) != 0) flags |= keyflags::function;
    return flags;
}

bool KeyRepeatTracker::press(unsigned keycode, std::uint32_t time) {
    Key& key = keys_[keycode & 0xff];
    const bool repeated = key.held || (key.released && key.releaseTime == time);
    key.held = true;
    key.released = false;
    return repeated;
}

void KeyRepeatTracker::release(unsigned keycode, std::uint32_t time) {
    Key& key = keys_[keycode & 0xff];
    key.held = false;
    key.released = true;
    key.releaseTime = time;
}

void KeyRepeatTracker::reset() {
    for (Key& key : keys_) key = Key{};
}

namespace {

using namespace x11connections;

// XF86XK_Fn (0x10081000 + the evdev KEY_FN code 0x1d0); the header undefines the macro that spells it.
constexpr KeySym kFunctionKeysym = 0x100811D0;

class RecordKeyListener final : public KeyListener, public std::enable_shared_from_this<RecordKeyListener> {
public:
    explicit RecordKeyListener(Handler handler) : handler_(std::move(handler)) {}
    ~RecordKeyListener() override { invalidate(); }

    bool open(const char* name) {
        control_ = XOpenDisplay(name);
        if (control_ == nullptr) return false;
        adopt(control_);
        int major = 0;
        int minor = 0;
        if (XRecordQueryVersion(control_, &major, &minor) == 0) return false;
        data_ = XOpenDisplay(name);
        if (data_ == nullptr) return false;
        adopt(data_);
        XRecordRange* range = XRecordAllocRange();
        if (range == nullptr) return false;
        range->device_events.first = KeyPress;
        range->device_events.last = KeyRelease;
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        if (takeError(control_) || context_ == 0) {
            context_ = 0;
            return false;
        }
        readMapping();
        return true;
    }

    bool isValid() const override { return control_ != nullptr && data_ != nullptr && !broken_; }
    bool isEnabled() const override { return isValid() && enabled_; }

    void enable() override {
        if (!isValid() || enabled_) return;
        if (connectionBroken(control_) || connectionBroken(data_)) {
            broken_ = true;
            return;
        }
        // The previous enabling ended (our own disable or the end of data); its final reply may still be queued.
        if (enabling_) drain();
        if (!isValid() || enabling_) return;
        readMapping();
        repeats_.reset();
        if (XRecordEnableContextAsync(data_, context_, &RecordKeyListener::intercept,
                                      reinterpret_cast<XPointer>(this)) == 0) {
            return;
        }
        XFlush(data_);
        enabled_ = true;
        enabling_ = true;
    }

    void invalidate() override {
        if (control_ != nullptr && data_ != nullptr && context_ != 0 && !broken_ && !connectionBroken(control_)) {
            if (enabled_) XRecordDisableContext(control_, context_);
            XRecordFreeContext(control_, context_);
            XSync(control_, False);
        }
        context_ = 0;
        enabled_ = false;
        enabling_ = false;
        // A token still held elsewhere must not watch a descriptor that is about to close.
        if (auto notifier = notifier_.lock()) notifier->setEnabled(false);
        notifier_.reset();
        closeDisplay(data_);
        closeDisplay(control_);
        data_ = nullptr;
        control_ = nullptr;
    }

    std::shared_ptr<void> addToMainLoop() override {
        if (!isValid()) return nullptr;
        auto notifier = std::make_shared<QSocketNotifier>(ConnectionNumber(data_), QSocketNotifier::Read);
        const std::weak_ptr<RecordKeyListener> weak = shared_from_this();
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [weak] {
            if (auto self = weak.lock()) self->drain();
        });
        notifier_ = notifier;
        return notifier;
    }

private:
    // Reads what the data connection has; decodes each record on this thread.
    void drain() {
        if (!isValid()) return;
        if (connectionBroken(data_)) {
            lostConnection();
            return;
        }
        XRecordProcessReplies(data_);
        // The server may say goodbye (end of data) and close in one read.
        if (isValid() && connectionBroken(data_)) lostConnection();
    }

    void lostConnection() {
        const bool wasEnabled = enabled_;
        broken_ = true;
        enabled_ = false;
        enabling_ = false;
        if (auto notifier = notifier_.lock()) notifier->setEnabled(false);
        if (wasEnabled && handler_) handler_(KeyListenerEvent{KeyListenerEvent::Kind::disabledBySystem});
    }

    static void intercept(XPointer closure, XRecordInterceptData* data) {
        if (data == nullptr) return;
        auto* self = reinterpret_cast<RecordKeyListener*>(closure);
        self->record(*data);
        XRecordFreeData(data);
    }

    void record(const XRecordInterceptData& data) {
        switch (data.category) {
        case XRecordFromServer: {
            // data_len counts 4-byte units; a record shorter than one event is ignored.
            const std::size_t length = static_cast<std::size_t>(data.data_len) * 4;
            RecordedKey key;
            if (!enabled_ || !decodeRecordedKey(data.data, length, key)) return;
            KeyListenerEvent event;
            event.hardwareCode = key.keycode;
            event.key = key.keycode < 256 ? keys_[key.keycode] : unmappedKey;
            event.flags = modifierFlags(key.state, functionMask_);
            if (key.press) {
                event.kind = KeyListenerEvent::Kind::keyDown;
                event.repeated = repeats_.press(key.keycode, key.time);
            } else {
                event.kind = KeyListenerEvent::Kind::keyUp;
                repeats_.release(key.keycode, key.time);
            }
            if (handler_) handler_(event);
            return;
        }
        case XRecordEndOfData:
            // The context was switched off (by us: `enabled_` is already false).
            enabling_ = false;
            if (enabled_) {
                enabled_ = false;
                if (handler_) handler_(KeyListenerEvent{KeyListenerEvent::Kind::disabledBySystem});
            }
            return;
        default:
            return;
        }
    }

    void readMapping() {
        for (int& key : keys_) key = unmappedKey;
        int low = 0;
        int high = 0;
        XDisplayKeycodes(control_, &low, &high);
        low = std::max(low, 0);
        high = std::min(high, 255);
        if (high < low) return;
        int perCode = 0;
        KeySym* symbols = XGetKeyboardMapping(control_, static_cast<KeyCode>(low), high - low + 1, &perCode);
        if (symbols == nullptr) return;
        std::set<unsigned> functionKeys;
        for (int code = low; code <= high; ++code) {
            const KeySym* row = symbols + static_cast<std::ptrdiff_t>(code - low) * perCode;
            if (perCode > 0) keys_[code] = keyCodeForKeysym(row[0]);
            for (int level = 0; level < perCode; ++level) {
                if (row[level] == kFunctionKeysym) functionKeys.insert(static_cast<unsigned>(code));
            }
        }
        XFree(symbols);
        functionMask_ = 0;
        XModifierKeymap* modifiers = XGetModifierMapping(control_);
        if (modifiers == nullptr) return;
        for (int index = Mod1MapIndex; index <= Mod5MapIndex && functionMask_ == 0; ++index) {
            for (int k = 0; k < modifiers->max_keypermod; ++k) {
                const KeyCode code = modifiers->modifiermap[index * modifiers->max_keypermod + k];
                if (code != 0 && functionKeys.count(code) != 0) {
                    functionMask_ = 1u << index;
                    break;
                }
            }
        }
        XFreeModifiermap(modifiers);
    }

    Handler handler_;
    Display* control_ = nullptr;
    Display* data_ = nullptr;
    XRecordContext context_ = 0;
    bool enabled_ = false;
    bool enabling_ = false;  // an enabling is on the data connection until its end-of-data reply was read
    bool broken_ = false;
    int keys_[256] = {};
    unsigned functionMask_ = 0;
    KeyRepeatTracker repeats_;
    std::weak_ptr<QSocketNotifier> notifier_;
};

}  // namespace

std::shared_ptr<KeyListener> KeyListener::create(Handler handler, const char* display) {
    auto listener = std::make_shared<RecordKeyListener>(std::move(handler));
    if (!listener->open(display)) return nullptr;
    return listener;
}

}  // namespace platform::desktop

#pragma once
// Keeping the machine awake while a meeting is captured: an idle inhibition on the session bus's ScreenSaver
// service (the activity) and a logind "sleep" block inhibitor from the system bus (a descriptor held open).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::desktop {

/// The services that keep the display and the system awake. Failures are quiet: a missing bus or a refusing
/// service gives no cookie or no descriptor.
class AwakeServices {
public:
    virtual ~AwakeServices() = default;
    /// org.freedesktop.ScreenSaver.Inhibit; the cookie, or none when the service is missing or refuses.
    virtual std::optional<std::uint32_t> inhibitIdle(const std::string& reason) = 0;
    /// org.freedesktop.ScreenSaver.UnInhibit.
    virtual void uninhibitIdle(std::uint32_t cookie) = 0;
    /// login1 Manager.Inhibit("sleep", who, why, "block"); an owned descriptor, or -1.
    virtual int inhibitSleep(const std::string& why) = 0;
    /// Closes the descriptor, which releases the inhibitor.
    virtual void releaseSleep(int descriptor) = 0;
};

/// The services over Qt DBus (session bus for ScreenSaver, system bus for login1), with short call timeouts.
std::shared_ptr<AwakeServices> dbusAwakeServices();

}  // namespace platform::desktop

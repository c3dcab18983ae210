#pragma once
// Two private dbus-daemons, one standing for the session bus and one for the system bus, with a fake of login1 and
// the ScreenSaver service on them. The bus addresses go into DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS;
// a process connects to each bus once, so a test program keeps one instance for its whole run (`shared()`). Every
// process started here is stopped by its pid.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

namespace corvane::testing {

class PrivateBuses {
public:
    /// Starts the daemons and the fake; throws when any of them cannot start.
    PrivateBuses();
    ~PrivateBuses();
    PrivateBuses(const PrivateBuses&) = delete;
    PrivateBuses& operator=(const PrivateBuses&) = delete;

    /// The instance of this test program, started on first use.
    static PrivateBuses& shared();

    /// Every call the fake recorded so far, oldest first.
    std::vector<nlohmann::json> calls() const;
    /// Forgets the calls recorded so far.
    void clearCalls();
    /// Waits (up to `limit`) until `done(calls())` holds; returns whether it did.
    bool waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
    /// Makes login1's Inhibit fail (or succeed again).
    void refuseSleepInhibitor(bool refuse);
    /// Sends login1's PrepareForSleep signal.
    void emitPrepareForSleep(bool start);

    const std::string& sessionAddress() const { return sessionAddress_; }
    const std::string& systemAddress() const { return systemAddress_; }

private:
    void callFake(const std::string& method, bool value);

    std::string directory_;
    std::string logPath_;
    std::string sessionAddress_;
    std::string systemAddress_;
    std::vector<pid_t> pids_;
};

}  // namespace corvane::testing

#pragma once
// The power assertions and process activities this process holds, as the power-management service lists them:
// per process id, one record per assertion type with its name and level. A hold is listed from the moment it is
// made until it is released (destroyed); the inhibitors that carry it out on the desktop (ListeningActivity's
// screen-saver and logind calls) are the holder's business, so a machine without those services still lists what
// the application asked for.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::desktop::power {

inline constexpr long long levelOn = 255;
inline constexpr const char* preventSystemSleep = "PreventSystemSleep";
inline constexpr const char* preventUserIdleSystemSleep = "PreventUserIdleSystemSleep";
inline constexpr const char* preventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

/// One listed assertion: "AssertName", "AssertLevel", "AssertType".
struct AssertionRecord {
    std::string name;
    long long level = levelOn;
    std::string type;

    friend bool operator==(const AssertionRecord&, const AssertionRecord&) = default;
};

/// Listed while it lives; destroying it releases every record it made.
class Hold {
public:
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    friend std::unique_ptr<Hold> createAssertion(const std::string&, const std::string&, long long);
    friend std::unique_ptr<Hold> beginActivity(unsigned, const std::string&);
    explicit Hold(std::vector<AssertionRecord> records);
    std::uint64_t id_;
};

/// An explicit assertion of `type` at `level`, named `name`.
std::unique_ptr<Hold> createAssertion(const std::string& type, const std::string& name, long long level = levelOn);

/// Options of a process activity and the assertion each one lists.
enum ActivityOptions : unsigned {
    userInitiated = 1u << 0,               // PreventUserIdleSystemSleep
    idleDisplaySleepDisabled = 1u << 1,   // PreventUserIdleDisplaySleep
};
/// A process activity with `options`; its records are named after `reason`.
std::unique_ptr<Hold> beginActivity(unsigned options, const std::string& reason);

/// Every process's live records, keyed by process id (here only this process has entries). Returns 0.
std::int32_t copyAssertionsByProcess(std::map<pid_t, std::vector<AssertionRecord>>& result);

}  // namespace platform::desktop::power

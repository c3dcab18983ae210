#pragma once
// Signposts mark intervals of work for a profiler. There is no system profiler to feed here, so a signposter only
// remembers its subsystem and category and every interval costs nothing; call sites still mark their intervals so
// that a real sink can be attached in one place.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Signposter {
public:
    // The category profilers show as points of interest.
    static constexpr std::string_view pointsOfInterest = "PointsOfInterest";

    // A signposter that records nothing anywhere (the disabled emitter).
    Signposter() = default;
    Signposter(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    // The token of one open interval, handed back to endInterval.
    struct IntervalState {
        std::uint64_t id = 0;
    };

    IntervalState beginInterval(std::string_view /*name*/) const noexcept { return {}; }
    void endInterval(std::string_view /*name*/, IntervalState /*state*/) const noexcept {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

// Opens an interval and closes it when the scope ends, on every path out.
class SignpostInterval {
public:
    SignpostInterval(const Signposter& signposter, std::string_view name)
        : signposter_(signposter), name_(name), state_(signposter.beginInterval(name)) {}
    ~SignpostInterval() { signposter_.endInterval(name_, state_); }
    SignpostInterval(const SignpostInterval&) = delete;
    SignpostInterval& operator=(const SignpostInterval&) = delete;

private:
    const Signposter& signposter_;
    std::string_view name_;  // call sites pass string literals
    Signposter::IntervalState state_;
};

}  // namespace platform

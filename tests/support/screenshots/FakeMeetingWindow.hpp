#pragma once
// The fake meeting application (corvane-fake-meeting-app, named by CORVANE_FAKE_MEETING_APP) showing only its
// pattern window on $DISPLAY: started here, ready once it reports its mapped window, stopped by its pid.

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace corvane::testing {

class FakeMeetingWindow {
public:
    /// `geometry` as "WxH+X+Y"; an empty `id` leaves the window class at `name`.
    FakeMeetingWindow(const std::string& geometry, const std::string& name, const std::string& id = {});
    ~FakeMeetingWindow();
    FakeMeetingWindow(const FakeMeetingWindow&) = delete;
    FakeMeetingWindow& operator=(const FakeMeetingWindow&) = delete;

    bool running() const { return pid_ > 0 && window_ != 0; }
    pid_t pid() const { return pid_; }
    std::uint32_t window() const { return window_; }
    const std::string& failure() const { return failure_; }
    /// Ends the application, which closes its window.
    void stop();

private:
    pid_t pid_ = -1;
    std::uint32_t window_ = 0;
    std::string failure_;
};

}  // namespace corvane::testing

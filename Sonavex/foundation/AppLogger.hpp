#pragma once
// The toolkit's logging facade. In this build every level method discards its message: nothing reaches a log,
// standard output or a file (standard output is the recorder's host pipe). Call sites still compose their texts.
#include <optional>
#include <string>
#include <string_view>

namespace sonavex {

class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };
    static std::optional<Level> levelFromRawValue(int raw);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    // The subsystem of loggers built afterwards with a category only. Set it, if at all, before building loggers.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(std::string_view) const noexcept {}
    void info(std::string_view) const noexcept {}
    void notice(std::string_view) const noexcept {}
    void warning(std::string_view) const noexcept {}
    void error(std::string_view) const noexcept {}
    void fault(std::string_view) const noexcept {}

private:
    // Stand-in for the platform logger handle: there is no system log to hold.
    struct OsLogger {} osLogger_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace sonavex

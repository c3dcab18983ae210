#pragma once
// The one error base of the project. Every thrown error carries the exact English sentence the user sees
// (`description()`), a domain and code in the style of platform errors, and optionally the error that caused it.
#include <exception>
#include <string>

namespace platform {

class Error : public std::exception {
public:
    explicit Error(std::string description, std::string domain = "Sonavex", long code = 0,
                   std::exception_ptr underlying = nullptr);
    ~Error() override;

    const std::string& description() const noexcept { return description_; }
    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }
    // The error that caused this one, if any (may itself be a platform::Error or any std::exception).
    std::exception_ptr underlying() const noexcept { return underlying_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
    std::string domain_;
    long code_;
    std::exception_ptr underlying_;
};

// The localized description of any caught error: `description()` for ours, `what()` for other std exceptions,
// a fixed sentence for anything else.
std::string describe(const std::exception_ptr& error);
std::string describe(const std::exception& error);

// The domain of the toolkit's data and file errors (stored files, text, JSON) and its codes. Callers classify errors
// by them (a user's cancellation is never retried), so the numbers stay as they are.
inline constexpr const char* kDataErrorDomain = "platform.data";
struct DataErrorCode {
    static constexpr long noSuchFile = 4;
    static constexpr long corruptFile = 259;
    static constexpr long notUtf8 = 261;
    static constexpr long unknownTextEncoding = 264;
    static constexpr long userCancelled = 3072;
    static constexpr long corruptJson = 3840;
    static constexpr long corruptValue = 4864;
    static constexpr long missingValue = 4865;
    static constexpr long notEncodable = 4866;
};

// Thrown when a cancellation token fired at a checked point.
class CancellationError : public Error {
public:
    CancellationError();
};

// True when `error` is (or wraps, through `underlying()`) a CancellationError.
bool isCancellation(const std::exception_ptr& error);

}  // namespace platform

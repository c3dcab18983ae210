#pragma once
// The model runtime's error: domain "platform.ml.MLModelError" with the runtime's error codes, so that callers that classify
// errors by domain and code (retry policies, load-with-recovery) see what they expect. Cancellation is never an
// MLModelError: a cancelled prediction throws platform::CancellationError.
#include <string>

#include "Platform/system/Error.hpp"

namespace platform {

class MLModelError : public Error {
public:
    enum class Code : long {
        generic = 0,      // bad arguments, kernel failures, invalid arrays
        featureType = 1,  // an input or output of the wrong name, type or shape
        io = 3,           // a bundle that is missing, unreadable or malformed
        customModel = 5,  // a bundle whose kernel is not registered
        parameters = 7,   // a configuration the bundle cannot honour (unknown function name)
    };

    static constexpr const char* domainName = "platform.ml.MLModelError";

    MLModelError(Code code, std::string description, std::exception_ptr underlying = nullptr);
    Code errorCode() const { return static_cast<Code>(code()); }
};

}  // namespace platform

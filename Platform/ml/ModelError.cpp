/*
 * Builds the error by handing the description, fixed domain and numeric code to Error.
 */
#include "Platform/ml/ModelError.hpp"

namespace platform {

MLModelError::MLModelError(Code code, std::string description, std::exception_ptr underlying)
    : Error(std::move(description), domainName, static_cast<long>(code), std::move(underlying)) {}

}  // namespace platform

/*
 * Builds the project's error values and reads caught errors back. describe() picks the sentence to
 * show, and isCancellation() follows underlying() links looking for a CancellationError.
 */
#include "Platform/system/Error.hpp"

namespace platform {

Error::Error(std::string description, std::string domain, long code, std::exception_ptr underlying)
    : description_(std::move(description)), domain_(std::move(domain)), code_(code), underlying_(std::move(underlying)) {}

Error::~Error() = default;

std::string describe(const std::exception& error) {
    if (auto* e = dynamic_cast<const Error*>(&error)) return e->description();
    return error.what();
}

std::string describe(const std::exception_ptr& error) {
    // An empty pointer and a thrown value that is no std::exception both give the same fixed
    // sentence.
    if (!error) return "Unknown error.";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "Unknown error.";
    }
}

CancellationError::CancellationError()
    : Error("The operation couldn\u2019t be completed. (platform::CancellationError error 1.)",
            "platform::CancellationError", 1) {}

bool isCancellation(const std::exception_ptr& error) {
    std::exception_ptr current = error;
    // Follows at most 16 links. A deeper chain, an Error with no underlying cause, or any other
    // exception type counts as no cancellation.
    for (int depth = 0; current && depth < 16; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const CancellationError&) {
            return true;
        } catch (const Error& e) {
            current = e.underlying();
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace platform

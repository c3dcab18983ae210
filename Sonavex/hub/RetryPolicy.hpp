#pragma once
// Which failures deserve another attempt, and which failures are cancellations. Shared by the downloads and by every
// engine's load-with-recovery.
#include <exception>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex::RetryPolicy {

// A rate-limited answer that named how long to wait. Retry loops unwrap it before deciding.
class RetryAfterHint : public Error {
public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter);
    double retryAfter() const { return retryAfter_; }

private:
    double retryAfter_;
};

// True for the transient URL errors (timed out, cannot connect, cannot find host, connection lost, not connected,
// DNS failure, secure connection failure, resource unavailable), for DownloadError rateLimited, stalled and
// invalidArtifact, and for downloadFailed with an HTTP 5xx status. False for everything else, a hint included.
bool isRetryable(const std::exception_ptr& error);

// True for CancellationError, and for an error chain (followed through underlying errors, each visited once) that
// holds a cancelled URL request or a user cancellation. A DownloadError is never a cancellation.
bool isCancellation(const std::exception_ptr& error);

}  // namespace sonavex::RetryPolicy

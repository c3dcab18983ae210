/*
 * Classifies a captured exception by rethrowing it and matching its type. isRetryable accepts the
 * transient URL failures, the retryable DownloadError kinds and an HTTP 5xx cause wrapped in
 * downloadFailed. isCancellation first checks the error itself, then walks the underlying-error
 * chain looking for a cancellation marker. A null pointer and any type that neither function
 * matches give false.
 */
#include "Sonavex/hub/RetryPolicy.hpp"

#include <vector>

#include "Platform/net/URLError.hpp"
#include "Sonavex/hub/DownloadError.hpp"

namespace sonavex::RetryPolicy {

using platform::net::URLError;
using platform::net::URLErrorCode;

RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : Error(describe(underlying), "Sonavex.RetryPolicy.RetryAfterHint", 0, underlying), retryAfter_(retryAfter) {}

bool isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        // Rethrowing is the only way to see the dynamic type behind an exception_ptr, so the catch
        // clauses below act as a type switch.
        std::rethrow_exception(error);
    } catch (const URLError& e) {
        // Only connectivity and transport codes are retried; every other URL code, a cancelled
        // request among them, falls to default.
        switch (e.urlCode()) {
            case URLErrorCode::timedOut:
            case URLErrorCode::cannotConnectToHost:
            case URLErrorCode::cannotFindHost:
            case URLErrorCode::networkConnectionLost:
            case URLErrorCode::notConnectedToInternet:
            case URLErrorCode::dnsLookupFailed:
            case URLErrorCode::secureConnectionFailed:
            case URLErrorCode::resourceUnavailable:
                return true;
            default:
                return false;
        }
    } catch (const DownloadError& e) {
        switch (e.kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::stalled:
            case DownloadError::Kind::invalidArtifact:
                return true;
            // downloadFailed is retried only for a server-side HTTP cause: code 503 in the "HTTP"
            // domain gives true, 404 gives false, and a missing cause or one that is not a
            // platform::Error gives false.
            case DownloadError::Kind::downloadFailed: {
                auto underlying = e.underlying();
                if (!underlying) return false;
                try {
                    std::rethrow_exception(underlying);
                } catch (const platform::Error& u) {
                    return u.domain() == "HTTP" && u.code() >= 500 && u.code() <= 599;
                } catch (...) {
                    return false;
                }
            }
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    // This first pass answers at once for a CancellationError or a DownloadError at the top; every
    // other type falls through to the chain walk below.
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (const DownloadError&) {
        return false;
    } catch (...) {
    }
    // visited holds every pointer seen so far, so a chain that loops back to an earlier error ends
    // with false instead of spinning.
    std::vector<std::exception_ptr> visited{error};
    std::exception_ptr current = error;
    while (current) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const platform::CancellationError&) {
            return true;
        } catch (const DownloadError&) {
            return false;
        } catch (const platform::Error& e) {
            // A URL-domain error with code -999, or a data-domain userCancelled error, counts as a
            // cancellation at any depth of the chain.
            if (e.domain() == platform::net::kURLErrorDomain && e.code() == -999) return true;
            if (e.domain() == platform::kDataErrorDomain && e.code() == platform::DataErrorCode::userCancelled) return true;
            next = e.underlying();
        } catch (...) {
            return false;
        }
        // A chain that ends without a marker is not a cancellation.
        if (!next) return false;
        for (const auto& seen : visited)
            if (seen == next) return false;
        visited.push_back(next);
        current = next;
    }
    return false;
}

}  // namespace sonavex::RetryPolicy

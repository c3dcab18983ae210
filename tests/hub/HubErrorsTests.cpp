// Download settings, the download error texts, and the retry and cancellation classification.
#include <gtest/gtest.h>

#include "Platform/net/URLError.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"

using namespace sonavex;
using platform::net::URLError;
using platform::net::URLErrorCode;

namespace {
// Wraps any exception value in an exception_ptr, so one table can mix URL errors, download errors
// and standard exceptions.
template <class E>
std::exception_ptr ptr(E e) {
    return std::make_exception_ptr(std::move(e));
}
}  // namespace

// Field order in the aggregate is timeout, minimum stall bytes, stall window, then concurrent
// files, so {30, 0, 5, 2} sets the window to 5. 1048576 is 1 MiB.
TEST(DownloadConfigTest, DefaultsAreTheDocumentedValues) {
    auto c = DownloadConfig::defaults();
    EXPECT_EQ(c.timeout, 1800.0);
    EXPECT_EQ(c.minStallBytes, 1048576);
    EXPECT_EQ(c.stallWindow, 120.0);
    EXPECT_EQ(c.maxConcurrentFiles, 4);
    DownloadConfig custom{30, 0, 5, 2};
    EXPECT_EQ(custom.stallWindow, 5.0);
}

TEST(DownloadErrorTest, DescriptionsReadExactly) {
    struct Case {
        DownloadError error;
        std::string text;
    } cases[] = {
        {DownloadError::rateLimited(429, "m"), "Hugging Face rate limit encountered: m"},
        {DownloadError::downloadFailed("a.bin", ptr(httpStatusError(404))),
         "Failed to download a.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
        {DownloadError::modelNotFound("X.mlmodelc"), "Model file not found: X.mlmodelc"},
        {DownloadError::htmlErrorResponse("dir", "<html>"),
         "HuggingFace returned HTML instead of JSON for dir (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("p", "empty file"),
         "Downloaded artifact for p is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("a/b.bin", 120.0),
         "Download of a/b.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("a/b.bin", 7.9),
         "Download of a/b.bin stalled (no meaningful progress for 7s); cancelled for retry."},
        {DownloadError::networkDisabled("download(x)"), "Sonavex offline mode: download(x) blocked"},
        {DownloadError::modelMissing("r", {"a", "b"}), "Sonavex offline mode: required models missing for r: a, b"},
        {DownloadError::modelMissing("r", {}), "Sonavex offline mode: required models missing for r: "},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
    // statusCode keeps whatever code was passed, so 503 as well as 429.
    EXPECT_EQ(DownloadError::rateLimited(503, "m").statusCode(), 503);
}

// Retryable errors are transient URL errors, rate limits, stalls, invalid artifacts, and
// downloadFailed wrapping an HTTP status error in the 5xx range (503 and 599 here). Not retryable
// are a 404, a 500 from another error domain, cancellation, malformed URLs, the offline and
// missing-model errors, a retry hint on its own, unknown exception types and a null pointer.
TEST(RetryPolicyTest, RetryableErrorsAreTheTransientOnes) {
    struct Case {
        std::exception_ptr error;
        bool retryable;
        const char* what;
    } cases[] = {
        {ptr(URLError(URLErrorCode::timedOut)), true, "timed out"},
        {ptr(URLError(URLErrorCode::cannotConnectToHost)), true, "cannot connect"},
        {ptr(URLError(URLErrorCode::cannotFindHost)), true, "cannot find host"},
        {ptr(URLError(URLErrorCode::networkConnectionLost)), true, "connection lost"},
        {ptr(URLError(URLErrorCode::notConnectedToInternet)), true, "offline"},
        {ptr(URLError(URLErrorCode::dnsLookupFailed)), true, "dns"},
        {ptr(URLError(URLErrorCode::secureConnectionFailed)), true, "tls"},
        {ptr(URLError(URLErrorCode::resourceUnavailable)), true, "unavailable"},
        {ptr(URLError(URLErrorCode::cancelled)), false, "cancelled"},
        {ptr(URLError(URLErrorCode::badURL)), false, "malformed URL"},
        {ptr(DownloadError::rateLimited(429, "")), true, "rate limited"},
        {ptr(DownloadError::stalled("p", 1)), true, "stalled"},
        {ptr(DownloadError::invalidArtifact("p", "r")), true, "invalid artifact"},
        {ptr(DownloadError::downloadFailed("p", ptr(httpStatusError(503)))), true, "HTTP 503"},
        {ptr(DownloadError::downloadFailed("p", ptr(httpStatusError(599)))), true, "HTTP 599"},
        {ptr(DownloadError::downloadFailed("p", ptr(httpStatusError(404)))), false, "HTTP 404"},
        {ptr(DownloadError::downloadFailed("p", ptr(Error("x", "Other", 500)))), false, "500 of another domain"},
        {ptr(DownloadError::htmlErrorResponse("p", "")), false, "html"},
        {ptr(DownloadError::modelNotFound("p")), false, "not found"},
        {ptr(DownloadError::networkDisabled("o")), false, "offline mode"},
        {ptr(DownloadError::modelMissing("r", {})), false, "missing"},
        {ptr(DownloadError::invalidResponse()), false, "invalid response"},
        {ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "")), 10)), false, "hint itself"},
        {ptr(std::runtime_error("x")), false, "unknown type"},
        {nullptr, false, "no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable) << c.what;
}

// isCancellation follows the chain of underlying errors. A data-domain error wrapping a plain
// error that wraps a URL cancel counts, as do CancellationError and a userCancelled data error; a
// timeout, a plain error or a standard exception does not.
TEST(RetryPolicyTest, CancellationIsFoundAnywhereInTheChain) {
    auto urlCancelled = ptr(URLError(URLErrorCode::cancelled));
    auto middle = ptr(Error("middle", "Other", 1, urlCancelled));
    auto outer = ptr(Error("outer", platform::kDataErrorDomain, 256, middle));
    EXPECT_TRUE(RetryPolicy::isCancellation(outer));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(platform::CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(ptr(Error("user cancelled", platform::kDataErrorDomain, platform::DataErrorCode::userCancelled))));
    EXPECT_TRUE(RetryPolicy::isCancellation(urlCancelled));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(URLError(URLErrorCode::timedOut))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(Error("plain"))));
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(std::runtime_error("x"))));
    // A download error is never a cancellation, even when it wraps one.
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DownloadError::downloadFailed("p", urlCancelled))));
    // A stall, which cancels its own transfer, is therefore classed for retry and not treated as a
    // cancellation.
    EXPECT_FALSE(RetryPolicy::isCancellation(ptr(DownloadError::stalled("p", 1))));
}

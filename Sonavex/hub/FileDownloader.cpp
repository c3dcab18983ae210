/*
 * Downloads hub files into a ".partial" file with resumption and retries, validates them and moves
 * them into place. ensure checks the destination, resolves the URL and calls download. download
 * runs attempt under withRetries with the same partial path for every try, so a later try can
 * resume what an earlier one wrote. Resumption rests on a sidecar "<partial>.etag" holding the
 * server's validator: attempt sends Range and If-Range when both the sidecar and a non-empty
 * partial exist. The response hook rewrites or removes the sidecar on each full answer. fetchData
 * applies the same checks to bodies held in memory.
 */
#include "Sonavex/hub/FileDownloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "Platform/net/URL.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/system/Uuid.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/DownloadUtils.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/HubTiming.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/RetryPolicy.hpp"

namespace sonavex::FileDownloader {

namespace fs = std::filesystem;
using platform::net::HTTPURLResponse;
using platform::net::URLRequest;

namespace {

// Used where a leftover file must go but neither its absence nor a removal error changes the
// outcome.
void removeIgnoringFailure(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A finished transfer leaves no resume state behind. The sidecar is written atomically; what a writer killed in
// that write left beside it goes by the atomic writer's own rule, which keeps a write still running in another
// process.
void finishPartial(const fs::path& sidecar) {
    removeIgnoringFailure(sidecar);
    platform::fs::removeStaleTemporaries(sidecar);
}

// The wait before attempt k + 1: max(b * 2^(k-1), min(retryAfter, 30)).
double backoff(int attempt, double minBackoff, double retryAfter) {
    // Example with b = 1 and no hint: the waits are 1, 2 and 4 s after attempts 1, 2 and 3. A
    // Retry-After of 60 is capped to 30, so the wait is 30 s while the doubling stays below it.
    return std::max(minBackoff * std::pow(2.0, attempt - 1), std::min(retryAfter, 30.0));
}

// Runs `attempt` up to `maxAttempts` times, waiting between retryable failures on the hub's sleeper.
template <class F>
auto withRetries(int maxAttempts, double minBackoff, F&& attempt) -> decltype(attempt()) {
    // k counts attempts from 1; the loop ends only by returning a result or rethrowing.
    for (int k = 1;; ++k) {
        std::exception_ptr failure;
        try {
            return attempt();
        } catch (...) {
            failure = std::current_exception();
        }
        std::exception_ptr underlying = failure;
        double retryAfter = 0;
        // Rethrowing is how the stored exception is inspected: a RetryAfterHint is unwrapped into
        // its cause and wait, and any other exception is kept as it is.
        try {
            std::rethrow_exception(failure);
        } catch (const RetryPolicy::RetryAfterHint& hint) {
            underlying = hint.underlying();
            retryAfter = hint.retryAfter();
        } catch (...) {
        }
        // Retryability is judged on the unwrapped cause, and a final failure is rethrown
        // unwrapped, so a RetryAfterHint never leaves this function.
        if (k < maxAttempts && RetryPolicy::isRetryable(underlying)) {
            double wait = backoff(k, minBackoff, retryAfter);
            DownloadUtils::logger().info("Attempt " + std::to_string(k) + " failed (" + describe(underlying) +
                                         "); retrying in " + std::to_string(wait) + " s");
            // The wait goes through the hub's sleeper with the current cancellation token, not a
            // direct sleep.
            HubTiming::sleeper().sleep(wait, platform::currentCancellationToken());
            continue;
        }
        std::rethrow_exception(underlying);
    }
}

[[noreturn]] void throwRateLimited(int status, const std::string& what, const HTTPURLResponse& response) {
    auto error =
        DownloadError::rateLimited(status, "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
    // With a Retry-After value the error travels inside a hint so withRetries can respect the
    // server's wait; otherwise it is thrown bare and only the doubling backoff applies.
    if (auto wait = HFClient::retryAfter(response))
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *wait);
    throw error;
}

// A missing header becomes "", which matches no content-type test.
std::string lowerContentType(const HTTPURLResponse& response) {
    return platform::text::lowercased(response.value("Content-Type").value_or(""));
}

fs::path attempt(const URLRequest& request, const std::string& path, int64_t expectedSize, const fs::path& partial,
                 const LiveBytesCallback& onProgress, const DownloadConfig& config,
                 const std::optional<SessionConfiguration>& configuration) {
    // Checked on every attempt, so offline mode switched on between retries stops the next try.
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
    const fs::path sidecar = sidecarPath(partial);
    // A missing partial file reads as size 0.
    const int64_t have = fileSize(partial);
    // The resume validator is a line; anything else at its path (a FIFO, a link, a large file) means no resume.
    std::optional<std::string> sidecarText;
    if (auto file = platform::fs::readSmallRegularFile(sidecar, 64 * 1024);
        file.state == platform::fs::SmallFile::State::read)
        sidecarText = std::move(file.bytes);

    URLRequest req = request;
    int64_t offset = 0;
    if (!sidecarText) {
        // Bytes without a validator cannot be resumed, so they are dropped and the download starts
        // at byte 0.
        if (have >= 1) clearPartialDownload(partial);
    } else if (have < 1) {
        // Nothing to resume.
    } else {
        const std::string validator = platform::text::trimmedWhitespace(*sidecarText);
        if (validator.empty()) {
            clearPartialDownload(partial);
        } else if (expectedSize < 1 || have < expectedSize) {
            // Resumes from the next byte: with 1000 bytes on disk the request asks for
            // "bytes=1000-". If-Range makes the server send the whole file instead when the
            // validator no longer matches. An unknown expected size (below 1) always tries to
            // resume.
            req.setValue("bytes=" + std::to_string(have) + "-", "Range");
            req.setValue(validator, "If-Range");
            offset = have;
        } else {
            // The partial is already as long as expected, so it is validated without any request
            // and returned if it passes. A longer or otherwise bad file is cleared and fetched
            // again from byte 0.
            try {
                validateDownloadedArtifact(partial, nullptr, path, expectedSize);
                finishPartial(sidecar);
                return partial;
            } catch (const DownloadError&) {
                clearPartialDownload(partial);
            }
        }
    }

    // Given to streamDownload with the response. A 206 continues the existing file and keeps its
    // validator, and a non-2xx answer changes nothing. A full 2xx answer stores its new validator,
    // or deletes the sidecar when it has none. A failed sidecar write is swallowed; it only costs
    // a later resume.
    auto hook = [&sidecar](const HTTPURLResponse& response) {
        const int status = response.statusCode;
        if (status == 206 || status < 200 || status > 299) return;
        if (auto validator = resumeValidator(response)) {
            try {
                platform::fs::atomicWrite(sidecar, *validator);
            } catch (...) {
            }
        } else {
            removeIgnoringFailure(sidecar);
        }
    };
    HTTPURLResponse response;
    try {
        response = streamDownload(req, partial, offset, path, config.minStallBytes, config.stallWindow, configuration,
                                  onProgress, hook);
    } catch (const DownloadError& e) {
        // A range answer that does not continue the partial file: start over from byte 0 next time.
        if (e.kind() == DownloadError::Kind::invalidArtifact) clearPartialDownload(partial);
        // Other download errors keep the partial, so the next attempt can resume it.
        throw;
    }

    const int status = response.statusCode;
    // 429 and 503 become rate-limit errors before the general status test, so a Retry-After can be
    // respected.
    if (status == 429 || status == 503) throwRateLimited(status, "downloading " + path, response);
    if (status == 416) {
        // 416 means the requested range no longer fits the remote file; clearing makes the next
        // attempt start fresh.
        clearPartialDownload(partial);
        throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (status < 200 || status > 299)
        throw DownloadError::downloadFailed(path, std::make_exception_ptr(httpStatusError(status)));
    try {
        // A file that fails the checks is never kept for resumption; the sidecar is removed as
        // finished only after success.
        validateDownloadedArtifact(partial, &response, path, expectedSize);
    } catch (...) {
        clearPartialDownload(partial);
        throw;
    }
    finishPartial(sidecar);
    return partial;
}

}  // namespace

fs::path sidecarPath(const fs::path& partialFile) {
    fs::path p = partialFile;
    // Appends to the whole name: "model.bin.partial" becomes "model.bin.partial.etag".
    p += ".etag";
    return p;
}

int64_t fileSize(const fs::path& file) {
    auto size = platform::fs::fileSize(file);
    // An absent or unreadable file counts as 0 bytes.
    return size ? static_cast<int64_t>(*size) : 0;
}

void clearPartialDownload(const fs::path& partialFile) {
    removeIgnoringFailure(partialFile);
    removeIgnoringFailure(sidecarPath(partialFile));
}

std::optional<std::string> resumeValidator(const HTTPURLResponse& response) {
    // A weak ETag (prefix "W/") is skipped because If-Range needs a strong validator.
    // Last-Modified is used next, and the result is absent when neither header fits.
    if (auto etag = response.value("ETag"); etag && etag->rfind("W/", 0) != 0) return etag;
    return response.value("Last-Modified");
}

void validateDownloadedArtifact(const fs::path& file, const HTTPURLResponse* response, const std::string& path,
                                int64_t expectedSize) {
    if (response) {
        // The content-type test runs only when a response is given; the resume path that makes no
        // request passes none.
        std::string type = lowerContentType(*response);
        if (type.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + type);
    }
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // A size error and zero bytes are both reported as an empty file.
    if (ec || size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // When the file cannot be opened, the HTML sniff of its first 512 bytes is skipped and only
    // the size test follows.
    if (fd >= 0) {
        char head[512];
        ssize_t n = ::pread(fd, head, sizeof head, 0);
        ::close(fd);
        if (n > 0 && HFClient::looksLikeHTML(std::string_view(head, static_cast<size_t>(n))))
            throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    // An expected size below 1 means unknown and turns off the exact-size test.
    if (expectedSize >= 1 && static_cast<int64_t>(size) != expectedSize)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

fs::path download(const URLRequest& request, const std::string& path, int64_t expectedSize,
                  const std::optional<fs::path>& partialFile, const LiveBytesCallback& onProgress, int maxAttempts,
                  double minBackoff, const DownloadConfig& config,
                  const std::optional<SessionConfiguration>& configuration) {
    // Without a given path, a fresh UUID-named file in the temp folder is chosen once, so every
    // retry uses the same file.
    const fs::path partial =
        partialFile.value_or(platform::paths::tempDir() / (platform::makeUuidString() + ".partial"));
    // At least one attempt runs, even when maxAttempts is 0 or less.
    return withRetries(std::max(maxAttempts, 1), minBackoff, [&] {
        return attempt(request, path, expectedSize, partial, onProgress, config, configuration);
    });
}

Outcome ensure(const RemoteFile& file, const std::string& repoRemotePath, const fs::path& destination,
               const std::string& revision, bool recoveringBlockedPaths, const DownloadConfig& config,
               const std::optional<SessionConfiguration>& configuration, const LiveBytesCallback& onBytes,
               const std::optional<fs::path>& root) {
    const fs::path folder = root.value_or(destination.parent_path());
    // The destination must lie strictly inside the folder; one equal to the folder or outside it
    // is rejected before anything is touched.
    if (!platform::fs::isWithin(folder, destination) || destination.lexically_normal() == folder.lexically_normal())
        throw DownloadError::invalidArtifact(file.path, "destination outside the models folder");
    // Anything at the destination, a dangling link included, counts as done; its content is not
    // checked.
    if (DownloadUtils::itemExists(destination)) return Outcome::alreadyPresent;
    if (recoveringBlockedPaths)
        ModelCache::createDirectoryRobustly(destination.parent_path(), folder);
    else
        platform::fs::createDirectories(destination.parent_path());
    // A file listed with size 0 is created empty without any request.
    if (file.size == 0) {
        platform::fs::writeFile(destination, "");
        return Outcome::createdEmpty;
    }
    // The file path is percent-encoded before the URL is resolved.
    const std::string url =
        ModelRegistry::resolveModel(repoRemotePath, platform::net::percentEncodePath(file.path), revision);
    URLRequest request(url, config.timeout);
    HFClient::authorize(request);
    fs::path partial = destination;
    // The partial lies beside the destination, so a later call can resume an interrupted download.
    partial += ".partial";
    // Up to 4 attempts with a 1 s base: waits of 1, 2 and 4 s, unless a Retry-After asks for more.
    fs::path completed = download(request, file.path, file.size, partial, onBytes, 4, 1.0, config, configuration);
    std::error_code ec;
    // Whatever is at the destination by now is removed first, with errors ignored, so
    // moveNoReplace can place the file.
    fs::remove_all(destination, ec);
    platform::fs::moveNoReplace(completed, destination);
    return Outcome::downloaded;
}

std::string fetchData(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      const std::optional<SessionConfiguration>& configuration) {
    // The request time-out is fixed at 1800 seconds; no DownloadConfig is used here.
    URLRequest request(url, 1800);
    HFClient::authorize(request);
    // A given configuration gets its own session; otherwise the hub session is used.
    auto session = configuration ? platform::net::URLSession::make(*configuration) : HFClient::session();
    return withRetries(std::max(maxAttempts, 1), minBackoff, [&]() -> std::string {
        // Offline mode is checked inside each attempt, as in the file path.
        if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
        auto result = session->data(request);
        const int status = result.response.statusCode;
        if (status == 429 || status == 503) throwRateLimited(status, "fetching " + description, result.response);
        if (status < 200 || status > 299)
            throw DownloadError::downloadFailed(description, std::make_exception_ptr(httpStatusError(status)));
        // These are the same checks as validateDownloadedArtifact, applied to the body in memory:
        // HTML content type, empty body and HTML markup at the start. There is no size check.
        std::string type = lowerContentType(result.response);
        if (type.find("text/html") != std::string::npos)
            throw DownloadError::invalidArtifact(description, "server returned Content-Type: " + type);
        if (result.body.empty()) throw DownloadError::invalidArtifact(description, "empty file");
        if (HFClient::looksLikeHTML(result.body))
            throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
        return std::move(result.body);
    });
}

}  // namespace sonavex::FileDownloader

#pragma once
// Single files from the model hub: a listed repository file into its place in the model cache (skipping files that
// are there, streaming into a partial file beside the destination, resuming with a validated range request, retrying
// transient failures with back-off that honours Retry-After, refusing HTML and wrong sizes), and small resources
// into memory with the same retry rules.
//
// On disk, for a destination D: D.partial holds the bytes received so far; D.partial.etag (the "sidecar") holds the
// validator (strong ETag, else Last-Modified) of the answer that produced byte 0 of the partial file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/net/URLSession.hpp"
#include "Sonavex/foundation/Progress.hpp"
#include "Sonavex/hub/DownloadConfig.hpp"
#include "Sonavex/hub/RemoteFile.hpp"

namespace sonavex::FileDownloader {

enum class Outcome { alreadyPresent, createdEmpty, downloaded };

using SessionConfiguration = platform::net::SessionConfiguration;
using ResponseHook = std::function<void(const platform::net::HTTPURLResponse&)>;

// Puts the listed file at `destination`. `root` is the folder every write must stay in (the destination's parent when
// absent); with `recoveringBlockedPaths`, stray files blocking folders below it are replaced. Blocks; cancelled by the
// current cancellation token.
Outcome ensure(const RemoteFile& file, const std::string& repoRemotePath, const std::filesystem::path& destination,
               const std::string& revision, bool recoveringBlockedPaths, const DownloadConfig& config,
               const std::optional<SessionConfiguration>& configuration, const LiveBytesCallback& onBytes,
               const std::optional<std::filesystem::path>& root = std::nullopt);

// The retry loop around single attempts; returns the completed partial file. `expectedSize` < 1 means unknown.
// Without `partialFile`, a new file "<UUID>.partial" in the temporary folder is used.
std::filesystem::path download(const platform::net::URLRequest& request, const std::string& path, int64_t expectedSize,
                               const std::optional<std::filesystem::path>& partialFile,
                               const LiveBytesCallback& onProgress, int maxAttempts, double minBackoff,
                               const DownloadConfig& config, const std::optional<SessionConfiguration>& configuration);

// A small resource into memory, with the same retries. The shared hub session serves when no configuration is given.
std::string fetchData(const std::string& url, const std::string& description, int maxAttempts, double minBackoff,
                      const std::optional<SessionConfiguration>& configuration = std::nullopt);

// Throws DownloadError::invalidArtifact for an HTML content type, an empty file, a body starting with HTML markup,
// or a size other than `expectedSize` (when that is at least 1).
void validateDownloadedArtifact(const std::filesystem::path& file, const platform::net::HTTPURLResponse* response,
                                const std::string& path, int64_t expectedSize);
// A strong ETag, else Last-Modified, else nothing.
std::optional<std::string> resumeValidator(const platform::net::HTTPURLResponse& response);
int64_t fileSize(const std::filesystem::path& file);
// Removes the partial file and its sidecar, ignoring failures.
void clearPartialDownload(const std::filesystem::path& partialFile);
std::filesystem::path sidecarPath(const std::filesystem::path& partialFile);

// One transfer into `destination`: appends after `resumeOffset` for a 206 answer whose range starts there, writes
// from byte 0 for any other 2xx answer, writes nothing for other statuses. A stall watchdog cancels the transfer when
// fewer than `minStallBytes` arrive in a `stallWindow` (off when either is not positive). Returns the response head
// once the body is in; throws DownloadError::stalled, the file error of a failed write, a URL error, or
// DownloadError::invalidArtifact for a 206 answer that does not start at the resume offset.
platform::net::HTTPURLResponse streamDownload(const platform::net::URLRequest& request,
                                              const std::filesystem::path& destination, int64_t resumeOffset,
                                              const std::string& path, int64_t minStallBytes, double stallWindow,
                                              const std::optional<SessionConfiguration>& configuration,
                                              const LiveBytesCallback& onProgress, const ResponseHook& onResponse);

}  // namespace sonavex::FileDownloader

#pragma once
// What every request to the model hub needs: the process-wide offline switch, the shared session with the registry's
// proxies, the access token, HTML detection, the paging rule of the Link header and Retry-After parsing; and the
// lister that walks a repository tree page by page and folder by folder.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/net/URLSession.hpp"
#include "Sonavex/hub/RemoteFile.hpp"

namespace sonavex {

namespace HFClient {

// The one offline switch of the toolkit (false at start). Every network step reads it afresh.
bool offlineMode();
void setOfflineMode(bool on);

// The shared hub session, made on first use with the registry's proxy settings and kept for the process.
std::shared_ptr<platform::net::URLSession> session();
// The configuration the shared session was made with (new sessions of the hub copy it).
platform::net::SessionConfiguration sessionConfiguration();

// HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then HUGGINGFACEHUB_API_TOKEN, read at every call: the first that is set
// wins, even when empty. Never stored.
std::optional<std::string> huggingFaceToken();

// Sets "Authorization: Bearer <token>" when there is a token and the request goes to the registry's own origin
// (scheme, host and port of the registry base URL). A request to any other origin never carries the token.
void authorize(platform::net::URLRequest& request);

// The rel="next" entry of the Link header, as a valid URL; nothing otherwise.
std::optional<std::string> nextPageURL(const platform::net::HTTPURLResponse& response);
// The first 512 bytes, lower-cased and trimmed, start with "<!doctype html", "<html" or "<?xml".
bool looksLikeHTML(std::string_view bytes);
// Throws DownloadError::htmlErrorResponse (path, first 100 characters) for a body that is markup, not JSON.
void validateJSONResponse(std::string_view body, const std::string& path);
// Seconds to wait from the Retry-After header (a decimal number or an HTTP date), never negative.
std::optional<double> retryAfter(const platform::net::HTTPURLResponse& response);

}  // namespace HFClient

namespace HFTreeLister {

struct FetchResult {
    std::string body;
    platform::net::HTTPURLResponse response;
};
// One GET of a listing page.
using FetchFunction = std::function<FetchResult(const std::string& url)>;
// Whether a repository entry (path, is-directory) is taken; directories that are not taken are not entered.
using IncludeRule = std::function<bool(const std::string& path, bool isDirectory)>;

// A fetch function over a session: checks offline mode, sends the bearer token to the registry, 1800 s time-out.
FetchFunction fetch(std::shared_ptr<platform::net::URLSession> session);

// The files of the repository below `startingAt` ("" = the root) that the rule accepts, depth first in the hub's
// order. Pages follow rel="next" links until a link repeats. Every folder is listed at most once, so a folder that
// lists itself, or folders that list each other, end the walk. A listed path that is absolute or holds ".." or "."
// or an empty component is refused (DownloadError::invalidArtifact); a safe path that is not below the folder being
// listed is skipped with a warning.
std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                 const std::string& startingAt, const IncludeRule& include, const FetchFunction& fetch);

}  // namespace HFTreeLister

}  // namespace sonavex

#pragma once
// Where the model hub is and how repository paths and revisions are rewritten before they reach it: the base URL with
// its process-wide override and environment variables, the repository-path and revision override tables (longest
// key first), the builders of hub URLs, and the proxies the shared hub session takes from the environment.
// Hub URLs are spelled here and nowhere else.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/net/URLSession.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex::ModelRegistry {

class Error : public sonavex::Error {
public:
    enum class Kind { invalidURL };
    // "Invalid URL construction: " + the text that did not parse as a URL.
    static Error invalidURL(std::string text);
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    Error(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
};

// The public model hub (scheme and host, no trailing "/"), used when neither the override nor the environment names
// another.
inline constexpr std::string_view publicHubBaseURL = "https://huggingface.co";

// The override once written; else REGISTRY_URL, else MODEL_REGISTRY_URL (each as it is, even empty, read anew on every
// call); else the public hub.
std::string baseURL();
// Stores the override; every later read returns it. There is no way to remove it.
void setBaseURL(std::string url);
// For tests that point the registry somewhere for one scope: the override as it stands (absent when none was
// written), and putting one back, absence included.
std::optional<std::string> baseURLOverrideForTesting();
void restoreBaseURLOverrideForTesting(std::optional<std::string> url);

// Keys are repository paths or path prefixes as the catalogue writes them ("Tarnwell/<name>"); values the paths to
// use instead. A write replaces the whole map.
std::map<std::string, std::string> repoOverrides();
void setRepoOverrides(std::map<std::string, std::string> overrides);
// Keys are repository paths or prefixes; values revisions (branch names or commits).
std::map<std::string, std::string> revisionOverrides();
void setRevisionOverrides(std::map<std::string, std::string> overrides);

// The first key (longest first) equal to `path`, or followed in `path` by "/", rewrites it; else `path` unchanged.
std::string mapRepoPath(std::string_view path);
// The revision of the first key (longest first) equal to `path` or followed in it by "/"; else `defaultRevision`.
// Callers pass a repository's `remotePath()` and its `revision()`.
std::string mapRevision(std::string_view path, std::string_view defaultRevision);

// URL builders. Each joins strings (no slash added or removed) and checks that the result parses as a URL; one that
// does not throws `Error::invalidURL`. "base" is `baseURL()` at the time of the call.
// base + "/" + mapRepoPath(repo) + "/resolve/" + revision + "/" + path (the revision is used as given).
std::string resolveModel(std::string_view repo, std::string_view path, std::string_view revision);
// base + "/api/models/" + mapRepoPath(repo) + "/" + sub.
std::string apiModels(std::string_view repo, std::string_view sub);
// base + "/api/datasets/" + dataset + "/" + sub (dataset paths are not mapped).
std::string apiDatasets(std::string_view dataset, std::string_view sub);
// base + "/datasets/" + dataset + "/resolve/main/" + path.
std::string resolveDataset(std::string_view dataset, std::string_view path);
// base + "/datasets/" + dataset + "/resolve/main", as text; never fails.
std::string resolveDatasetBase(std::string_view dataset);

// The proxies of the shared hub session, from the lower-case `https_proxy` and `http_proxy` only. A value counts when
// it parses as a URL with a host and an explicit port; a malformed one is skipped (the other is still read). Nothing
// when neither counts. Meant for the registry and the hub client only.
std::optional<platform::net::ProxySettings> configureProxySettings();

// A proxy value as the registry logs it: any user name and password in it replaced by "***".
std::string redactCredentials(std::string_view proxyValue);

}  // namespace sonavex::ModelRegistry

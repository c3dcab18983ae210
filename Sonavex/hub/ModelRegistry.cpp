/*
 * Keeps the registry's process-wide settings in one lazily built State behind a mutex, and turns
 * them into hub URLs and proxy settings. Readers copy the override or a map under the lock and
 * then work on the copy, so no lock is held while sorting, matching or reading the environment.
 * mapRepoPath and mapRevision sort a copy of their table longest key first and take the first key
 * that covers the path. Most URL builders join strings around baseURL() and mapRepoPath and pass
 * the result through checkedURL. configureProxySettings reads both proxy variables through
 * parseProxy, which logs each value with its credentials redacted.
 */
#include "Sonavex/hub/ModelRegistry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Platform/net/URL.hpp"
#include "Platform/system/Env.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex::ModelRegistry {
namespace {

// Returns the text unchanged when URL::parse accepts it; otherwise the same text becomes the text
// of the thrown Error::invalidURL.
std::string checkedURL(std::string text) {
    if (!platform::net::URL::parse(text)) throw Error::invalidURL(std::move(text));
    return text;
}

// Callers set these before downloads start; the lock only keeps a stray concurrent write from corrupting a map.
struct State {
    std::mutex mutex;
    std::optional<std::string> customBaseURL;
    std::map<std::string, std::string> repoOverrides;
    std::map<std::string, std::string> revisionOverrides;
};

State& state() {
    // A function-local static, so the state is built on first use and no static initialisation
    // order between files matters.
    static State s;
    return s;
}

const AppLogger& modelRegistryLogger() {
    static const AppLogger log("ModelRegistry");
    return log;
}

// Keys longest first; the stable sort keeps the map's order among keys of equal length.
std::vector<std::pair<std::string, std::string>> longestFirst(const std::map<std::string, std::string>& map) {
    // Example: keys "Tarnwell" and "Tarnwell/a" come out as "Tarnwell/a" first, so the more
    // specific override wins when both cover a path.
    std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return entries;
}

// `path` is `key` or continues it with "/".
bool keyCovers(std::string_view key, std::string_view path) {
    // When `key` is longer than `path`, substr yields a shorter string that differs from `key`, so
    // the index below is read only when `path` holds more than key.size() characters or exactly
    // that many. Example: key "Tarnwell/x" covers "Tarnwell/x" and "Tarnwell/x/160ms" but not
    // "Tarnwell/x-2".
    if (path.substr(0, key.size()) != key) return false;
    return path.size() == key.size() || path[key.size()] == '/';
}

std::optional<platform::net::ProxyEndpoint> parseProxy(const std::string& value, std::string_view type) {
    auto url = platform::net::URL::parse(value);
    // A value without a host or an explicit port is rejected and logged with its credentials
    // redacted; the caller leaves that proxy unset.
    if (!url || url->host.empty() || !url->port) {
        modelRegistryLogger().warning("Invalid " + std::string(type) + " proxy URL: " + redactCredentials(value));
        return std::nullopt;
    }
    platform::net::ProxyEndpoint proxy{url->host, *url->port};
    // Only host and port are logged, so no user name or password from the value reaches the log.
    modelRegistryLogger().info("Configured " + std::string(type) + " proxy: " + proxy.host + ":" + std::to_string(proxy.port));
    return proxy;
}

}  // namespace

// The error code is the kind's value plus one, so invalidURL carries code 1 under the domain
// "Sonavex.ModelRegistry".
Error::Error(Kind kind, std::string text)
    : sonavex::Error("Invalid URL construction: " + text, "Sonavex.ModelRegistry", static_cast<long>(kind) + 1),
      kind_(kind),
      text_(std::move(text)) {}

Error Error::invalidURL(std::string text) { return Error(Kind::invalidURL, std::move(text)); }

std::string baseURL() {
    {
        std::lock_guard lock(state().mutex);
        // The lock covers only the override; it is released before the environment variables are
        // read.
        if (state().customBaseURL) return *state().customBaseURL;
    }
    if (auto v = platform::env::get("REGISTRY_URL")) return *v;
    if (auto v = platform::env::get("MODEL_REGISTRY_URL")) return *v;
    return std::string(publicHubBaseURL);
}

void setBaseURL(std::string url) {
    std::lock_guard lock(state().mutex);
    state().customBaseURL = std::move(url);
}

std::optional<std::string> baseURLOverrideForTesting() {
    std::lock_guard lock(state().mutex);
    return state().customBaseURL;
}

void restoreBaseURLOverrideForTesting(std::optional<std::string> url) {
    std::lock_guard lock(state().mutex);
    state().customBaseURL = std::move(url);
}

std::map<std::string, std::string> repoOverrides() {
    std::lock_guard lock(state().mutex);
    return state().repoOverrides;
}

void setRepoOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard lock(state().mutex);
    state().repoOverrides = std::move(overrides);
}

std::map<std::string, std::string> revisionOverrides() {
    std::lock_guard lock(state().mutex);
    return state().revisionOverrides;
}

void setRevisionOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard lock(state().mutex);
    state().revisionOverrides = std::move(overrides);
}

std::string mapRepoPath(std::string_view path) {
    for (const auto& [key, value] : longestFirst(repoOverrides())) {
        // Example: with {"Tarnwell/a": "Me/b"}, "Tarnwell/a/160ms" becomes "Me/b/160ms": the value
        // replaces the key and the rest of the path is kept.
        if (keyCovers(key, path)) return value + std::string(path.substr(key.size()));
    }
    return std::string(path);
}

std::string mapRevision(std::string_view path, std::string_view defaultRevision) {
    for (const auto& [key, value] : longestFirst(revisionOverrides())) {
        // Only the revision is returned; the path itself is not rewritten here.
        if (keyCovers(key, path)) return value;
    }
    return std::string(defaultRevision);
}

std::string resolveModel(std::string_view repo, std::string_view path, std::string_view revision) {
    return checkedURL(baseURL() + "/" + mapRepoPath(repo) + "/resolve/" + std::string(revision) + "/" +
                      std::string(path));
}

std::string apiModels(std::string_view repo, std::string_view sub) {
    return checkedURL(baseURL() + "/api/models/" + mapRepoPath(repo) + "/" + std::string(sub));
}

std::string apiDatasets(std::string_view dataset, std::string_view sub) {
    return checkedURL(baseURL() + "/api/datasets/" + std::string(dataset) + "/" + std::string(sub));
}

std::string resolveDataset(std::string_view dataset, std::string_view path) {
    return checkedURL(baseURL() + "/datasets/" + std::string(dataset) + "/resolve/main/" + std::string(path));
}

std::string resolveDatasetBase(std::string_view dataset) {
    return baseURL() + "/datasets/" + std::string(dataset) + "/resolve/main";
}

std::optional<platform::net::ProxySettings> configureProxySettings() {
    platform::net::ProxySettings settings;
    if (auto v = platform::env::get("https_proxy")) settings.https = parseProxy(*v, "HTTPS");
    if (auto v = platform::env::get("http_proxy")) settings.http = parseProxy(*v, "HTTP");
    if (settings.empty()) return std::nullopt;
    return settings;
}

std::string redactCredentials(std::string_view value) {
    std::size_t start = value.find("://");
    // Without "://" the authority starts at index 0, so a bare "user:pw@host:8080" is redacted as
    // well.
    start = start == std::string_view::npos ? 0 : start + 3;
    // The authority ends at the first "/", "?" or "#" after its start, so an "@" in a path or
    // query is never taken for credentials.
    const std::size_t end = value.find_first_of("/?#", start);
    const std::string_view authority =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    return std::string(value.substr(0, start)) + "***@" + std::string(value.substr(start + at + 1));
}

}  // namespace sonavex::ModelRegistry

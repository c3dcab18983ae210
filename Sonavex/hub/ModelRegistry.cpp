#include "Sonavex/hub/ModelRegistry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Platform/system/Env.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex::ModelRegistry {
namespace {

// ---- URL syntax (RFC 3986 URI references) -------------------------------------------------------------------

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// Every character is one of `allowed` or part of a well-formed percent escape.
template <class Allowed>
bool onlyAllowed(std::string_view s, Allowed allowed) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!allowed(s[i])) {
            return false;
        }
    }
    return true;
}

bool isPChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

struct ParsedURL {
    std::optional<std::string> scheme;
    std::optional<std::string> host;  // present when the URL has an authority
    std::optional<long> port;         // present when the authority names digits after ":"
};

std::optional<ParsedURL> parseURL(std::string_view text) {
    if (text.empty()) return std::nullopt;
    ParsedURL out;
    std::string_view rest = text;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        auto fragment = rest.substr(hash + 1);
        if (!onlyAllowed(fragment, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        auto query = rest.substr(question + 1);
        if (!onlyAllowed(query, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
        rest = rest.substr(0, question);
    }
    // A scheme is letters first, then letters, digits, "+", "-" or "." up to a ":" that comes before any "/".
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
        auto scheme = rest.substr(0, colon);
        const bool valid = !scheme.empty() && isAlpha(scheme.front()) &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                               return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
                           });
        if (!valid) return std::nullopt;  // a relative path's first segment may not hold ":"
        out.scheme = std::string(scheme);
        rest = rest.substr(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (auto at = authority.find('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            if (!onlyAllowed(userinfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
                return std::nullopt;
            }
            authority = authority.substr(at + 1);
        }
        std::string_view host;
        std::string_view portText;
        bool hasPort = false;
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
                    return isHex(c) || c == ':' || c == '.' || isUnreserved(c) || isSubDelim(c);
                })) {
                return std::nullopt;
            }
            auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            auto colon = authority.rfind(':');
            host = authority.substr(0, colon);
            if (colon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(colon + 1);
            }
            if (!onlyAllowed(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
        }
        if (!std::all_of(portText.begin(), portText.end(), isDigit)) return std::nullopt;
        out.host = std::string(host);
        if (hasPort && !portText.empty()) {
            if (portText.size() > 5) return std::nullopt;
            out.port = std::stol(std::string(portText));
            if (*out.port > 65535) return std::nullopt;
        }
    }
    if (!onlyAllowed(rest, [](char c) { return isPChar(c) || c == '/'; })) return std::nullopt;
    return out;
}

std::string checkedURL(std::string text) {
    if (!parseURL(text)) throw Error::invalidURL(std::move(text));
    return text;
}

// ---- Process-wide settings ----------------------------------------------------------------------------------------

// Callers set these before downloads start; the lock only keeps a stray concurrent write from corrupting a map.
struct State {
    std::mutex mutex;
    std::optional<std::string> customBaseURL;
    std::map<std::string, std::string> repoOverrides;
    std::map<std::string, std::string> revisionOverrides;
};

State& state() {
    static State s;
    return s;
}

const AppLogger& logger() {
    static const AppLogger log("ModelRegistry");
    return log;
}

// Keys longest first; the stable sort keeps the map's order among keys of equal length.
std::vector<std::pair<std::string, std::string>> longestFirst(const std::map<std::string, std::string>& map) {
    std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return entries;
}

// `path` is `key` or continues it with "/".
bool keyCovers(std::string_view key, std::string_view path) {
    if (path.substr(0, key.size()) != key) return false;
    return path.size() == key.size() || path[key.size()] == '/';
}

// The proxy value with any user name and password masked, so a logged value never carries credentials.
std::string redactedProxyValue(std::string_view value) {
    std::size_t start = value.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = value.find_first_of("/?#", start);
    std::string_view authority = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(value);
    return std::string(value.substr(0, start)) + "***@" + std::string(value.substr(start + at + 1));
}

std::optional<ProxySettings::Proxy> parseProxy(const std::string& value, std::string_view type) {
    auto url = parseURL(value);
    if (!url || !url->host || url->host->empty() || !url->port) {
        logger().warning("Invalid " + std::string(type) + " proxy URL: " + redactedProxyValue(value));
        return std::nullopt;
    }
    ProxySettings::Proxy proxy{*url->host, static_cast<int>(*url->port)};
    logger().info("Configured " + std::string(type) + " proxy: " + proxy.host + ":" + std::to_string(proxy.port));
    return proxy;
}

}  // namespace

Error::Error(Kind kind, std::string text)
    : sonavex::Error("Invalid URL construction: " + text, "Sonavex.ModelRegistry", static_cast<long>(kind) + 1),
      kind_(kind),
      text_(std::move(text)) {}

Error Error::invalidURL(std::string text) { return Error(Kind::invalidURL, std::move(text)); }

std::string baseURL() {
    {
        std::lock_guard lock(state().mutex);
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
        if (keyCovers(key, path)) return value + std::string(path.substr(key.size()));
    }
    return std::string(path);
}

std::string mapRevision(std::string_view path, std::string_view defaultRevision) {
    for (const auto& [key, value] : longestFirst(revisionOverrides())) {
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

std::string ProxySettings::Proxy::hostPort() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ProxySettings> configureProxySettings() {
    ProxySettings settings;
    if (auto v = platform::env::get("https_proxy")) settings.https = parseProxy(*v, "HTTPS");
    if (auto v = platform::env::get("http_proxy")) settings.http = parseProxy(*v, "HTTP");
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

}  // namespace sonavex::ModelRegistry

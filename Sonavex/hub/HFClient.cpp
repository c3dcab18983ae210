/*
 * Provides the shared plumbing for hub requests and the walk over a repository tree. An atomic
 * offline flag and a session built on first use are read by every network step, and authorize adds
 * the environment token only for requests to the registry origin. listTree drives listFolder,
 * which fetches pages through the injected FetchFunction. listFolder rejects rate-limit statuses
 * and markup before it parses JSON, recurses into accepted directories, and follows nextPageURL
 * until there is no link or a link repeats. The set of visited folders is shared across the whole
 * recursion, while the set of seen pages belongs to one folder.
 */
#include "Sonavex/hub/HFClient.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "Platform/net/HTTPDate.hpp"
#include "Platform/net/URL.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/HubTiming.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"

namespace sonavex {

using platform::net::HTTPURLResponse;
using platform::net::SessionConfiguration;
using platform::net::URLRequest;
using platform::net::URLSession;

namespace {

// Atomic, so any thread may flip it while transfers run; readers load it at each step instead of
// caching it.
std::atomic<bool> gOfflineMode{false};

const AppLogger& hfClientLogger() {
    static const AppLogger l("HFClient");
    return l;
}

struct SharedSession {
    SessionConfiguration configuration;
    std::shared_ptr<URLSession> session;
};

SharedSession& sharedSession() {
    // A function-local static, so concurrent first calls still build a single session. The proxy
    // dictionary is set only when the registry returns a non-empty one; otherwise the
    // configuration keeps its defaults.
    static SharedSession s = [] {
        SharedSession out;
        if (auto proxies = ModelRegistry::configureProxySettings(); proxies && !proxies->empty())
            out.configuration.connectionProxyDictionary = *proxies;
        out.session = URLSession::make(out.configuration);
        return out;
    }();
    return s;
}

// Replaces ill-formed UTF-8 sequences by U+FFFD.
std::string repairedUtf8(std::string_view s) {
    // Valid input is copied unchanged. Otherwise each lead byte predicts a sequence length, and
    // the candidate is kept only if that slice validates on its own. Anything else consumes one
    // byte and emits one replacement, so decoding resynchronises at the very next byte.
    if (platform::text::isValidUtf8(s)) return std::string(s);
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx gives 2,
        // 1110xxxx gives 3 and 11110xxx gives 4. Continuation bytes and other leads give 0. For
        // 0xC3, shifting right by 5 yields 6, so two bytes are tried.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len > 0 && i + len <= s.size() && platform::text::isValidUtf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string asciiLower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string trimAscii(std::string_view s, std::string_view chars) {
    size_t b = s.find_first_not_of(chars);
    // Input made only of trim characters returns empty here; otherwise b <= e, and the slice keeps
    // both end characters.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

namespace HFClient {

bool offlineMode() { return gOfflineMode.load(); }
void setOfflineMode(bool on) { gOfflineMode.store(on); }

std::shared_ptr<URLSession> session() { return sharedSession().session; }
SessionConfiguration sessionConfiguration() { return sharedSession().configuration; }

std::optional<std::string> huggingFaceToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (auto v = platform::env::get(name)) return v;
    return std::nullopt;
}

void authorize(URLRequest& request) {
    auto token = huggingFaceToken();
    if (!token) return;
    // The origin is compared against the registry base URL, so a paging link that points at
    // another host is sent without the header.
    if (!platform::net::sameOrigin(request.url, ModelRegistry::baseURL())) return;
    request.setValue("Bearer " + *token, "Authorization");
}

// Walks the comma-separated entries, each a <URL> followed by parameters up to the next comma
// after '>', so commas inside the angle brackets never split an entry. For <u1>; rel="prev", <u2>;
// REL="Next", the first value trims to prev and is passed over; the second lowercases to next, and
// u2 is returned if it parses. The first next found decides, so an unparseable next URL returns
// nothing instead of trying later entries.
std::optional<std::string> nextPageURL(const HTTPURLResponse& response) {
    auto header = response.value("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    for (;;) {
        auto lt = rest.find('<');
        if (lt == std::string_view::npos) return std::nullopt;
        auto gt = rest.find('>', lt + 1);
        if (gt == std::string_view::npos) return std::nullopt;
        std::string_view urlText = rest.substr(lt + 1, gt - lt - 1);
        std::string_view afterUrl = rest.substr(gt + 1);
        auto comma = afterUrl.find(',');
        std::string params = asciiLower(std::string(afterUrl.substr(0, comma)));
        auto rel = params.find("rel=");
        if (rel != std::string::npos) {
            std::string value = params.substr(rel + 4);
            auto semicolon = value.find(';');
            if (semicolon != std::string::npos) value = value.substr(0, semicolon);
            // Whitespace is stripped before the quotes, so a value such as ` "next" ` becomes
            // next. A rel holding several space-separated types is then checked piece by piece.
            value = trimAscii(trimAscii(value, " \t\r\n"), "\"");
            size_t start = 0;
            while (start < value.size()) {
                auto space = value.find(' ', start);
                std::string piece = value.substr(start, space == std::string::npos ? std::string::npos : space - start);
                if (piece == "next") {
                    if (platform::net::URL::parse(urlText)) return std::string(urlText);
                    return std::nullopt;
                }
                if (space == std::string::npos) break;
                start = space + 1;
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest = afterUrl.substr(comma + 1);
    }
}

bool looksLikeHTML(std::string_view bytes) {
    // Only the first 512 bytes are examined. A cut through a multibyte character is repaired
    // rather than rejected, so the text helpers always receive valid UTF-8.
    std::string head = repairedUtf8(bytes.substr(0, 512));
    std::string text = platform::text::trimmedWhitespace(platform::text::lowercased(head));
    return startsWith(text, "<!doctype html") || startsWith(text, "<html") || startsWith(text, "<?xml");
}

void validateJSONResponse(std::string_view body, const std::string& path) {
    std::string_view head = body.substr(0, 512);
    // With a readable head, any leading '<' counts as markup, not only the three prefixes. A head
    // that is not valid UTF-8, including one cut mid-character at byte 512, falls back to the
    // narrower looksLikeHTML check and reports no snippet.
    if (platform::text::isValidUtf8(head)) {
        std::string trimmed = platform::text::trimmedWhitespace(head);
        if (startsWith(trimmed, "<") || looksLikeHTML(body)) {
            auto characters = platform::text::graphemes(trimmed);
            std::string snippet;
            // The snippet is counted in grapheme clusters, so a letter built from two code points
            // counts once toward the 100.
            for (size_t i = 0; i < characters.size() && i < 100; ++i) snippet += characters[i];
            throw DownloadError::htmlErrorResponse(path, snippet);
        }
        return;
    }
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> retryAfter(const HTTPURLResponse& response) {
    // A value that strtod consumes to its end is taken as seconds, with NaN and negatives clamped
    // to 0 ("-5" gives 0, "1.5" gives 1.5). Anything else is tried as an HTTP date and converted
    // into a wait from the hub clock's wall time, with past dates giving 0. If neither form
    // parses, the result is nothing.
    auto header = response.value("Retry-After");
    if (!header) return std::nullopt;
    const std::string& value = *header;
    // strtod skips leading whitespace, so a value that starts with whitespace is kept off the
    // numeric path. An empty value also goes straight to the date parser.
    if (!value.empty() && !std::isspace(static_cast<unsigned char>(value[0]))) {
        errno = 0;
        char* end = nullptr;
        double seconds = std::strtod(value.c_str(), &end);
        // Requiring the parse to end at the string's end rejects partial parses such as "10 s",
        // which then fall through to the date check.
        if (end == value.c_str() + value.size()) {
            if (std::isnan(seconds) || seconds < 0) return 0.0;
            return seconds;
        }
    }
    if (auto date = platform::net::parseHTTPDate(value)) {
        double wait = *date - HubTiming::clock().wallSeconds();
        return wait > 0 ? wait : 0.0;
    }
    return std::nullopt;
}

}  // namespace HFClient

namespace HFTreeLister {

namespace {
// The listing-page time-out in seconds, applied to each request made by fetch below.
constexpr double kListingTimeout = 1800;

// Containment is checked by path component. With folder "a", "a/b" is below it, "ab" is not (there
// is no slash at index 1), and "a" itself is not, since the path must be longer than the folder
// plus the slash.
bool isBelow(const std::string& path, const std::string& folder) {
    if (folder.empty()) return true;
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

void listFolder(const std::string& repoRemotePath, const std::string& revision, const std::string& folder,
                const IncludeRule& include, const FetchFunction& fetch, std::set<std::string>& listedFolders,
                std::vector<RemoteFile>& out) {
    // The folder is marked before fetching, so an entry naming this same folder on any of its
    // pages is skipped instead of recursing forever.
    listedFolders.insert(folder);
    std::string listingPath = folder.empty() ? "tree/" + revision : "tree/" + revision + "/" + folder;
    std::optional<std::string> pageURL = ModelRegistry::apiModels(repoRemotePath, listingPath);
    std::set<std::string> seenPages;
    while (pageURL) {
        // Seen pages are tracked per folder: a cursor that loops back to an earlier page ends this
        // folder's listing with a warning and keeps what was already collected.
        if (!seenPages.insert(*pageURL).second) {
            hfClientLogger().warning("The hub repeated a page of " + folder + "; ending its listing");
            break;
        }
        FetchResult page = fetch(*pageURL);
        int status = page.response.statusCode;
        // Rate-limit statuses are thrown before any body check, so callers can tell them apart
        // from a markup or JSON failure.
        if (status == 429 || status == 503) {
            std::string what = folder.empty() ? "listing files" : "listing files in " + folder;
            throw DownloadError::rateLimited(status,
                                             "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
        }
        HFClient::validateJSONResponse(page.body, folder);
        auto json = platform::json::parse(page.body);
        if (!json.is_array()) throw DownloadError::invalidResponse();
        // Every entry is confirmed to be an object before any is used, so a malformed page starts
        // no sub-folder fetches before the error.
        for (const auto& entry : json)
            if (!entry.is_object()) throw DownloadError::invalidResponse();
        for (const auto& entry : json) {
            auto path = platform::json::getString(entry, "path");
            auto type = platform::json::getString(entry, "type");
            // Entries lacking a path or a type, and entries of any other type, are dropped
            // silently.
            if (!path || !type) continue;
            if (*type != "directory" && *type != "file") continue;
            // Paths come from the network: they must stay inside the repository and below the listed folder.
            if (!platform::fs::isSafeRelativePath(*path))
                throw DownloadError::invalidArtifact(*path, "unsafe path in the repository listing");
            if (!isBelow(*path, folder)) {
                hfClientLogger().warning("Skipping " + *path + ", which is not inside " + folder);
                continue;
            }
            if (*type == "directory") {
                if (listedFolders.count(*path)) continue;
                if (!include(*path, true)) continue;
                // Depth first: the sub-folder's files are appended before the remaining entries of
                // this page.
                listFolder(repoRemotePath, revision, *path, include, fetch, listedFolders, out);
            } else {
                if (!include(*path, false)) continue;
                const auto* size = platform::json::member(entry, "size");
                std::optional<int64_t> bytes;
                // A missing or non-integer size becomes -1, which the downloader treats as an
                // unknown size (below 1).
                if (size && size->is_number_integer()) bytes = platform::json::asInt(*size);
                out.push_back(RemoteFile{*path, bytes.value_or(-1)});
            }
        }
        // A missing Link header or a missing next entry ends the loop.
        pageURL = HFClient::nextPageURL(page.response);
    }
}
}  // namespace

FetchFunction fetch(std::shared_ptr<URLSession> session) {
    // The session is captured by shared pointer, so the function keeps it alive. Offline mode is
    // checked at every call rather than when the function is made, so switching it on stops a walk
    // at its next page.
    return [session = std::move(session)](const std::string& url) -> FetchResult {
        if (HFClient::offlineMode()) {
            auto parsed = platform::net::URL::parse(url);
            // The operation is named by the URL's path when the URL parses, and by the raw string
            // otherwise.
            throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path : url) + ")");
        }
        URLRequest request(url, kListingTimeout);
        HFClient::authorize(request);
        auto result = session->data(request);
        return FetchResult{std::move(result.body), std::move(result.response)};
    };
}

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                 const std::string& startingAt, const IncludeRule& include,
                                 const FetchFunction& fetch) {
    // An empty starting folder means the root and skips the safety check; any other folder is
    // validated before the first request.
    if (!startingAt.empty() && !platform::fs::isSafeRelativePath(startingAt))
        throw DownloadError::invalidArtifact(startingAt, "unsafe folder to list");
    std::set<std::string> listedFolders;
    std::vector<RemoteFile> out;
    listFolder(repoRemotePath, revision, startingAt, include, fetch, listedFolders, out);
    return out;
}

}  // namespace HFTreeLister

}  // namespace sonavex

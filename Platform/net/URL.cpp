/*
 * Wraps libcurl's URL API. parse() screens the text, hands it to a CURLU handle and copies out the
 * scheme, host, port, path and query, each fetched through part(). effectivePort() and both
 * sameOrigin() forms compare only those parsed fields. percentEncodePath() works byte by byte
 * without libcurl.
 */
#include "Platform/net/URL.hpp"

#include <curl/curl.h>

#include <memory>

namespace platform::net {

namespace {
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct StrDeleter {
    void operator()(char* s) const { curl_free(s); }
};

// An absent part and a libcurl error both come back as nothing, so callers pick defaults with
// value_or. The string is copied before the holder frees libcurl's buffer.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::unique_ptr<char, StrDeleter> holder(out);
    return std::string(out);
}

std::string lowered(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Rejects empty text, spaces, every control byte and DEL before libcurl sees the text.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    std::string s(text);
    // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch still parse. No
    // default-scheme flag is given, so text without a scheme fails here.
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    URL url;
    url.absoluteString = s;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    url.scheme = lowered(*scheme);
    url.host = lowered(part(u.get(), CURLUPART_HOST).value_or(""));
    if (auto p = part(u.get(), CURLUPART_PORT)) {
        // stoi throws on non-digits or on values beyond int. Either case ends the parse with
        // nothing.
        try {
            url.port = std::stoi(*p);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path = part(u.get(), CURLUPART_PATH).value_or("/");
    url.query = part(u.get(), CURLUPART_QUERY);
    return url;
}

int URL::effectivePort() const {
    // An http URL without a port and one with port 80 get the same result here. Unknown schemes
    // with no port all get -1.
    if (port) return *port;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return -1;
}

bool URL::sameOrigin(const URL& other) const {
    return scheme == other.scheme && host == other.host && effectivePort() == other.effectivePort();
}

bool sameOrigin(std::string_view a, std::string_view b) {
    auto ua = URL::parse(a);
    auto ub = URL::parse(b);
    // If either text fails to parse, the result is false, even for two identical texts.
    return ua && ub && ua->sameOrigin(*ub);
}

std::string percentEncodePath(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // Letters and digits always pass; the switch adds the allowed punctuation.
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!allowed) {
            switch (c) {
                case '-':
                case '.':
                case '_':
                case '~':
                case '!':
                case '$':
                case '&':
                case '\'':
                case '(':
                case ')':
                case '*':
                case '+':
                case ',':
                case ';':
                case '=':
                case ':':
                case '@':
                case '/':
                    allowed = true;
                    break;
                default:
                    break;
            }
        }
        if (allowed) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // Writes the high nibble, then the low, in upper-case hex: a space gives "%20", the
            // bytes 0xC3 0xA9 give "%C3%A9", and "%" itself becomes "%25".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace platform::net

#pragma once
// URL parsing and the path percent-encoding the hub client needs.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

struct URL {
    std::string absoluteString;  // the text as given
    std::string scheme;          // lower case
    std::string host;            // lower case; empty for URLs without authority
    std::optional<int> port;     // explicit port, if any
    std::string path;            // percent-encoded as given ("/" when empty)
    std::optional<std::string> query;

    // An absolute URL with a scheme; nothing for text that is no valid URL (spaces, control characters, bad port...).
    static std::optional<URL> parse(std::string_view text);

    // The explicit port, else the scheme's default (80, 443), else -1.
    int effectivePort() const;
    // Same scheme, host and effective port.
    bool sameOrigin(const URL& other) const;
};

// Percent-encodes everything outside the URL-path-allowed set: letters, digits and "-._~!$&'()*+,;=:@/".
// Non-ASCII characters are encoded as their UTF-8 bytes.
std::string percentEncodePath(std::string_view path);

// True when both texts parse and name the same origin.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace platform::net

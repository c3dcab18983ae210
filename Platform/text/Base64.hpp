#pragma once
// Decoding of standard Base64 (RFC 4648 alphabet: A-Z a-z 0-9 + /, "=" padding). Two readers, because callers differ
// in what they accept: messages from a peer must be exactly well formed, while stored model files may wrap their
// text or leave out the padding.
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

enum class Base64Reading {
    // Padding required (the length is a multiple of four), "=" only at the end, no character outside the alphabet,
    // no white space.
    strict,
    // Characters outside the alphabet (white space, line breaks) are skipped and padding may be left out. Still
    // nothing for "=" before the end, more than two "=", padding that does not complete a group, or a lone trailing
    // 6-bit group.
    lenient,
};

// The decoded bytes, or nothing when `text` is not Base64 under `reading`.
std::optional<std::string> decodeBase64(std::string_view text, Base64Reading reading);

}  // namespace platform::text

/*
 * Decodes Base64 by shifting each alphabet digit's 6 bits into an accumulator and emitting a byte
 * whenever 8 or more bits are pending. "=" characters are only counted as they are read and are
 * checked against the digit count at the end.
 */
#include "Platform/text/Base64.hpp"

#include <cstdint>

namespace platform::text {

namespace {

int base64DigitValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text, Base64Reading reading) {
    const bool strict = reading == Base64Reading::strict;
    if (strict && text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = base64DigitValue(c);
        if (value < 0) {
            if (strict) return std::nullopt;
            continue;
        }
        if (padding > 0) return std::nullopt;  // "=" before the end
        ++symbols;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // For "TQ", T=19 and Q=16 give 12 bits. The code emits (19<<6|16)>>4 = 77 and keeps 4
        // leftover bits, which are dropped at the end.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    if (symbols % 4 == 1) return std::nullopt;  // a lone 6-bit group holds no byte
    // In lenient reading, "TQ=" fails because 2+1 is not a multiple of four, while "TQ" and "TQ=="
    // both give one byte.
    if (padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0)) return std::nullopt;
    return bytes;
}

}  // namespace platform::text

/*
 * Makes random version-4 UUIDs from a per-thread 64-bit Mersenne Twister seeded once from
 * std::random_device. It also parses the 36-character hyphenated text and prints it in upper case,
 * so printing and then parsing gives back the same bytes.
 */
#include "Platform/system/Uuid.hpp"

#include <cstdio>
#include <random>

namespace platform {

Uuid Uuid::random() {
    // A thread_local engine needs no lock, and each thread seeds its own on first use.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::array<uint8_t, 16> b{};
    // Two 64-bit draws fill the 16 bytes, lowest byte of each draw first.
    for (size_t i = 0; i < 16; i += 8) {
        uint64_t r = rng();
        for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    // These set the version nibble to 4 and the variant's top two bits to 10.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return Uuid(b);
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<uint8_t, 16> b{};
    size_t byte = 0;
    // Hyphens must sit at positions 8, 13, 18 and 23. The other 32 characters form hex pairs,
    // which is exactly 16 bytes. For example, "0a" gives 0*16+10 = 10.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hex(text[i]), low = hex(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        b[byte++] = static_cast<uint8_t>(high * 16 + low);
        i += 2;
    }
    return Uuid(b);
}

std::string Uuid::uuidString() const {
    const auto& b = bytes_;
    // 36 characters plus the terminating null.
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string makeUuidString() { return Uuid::random().uuidString(); }

}  // namespace platform

#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A random (version 4) UUID in the platform's canonical upper-case form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUuidString();

// A UUID value: 16 bytes, written in the canonical upper-case 8-4-4-4-12 form and read in either case.
class Uuid {
public:
    // The nil UUID (all zero).
    Uuid() = default;
    explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
    // A random version-4 UUID.
    static Uuid random();
    // The 36-character hyphenated form, hex digits in either case; nothing for any other text.
    static std::optional<Uuid> fromString(std::string_view text);

    std::string uuidString() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    auto operator<=>(const Uuid&) const = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::Uuid> {
    size_t operator()(const platform::Uuid& uuid) const noexcept {
        size_t h = 1469598103934665603ull;
        for (auto b : uuid.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

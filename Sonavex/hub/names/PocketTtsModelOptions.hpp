#pragma once
// The two PocketTTS switches that choose which model files make up a pack and where they run. They sit with the
// catalogue's names, which pick files by them; the engine builds on the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "Sonavex/foundation/CaseHash.hpp"

namespace sonavex {

// Weight precision of the flow-LM step model. No raw value.
enum class PocketTtsPrecision : std::uint8_t { fp16, int8 };

class PocketTtsModelPlacement {
public:
    enum Case : std::uint8_t {
        gpu,       // stateless models, key/value caches as explicit inputs and outputs, names discovered
        ane,       // stateless models built for the Neural Engine, names follow a fixed scheme
        aneState,  // one multifunction model whose key/value cache lives in the runtime's state object
    };

    constexpr PocketTtsModelPlacement(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::optional<PocketTtsModelPlacement> fromRawValue(std::string_view raw) noexcept {
        for (PocketTtsModelPlacement p : allCases()) {
            if (p.rawValue() == raw) return p;
        }
        return std::nullopt;
    }
    static constexpr std::array<PocketTtsModelPlacement, 3> allCases() noexcept { return {gpu, ane, aneState}; }
    constexpr std::string_view rawValue() const noexcept {
        switch (value_) {
            case gpu: return "gpu";
            case ane: return "ane";
            case aneState: return "ane-state";
        }
        return "";
    }

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::PocketTtsModelPlacement> : sonavex::CaseHash<sonavex::PocketTtsModelPlacement> {};

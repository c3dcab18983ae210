#pragma once
// The two PocketTTS switches that choose which model files make up a pack and where they run. They sit with the
// catalogue's names, which pick files by them; the engine builds on the hub.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"

namespace sonavex {

// Weight precision of the flow-LM step model. No raw value.
enum class PocketTtsPrecision : std::uint8_t { fp16, int8 };

class PocketTtsModelPlacement : public RawValueCases<PocketTtsModelPlacement> {
public:
    enum Case : std::uint8_t {
        gpu,       // stateless models, key/value caches as explicit inputs and outputs, names discovered
        ane,       // stateless models built for the Neural Engine, names follow a fixed scheme
        aneState,  // one multifunction model whose key/value cache lives in the runtime's state object
    };

    constexpr PocketTtsModelPlacement(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, std::string_view>, 3> rawValues{{
        {gpu, "gpu"},
        {ane, "ane"},
        {aneState, "ane-state"},
    }};

private:
    Case value_;
};

}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::PocketTtsModelPlacement> : sonavex::CaseHash<sonavex::PocketTtsModelPlacement> {};

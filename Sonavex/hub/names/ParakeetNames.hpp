#pragma once
// Model file names of Parakeet TDT v2 and v3, the fused TDT-CTC, Parakeet Japanese and Parakeet CTC. Part of the
// catalogue (Sonavex/hub/ModelNames.hpp): engines include only their own family's names, so a change here rebuilds only
// that family and the catalogue.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"
#include "Sonavex/hub/ModelNames.hpp"

namespace sonavex {

// Encoder precision of the Parakeet TDT v3 model.
class ParakeetEncoderPrecision : public RawValueCases<ParakeetEncoderPrecision> {
public:
    enum Case : std::uint8_t { int8, int8V2, int4 };

    constexpr ParakeetEncoderPrecision(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, std::string_view>, 3> rawValues{{
        {int8, "int8"},
        {int8V2, "int8-v2"},
        {int4, "int4"},
    }};
    constexpr std::string_view encoderFileName() const noexcept {
        switch (value_) {
            case int8: return "Encoder.mlmodelc";
            case int8V2: return "Encoder_v2.mlmodelc";
            case int4: return "EncoderInt4.mlmodelc";
        }
        return "";
    }

private:
    Case value_;
};

namespace ModelNames {

// Parakeet TDT v2 and v3, and the fused TDT-CTC 110M.
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// The vocabulary file name of a repository; the same for every repository.
std::string_view vocabulary(Repo repo);
// The v2 layout.
const NameSet& requiredModels();
// Encoder fused into the preprocessor.
const NameSet& requiredModelsFused();
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
}  // namespace ASR

// Parakeet Japanese.
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

// Parakeet CTC 110M and 0.6B.
namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
// The vocabulary is not in the set.
const NameSet& requiredModels();
}  // namespace CTC

}  // namespace ModelNames
}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::ParakeetEncoderPrecision> : sonavex::CaseHash<sonavex::ParakeetEncoderPrecision> {};

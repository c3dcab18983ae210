#pragma once
// Model file names of the diarizers (segmentation and embedding, offline, CAM++, Sortformer, LS-EEND). Part of the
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
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

namespace ModelNames {

// Segmentation and embedding.
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace CampPlus {
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor";
inline constexpr std::string_view model = "CamPlusPlus";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
const NameSet& requiredModels();
}  // namespace CampPlus

// Streaming Sortformer diarizer. What takes or gives a `SortformerConfig` (the preset of a variant, the bundle a record
// names) lives with the record in Sonavex/diarization/streaming/SortformerConfig.hpp.
namespace Sortformer {

class ModelPrecision : public RawValueCases<ModelPrecision> {
public:
    enum Case : std::uint8_t { fp16, palettized };

    constexpr ModelPrecision(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, std::string_view>, 2> rawValues{{
        {fp16, "fp16"},
        {palettized, "palettized"},
    }};
    // Folder of the repository that holds the bundles of this precision.
    constexpr std::string_view subdirectory() const noexcept {
        return value_ == fp16 ? "v3/fp16" : "v3/palettized";
    }

private:
    Case value_;
};

class Variant {
public:
    enum Case : std::uint8_t {
        fastV2,
        fastV2_1,
        balancedV2,
        balancedV2_1,
        highContextV2,
        highContextV2_1,
        efficientV2_1,
    };

    constexpr Variant(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<Variant, 7> allCases() noexcept {
        return {fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1};
    }
    constexpr std::string_view name() const noexcept {
        switch (value_) {
            case fastV2: return "Sortformer_v2";
            case fastV2_1: return "Sortformer_v2.1";
            case balancedV2: return "SortformerNvidiaLow_v2";
            case balancedV2_1: return "SortformerNvidiaLow_v2.1";
            case highContextV2: return "SortformerNvidiaHigh_v2";
            case highContextV2_1: return "SortformerNvidiaHigh_v2.1";
            case efficientV2_1: return "SortformerEfficient_v2.1";
        }
        return "";
    }
    // precision subdirectory + "/" + name + ".mlmodelc"; without a precision, `fp16`.
    std::string fileName(ModelPrecision precision) const;
    std::string fileName() const;

private:
    Case value_;
};

inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
std::string offlineBundle(ModelPrecision precision);
// The seven variants at `fp16`; composed on every call.
NameSet requiredModels();

}  // namespace Sortformer

namespace LSEEND {

class StepSize : public RawValueCases<StepSize> {
public:
    enum Case : std::uint8_t { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };

    constexpr StepSize(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<std::pair<Case, int>, 5> rawValues{{
        {step100ms, 1},
        {step200ms, 2},
        {step300ms, 3},
        {step400ms, 4},
        {step500ms, 5},
    }};
    // "100ms" to "500ms".
    std::string description() const { return std::to_string(rawValue()) + "00ms"; }

private:
    Case value_;
};

class Variant {
public:
    enum Case : std::uint8_t { ami, callhome, dihard2, dihard3 };

    constexpr Variant(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<Variant, 4> allCases() noexcept { return {ami, callhome, dihard2, dihard3}; }
    constexpr std::string_view name() const noexcept {
        switch (value_) {
            case ami: return "ls_eend_ami";
            case callhome: return "ls_eend_ch";
            case dihard2: return "ls_eend_dih2";
            case dihard3: return "ls_eend_dih3";
        }
        return "";
    }
    constexpr std::string_view description() const noexcept { return name(); }
    // The catalogue case that holds this variant's bundles.
    Repo repo() const;
    // name + "_" + step ("ls_eend_ami_100ms").
    std::string name(StepSize step) const;
    // step + "/" + name(step) + ".mlmodelc" ("100ms/ls_eend_ami_100ms.mlmodelc").
    std::string fileName(StepSize step) const;

private:
    Case value_;
};

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
inline constexpr std::array<std::string_view, 1> defaultBundle = {"100ms/ls_eend_dih3_100ms.mlmodelc"};

// The one bundle path of a variant at a step, as a one-element list.
std::vector<std::string> bundle(Variant variant, StepSize step);
// The 20 bundles of all variants at all steps; composed on every call.
NameSet requiredModels();

}  // namespace LSEEND

}  // namespace ModelNames
}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::ModelNames::Sortformer::ModelPrecision> : sonavex::CaseHash<sonavex::ModelNames::Sortformer::ModelPrecision> {};
template <>
struct std::hash<sonavex::ModelNames::Sortformer::Variant> : sonavex::CaseHash<sonavex::ModelNames::Sortformer::Variant> {};
template <>
struct std::hash<sonavex::ModelNames::LSEEND::Variant> : sonavex::CaseHash<sonavex::ModelNames::LSEEND::Variant> {};
template <>
struct std::hash<sonavex::ModelNames::LSEEND::StepSize> : sonavex::CaseHash<sonavex::ModelNames::LSEEND::StepSize> {};

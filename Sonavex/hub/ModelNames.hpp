#pragma once
// The one place where the toolkit spells the names of its model files: compiled bundles ("Name.mlmodelc" folders),
// packages, side files, the sets of names a repository folder must hold, and the rules that pick names by precision,
// variant or step size. Nothing here touches the file system. A name holding "/" names a file in a sub-folder of the
// repository folder.
//
// Each engine has a namespace of constants (base names and file names), sets (built once on first use and shared,
// unless said otherwise) and name-composing functions. Names composed from caller text are checked so that they stay
// inside the repository folder (`ModelNameError`).
#include <array>
#include <functional>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonavex/hub/names/CanaryPrecision.hpp"
#include "Sonavex/hub/names/UnifiedEncoderPrecision.hpp"
#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/ChatterboxNanoOutputCapacity.hpp"
#include "Sonavex/hub/names/PocketTtsModelOptions.hpp"

namespace sonavex {

struct SortformerConfig;

// Thrown when caller text (a variant, a suffix) would make a model name that leaves its repository folder.
class ModelNameError : public Error {
public:
    enum class Kind { unsafeName };
    static ModelNameError unsafeName(std::string text);
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    ModelNameError(Kind kind, std::string text);
    Kind kind_;
    std::string text_;
};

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

using NameSet = std::set<std::string>;

// The names the local folder of `repo` must hold. `variant` is free text whose meaning depends on the repository
// (a precision, a bundle path, a variant folder...); repositories that take none ignore it. Pass the same variant to
// download and to loading so both see the same set. Throws `ModelNameError` for a variant that would name a path
// outside the repository folder.
NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

// ---- Recognition -------------------------------------------------------------------------------------------------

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

// Canary 1B v2.
namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

// End-of-utterance streaming recognizer.
namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

// English cache-aware streaming.
namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

// Multilingual streaming; its required set is the repository's (`getRequiredModelNames`).
namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
}  // namespace NemotronMultilingualStreaming

// Unified streaming and offline English.
namespace ParakeetUnified {
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
// Throws `ModelNameError` when the suffix is not one plain file-name component.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
// Decoder, joint, vocabulary and metadata, plus the offline encoder for a variant beginning with "offline"
// (half precision when it ends with "fp16"). The streaming encoders are never in the set.
NameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace ParakeetUnified

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
const NameSet& requiredModels();
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The six bundles, without the vocabulary.
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
// The preprocessor and the encoder of exactly "int8" or "fp32"; the plain encoder otherwise.
NameSet requiredModels(std::optional<std::string_view> precision);
}  // namespace SenseVoice

// Byte-level multiple-choice scorer.
namespace Ombrel {
inline constexpr std::string_view model = "ombrel_fp16_options32";
inline constexpr std::string_view modelFile = "ombrel_fp16_options32.mlmodelc";
const NameSet& requiredModels();
}  // namespace Ombrel

// ---- Diarization and voice activity ---------------------------------------------------------------------------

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

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

// Streaming Sortformer diarizer. The members that take or give a `SortformerConfig` are defined with the record
// (Sonavex/diarization/streaming/SortformerConfig.hpp, header-only), so this library needs no link to that area.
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
    // The preset of this variant: its chunk geometry, FIFO and cache sizes, every other field at its default.
    SortformerConfig defaultConfiguration() const;
    // True when the record has this variant's mel frames per chunk, its FIFO length and the 188-frame cache.
    bool isCompatible(const SortformerConfig& config) const;

private:
    Case value_;
};

inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
// Nothing when the record names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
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

// ---- Synthesis and grapheme-to-phoneme ----------------------------------------------------------------------------

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";  // a folder
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";
// Functions of the stateful multifunction model.
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
}  // namespace StateFunction
// The flow-LM step bundle of a precision: "flowlm_step.mlmodelc" (the file of `flowlmStep`) for `fp16`,
// "flowlm_stepv2.mlmodelc" for `int8`.
std::string_view flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16);
// The `gpu` set at `fp16`.
const NameSet& requiredModels();
// The `gpu` set.
NameSet requiredModels(PocketTtsPrecision precision);
// `ane` and `aneState` ignore the precision.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
// The eight stage bundles in pipeline order.
inline constexpr std::array<std::string_view, 8> requiredModels = {
    textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile,
    durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile,
};
// The stage bundles and the six token-bucket bundles.
const NameSet& allModels();
// The BERT and sampler bundles of token bucket 64, 128 or 256; empty for any other value.
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<int, 3> aneBuckets = {128, 256, 512};
const NameSet& requiredModels();
const NameSet& requiredFiles();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
// "VectorEstimator", then "_L" + bucket when given, then "_" + suffix when given.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// The name + ".mlmodelc" under "VectorEstimatorVariants/", or the root bundle "VectorEstimator.mlmodelc" (the file
// of `vectorEstimator`) when both are absent. Throws `ModelNameError` when the suffix is not one plain file-name
// component.
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// The shared bundles and companion files, plus the vector estimator(s) of a "dyn-" or "ane-" variant, else the
// root vector estimator.
NameSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

namespace Warble {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// "synthesizer_f" + frames + ".mlmodelc".
std::string synthesizerFile(int frames);
// One synthesizer per frame bucket, and the encoder.
const NameSet& requiredModels();
}  // namespace Warble

namespace LuxTts {
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
// SONAVEX_LUXTTS_VARIANT (trimmed, lower-cased) when it is "gpu" or "ane", else "gpu"; read on every call.
std::string defaultVariant();
// variant + "/TextEncoder.mlmodelc"; the variant names a sub-folder of the repository. Throws `ModelNameError` when
// the variant is not one plain folder name.
std::string textEncoderFile(std::string_view variant);
std::string fmDecoderFile(std::string_view variant);
// The given variant (any plain folder name), or `defaultVariant()` when none is given.
NameSet requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

// ByT5 grapheme-to-phoneme.
namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

// English BART grapheme-to-phoneme, kept in the `kokoro` repository.
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

// Kokoro split into Neural Engine stages; the members hold full file names.
namespace VudiriDar {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The seven stage bundles.
const NameSet& requiredCoreMLModels();
// Composed on every call.
NameSet requiredModels();
NameSet requiredModelsZh();
NameSet requiredModelsJa();
}  // namespace VudiriDar

namespace NeuTts {
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
// The three bundles; the tokenizer is not in the set.
const NameSet& requiredModels();
}  // namespace NeuTts

namespace Chatterbox {
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
const NameSet& requiredModels();
inline constexpr std::array<std::string_view, 3> auxFiles = {tablesFile, defaultVoiceFile, tokenizerFile};
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = Chatterbox::vocoderFile;
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = Chatterbox::tablesFile;
inline constexpr std::string_view defaultVoiceFile = Chatterbox::defaultVoiceFile;
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
// The standard capacity.
const NameSet& requiredModels();
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
inline constexpr std::array<std::string_view, 5> auxFiles = {tablesFile, defaultVoiceFile, vocabFile, mergesFile,
                                                              addedTokensFile};
}  // namespace ChatterboxNano

}  // namespace ModelNames
}  // namespace sonavex

// Hashing goes by the case.
template <>
struct std::hash<sonavex::ParakeetEncoderPrecision> : sonavex::CaseHash<sonavex::ParakeetEncoderPrecision> {};
template <>
struct std::hash<sonavex::ModelNames::Sortformer::ModelPrecision>
    : sonavex::CaseHash<sonavex::ModelNames::Sortformer::ModelPrecision> {};
template <>
struct std::hash<sonavex::ModelNames::Sortformer::Variant>
    : sonavex::CaseHash<sonavex::ModelNames::Sortformer::Variant> {};
template <>
struct std::hash<sonavex::ModelNames::LSEEND::Variant>
    : sonavex::CaseHash<sonavex::ModelNames::LSEEND::Variant> {};
template <>
struct std::hash<sonavex::ModelNames::LSEEND::StepSize>
    : sonavex::CaseHash<sonavex::ModelNames::LSEEND::StepSize> {};

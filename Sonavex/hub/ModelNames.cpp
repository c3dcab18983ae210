#include "Sonavex/hub/ModelNames.hpp"

#include <initializer_list>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/diarization/streaming/SortformerConfig.hpp"
#include "Sonavex/hub/names/WarbleConstants.hpp"

namespace sonavex {

ModelNameError::ModelNameError(Kind kind, std::string text)
    : Error("Invalid model name \"" + text + "\": it must stay inside the repository folder", "Sonavex.ModelNames",
            static_cast<long>(kind) + 1),
      kind_(kind),
      text_(std::move(text)) {}

ModelNameError ModelNameError::unsafeName(std::string text) {
    return ModelNameError(Kind::unsafeName, std::move(text));
}

namespace ModelNames {
namespace {

NameSet names(std::initializer_list<std::string_view> list) {
    NameSet out;
    for (auto n : list) out.emplace(n);
    return out;
}

NameSet unite(NameSet base, std::initializer_list<std::string_view> more) {
    for (auto n : more) base.emplace(n);
    return base;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Caller text that becomes one folder or file-name component.
std::string_view requireComponent(std::string_view text) {
    if (!platform::fs::isSafeComponent(text)) throw ModelNameError::unsafeName(std::string(text));
    return text;
}

// Caller text that becomes a relative path inside the repository folder.
std::string_view requireRelativePath(std::string_view text) {
    if (!platform::fs::isSafeRelativePath(text)) throw ModelNameError::unsafeName(std::string(text));
    return text;
}

}  // namespace

// ---- Recognition -------------------------------------------------------------------------------------------------

namespace ASR {
std::string_view vocabulary(Repo) { return vocabularyFile; }
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
const NameSet& requiredModelsFused() {
    static const NameSet set = names({preprocessorFile, decoderFile, jointFile});
    return set;
}
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    return names({preprocessorFile, precision.encoderFileName(), decoderFile, jointV3File});
}
}  // namespace ASR

namespace TDTJa {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
}  // namespace TDTJa

namespace CTC {
const NameSet& requiredModels() {
    static const NameSet set = names({melSpectrogramPath, audioEncoderPath});
    return set;
}
}  // namespace CTC

namespace Canary {
NameSet requiredModels(CanaryPrecision precision) {
    std::string_view enc = encoder;
    std::string_view dec = decoder;
    switch (precision) {
        case CanaryPrecision::int4: enc = encoderInt4; dec = decoderInt4; break;
        case CanaryPrecision::fp16: break;
        case CanaryPrecision::int8: enc = encoderInt8; dec = decoderInt8; break;
    }
    return NameSet{std::string(preprocessorFile), std::string(projectionFile), std::string(enc) + ".mlmodelc",
                   std::string(dec) + ".mlmodelc", std::string(vocabularyFile)};
}
}  // namespace Canary

namespace ParakeetEOU {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
    return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
    static const NameSet set =
        names({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    std::string out = "parakeet_unified_encoder_streaming_" + std::string(requireComponent(contextSuffix));
    out += precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
    return out;
}
NameSet requiredModels(std::optional<std::string_view> variant) {
    NameSet out = names({decoderFile, jointDecisionFile, vocab, metadata});
    if (variant && startsWith(*variant, "offline")) {
        out.emplace(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    }
    return out;
}
}  // namespace ParakeetUnified

namespace CohereTranscribe {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}
const NameSet& requiredModelsLegacy() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}
}  // namespace CohereTranscribe

namespace ParaformerZh {
const NameSet& requiredModels() {
    static const NameSet set =
        names({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}
}  // namespace ParaformerZh

namespace SenseVoice {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile});
    return set;
}
NameSet requiredModels(std::optional<std::string_view> precision) {
    std::string_view enc = encoderFile;
    if (precision == "int8") enc = encoderInt8File;
    else if (precision == "fp32") enc = encoderFp32File;
    return names({preprocessorFile, enc});
}
}  // namespace SenseVoice

namespace Ombrel {
const NameSet& requiredModels() {
    static const NameSet set = names({modelFile});
    return set;
}
}  // namespace Ombrel

// ---- Diarization and voice activity ---------------------------------------------------------------------------

namespace Diarizer {
const NameSet& requiredModels() {
    static const NameSet set = names({segmentationFile, embeddingFile});
    return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const NameSet& requiredModels() {
    static const NameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}
}  // namespace OfflineDiarizer

namespace CampPlus {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, modelFile});
    return set;
}
}  // namespace CampPlus

namespace FsmnVad {
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, scorerFile});
    return set;
}
}  // namespace FsmnVad

namespace VAD {
const NameSet& requiredModels() {
    static const NameSet set = names({sileroVadFile});
    return set;
}
}  // namespace VAD

namespace Sortformer {
std::string Variant::fileName(ModelPrecision precision) const {
    return std::string(precision.subdirectory()) + "/" + std::string(name()) + ".mlmodelc";
}
std::string Variant::fileName() const { return fileName(ModelPrecision::fp16); }
SortformerConfig Variant::defaultConfiguration() const { return SortformerConfig::preset(*this); }
bool Variant::isCompatible(const SortformerConfig& config) const {
    // The preset carries this variant's chunk geometry, FIFO length and the 188-frame cache.
    return defaultConfiguration().isCompatible(config);
}
std::optional<std::string> bundle(const SortformerConfig& config) {
    if (!config.modelVariant()) return std::nullopt;
    return config.modelVariant()->fileName(config.precision);
}
std::string bundle(Variant variant) { return variant.fileName(); }
std::string bundle(Variant variant, ModelPrecision precision) { return variant.fileName(precision); }
std::string offlineBundle(ModelPrecision precision) {
    return std::string(precision.subdirectory()) + "/" + std::string(offlineModelName) + ".mlmodelc";
}
NameSet requiredModels() {
    NameSet out;
    for (Variant v : Variant::allCases()) out.insert(bundle(v));
    return out;
}
}  // namespace Sortformer

namespace LSEEND {
Repo Variant::repo() const {
    switch (value_) {
        case ami: return Repo::lseendAmi;
        case callhome: return Repo::lseendCallHome;
        case dihard2: return Repo::lseendDihard2;
        case dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}
std::string Variant::name(StepSize step) const { return std::string(name()) + "_" + step.description(); }
std::string Variant::fileName(StepSize step) const { return step.description() + "/" + name(step) + ".mlmodelc"; }
std::vector<std::string> bundle(Variant variant, StepSize step) { return {variant.fileName(step)}; }
NameSet requiredModels() {
    NameSet out;
    for (Variant v : Variant::allCases()) {
        for (StepSize s : StepSize::allCases()) out.insert(v.fileName(s));
    }
    return out;
}
}  // namespace LSEEND

// ---- Synthesis and grapheme-to-phoneme ----------------------------------------------------------------------------

namespace PocketTTS {
std::string_view flowlmStepFile(PocketTtsPrecision precision) {
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : "flowlm_step.mlmodelc";
}
const NameSet& requiredModels() {
    static const NameSet set = requiredModels(PocketTtsPrecision::fp16);
    return set;
}
NameSet requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return names({condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile,
                          constantsBinDir});
        case PocketTtsModelPlacement::ane:
            return names({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile,
                          constantsBinDir});
        case PocketTtsModelPlacement::aneState:
            return names({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    return {};
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const NameSet& allModels() {
    static const NameSet set = [] {
        NameSet out(requiredModels.begin(), requiredModels.end());
        return unite(std::move(out), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                      fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
    }();
    return set;
}
NameSet bucketModels(int t) {
    switch (t) {
        case 64: return names({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return names({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return names({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const NameSet& requiredModels() {
    static const NameSet set = names({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
    return set;
}
const NameSet& requiredFiles() {
    static const NameSet set = unite(requiredModels(), {configFile, unicodeIndexerFile});
    return set;
}
const NameSet& sharedModelFiles() {
    static const NameSet set = names({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}
const NameSet& companionFiles() {
    static const NameSet set = names({configFile, unicodeIndexerFile});
    return set;
}
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    std::string out(vectorEstimator);
    if (bucket) out += "_L" + std::to_string(*bucket);
    if (precisionSuffix) out += "_" + std::string(*precisionSuffix);
    return out;
}
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket) {
    // The suffix lands inside one file name; a "/" in it would move the file elsewhere.
    if (precisionSuffix && precisionSuffix->find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        throw ModelNameError::unsafeName(std::string(*precisionSuffix));
    }
    std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    if (!precisionSuffix && !bucket) return file;
    return std::string(variantsSubdir) + "/" + file;
}
NameSet requiredFiles(std::optional<std::string_view> veVariant) {
    NameSet out = sharedModelFiles();
    out.insert(companionFiles().begin(), companionFiles().end());
    if (veVariant && startsWith(*veVariant, "dyn-")) {
        out.insert(vectorEstimatorFile(veVariant->substr(4), std::nullopt));
    } else if (veVariant && startsWith(*veVariant, "ane-")) {
        for (int b : aneBuckets) out.insert(vectorEstimatorFile(veVariant->substr(4), b));
    } else {
        out.insert(vectorEstimatorFile());
    }
    return out;
}
}  // namespace Supertonic3

namespace Warble {
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet out;
        for (int frames : WarbleConstants::frameBuckets) out.insert(synthesizerFile(frames));
        out.emplace(encoderFile);
        return out;
    }();
    return set;
}
}  // namespace Warble

namespace LuxTts {
std::string defaultVariant() {
    if (auto raw = platform::env::get("SONAVEX_LUXTTS_VARIANT")) {
        std::string v = platform::text::lowercased(platform::text::trimmedWhitespace(*raw));
        if (v == gpuVariant || v == aneVariant) return v;
    }
    return std::string(gpuVariant);
}
std::string textEncoderFile(std::string_view variant) {
    return std::string(requireComponent(variant)) + "/TextEncoder.mlmodelc";
}
std::string fmDecoderFile(std::string_view variant) {
    return std::string(requireComponent(variant)) + "/FmDecoder.mlmodelc";
}
NameSet requiredFiles(std::optional<std::string_view> variant) {
    const std::string chosen = variant ? std::string(*variant) : defaultVariant();
    return NameSet{textEncoderFile(chosen),       fmDecoderFile(chosen),     std::string(vocoder282File),
                   std::string(vocoder555File),   std::string(tokensFile),   std::string(configFile)};
}
}  // namespace LuxTts

namespace MultilingualG2P {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile});
    return set;
}
}  // namespace MultilingualG2P

namespace G2P {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile, vocabularyFile});
    return set;
}
}  // namespace G2P

namespace VudiriDar {
const NameSet& requiredCoreMLModels() {
    static const NameSet set = names({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}
NameSet requiredModels() { return unite(requiredCoreMLModels(), {vocab, defaultVoiceFile}); }
NameSet requiredModelsZh() { return unite(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh}); }
NameSet requiredModelsJa() { return unite(requiredCoreMLModels(), {vocab, defaultVoiceFileJa}); }
}  // namespace VudiriDar

namespace NeuTts {
const NameSet& requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, codecFile});
    return set;
}
}  // namespace NeuTts

namespace Chatterbox {
const NameSet& requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
}  // namespace Chatterbox

namespace ChatterboxNano {
const NameSet& requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended) {
        return names({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    }
    return requiredModels();
}
}  // namespace ChatterboxNano

// ---- Required names per repository --------------------------------------------------------------------------

NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    const auto& v = variant;
    switch (repo) {
        case Repo::ombrel: return Ombrel::requiredModels();
        case Repo::vad: return VAD::requiredModels();
        case Repo::parakeetV3: {
            auto precision = v ? ParakeetEncoderPrecision::fromRawValue(*v) : std::nullopt;
            return ASR::requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
        }
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(v);
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(v);
        case Repo::nemotronMultilingual:
            return names({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                          "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                          "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            return v == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::vudiriDar: return VudiriDar::requiredModels();
        case Repo::vudiriDarZh: return VudiriDar::requiredModelsZh();
        case Repo::vudiriDarJa: return VudiriDar::requiredModelsJa();
        case Repo::sortformer:
            // A caller-chosen bundle path, taken verbatim.
            if (v) return NameSet{std::string(requireRelativePath(*v))};
            return Sortformer::requiredModels();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            if (v) return NameSet{std::string(requireRelativePath(*v)) + ".mlmodelc"};
            return LSEEND::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml: return CohereTranscribe::requiredModels();
        case Repo::canary1bV2: {
            auto precision = v ? CanaryPrecision::fromRawValue(*v) : std::nullopt;
            return Canary::requiredModels(precision.value_or(CanaryPrecision::int4));
        }
        case Repo::styletts2:
            if (v == "all") return StyleTTS2::allModels();
            if (v == "t64") return StyleTTS2::bucketModels(64);
            if (v == "t128") return StyleTTS2::bucketModels(128);
            if (v == "t256") return StyleTTS2::bucketModels(256);
            return NameSet(StyleTTS2::requiredModels.begin(), StyleTTS2::requiredModels.end());
        case Repo::supertonic3: return Supertonic3::requiredFiles(v);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::luxtts: return LuxTts::requiredFiles(v);
        case Repo::warbleMicro:
        case Repo::warbleNano: return Warble::requiredModels();
        case Repo::chatterbox: return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            if (v == "extended") return ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended);
            return ChatterboxNano::requiredModels();
    }
    return {};
}

}  // namespace ModelNames
}  // namespace sonavex

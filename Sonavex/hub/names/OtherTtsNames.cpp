/*
 * Composes the file lists of Supertonic 3, LuxTTS and NeuTTS. Fixed sets live in function-local
 * statics built on first call. The Supertonic 3 variant overload of requiredFiles starts from the
 * shared bundles and companion files and adds the vector-estimator paths that vectorEstimatorFile
 * builds. LuxTTS paths depend on a variant folder, which requireComponent checks; when no variant
 * is given, it comes from an environment variable read on each call.
 */
#include "Sonavex/hub/names/OtherTtsNames.hpp"

#include "Platform/system/Env.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace Supertonic3 {
const NameSet& requiredModels() {
    // The root vector estimator is written as literal text; it equals what vectorEstimatorFile()
    // returns with no arguments.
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
    // The bucket comes before the suffix: ("fp16", 256) gives "VectorEstimator_L256_fp16".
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
    // Only the case with neither argument stays at the root. Any given suffix or bucket, even an
    // empty suffix, goes under the variants folder: ("fp16", nullopt) gives
    // "VectorEstimatorVariants/VectorEstimator_fp16.mlmodelc".
    if (!precisionSuffix && !bucket) return file;
    return std::string(variantsSubdir) + "/" + file;
}
NameSet requiredFiles(std::optional<std::string_view> veVariant) {
    // Copies the shared static set, so the static sets themselves are never changed.
    NameSet out = sharedModelFiles();
    out.insert(companionFiles().begin(), companionFiles().end());
    // The text after the four-character prefix is the precision suffix. "dyn-fp16" adds one file
    // with no bucket; "ane-fp16" adds three, one for each bucket 128, 256 and 512. No variant, or
    // any other text, falls back to the root bundle.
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

namespace LuxTts {
std::string defaultVariant() {
    // A value that is neither variant after trimming and lower-casing is ignored rather than
    // rejected.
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
    // An explicit variant is not compared with "gpu" or "ane"; the path builders throw for
    // anything that is not one plain folder name.
    const std::string chosen = variant ? std::string(*variant) : defaultVariant();
    return NameSet{textEncoderFile(chosen),       fmDecoderFile(chosen),     std::string(vocoder282File),
                   std::string(vocoder555File),   std::string(tokensFile),   std::string(configFile)};
}
}  // namespace LuxTts

namespace NeuTts {
const NameSet& requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, codecFile});
    return set;
}
}  // namespace NeuTts

}  // namespace sonavex::ModelNames

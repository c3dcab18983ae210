/*
 * Builds the required-file sets of the three streaming recognizers. The end-of-utterance and
 * Nemotron sets are fixed, built once in function-local statics and returned by reference. The
 * unified Parakeet encoder names and set are computed on each call from a precision and a variant
 * string.
 */
#include "Sonavex/hub/names/StreamingAsrNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace ParakeetEOU {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
    return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const NameSet& requiredModels() {
    // The encoder entry is the int8 bundle under the encoder folder; the plain encoderFile is not
    // in the set.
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
    // The suffix goes through requireComponent before it is joined. For example, int8 with
    // "70_13_13" gives "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc", the same as
    // streamingEncoderInt8File.
    std::string out = "parakeet_unified_encoder_streaming_" + std::string(requireComponent(contextSuffix));
    out += precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
    return out;
}
NameSet requiredModels(std::optional<std::string_view> variant) {
    NameSet out = names({decoderFile, jointDecisionFile, vocab, metadata});
    // No variant, or one not starting with "offline", adds nothing. An offline variant gets the
    // int8 encoder unless it ends with "fp16", so "offline-fp16" adds the fp16 encoder.
    if (variant && startsWith(*variant, "offline")) {
        out.emplace(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
    }
    return out;
}
}  // namespace ParakeetUnified

}  // namespace sonavex::ModelNames

/*
 * Builds the required-file sets of the offline speech recognisers. Each fixed set is built once,
 * on first call, into a function-local static and returned by reference. The SenseVoice precision
 * overload composes a new set on every call.
 */
#include "Sonavex/hub/names/OfflineAsrNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace CohereTranscribe {
const NameSet& requiredModels() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}
// Same as the current set, but with the older cache-external decoder in place of its v2.
const NameSet& requiredModelsLegacy() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}
}  // namespace CohereTranscribe

namespace ParaformerZh {
const NameSet& requiredModels() {
    // Both the plain and the int8 encoder and decoder are listed, so this one set covers either
    // precision.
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
    // An empty optional compares unequal to any text, so nullopt and text such as "fp16" keep the
    // plain encoder.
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

}  // namespace sonavex::ModelNames

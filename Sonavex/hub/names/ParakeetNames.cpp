/*
 * Builds the required-bundle sets of the Parakeet families. Fixed sets are built once, on first
 * call, into function-local statics and returned by reference. The v3 set depends on the encoder
 * precision and is composed on every call.
 */
#include "Sonavex/hub/names/ParakeetNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace ASR {
// The repository argument is unused.
std::string_view vocabulary(Repo) { return vocabularyFile; }
const NameSet& requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
// Same as the v2 set, minus the encoder bundle.
const NameSet& requiredModelsFused() {
    static const NameSet set = names({preprocessorFile, decoderFile, jointFile});
    return set;
}
NameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    // The precision picks the encoder, e.g. int4 gives "EncoderInt4.mlmodelc", and v3 uses its own
    // joint bundle.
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

}  // namespace sonavex::ModelNames

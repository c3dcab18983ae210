/*
 * Builds the Canary file set: preprocessor, projection and vocabulary files are the same for every
 * precision, while the encoder and decoder names follow it, fp16 keeping the plain names.
 */
#include "Sonavex/hub/names/CanaryNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace Canary {
NameSet requiredModels(CanaryPrecision precision) {
    std::string_view enc = encoder;
    std::string_view dec = decoder;
    switch (precision) {
        case CanaryPrecision::int4: enc = encoderInt4; dec = decoderInt4; break;
        case CanaryPrecision::fp16: break;
        case CanaryPrecision::int8: enc = encoderInt8; dec = decoderInt8; break;
    }
    // The suffix is added here only to the encoder and decoder; the *File constants carry it
    // already.
    return NameSet{std::string(preprocessorFile), std::string(projectionFile), std::string(enc) + ".mlmodelc",
                   std::string(dec) + ".mlmodelc", std::string(vocabularyFile)};
}
}  // namespace Canary

}  // namespace sonavex::ModelNames

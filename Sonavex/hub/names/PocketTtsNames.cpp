/*
 * Builds the PocketTTS file-name sets: the flow-LM step file is picked by precision and the
 * required set by placement. The shorter overloads forward to the two-argument one, filling in gpu
 * and then fp16, and the no-argument form keeps its result in a function-local static built on the
 * first call.
 */
#include "Sonavex/hub/names/PocketTtsNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace PocketTTS {
// int8 maps to the v2 bundle; any other precision, which is fp16, gets the plain step bundle.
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
    // Only gpu passes the precision through. aneState needs just three names, the multifunction
    // model, the Mimi decoder and the constants folder, where the other two placements need five.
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
    // Reached only for a value outside the three cases, and it returns an empty set.
    return {};
}
}  // namespace PocketTTS

}  // namespace sonavex::ModelNames

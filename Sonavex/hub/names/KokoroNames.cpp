/*
 * Defines the name sets of Kokoro and its grapheme-to-phoneme models. The fixed sets are built
 * once, on first call, into function-local statics and returned by reference. The VudiriDar
 * language sets instead copy the stage bundles and add to them on every call.
 */
#include "Sonavex/hub/names/KokoroNames.hpp"

#include "Sonavex/hub/names/NameSets.hpp"

namespace sonavex::ModelNames {
using namespace detail;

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
const NameSet& requiredModelBundles() {
    static const NameSet set = names({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}
// Copies the seven stage bundles and adds the shared vocabulary and a voice file; Zh also adds the
// g2pw bundle.
NameSet requiredModels() { return unite(requiredModelBundles(), {vocab, defaultVoiceFile}); }
NameSet requiredModelsZh() { return unite(requiredModelBundles(), {vocab, defaultVoiceFileZh, g2pwModelZh}); }
NameSet requiredModelsJa() { return unite(requiredModelBundles(), {vocab, defaultVoiceFileJa}); }
}  // namespace VudiriDar

}  // namespace sonavex::ModelNames

/*
 * Builds the StyleTTS 2 and Warble name sets. allModels joins the eight stage bundles with the six
 * token-bucket bundles into one cached set, and bucketModels maps a single bucket size to its BERT
 * and sampler pair. Warble's required set derives one synthesizer name per frame bucket and adds
 * the encoder.
 */
#include "Sonavex/hub/names/StyleTts2Names.hpp"

#include "Sonavex/hub/names/NameSets.hpp"
#include "Sonavex/hub/names/WarbleConstants.hpp"

namespace sonavex::ModelNames {
using namespace detail;

namespace StyleTTS2 {
const NameSet& allModels() {
    // The lambda runs only on the first call, so the copy from the constexpr array and the union
    // with the bucket bundles happen once.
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
        // Any size other than 64, 128 or 256 returns an empty set rather than failing.
        default: return {};
    }
}
}  // namespace StyleTTS2

namespace Warble {
// For example, 384 frames gives "synthesizer_f384.mlmodelc".
std::string synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }
const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet out;
        // The eight distinct buckets give eight synthesizer names, and with the encoder the set
        // holds nine.
        for (int frames : WarbleConstants::frameBuckets) out.insert(synthesizerFile(frames));
        out.emplace(encoderFile);
        return out;
    }();
    return set;
}
}  // namespace Warble

}  // namespace sonavex::ModelNames

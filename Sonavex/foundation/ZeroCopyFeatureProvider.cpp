/*
 * Builds map-backed feature providers in two ways: from one output of a previous provider, renamed
 * to the next model's input name, or from parallel lists of waveform and mask arrays. Each chain
 * call looks up one value in the source provider and moves it into a new map that the new provider
 * owns.
 */
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"

#include <algorithm>

namespace sonavex {

using platform::MLFeatureValue;

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::MLFeatureProvider& from,
                                                                        const std::string& outputName,
                                                                        const std::string& to) {
    auto value = from.featureValue(outputName);
    // A missing output gives a null pointer rather than an error, so callers must check the result
    // before predicting with it.
    if (!value) return nullptr;
    return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, MLFeatureValue>{{to, std::move(*value)}});
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
    std::map<std::string, MLFeatureValue> additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return nullptr;
    // insert_or_assign lets the chained output win over an additional feature of the same name;
    // for example, additional features "mask" and "waveform" with to = "waveform" keep the mask
    // and replace the waveform.
    additionalFeatures.insert_or_assign(to, std::move(*value));
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<platform::MLMultiArray>>& masks) {
    // Entries beyond the shorter list are ignored: 3 waveforms and 2 masks give 2 providers, and
    // an empty list on either side gives none.
    const size_t n = std::min(waveforms.size(), masks.size());
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    providers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, MLFeatureValue>{{"waveform", MLFeatureValue(waveforms[i])},
                                                  {"mask", MLFeatureValue(masks[i])}}));
    }
    return providers;
}

}  // namespace sonavex

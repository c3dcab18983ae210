#pragma once
// Zero-copy feature providers: inputs for a prediction that hold the caller's feature values by reference, so the
// arrays behind them (often pooled or aligned arrays) reach the model without a copy, and one model's output can be
// passed to the next model as its input in one step. Callers keep the arrays unchanged until the prediction that
// reads them has finished. A provider never changes after construction.
// Both classes are map providers (featureNames() is the map's keys, featureValue() the stored value); `features()` is
// the map.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex {

// The general form, offered to every engine.
class ZeroCopyFeatureProvider final : public platform::MLMapFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, platform::MLFeatureValue> features)
        : MLMapFeatureProvider(std::move(features)) {}
    const std::map<std::string, platform::MLFeatureValue>& features() const { return dictionary(); }

    // A provider whose only feature is `from`'s value under `outputName`, named `to`; nothing when `from` has no such
    // value.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const platform::MLFeatureProvider& from,
                                                          const std::string& outputName, const std::string& to);
};

// The clustering diarization's form (segmentation and PLDA stages).
class ZeroCopyDiarizerFeatureProvider final : public platform::MLMapFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, platform::MLFeatureValue> features)
        : MLMapFeatureProvider(std::move(features)) {}
    const std::map<std::string, platform::MLFeatureValue>& features() const { return dictionary(); }

    // `additionalFeatures` plus `from`'s value under `outputName`, named `to` (replacing an additional feature of that
    // name); nothing when `from` has no such value.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
        const platform::MLFeatureProvider& from, const std::string& outputName, const std::string& to,
        std::map<std::string, platform::MLFeatureValue> additionalFeatures);

    // One provider per index up to the shorter list's length, each with exactly "waveform" and "mask".
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<platform::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<platform::MLMultiArray>>& masks);
};

}  // namespace sonavex

#pragma once
// Reading model outputs by name.
#include <memory>
#include <string>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace platform {

// The named feature's array: null when the provider has no such feature or it is not an array.
std::shared_ptr<MLMultiArray> multiArrayFeature(const MLFeatureProvider& provider, const std::string& name);

}  // namespace platform

#pragma once
// The name of a compute-unit choice as logs and settings spell it.
#include <string>
#include <string_view>

#include "Platform/ml/Model.hpp"

namespace platform {

// "cpuOnly", "cpuAndGPU", "all" or "cpuAndNeuralEngine"; `unknown` for a value outside the enumeration.
std::string computeUnitsName(MLComputeUnits units, std::string_view unknown = "unknown");

}  // namespace platform

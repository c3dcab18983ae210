/*
 * Maps each compute-unit enumerator to its spelled name, and any value outside the enumeration to
 * the caller's `unknown` text.
 */
#include "Platform/ml/ComputeUnitsName.hpp"

namespace platform {

std::string computeUnitsName(MLComputeUnits units, std::string_view unknown) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return std::string(unknown);
}

}  // namespace platform

#pragma once
// An Ombrel scorer model for tests. With the default fields it has the exact signature and scores the bytes: the
// logit of a live option is the length (in bytes) of the prefix it shares with the context, its probability the
// softmax over the live options, and padded slots get 0. Fields bend the signature or the outputs to show that the
// manager refuses them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::testsupport {

struct SyntheticOmbrelModel {
    std::vector<std::string> inputNames = {"context_ids", "option_ids", "option_mask"};
    platform::MLMultiArrayDataType optionIdsType = platform::MLMultiArrayDataType::int32;
    std::vector<int64_t> logitsShape = {1, 32};
    bool declareProbabilities = true;
    bool extraOutput = false;
    // Output faults the signature cannot show.
    float paddedMass = 0;          // written into slot 5
    bool nonfiniteLogit = false;   // logit 0 is NaN
    float firstProbability = -1;   // when ≥ 0, replaces probability 0
    bool shortLogits = false;      // "logits" comes out as [1, 31]

    std::filesystem::path writeCompiled(const std::filesystem::path& folder,
                                        const std::string& name = "ombrel_fp16_options32") const;
    std::filesystem::path writePackage(const std::filesystem::path& folder,
                                       const std::string& name = "ombrel_fp16_options32") const;
};

// The inputs of the latest prediction.
struct OmbrelKernelCall {
    std::vector<int32_t> contextIds;
    std::vector<int32_t> optionIds;
    std::vector<int32_t> optionMask;
};
OmbrelKernelCall lastOmbrelCall();

}  // namespace sonavex::testsupport

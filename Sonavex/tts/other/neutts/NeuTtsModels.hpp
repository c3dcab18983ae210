#pragma once
// The loaded NeuTTS model set: prefill and stateful decode language models, the codec decoder, the tokenizer and the
// folder holding the speaker references. Missing files come from the hub and, for the four references, one plain
// GET each to their fixed "samples/<preset>.json" path. Compute units are fixed per bundle.
#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsBpeTokenizer.hpp"

namespace sonavex {

struct NeuTtsModels {
    std::shared_ptr<platform::MLModel> prefill;  // all compute units
    std::shared_ptr<platform::MLModel> decode;   // CPU and GPU
    std::shared_ptr<platform::MLModel> codec;    // CPU and Neural Engine
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // `directory` is the models root (default: the synthesis cache's "Models" folder); the model folder is
    // <root>/neutts-2e.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {});
};

}  // namespace sonavex

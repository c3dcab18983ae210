#pragma once
// The loaded model set of Chatterbox Nano for one output capacity: the four bundles of the capacity, the byte-level
// BPE tokenizer, the two embedding tables and the default voice. Missing files come from the hub (the capacity is the
// download's variant) and the loader's own auxiliary fetch; damaged auxiliary files are deleted and fetched once
// more (not offline, not after a cancellation). Bundles load with CPU and GPU and are never purged.
#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/names/ChatterboxNanoOutputCapacity.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoTokenizer.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxTables.hpp"

namespace sonavex {

struct ChatterboxNanoModels {
    std::shared_ptr<platform::MLModel> prefill;
    std::shared_ptr<platform::MLModel> decode;
    std::shared_ptr<platform::MLModel> flow;
    std::shared_ptr<platform::MLModel> vocoder;
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    // `directory` is the models root (default: the synthesis cache's "Models" folder); the model folder is
    // <root>/chatterbox-nano. Blocking.
    static ChatterboxNanoModels load(const std::optional<std::filesystem::path>& directory,
                                     ChatterboxNanoOutputCapacity capacity,
                                     const DownloadProgressHandler& progressHandler = {});

    // The Nano dimension check: "tables dimensions mismatch", then "voice dimensions mismatch".
    static void validate(const ChatterboxTables::Nano& tables, const ChatterboxTables::Voice& voice);
};

}  // namespace sonavex

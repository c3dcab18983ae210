#pragma once
// The loaded model set of the multilingual Chatterbox engine and its loader: the four compiled bundles from the
// model hub, the three auxiliary files (tables, voice, tokenizer) fetched by the loader when the hub download did not
// bring them, and the tokenizer, tables and voice read from them, with one delete-and-fetch-again when they fail to
// load (not in offline mode, not after a cancellation). A bundle that fails to load is reported, never purged.
#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxTables.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxTokenizer.hpp"

namespace sonavex {

struct ChatterboxModels {
    std::shared_ptr<platform::MLModel> prefill;
    std::shared_ptr<platform::MLModel> decode;
    std::shared_ptr<platform::MLModel> flow;
    std::shared_ptr<platform::MLModel> vocoder;
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    // `directory` is the models root (default: the synthesis cache's "Models" folder); the model folder is
    // <root>/chatterbox-multilingual. Blocking; cancelled by the thread's current token through the hub.
    static ChatterboxModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                 const DownloadProgressHandler& progressHandler = {});
};

}  // namespace sonavex

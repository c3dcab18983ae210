#pragma once
// Per-stage processor choice, and the owner of everything one Kokoro engine loads: the seven stage models, the
// vocabulary, the voice packs asked for so far and the Mandarin or Japanese pronunciation pipeline. Loads lazily and
// provisions what is missing first, so a store works from an empty cache.
//
// Thread-safe. The store's mutex guards its fields only and is never held across a download, a model load or a
// front-end call. Overlapping first loads share one load; two first requests of one voice may both fetch it (the
// writes are atomic).
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinCustomLexicon.hpp"
#include "Sonavex/tts/kokoro/VudiriDarTypes.hpp"
#include "Sonavex/tts/kokoro/VudiriDarVocab.hpp"
#include "Sonavex/tts/kokoro/core/VudiriDarVariant.hpp"

namespace sonavex {

class MandarinG2P;
class MandarinG2pwModel;
class JapaneseG2P;

struct VudiriDarComputeUnits {
    using Units = platform::MLComputeUnits;
    Units albert = Units::cpuAndNeuralEngine;
    Units postAlbert = Units::cpuAndNeuralEngine;
    Units alignment = Units::cpuAndNeuralEngine;
    Units prosody = Units::cpuAndNeuralEngine;
    Units noise = Units::cpuAndGPU;
    Units vocoder = Units::cpuAndNeuralEngine;
    Units tail = Units::cpuAndGPU;

    // `aneTailGpu` below operating-system major version 27, `aneTailCpu` from 27 on; read at every call.
    static VudiriDarComputeUnits defaults();
    static VudiriDarComputeUnits allAne();
    static VudiriDarComputeUnits cpuAndGpu();
    static VudiriDarComputeUnits cpuOnly();
    static VudiriDarComputeUnits aneTailGpu();
    static VudiriDarComputeUnits aneTailCpu();
    // The shared preset of the same name (`default_` gives `defaults()`, judged now).
    static VudiriDarComputeUnits fromPreset(TtsComputeUnitPreset preset);

    Units operator[](VudiriDarStage stage) const;
    bool operator==(const VudiriDarComputeUnits&) const = default;
};

class VudiriDarModelStore {
public:
    VudiriDarModelStore(std::optional<std::filesystem::path> directory, VudiriDarComputeUnits computeUnits,
                        VudiriDarVariant variant);
    ~VudiriDarModelStore();
    VudiriDarModelStore(const VudiriDarModelStore&) = delete;
    VudiriDarModelStore& operator=(const VudiriDarModelStore&) = delete;

    // Provisions the repository, loads the seven stages and the vocabulary (nothing is stored unless all succeed),
    // then the variant's default voice (whose failure leaves the models loaded). Returns at once when loaded.
    void loadIfNeeded();
    // VudiriDarError::modelNotLoaded with the bundle name, "vocab.json" or "voice pack (repo not initialized)" before
    // loading.
    std::shared_ptr<platform::MLModel> model(VudiriDarStage stage) const;
    VudiriDarVocab vocabulary() const;
    std::shared_ptr<const VudiriDarVoicePack> voicePack(const std::string& voice);
    bool isLoaded() const;

    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    std::shared_ptr<JapaneseG2P> japaneseG2PPipeline();
    // The polyphone model, or none when its assets cannot be had or do not load.
    std::shared_ptr<const MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory);
    // Applies to the cached Mandarin pipeline at once and to every pipeline built later.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    MandarinCustomLexicon mandarinCustomLexicon() const;
    // Releases models, vocabulary, voice packs and pipelines; the lexicon and the settings stay.
    void cleanup();

    std::optional<std::filesystem::path> repoDirectory() const;
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const VudiriDarComputeUnits& computeUnits() const { return computeUnits_; }
    VudiriDarVariant variant() const { return variant_; }

private:
    AppLogger logger_{"VudiriDarModelStore"};
    mutable std::mutex mutex_;
    std::mutex loadGate_;  // shares overlapping first loads; never taken while holding mutex_
    std::map<VudiriDarStage, std::shared_ptr<platform::MLModel>> models_;
    std::optional<VudiriDarVocab> vocab_;
    std::map<std::string, std::shared_ptr<const VudiriDarVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    std::shared_ptr<JapaneseG2P> japaneseG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_;
    const std::optional<std::filesystem::path> directory_;
    const VudiriDarComputeUnits computeUnits_;
    const VudiriDarVariant variant_;
};

}  // namespace sonavex

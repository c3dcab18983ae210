/*
 * Holds, for one variant, the loaded stage models, vocabulary, voice packs and the lazily built
 * Mandarin and Japanese G2P pipelines. mutex_ guards these fields and is released around every
 * download and load. loadGate_ lets only one full model load run at a time. Each lazy builder
 * checks its cache under the lock, builds outside it, and checks again before storing; concurrent
 * callers may duplicate the work, but for the pipelines only the first result is kept. cleanup
 * empties the caches, and the next loadIfNeeded starts over.
 */
#include "Sonavex/tts/kokoro/VudiriDarModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Error.hpp"

#include "Platform/system/Files.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseG2P.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2P.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2pw.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinJiebaHmm.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinPinyinDict.hpp"
#include "Sonavex/tts/kokoro/VudiriDarResourceDownloader.hpp"

namespace sonavex {

namespace fs = std::filesystem;
namespace C = VudiriDarConstants;
using Units = platform::MLComputeUnits;

namespace {

// Gives each of the seven stage fields the same unit, in the aggregate's field order.
VudiriDarComputeUnits uniform(Units u) { return {u, u, u, u, u, u, u}; }

// The fifth and seventh fields take `tail`; the other five use the CPU and Neural Engine.
VudiriDarComputeUnits aneWithTail(Units tail) {
    const Units ane = Units::cpuAndNeuralEngine;
    return {ane, ane, ane, ane, tail, ane, tail};
}

// Output longer than 63 characters is cut off by snprintf; the formats used here produce short
// numbers.
std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

VudiriDarComputeUnits VudiriDarComputeUnits::defaults() {
    // An operating system below major version 27 gets the GPU tail; later ones get the CPU tail.
    return platform::process::operatingSystemVersion().major < 27 ? aneTailGpu() : aneTailCpu();
}
VudiriDarComputeUnits VudiriDarComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
VudiriDarComputeUnits VudiriDarComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
VudiriDarComputeUnits VudiriDarComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }
VudiriDarComputeUnits VudiriDarComputeUnits::aneTailGpu() { return aneWithTail(Units::cpuAndGPU); }
VudiriDarComputeUnits VudiriDarComputeUnits::aneTailCpu() { return aneWithTail(Units::cpuOnly); }

VudiriDarComputeUnits VudiriDarComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_: return defaults();
        case TtsComputeUnitPreset::allAne: return allAne();
        case TtsComputeUnitPreset::cpuAndGpu: return cpuAndGpu();
        case TtsComputeUnitPreset::cpuOnly: return cpuOnly();
        case TtsComputeUnitPreset::aneTailGpu: return aneTailGpu();
    }
    // Reached only for a preset value outside the listed enumerators.
    return defaults();
}

Units VudiriDarComputeUnits::operator[](VudiriDarStage stage) const { return stageField(*this, stage); }

VudiriDarModelStore::VudiriDarModelStore(std::optional<fs::path> directory, VudiriDarComputeUnits computeUnits,
                                         VudiriDarVariant variant)
    : mandarinCustomLexicon_(MandarinCustomLexicon::empty()),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant) {}

VudiriDarModelStore::~VudiriDarModelStore() = default;

// Loading is double-checked: a quick look under the mutex, then the gate, then a second look.
// Models load into a local map and are published together with the vocabulary and repository
// folder in one locked step, so readers never see a partial set. A missing bundle or a failed load
// publishes nothing, and the next call retries.
void VudiriDarModelStore::loadIfNeeded() {
    {
        std::lock_guard l(mutex_);
        if (!models_.empty()) return;
    }
    {
        std::lock_guard gate(loadGate_);
        {
            std::lock_guard l(mutex_);
            if (!models_.empty()) return;  // an overlapping load finished meanwhile
        }
        const fs::path folder = VudiriDarResourceDownloader::ensureModels(variant_, directory_);
        logger_.info("Loading 7 VudiriDar models from " + folder.string() + "...");
        const auto start = std::chrono::steady_clock::now();
        std::map<VudiriDarStage, std::shared_ptr<platform::MLModel>> loaded;
        for (VudiriDarStage stage : VudiriDarStage::allCases()) {
            const std::string bundle(stage.bundleName());
            const fs::path url = folder / bundle;
            if (!platform::fs::exists(url)) throw VudiriDarError::modelNotLoaded(bundle);
            platform::MLModelConfiguration configuration;
            configuration.computeUnits = computeUnits_[stage];
            // Low-precision GPU accumulation is allowed for every stage, whatever its compute
            // units.
            configuration.allowLowPrecisionAccumulationOnGPU = true;
            const auto stageStart = std::chrono::steady_clock::now();
            loaded[stage] = platform::MLModel::load(url, configuration);
            logger_.info("  loaded " + bundle + " in " + formatted("%.0f", 1000.0 * platform::secondsSince(stageStart)) +
                         " ms");
        }
        logger_.info("All 7 VudiriDar models loaded in " + formatted("%.2f", platform::secondsSince(start)) + "s");
        // The vocabulary loads after all models; if it fails, none of the models are published
        // either.
        VudiriDarVocab vocab = VudiriDarVocab::load(folder / "vocab.json");
        logger_.info("Loaded vocab (" + std::to_string(vocab.map().size()) + " entries)");
        std::lock_guard l(mutex_);
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = folder;
    }
    // Runs only after this call did the load. If it throws, the models and vocabulary are already
    // published, so later calls skip the load and fetch packs on demand.
    voicePack(std::string(variant_.defaultVoice()));
}

std::shared_ptr<platform::MLModel> VudiriDarModelStore::model(VudiriDarStage stage) const {
    std::lock_guard l(mutex_);
    auto found = models_.find(stage);
    if (found == models_.end()) throw VudiriDarError::modelNotLoaded(std::string(stage.bundleName()));
    return found->second;
}

VudiriDarVocab VudiriDarModelStore::vocabulary() const {
    std::lock_guard l(mutex_);
    if (!vocab_) throw VudiriDarError::modelNotLoaded("vocab.json");
    return *vocab_;
}

// A completed load is required, since the repository folder comes from it. Two first requests for
// the same voice may both download and parse the pack; the later insert replaces the earlier one,
// and each caller gets the pack it built.
std::shared_ptr<const VudiriDarVoicePack> VudiriDarModelStore::voicePack(const std::string& voice) {
    fs::path repo;
    {
        std::lock_guard l(mutex_);
        auto found = voicePacks_.find(voice);
        if (found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw VudiriDarError::modelNotLoaded("voice pack (repo not initialized)");
        repo = *repoDirectory_;
    }
    const fs::path file = VudiriDarResourceDownloader::ensureVoicePack(voice, repo, variant_);
    auto pack = std::make_shared<const VudiriDarVoicePack>(VudiriDarVoicePack::load(file));
    {
        std::lock_guard l(mutex_);
        voicePacks_[voice] = pack;
    }
    logger_.info("Loaded voice pack '" + voice + "'");
    return pack;
}

bool VudiriDarModelStore::isLoaded() const {
    std::lock_guard l(mutex_);
    // Requires exactly seven models plus the vocabulary, the same count as the compute-unit
    // fields.
    return models_.size() == 7 && vocab_.has_value();
}

std::shared_ptr<const MandarinG2P> VudiriDarModelStore::mandarinG2PPipeline() {
    fs::path repo;
    {
        std::lock_guard l(mutex_);
        if (mandarinG2P_) return mandarinG2P_;
        if (variant_ != VudiriDarVariant::mandarin)
            throw VudiriDarError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
        if (!repoDirectory_) throw VudiriDarError::modelNotLoaded("Mandarin G2P (repo not initialized)");
        repo = *repoDirectory_;
    }
    // The pinyin single-character and phrase files are required. The HMM tables and g2pW are
    // optional: a failure there is logged and the pipeline is built without them.
    const fs::path g2pFolder = VudiriDarResourceDownloader::ensureMandarinG2P(repo);
    auto singles = MandarinPinyinDict::parseSingles(platform::fs::readFile(g2pFolder / std::string(C::g2pPinyinSingleFile)));
    auto phrases =
        MandarinPinyinDict::parsePhrases(platform::fs::readFile(g2pFolder / std::string(C::g2pPinyinPhrasesFile)));
    MandarinPinyinDict dict(std::move(phrases), std::move(singles));

    std::optional<MandarinJiebaHmm> hmm;
    if (auto hmmFolder = VudiriDarResourceDownloader::ensureMandarinJiebaHmm(repo)) {
        try {
            MandarinJiebaHmmTables tables(platform::fs::readFile(*hmmFolder / std::string(C::jiebaHmmStartFile)),
                                          platform::fs::readFile(*hmmFolder / std::string(C::jiebaHmmTransFile)),
                                          platform::fs::readFile(*hmmFolder / std::string(C::jiebaHmmEmitFile)));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(tables.emit().size()) + ")");
            hmm.emplace(std::move(tables));
        } catch (...) {
            logger_.warning(platform::describe(std::current_exception()) + "); HMM segmentation disabled.");
        }
    }
    std::shared_ptr<const MandarinG2pwModel> g2pw = loadG2pwIfAvailable(repo);
    const size_t phraseCount = dict.phrases().size(), singleCount = dict.singles().size();
    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(hmm), g2pw);

    std::lock_guard l(mutex_);
    // A pipeline cached by an overlapping request is kept, and the one built here is discarded.
    if (mandarinG2P_) return mandarinG2P_;  // an overlapping request cached one first
    // The lexicon as it is now: it may have changed while the pipeline was being built.
    pipeline->setCustomLexicon(mandarinCustomLexicon_);
    mandarinG2P_ = pipeline;
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phraseCount) + ", singles=" +
                 std::to_string(singleCount) + ", jieba=" + (pipeline->jiebaHmm() ? "true" : "false") +
                 ", g2pw=" + (g2pw ? "on" : "off") + ")");
    return mandarinG2P_;
}

std::shared_ptr<const MandarinG2pwModel> VudiriDarModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) {
    // Returns null when the downloader finds no folder or when any part fails to load, so Mandarin
    // runs without g2pW. The model always runs on the CPU and Neural Engine.
    const std::optional<fs::path> folder = VudiriDarResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / std::string(C::g2pwVocabFile));
        MandarinPolyphoneCatalog catalog(platform::fs::readFile(*folder / std::string(C::g2pwPolyphonicCharsFile)));
        platform::MLModelConfiguration configuration;
        configuration.computeUnits = Units::cpuAndNeuralEngine;
        auto model = platform::MLModel::load(*folder / std::string(C::g2pwModelBundle), configuration);
        return std::make_shared<const MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                         512);
    } catch (...) {
        logger_.warning("g2pW load failed (" + platform::describe(std::current_exception()) + ")");
        return nullptr;
    }
}

std::shared_ptr<JapaneseG2P> VudiriDarModelStore::japaneseG2PPipeline() {
    std::optional<fs::path> repo;
    {
        std::lock_guard l(mutex_);
        if (japaneseG2P_) return japaneseG2P_;
        if (variant_ != VudiriDarVariant::japanese)
            throw VudiriDarError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
        // Unlike the Mandarin pipeline, this one works before loadIfNeeded: without a loaded
        // folder, it asks the downloader for the Japanese repository directory.
        repo = repoDirectory_;
    }
    if (!repo) repo = VudiriDarResourceDownloader::repositoryDirectory(VudiriDarVariant::japanese, directory_);
    const fs::path folder = VudiriDarResourceDownloader::ensureJapaneseG2P(*repo);
    auto g2p = std::make_shared<JapaneseG2P>(folder);
    std::lock_guard l(mutex_);
    // If an overlapping request stored a pipeline first, that one is returned and this one is
    // dropped.
    if (!japaneseG2P_) japaneseG2P_ = std::move(g2p);
    return japaneseG2P_;
}

void VudiriDarModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard l(mutex_);
    // When no pipeline exists yet, the lexicon is applied when one is built; callers already
    // holding the old pipeline keep the old lexicon.
    mandarinCustomLexicon_ = std::move(lexicon);
    if (mandarinG2P_) {
        // Pipelines in use are never changed under their readers: the cached one is replaced by a copy.
        auto replaced = std::make_shared<MandarinG2P>(*mandarinG2P_);
        replaced->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = std::move(replaced);
    }
}

MandarinCustomLexicon VudiriDarModelStore::mandarinCustomLexicon() const {
    std::lock_guard l(mutex_);
    return mandarinCustomLexicon_;
}

// The Mandarin custom lexicon is kept, so a rebuilt pipeline gets it again; holders of the cleared
// shared pointers keep their objects.
void VudiriDarModelStore::cleanup() {
    std::lock_guard l(mutex_);
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    japaneseG2P_.reset();
}

std::optional<fs::path> VudiriDarModelStore::repoDirectory() const {
    std::lock_guard l(mutex_);
    return repoDirectory_;
}

}  // namespace sonavex

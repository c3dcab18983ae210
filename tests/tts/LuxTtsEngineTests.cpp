// The LuxTTS model store (on a loopback hub) and the manager's life cycle.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/ModelNames.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsManager.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsModelStore.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/luxtts/LuxModels.hpp"

using namespace sonavex;
using namespace sonavex::luxtts;
namespace lux = sonavex::testing::luxtts;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using Kind = LuxTtsError::Kind;
using platform::MLComputeUnits;

namespace {

// At construction the fixture publishes a complete LuxTTS folder on the hub under the luxtts
// repository path. `root` starts empty, so each test decides what is already on disk.
// XDG_CACHE_HOME points into the temporary folder and the variant variable is unset for every
// test.
class LuxEngine : public sonavex::testing::HubTest {
protected:
    // The hub publishes a full folder; `root` is the models root the engine uses.
    LuxEngine() {
        published = lux::writeLuxModelFolder(temp.path() / "published");
        hub.addTree(Repo(Repo::luxtts).remotePath(), published);
    }
    std::filesystem::path published;
    std::filesystem::path root = temp.path() / "root";
    std::filesystem::path folder = root / "luxtts";
    platform::env::ScopedEnv cache{"XDG_CACHE_HOME", (temp.path() / "cache").string()};
    platform::env::ScopedEnv variantSwitch{"SONAVEX_LUXTTS_VARIANT", std::nullopt};

    // Every call writes the same sine prompt again at the same path, so a test may call it more
    // than once.
    std::filesystem::path prompt() {
        const auto path = temp.path() / "prompt.wav";
        lux::writeWav(path, lux::sinePrompt(24000, 0.2f));
        return path;
    }
};

}  // namespace

TEST_F(LuxEngine, PresentFilesLoadWithoutTheHub) {
    // Only the gpu variant is on disk. Loading it must send no hub request and report no progress.
    lux::writeLuxModelFolder(root, lux::LuxModelOptions::variantsOnly({"gpu"}));
    LuxTtsModelStore store(root, "gpu");
    int progressCalls = 0;
    store.loadIfNeeded([&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(hub.countRequests(""), 0u);
    EXPECT_EQ(progressCalls, 0);
    EXPECT_EQ(store.textEncoder()->bundlePath(), folder / "gpu" / "TextEncoder.mlmodelc");
    EXPECT_EQ(store.tokenizer()->padId(), 0);

    // After unload the folder stays known: a vocoder loads again, the encoders need a new load.
    store.vocoder(282);
    store.unload();
    expectError<LuxTtsError>([&] { store.textEncoder(); }, Kind::notInitialized);
    expectError<LuxTtsError>([&] { store.tokenizer(); }, Kind::notInitialized);
    EXPECT_EQ(store.vocoder(282)->bundlePath(), folder / "vocoder" / "Vocoder282.mlmodelc");
    EXPECT_EQ(store.vocoder(555)->bundlePath(), folder / "vocoder" / "Vocoder555.mlmodelc");

    // A store that never checked its folder has no vocoder to give.
    LuxTtsModelStore fresh(root, "gpu");
    expectError<LuxTtsError>([&] { fresh.vocoder(282); }, Kind::notInitialized);
}

TEST_F(LuxEngine, AMissingVariantFolderIsDownloadedAndFailuresAreDownloadFailed) {
    lux::writeLuxModelFolder(root, lux::LuxModelOptions::variantsOnly({"gpu"}));
    {
        // The offline scope ends at the closing brace, so the second store below downloads online.
        sonavex::testing::OfflineModeScope offline(true);
        LuxTtsModelStore store(root, "ane");
        // The ane folder is absent and offline fetching fails. The failure comes back as
        // LuxTtsError downloadFailed.
        expectError<LuxTtsError>([&] { store.loadIfNeeded(); }, Kind::downloadFailed);
    }
    LuxTtsModelStore store(root, "ane");
    store.loadIfNeeded();
    EXPECT_GT(hub.countRequests("ane/TextEncoder.mlmodelc"), 0u);
    EXPECT_EQ(store.textEncoder()->bundlePath(), folder / "ane" / "TextEncoder.mlmodelc");

    // A variant that would leave the repository folder is refused before anything is made.
    const auto elsewhere = temp.path() / "elsewhere";
    // The variant "../x" would resolve outside the repository folder. It throws ModelNameError
    // before any directory is created, which is why `elsewhere` must not exist.
    EXPECT_THROW(LuxTtsResourceDownloader::ensureModels(elsewhere, "../x"), ModelNameError);
    EXPECT_FALSE(platform::fs::exists(elsewhere));

    // Without a directory the synthesis cache holds the models.
    const auto defaultFolder = LuxTtsResourceDownloader::ensureModels(std::nullopt, "gpu");
    EXPECT_EQ(defaultFolder, temp.path() / "cache" / "sonavex" / "Models" / "luxtts");
    EXPECT_TRUE(platform::fs::exists(defaultFolder / "gpu" / "FmDecoder.mlmodelc"));
}

TEST_F(LuxEngine, BrokenAndMissingBundlesNameTheirFile) {
    lux::writeLuxModelFolder(root, lux::LuxModelOptions::variantsOnly({"gpu"}));
    // Overwriting coremldata.bin makes only FmDecoder fail to load. The error detail names the
    // bundle relative to the repository folder, as variant/bundle.
    platform::fs::writeFile(folder / "gpu" / "FmDecoder.mlmodelc" / "coremldata.bin", "garbage");
    LuxTtsModelStore broken(root, "gpu");
    const auto error = caughtError<LuxTtsError>([&] { broken.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::corruptedModel);
    EXPECT_EQ(error->detail(), "gpu/FmDecoder.mlmodelc");
    EXPECT_EQ(std::string(error->what()).rfind("LuxTTS model gpu/FmDecoder.mlmodelc failed to load: ", 0), 0u)
        << error->what();

    // A vocoder removed after loading shows on the first synthesis that needs it.
    lux::writeLuxModelFolder(root, lux::LuxModelOptions::variantsOnly({"gpu"}));
    LuxTtsManager manager(root, "gpu");
    manager.initialize();
    // Removed after initialize. The 10-id call does not reach Vocoder555; the 141-id call at speed
    // 0.9 does and fails with modelFileNotFound.
    platform::fs::removeAll(folder / "vocoder" / "Vocoder555.mlmodelc");
    std::vector<int64_t> promptIds(47, 3), textIds(141, 4);
    EXPECT_NO_THROW(manager.synthesize(std::vector<int64_t>(textIds.begin(), textIds.begin() + 10), prompt(), promptIds, 1.0f, 1));
    expectError<LuxTtsError>([&] { manager.synthesize(textIds, prompt(), promptIds, 0.9f, 1); }, Kind::modelFileNotFound,
                             "LuxTTS model file not found: vocoder/Vocoder555.mlmodelc");
}

TEST_F(LuxEngine, ComputeUnitsFollowTheVariantUnlessOverridden) {
    lux::writeLuxModelFolder(root);
    struct Case {
        std::string variant;
        std::optional<MLComputeUnits> override;
        MLComputeUnits encoders, vocoders;
    };
    // gpu puts everything on CPU and GPU. ane puts the encoder and the decoder on the neural
    // engine but keeps vocoders on CPU and GPU. An override replaces both.
    for (const Case& c : {Case{"gpu", std::nullopt, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
                          Case{"ane", std::nullopt, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU},
                          Case{"ane", MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly}}) {
        LuxTtsModelStore store(root, c.variant, c.override);
        store.loadIfNeeded();
        EXPECT_EQ(store.textEncoder()->configuration().computeUnits, c.encoders) << c.variant;
        EXPECT_EQ(store.fmDecoder()->configuration().computeUnits, c.encoders) << c.variant;
        EXPECT_EQ(store.vocoder(555)->configuration().computeUnits, c.vocoders) << c.variant;
    }
    // The variant switch is read when a manager is made.
    platform::env::ScopedEnv ane{"SONAVEX_LUXTTS_VARIANT", " ANE\n"};
    EXPECT_EQ(LuxTtsManager(root).variant(), "ane");
}

TEST_F(LuxEngine, ManagerLifeCycle) {
    LuxTtsManager manager(root, "gpu");
    // Before initialize, both id synthesis and text synthesis report notInitialized.
    EXPECT_FALSE(manager.isAvailable());
    expectError<LuxTtsError>([&] { manager.synthesize(std::vector<int64_t>{1, 2}, prompt(), {3}, 1.0f, 1); },
                             Kind::notInitialized);
    expectError<LuxTtsError>([&] { manager.synthesize("Hello.", prompt(), "Hi.", 1.0f, 1); }, Kind::notInitialized);

    sonavex::testing::ProgressLog progress;
    manager.initialize(progress.handler());
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_FALSE(progress.fractions().empty());
    // A second initialize on a ready manager reports no progress and sends no hub request.
    sonavex::testing::ProgressLog again;
    hub.clearRequests();
    manager.initialize(again.handler());
    EXPECT_TRUE(again.fractions().empty());
    EXPECT_EQ(hub.countRequests(""), 0u);

    // Text through the packaged front end.
    const auto result = manager.synthesize("Hello, world.", prompt(), "This is a test of the voice.", 1.0f, 7);
    // The sample count is (generatedFrames − 1) × 512. For example, 100 frames give 99 × 512 =
    // 50688 samples.
    EXPECT_EQ(result.sampleRate, 48000);
    EXPECT_EQ(result.promptFrames, 94);
    EXPECT_GT(result.generatedFrames, 1);
    EXPECT_EQ(result.samples.size(), static_cast<size_t>(result.generatedFrames - 1) * 512);
    // Empty text and an empty prompt text both give tokenizerFailed, with messages that say which
    // one produced no tokens.
    expectError<LuxTtsError>([&] { manager.synthesize("", prompt(), "This is a test.", 1.0f, 7); },
                             Kind::tokenizerFailed, "LuxTTS tokenizer failure: text produced no tokens");
    expectError<LuxTtsError>([&] { manager.synthesize("Hello.", prompt(), "", 1.0f, 7); }, Kind::tokenizerFailed,
                             "LuxTTS tokenizer failure: prompt produced no tokens");
    const auto missing = temp.path() / "missing.wav";
    // A missing prompt file gives invalidPromptAudio, and its detail begins with "cannot load
    // <path>: ".
    const auto error = caughtError<LuxTtsError>([&] { manager.synthesizePhonemes("həlˈoʊ", missing, "hˈaɪ", 1.0f, 7); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidPromptAudio);
    EXPECT_EQ(error->detail().rfind("cannot load " + missing.string() + ": ", 0), 0u) << error->detail();

    // The English G2P object survives cleanup: the same pointer comes back afterwards.
    const auto g2p = manager.englishG2p();
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.englishG2p(), g2p);
    expectError<LuxTtsError>([&] { manager.synthesize(std::vector<int64_t>{1, 2}, prompt(), {3}, 1.0f, 1); },
                             Kind::notInitialized);
    // A fresh initialisation after cleanup loads again.
    manager.initialize();
    EXPECT_NO_THROW(manager.synthesizePhonemes("həlˈoʊ wˈɜːld", prompt(), "ðɪs ɪz ɐ tˈɛst", 1.0f, 7));

    // The returned manager must already be available, with no separate initialize call.
    auto created = LuxTtsManager::downloadAndCreate(root, "gpu");
    EXPECT_TRUE(created->isAvailable());
}

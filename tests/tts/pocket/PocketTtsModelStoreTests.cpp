// Compute units and the PocketTTS model store, provisioning from the loopback hub.
#include <gtest/gtest.h>

#include <thread>

#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/tts/pocket/PocketTtsModelStore.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/tts/pocket/PocketHubFixture.hpp"

namespace sonavex::testing {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
// Short aliases for the enum values used by every store test below.
constexpr auto kEnglish = PocketTtsLanguage::english;
constexpr auto kFp16 = PocketTtsPrecision::fp16;
constexpr auto kInt8 = PocketTtsPrecision::int8;
constexpr auto kGpu = PocketTtsModelPlacement::gpu;
constexpr auto kAne = PocketTtsModelPlacement::ane;
constexpr auto kAneState = PocketTtsModelPlacement::aneState;

// resolved returns four units per placement. In the defaults, ane differs from gpu only in the
// second slot (cpuAndNeuralEngine instead of all), and both keep cpuOnly in the last slot.
TEST(PocketTtsComputeUnits, ResolutionAndLabels) {
    using R = PocketTtsComputeUnits::Resolved;
    const auto defaults = PocketTtsComputeUnits::defaults();
    EXPECT_EQ(defaults.resolved(kAne), (R{MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::all,
                                         MLComputeUnits::cpuOnly}));
    EXPECT_EQ(defaults.resolved(kGpu),
              (R{MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::all, MLComputeUnits::cpuOnly}));
    // avoidNeuralEngine puts cpuAndGPU in the first three slots but keeps cpuOnly in the last.
    // uniform, by contrast, fills all four slots, including the last.
    const auto avoid = PocketTtsComputeUnits::avoidNeuralEngine();
    EXPECT_EQ(avoid.resolved(kAne), (R{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                      MLComputeUnits::cpuOnly}));
    EXPECT_EQ(avoid.mimiEncoder, MLComputeUnits::cpuAndGPU);
    const auto cpu = PocketTtsComputeUnits::uniform(MLComputeUnits::cpuOnly);
    EXPECT_EQ(cpu.resolved(kGpu), (R{MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly,
                                    MLComputeUnits::cpuOnly}));
    EXPECT_NE(defaults, cpu);
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // Values outside the enum get a label built from their raw number, here 7.
    EXPECT_EQ(pocketTtsLabel(static_cast<MLComputeUnits>(7)), "unknown(7)");
}

// The file must hold exactly the requested number of floats. One extra byte gives nullopt, and so
// do a missing file or a directory path.
TEST(PocketTtsModelStoreFiles, LoadFloatBin) {
    platform::fs::TemporaryDirectory temp("pocket-floatbin");
    platform::fs::writeFile(temp.path() / "exact.bin", testsupport::floatBytes({1, 2, 3}));
    platform::fs::writeFile(temp.path() / "long.bin", testsupport::floatBytes({1, 2, 3}) + "x");
    EXPECT_EQ(PocketTtsModelStore::loadFloatBin(temp.path() / "exact.bin", 3), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(PocketTtsModelStore::loadFloatBin(temp.path() / "long.bin", 3), std::nullopt);
    EXPECT_EQ(PocketTtsModelStore::loadFloatBin(temp.path() / "missing.bin", 3), std::nullopt);
    EXPECT_EQ(PocketTtsModelStore::loadFloatBin(temp.path(), 3), std::nullopt);
}

class PocketStoreTest : public PocketHubTest {
protected:
    // Builds a store on the fixture's caller, defaulting to English and the default compute units.
    // It is heap-allocated so each test owns a fresh instance.
    std::unique_ptr<PocketTtsModelStore> store(PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                               PocketTtsLanguage language = kEnglish,
                                               PocketTtsComputeUnits units = PocketTtsComputeUnits::defaults()) {
        return std::make_unique<PocketTtsModelStore>(language, caller, precision, placement, units);
    }
    // The bundle directory's file name shows which model file a pack resolved to.
    static std::string bundleOf(const PocketTtsModelStore::ModelPtr& model) {
        return model->bundlePath().filename().string();
    }
    // Expects a PocketTTSError of kind modelNotFound with exactly the given detail.
    template <class F>
    static void expectNotFound(F&& call, const std::string& detail) {
        if (auto e = caughtError<PocketTTSError>(std::forward<F>(call))) {
            EXPECT_EQ(e->kind(), PocketTTSError::Kind::modelNotFound);
            EXPECT_EQ(e->detail(), detail);
        }
    }
};

// Before loadIfNeeded every accessor throws its own not-loaded message, and the optional prefill
// keys are empty. The empty request log shows that constructing a store downloads nothing.
TEST_F(PocketStoreTest, AccessorsBeforeLoading) {
    auto s = store(kFp16, kGpu);
    expectNotFound([&] { s->condStep(); }, "PocketTTS cond_step model not loaded");
    expectNotFound([&] { s->flowLMStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered");
    expectNotFound([&] { s->mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered");
    expectNotFound([&] { s->constants(); }, "PocketTTS constants not loaded");
    expectNotFound([&] { s->voiceData("narrator"); }, "PocketTTS repository not loaded");
    EXPECT_FALSE(s->hasCondPrefill());
    EXPECT_FALSE(s->condPrefillStepLayerKeys());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(PocketStoreTest, GpuPacksLoadTheirFilesUnitsAndKeys) {
    for (PocketTtsPrecision precision : {kFp16, kInt8}) {
        SCOPED_TRACE(std::string(precisionName(precision)));
        auto s = store(precision, kGpu);
        s->loadIfNeeded();
        // In gpu packs the conditioner step and prefill are the same model object, loaded from
        // cond_prefill.mlmodelc.
        EXPECT_EQ(s->condStep(), s->condPrefill());
        EXPECT_TRUE(s->hasCondPrefill());
        EXPECT_EQ(bundleOf(s->condStep()), "cond_prefill.mlmodelc");
        // Only int8 switches the flow-LM step to the v2 bundle.
        EXPECT_EQ(bundleOf(s->flowlmStep()), precision == kInt8 ? "flowlm_stepv2.mlmodelc" : "flowlm_step.mlmodelc");
        EXPECT_EQ(bundleOf(s->flowDecoder()), "flow_decoder_fused.mlmodelc");
        EXPECT_EQ(bundleOf(s->mimiDecoder()), "mimi_decoder.mlmodelc");
        // These units follow defaults().resolved(kGpu): all for the transformers, and cpuOnly for
        // the Mimi decoder.
        EXPECT_EQ(s->condStep()->configuration().computeUnits, MLComputeUnits::all);
        EXPECT_EQ(s->flowlmStep()->configuration().computeUnits, MLComputeUnits::all);
        EXPECT_EQ(s->mimiDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        const PocketTtsLayerKeys flow = s->flowLMStepLayerKeys();
        EXPECT_EQ(flow.cacheKeys.size(), 6u);
        // The synthetic gpu flow-LM uses the numbered new_cache scheme, so layer 5 gets
        // new_cache_11 and new_cache_12, as in the keys tests.
        EXPECT_EQ(flow.cacheKeys[5], "new_cache_11");
        EXPECT_EQ(flow.positionKeys[5], "new_cache_12");
        EXPECT_EQ(flow.transformerOut, "var_812");
        EXPECT_EQ(flow.eosLogit, "var_1203");
        EXPECT_FALSE(s->condStepLayerKeys().transformerOut);
        EXPECT_EQ(s->condPrefillStepLayerKeys(), s->condStepLayerKeys());
        const PocketTtsMimiKeys mimi = s->mimiDecoderKeys();
        EXPECT_EQ(mimi.audioOutput, "audio");
        ASSERT_EQ(mimi.stateMapping.size(), testsupport::SyntheticPocketTts::mimiStates().size());
        // upsample_partial pairs with var_95, so the synthetic gpu decoder's state outputs are
        // paired by shape, not by name.
        EXPECT_EQ(mimi.stateMapping[0], (PocketTtsMimiKeys::StatePair{"upsample_partial", "var_95"}));
        EXPECT_EQ(s->constants()->bosEmbedding.size(), 32u);
        EXPECT_EQ(s->repoDir(), packDir(kEnglish));
        // Only the aneState placement loads state models. Asking for them here throws.
        expectNotFound([&] { s->stateModels(); }, "PocketTTS state models not loaded");

        // A second load does nothing.
        hub.clearRequests();
        const auto cond = s->condStep();
        s->loadIfNeeded();
        EXPECT_EQ(s->condStep(), cond);
        EXPECT_TRUE(hub.requests().empty());
    }
}

TEST_F(PocketStoreTest, NeuralEnginePacksUseTheFixedNames) {
    auto s = store(kInt8, kAne);
    s->loadIfNeeded();
    EXPECT_EQ(bundleOf(s->condStep()), "cond_prefill_ane.mlmodelc");
    EXPECT_EQ(bundleOf(s->flowlmStep()), "flowlm_step_ane.mlmodelc");
    EXPECT_EQ(s->flowlmStep()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // ane packs use the fixed aneKeys names for six layers instead of discovering them from the
    // descriptions.
    EXPECT_EQ(s->flowLMStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::flowLM));
    EXPECT_EQ(s->condStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::conditioner));

    // The german24L pack has 24 conditioner layers, which shows the expected layer count follows
    // the language.
    auto german = store(kFp16, kGpu, PocketTtsLanguage::german24L);
    german->loadIfNeeded();
    EXPECT_EQ(german->condStepLayerKeys().cacheKeys.size(), 24u);
}

TEST_F(PocketStoreTest, StatePlacementLoadsTheTwoFunctions) {
    // Both functions load from the one pocket_state bundle, each selected by functionName. The
    // conditioner step and flow decoder are never loaded in this placement.
    auto s = store(kFp16, kAneState);
    s->loadIfNeeded();
    const PocketTtsStateModels models = s->stateModels();
    EXPECT_EQ(models.prefill->configuration().functionName, "prefill");
    EXPECT_EQ(models.generate->configuration().functionName, "generate");
    EXPECT_EQ(models.prefill->modelDescription().functionName, "prefill");
    EXPECT_EQ(models.generate->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(bundleOf(models.generate), "pocket_state.mlmodelc");
    EXPECT_EQ(s->mimiDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_NO_THROW(s->mimiDecoderKeys());
    EXPECT_NO_THROW(s->constants());
    EXPECT_FALSE(s->hasCondPrefill());
    expectNotFound([&] { s->condStep(); }, "PocketTTS cond_step model not loaded");
    expectNotFound([&] { s->flowDecoder(); }, "PocketTTS flow_decoder model not loaded");

    // Uniform cpuOnly units reach the state models too, overriding the cpuAndNeuralEngine default.
    auto cpu = store(kFp16, kAneState, kEnglish, PocketTtsComputeUnits::uniform(MLComputeUnits::cpuOnly));
    cpu->loadIfNeeded();
    EXPECT_EQ(cpu->stateModels().prefill->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(cpu->mimiDecoder()->configuration().computeUnits, MLComputeUnits::cpuOnly);
}

TEST_F(PocketStoreTest, StatePlacementNeedsPlatformLevel15) {
    // Reports OS version 14.6 for this scope, below what the state placement needs.
    platform::process::OperatingSystemVersionOverride level({14, 6});
    auto s = store(kFp16, kAneState);
    if (auto e = caughtError<PocketTTSError>([&] { s->loadIfNeeded(); })) {
        EXPECT_EQ(e->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(e->detail(),
                  "PocketTTS \"ane-state\" placement requires a model runtime with state and multifunction models.");
    }
    // The pack directory is still recorded after the failed load, while the state models stay
    // unloaded.
    EXPECT_EQ(s->repoDir(), packDir(kEnglish));
    expectNotFound([&] { s->stateModels(); }, "PocketTTS state models not loaded");
}

// Replacing bos_emb.bin with five bytes makes the constants load fail. The models loaded before
// that failure are not kept, and the same store then loads once the file is repaired.
TEST_F(PocketStoreTest, AFailedLoadStoresNothingAndTheNextLoadSucceeds) {
    const fs::path pack = PocketTtsResourceDownloader::ensureModels(kEnglish, caller, kFp16, kGpu);
    const fs::path bos = pack / "constants_bin/bos_emb.bin";
    const std::string good = platform::fs::readFile(bos);
    platform::fs::writeFile(bos, "short");
    for (PocketTtsModelPlacement placement : {kGpu, kAneState}) {
        // The aneState pack is provisioned here because the first ensureModels only fetched the
        // gpu pack.
        if (placement == kAneState) PocketTtsResourceDownloader::ensureModels(kEnglish, caller, kFp16, kAneState);
        auto s = store(kFp16, placement);
        EXPECT_THROW(s->loadIfNeeded(), PocketTtsConstantsLoader::LoadError);
        expectNotFound([&] { s->mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded");
        expectNotFound([&] { s->constants(); }, "PocketTTS constants not loaded");
        platform::fs::writeFile(bos, good);
        s->loadIfNeeded();
        EXPECT_EQ(s->constants()->bosEmbedding.size(), 32u);
        EXPECT_NO_THROW(s->mimiDecoderKeys());
        // The file is corrupted again so the next placement starts from the same failing state.
        platform::fs::writeFile(bos, "short");
    }

    // A decoder without its audio output fails discovery; the store stays empty until the bundle is repaired.
    platform::fs::writeFile(bos, good);
    const auto mimi = pack / "mimi_decoder.mlmodelc";
    // The first writeFlowDecoder creates a bundle that is renamed into the Mimi decoder's place;
    // the second call restores the flow decoder. Mimi discovery then finds no [1, 1, 1920] output.
    testsupport::SyntheticPocketTts::writeFlowDecoder(pack);
    fs::remove_all(mimi);
    fs::rename(pack / "flow_decoder_fused.mlmodelc", mimi);
    testsupport::SyntheticPocketTts::writeFlowDecoder(pack);
    auto s = store(kFp16, kGpu);
    EXPECT_THROW(s->loadIfNeeded(), PocketTtsMimiKeys::DiscoveryError);
    expectNotFound([&] { s->condStep(); }, "PocketTTS cond_step model not loaded");
    // The true argument yields a decoder whose state outputs share the input names, as the final
    // same-name pair shows.
    testsupport::SyntheticPocketTts::writeMimiDecoder(pack, true);
    s->loadIfNeeded();
    EXPECT_EQ(s->mimiDecoderKeys().stateMapping[0], (PocketTtsMimiKeys::StatePair{"upsample_partial", "upsample_partial"}));
}

TEST_F(PocketStoreTest, OverlappingLoadsShareOneDownload) {
    // A store in a separate directory measures how many requests one full download takes.
    auto reference = std::make_unique<PocketTtsModelStore>(kEnglish, temp.path() / "other", kFp16, kGpu,
                                                           PocketTtsComputeUnits::defaults());
    reference->loadIfNeeded();
    const size_t oneDownload = hub.requests().size();
    hub.clearRequests();

    auto s = store(kFp16, kGpu);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { s->loadIfNeeded(); });
    // Clearing the vector joins the jthreads, so all three loads have finished before the request
    // count is read.
    threads.clear();
    EXPECT_EQ(hub.requests().size(), oneDownload);
    EXPECT_NO_THROW(s->condStep());
}

TEST_F(PocketStoreTest, VoicesAreFetchedOncePerName) {
    auto s = store(kFp16, kGpu);
    s->loadIfNeeded();
    // The loaded voice carries a four-position cache whose first layer has offset 3.
    const PocketTtsVoiceData voice = s->voiceData(std::string(PocketTtsConstants::defaultVoice));
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->cacheSeqLen, 4);
    EXPECT_EQ(voice.cacheSnapshot->layers[0].offset, 3);
    fs::remove(packDir(kEnglish) / "constants_bin/narrator.safetensors");
    hub.clearRequests();
    // The voice file is deleted from disk and no request reaches the hub, yet the same snapshot
    // pointer comes back, so a fetched voice is served from memory.
    EXPECT_EQ(s->voiceData("narrator").cacheSnapshot, voice.cacheSnapshot);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonavex::testing

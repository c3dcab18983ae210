// Whole NeuTTS syntheses over the synthetic folder, and its model set against the loopback hub. The prefill caches
// hold about a quarter gigabyte: shares the Chatterbox engine tests' RESOURCE_LOCK.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsConstants.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsManager.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsPrompt.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsSynthesizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/chatterbox/SyntheticNeuTts.hpp"
#include "tests/support/chatterbox/ServedFolderTest.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testing::caughtError;
using testing::OfflineModeScope;
using Fixture = testsupport::SyntheticNeuTts;

class NeuTtsEngineTest : public testsupport::ServedFolderTest {
protected:
    NeuTtsEngineTest() : ServedFolderTest("neutts-2e", Repo::neuTts, Fixture::writeFolder) {}
    void SetUp() override {
        Fixture::registerKernels();
        Fixture::setScript({});
        ServedFolderTest::SetUp();
    }
};

TEST_F(NeuTtsEngineTest, OfflineSynthesisIsSeeded) {
    Fixture::writeFolder(folder());
    OfflineModeScope offline(true);
    NeuTtsManager manager;
    const auto audio = manager.synthesize("Hello", "alba", "neutral", 1.0f, 50, 1);
    const auto record = Fixture::record();
    EXPECT_EQ(audio.sampleRate, 24000);
    // 60 speech tokens are fed back; the 61st draw is the end token, which is never fed.
    EXPECT_EQ(record.decodeCalls, 60);
    ASSERT_EQ(record.codecCodes.size(), 60u);
    EXPECT_EQ(audio.samples.size(), 60u * 480);
    for (size_t s = 0; s < audio.samples.size(); s += 479)
        EXPECT_FLOAT_EQ(audio.samples[s], static_cast<float>(record.codecCodes[s / 480]) * 1e-3f);
    // Prompt: start, "Hello there. Hello" (the reference transcript and the text), end, start of speech, 10 codes.
    EXPECT_EQ(record.promptLength, 1 + NeuTtsBpeTokenizer::fromJson(Fixture::tokenizerJson())
                                           .encode("Hello there. Hello")
                                           .size() +
                                       2 + 10);

    const auto again = manager.synthesize("Hello", "alba", "neutral", 1.0f, 50, 1);
    EXPECT_EQ(again.samples, audio.samples);
    const auto other = manager.synthesize("Hello", "alba", "neutral", 1.0f, 50, 2);
    EXPECT_NE(other.samples, audio.samples);

    testing::expectErrorDescription<NeuTtsPrompt::PromptError>(
        [&] { manager.synthesize("Hello", "Alba", "neutral", 1.0f, 50, 1); },
        "Unknown speaker 'Alba'. Available: alba, bram, cora, dale");
    testing::expectErrorDescription<NeuTtsPrompt::PromptError>(
        [&] { manager.synthesize("Hello", "alba", "Neutral", 1.0f, 50, 1); },
        "Unknown emotion 'Neutral'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");
    EXPECT_TRUE(manager.isLoaded());
}

TEST_F(NeuTtsEngineTest, EndTokenWaitsFiftyDrawsAndTheCodecTakesAtMost2000Codes) {
    Fixture::writeFolder(folder());
    OfflineModeScope offline(true);
    const NeuTtsSynthesizer synthesizer(NeuTtsModels::load(models()));
    Fixture::Script endFirst;
    endFirst.endFirst = true;
    Fixture::setScript(endFirst);
    const auto early = synthesizer.synthesize("Hello", "bram", "happy", 1.0f, 50, 3);
    EXPECT_EQ(early.codeCount, 50);
    EXPECT_EQ(early.generatedTokenCount, 51);
    EXPECT_EQ(Fixture::record().codecCodes.size(), 50u);

    // Never ending: positions run to 2046, every sampled token is a code, and the codec gets the first 2000.
    Fixture::Script endless;
    endless.speechSteps = 1 << 30;
    endless.twoWay = false;
    Fixture::setScript(endless);
    const auto full = synthesizer.synthesize("Hello", "cora", "neutral", 0.0f, 1, 3);
    const int64_t P = Fixture::record().promptLength;
    EXPECT_EQ(full.generatedTokenCount, 2047 - P);
    EXPECT_EQ(full.codeCount, 2047 - P);
    EXPECT_EQ(Fixture::record().lastCurLen, 2046);
    EXPECT_EQ(Fixture::record().codecCodes.size(), 2000u);
    EXPECT_EQ(full.samples.size(), 2000u * 480);
}

TEST_F(NeuTtsEngineTest, ModelSetFromTheHub) {
    publish();
    Fixture::writeFolder(folder());
    {
        OfflineModeScope offline(true);
        const auto loaded = NeuTtsModels::load(models());
        EXPECT_EQ(loaded.prefill->configuration().computeUnits, platform::MLComputeUnits::all);
        EXPECT_EQ(loaded.decode->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
        EXPECT_EQ(loaded.codec->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_TRUE(hub.requests().empty());

    // One reference missing: the repository download runs, then only that reference is fetched.
    fs::remove(folder() / "samples" / "cora.json");
    NeuTtsModels::load(models());
    EXPECT_TRUE(fs::exists(folder() / "samples" / "cora.json"));
    EXPECT_EQ(hub.countRequests("samples/"), 1u);
    EXPECT_EQ(hub.countRequests("samples/cora.json"), 1u);

    // A refused reference names it and writes nothing.
    hub.removeFile(remote(), "samples/bram.json");
    fs::remove(folder() / "samples" / "bram.json");
    testing::expectErrorDescription<AssetDownloader::Error>(
        [&] { NeuTtsModels::load(models()); },
        "Unexpected response (status 404) while downloading neutts samples/bram.json");
    EXPECT_FALSE(fs::exists(folder() / "samples" / "bram.json"));
}

}  // namespace
}  // namespace sonavex

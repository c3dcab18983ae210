// Whole Chatterbox Nano syntheses over the synthetic folder (both capacities), its limits, and the loader against
// the loopback hub. Shares the Chatterbox engine tests' RESOURCE_LOCK.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/chatterbox/SyntheticChatterboxNano.hpp"
#include "tests/support/chatterbox/ServedFolderTest.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
namespace NanoNames = ModelNames::ChatterboxNano;
using testing::caughtError;
using testing::OfflineModeScope;
using Nano = testsupport::SyntheticChatterboxNano;
using Synthetic = testsupport::SyntheticChatterbox;
using Kind = ChatterboxError::Kind;

// Builds count consecutive values starting at first, e.g. nanoRange(100, 3) gives {100, 101, 102};
// a count of zero or less gives an empty vector.
std::vector<int> nanoRange(int first, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(first + i);
    return out;
}

// Fixture that serves the synthetic Nano folder, written by Nano::writeFolder, under the
// "chatterbox-nano" name for the chatterboxNano repo; tests use folder(), file(), models(),
// publish() and the loopback hub it provides.
class ChatterboxNanoEngineTest : public testsupport::ServedFolderTest {
protected:
    ChatterboxNanoEngineTest() : ServedFolderTest("chatterbox-nano", Repo::chatterboxNano, Nano::writeFolder) {}
    // Kernels are registered and the scripted token stream is reset to the default before the base
    // setup runs, so a test that replaced the script with setScript cannot leak it into the next
    // one.
    void SetUp() override {
        Nano::registerKernels();
        Nano::setScript(Nano::defaultScript());
        ServedFolderTest::SetUp();
    }
};

TEST_F(ChatterboxNanoEngineTest, BothCapacitiesSynthesizeReproducibly) {
    Nano::writeFolder(folder());
    // Offline mode makes each manager load from the folder just written instead of fetching
    // anything.
    OfflineModeScope offline(true);
    auto script = Nano::defaultScript();
    // Ten scripted speech tokens are kept; the expectations below assume they are 100 to 109.
    script.tokens.resize(10);
    for (const auto capacity : ChatterboxNanoOutputCapacity::allCases()) {
        SCOPED_TRACE(std::string(capacity.rawValue()));
        // The script is set again for each capacity so that the second manager replays the same
        // ten tokens as the first.
        Nano::setScript(script);
        ChatterboxNanoManager manager(capacity);
        const auto audio = manager.synthesize("Hello world", 5);
        const auto record = Nano::record();
        EXPECT_EQ(audio.sampleRate, 24000);
        // "Hello world." after the normaliser: three ids; G = 8 conditioning rows + 3 + 1.
        const auto tokenizer =
            ChatterboxNanoTokenizer::fromContents(Nano::vocabJson(), Nano::mergesText(), Nano::addedTokensJson());
        const auto& vocab = tokenizer.vocab();
        EXPECT_EQ(record.textIds, (std::vector<int>{static_cast<int>(vocab.at("Hello")),
                                                    static_cast<int>(vocab.at("\u0120world")), '.'}));
        EXPECT_EQ(record.inputLen, 12);
        // Ten speech tokens, fed back one by one, plus three silence tokens: token_len P + 13.
        EXPECT_EQ(record.fedTokens, nanoRange(100, 10));
        EXPECT_EQ(record.promptLen, 10);
        // Worked: 10 prompt tokens plus 10 speech tokens plus 3 silence tokens gives 23.
        EXPECT_EQ(record.tokenLen, 10 + 13);
        auto expectedFlow = nanoRange(100, 10);
        // The flow input is the ten speech tokens followed by three copies of the silence id 4299.
        expectedFlow.insert(expectedFlow.end(), 3, 4299);
        EXPECT_EQ(record.flowTokens, expectedFlow);
        EXPECT_EQ(record.tokenBucket, capacity.flowTokenBucket());
        // Two noisy frames per flow token: 2 × 23 = 46.
        EXPECT_EQ(record.noisyFrames, 2 * (10 + 13));
        // 26 is 2 × 13, two frames for each of the 13 tokens after the prompt.
        EXPECT_EQ(record.vocoderFrames, 26);
        // 960 samples per generated token: 960 × 13 = 12480 samples.
        ASSERT_EQ(audio.samples.size(), 960u * 13);
        // Samples 480 to 959 fade in, so only samples from 960 on are compared with token values.
        for (int s = 0; s < 480; ++s) ASSERT_EQ(audio.samples[s], 0.0f);
        for (size_t s = 960; s < audio.samples.size(); ++s)
            ASSERT_NEAR(audio.samples[s], static_cast<float>(expectedFlow[s / 960]), 0.01f) << s;

        // The same second argument must reproduce the audio bit for bit, which memcmp compares as
        // raw bytes.
        const auto again = manager.synthesize("Hello world", 5);
        ASSERT_EQ(again.samples.size(), audio.samples.size());
        EXPECT_EQ(std::memcmp(again.samples.data(), audio.samples.data(), audio.samples.size() * sizeof(float)), 0);
        // Changing only the second argument must change the audio.
        const auto other = manager.synthesize("Hello world", 6);
        EXPECT_NE(std::memcmp(other.samples.data(), audio.samples.data(), audio.samples.size() * sizeof(float)), 0);
    }
}

TEST_F(ChatterboxNanoEngineTest, PrefillWindowBudgetAndEmptyGeneration) {
    Nano::writeFolder(folder());
    OfflineModeScope offline(true);
    ChatterboxNanoManager manager;
    manager.initialize();
    // "A" + 501 × "a" + "." is 503 ids: G = 8 + 503 + 1 = 512. One letter more fails.
    EXPECT_NO_THROW(manager.synthesize(std::string(502, 'a'), 1));
    // 512 fills the prefill window exactly.
    EXPECT_EQ(Nano::record().inputLen, 512);
    // 503 letters give 504 ids, one over the usable 503 (512 minus 8 conditioning rows minus 1).
    testing::expectError<ChatterboxError>([&] { manager.synthesize(std::string(503, 'a'), 1); }, Kind::textTooLong,
                                          ChatterboxError::textTooLong(504, 503).description());

    // A stop token first: nothing to speak; the engine stays usable.
    Nano::setScript({});
    testing::expectError<ChatterboxError>([&] { manager.synthesize("Hi", 1); }, Kind::processingFailed,
                                          "Chatterbox synthesis failed: no speech tokens generated");
    // A failed synthesis leaves the models loaded, so the manager can be called again.
    EXPECT_TRUE(manager.isLoaded());

    // With a voice of 150 prompt tokens the standard budget is 347: the 348th speech token fails.
    platform::fs::writeFile(file(NanoNames::defaultVoiceFile), Synthetic::safetensors(Nano::voiceTensors(150)));
    ChatterboxNanoManager longPrompt;
    Nano::Script many;
    // 600 scripted tokens, far more than the budget, so generation must run into the limit.
    many.tokens = nanoRange(100, 600);
    Nano::setScript(many);
    testing::expectError<ChatterboxError>([&] { longPrompt.synthesize("Hi", 1); }, Kind::generationTooLong,
                                          ChatterboxError::generationTooLong(348, 347).description());
    // Decoding stops at the 347th call; the remaining scripted tokens are never decoded.
    EXPECT_EQ(Nano::record().decodeCalls, 347);
}

TEST_F(ChatterboxNanoEngineTest, ExtendedCapacityFetchesItsTwoBundles) {
    // The full folder is published on the hub; the local copy then lacks only the two extended
    // bundles.
    publish();
    Nano::writeFolder(folder());
    fs::remove_all(folder() / std::string(NanoNames::flowFileExtended));
    fs::remove_all(folder() / std::string(NanoNames::vocoderFileExtended));
    // The standard capacity needs neither missing bundle, so loading it makes no request at all.
    ChatterboxNanoModels::load(models(), ChatterboxNanoOutputCapacity::standard);
    EXPECT_TRUE(hub.requests().empty());

    const auto extended = ChatterboxNanoModels::load(models(), ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(extended.capacity, ChatterboxNanoOutputCapacity::extended);
    // The extended flow model is configured for CPU and GPU compute units.
    EXPECT_EQ(extended.flow->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_GT(hub.countRequests(std::string(NanoNames::flowFileExtended)), 0u);
    EXPECT_GT(hub.countRequests(std::string(NanoNames::vocoderFileExtended)), 0u);
    // Bundles already on disk are not fetched again: neither the prefill, decode and standard flow
    // bundles nor any auxiliary file.
    for (const auto name : {NanoNames::prefillFile, NanoNames::decodeFile, NanoNames::flowFile})
        EXPECT_EQ(hub.countRequests("/resolve/main/" + std::string(name)), 0u) << name;
    for (const auto aux : NanoNames::auxFiles) EXPECT_EQ(hub.countRequests(std::string(aux)), 0u) << aux;
    // The fetched extended flow bundle is stored in the local folder.
    EXPECT_TRUE(fs::exists(folder() / std::string(NanoNames::flowFileExtended)));
}

TEST_F(ChatterboxNanoEngineTest, NarrowTablesAreFetchedOnceThenRefused) {
    const fs::path source = publish();
    // A tables file of width 767, which fails the dimension check, is placed on both the remote
    // and the local side.
    const std::string narrow = Synthetic::safetensors(Nano::tableTensors(767));
    platform::fs::writeFile(source / std::string(NanoNames::tablesFile), narrow);
    hub.addTree(remote(), source);
    Nano::writeFolder(folder());
    platform::fs::writeFile(file(NanoNames::tablesFile), narrow);
    {
        // Offline, the narrow local tables are refused at validation without any request.
        OfflineModeScope offline(true);
        testing::expectError<ChatterboxError>(
            [&] { ChatterboxNanoModels::load(models(), ChatterboxNanoOutputCapacity::standard); },
            Kind::malformedAsset, "Chatterbox asset is malformed: tables dimensions mismatch");
        EXPECT_TRUE(hub.requests().empty());
    }
    // Online, the load refuses the narrow tables again.
    testing::expectError<ChatterboxError>(
        [&] { ChatterboxNanoModels::load(models(), ChatterboxNanoOutputCapacity::standard); }, Kind::malformedAsset,
        "Chatterbox asset is malformed: tables dimensions mismatch");
    // Five requests in all, one of them for the tables file: the tables are fetched once and then
    // refused, not fetched repeatedly.
    EXPECT_EQ(hub.countRequests("/resolve/"), 5u);
    EXPECT_EQ(hub.countRequests(std::string(NanoNames::tablesFile)), 1u);

    // A refused auxiliary fetch names the engine and the path, and writes nothing.
    hub.removeFile(remote(), std::string(NanoNames::mergesFile));
    fs::remove(file(NanoNames::mergesFile));
    testing::expectErrorDescription<AssetDownloader::Error>(
        [&] { ChatterboxNanoModels::load(models(), ChatterboxNanoOutputCapacity::standard); },
        "Unexpected response (status 404) while downloading chatterbox-nano tokenizer/merges.txt");
    // The failed download leaves no file behind.
    EXPECT_FALSE(fs::exists(file(NanoNames::mergesFile)));
}

}  // namespace
}  // namespace sonavex

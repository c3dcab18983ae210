// The English streaming engine on synthetic model folders: decoding over chunk boundaries, feeding patterns, the two
// decoder layouts, finish, reset, the load-time probe with the hub's recovery, and offline mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/nemotron/SyntheticNemotron.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testing::expectError;
using testsupport::NemotronBurst;
using testsupport::NemotronEnglishFolderOptions;
using testsupport::SyntheticNemotron;

using sonavex::testsupport::B;

// Wraps samples in a mono 16 kHz float buffer. Capacity is at least one frame, so an empty input
// still yields a buffer, whose frame length is then 0.
std::shared_ptr<platform::audio::AudioPcmBuffer> buffer(const float* samples, size_t count) {
    auto format = *platform::audio::AudioFormat::standard(16000, 1);
    auto out = platform::audio::AudioPcmBuffer::make(format, static_cast<uint32_t>(std::max<size_t>(count, 1)));
    std::copy(samples, samples + count, out->floatChannelData()[0]);
    out->setFrameLength(static_cast<uint32_t>(count));
    return out;
}
std::shared_ptr<platform::audio::AudioPcmBuffer> buffer(const std::vector<float>& samples) {
    return buffer(samples.data(), samples.size());
}

// Three 2240 ms chunks (28 frames each): two words per chunk, the fifth on frame 3 of the third chunk.
std::vector<NemotronBurst> threeChunkSpeech() {
    return {{B + "hello", 2, 2}, {B + "world", 6, 2}, {B + "this", 30, 2},
            {B + "is", 34, 2},   {B + "a", 59, 2},    {B + "test", 63, 2}};
}
// Each 2240 ms chunk is 35840 samples at 16 kHz, 28 frames of 1280 samples (80 ms), so the three
// chunks hold frames 0 to 83.
constexpr int64_t kThreeChunks = 3 * 35840;

// Registers the synthetic model kernels before each test and removes its temporary root after it.
// loaded() numbers each model folder, so engines built in one test never share or overwrite a
// folder.
class NemotronEnglishTest : public ::testing::Test {
protected:
    void SetUp() override { SyntheticNemotron::registerKernels(); }
    void TearDown() override { fs::remove_all(root); }

    fs::path folder(const NemotronEnglishFolderOptions& options = {}, const std::string& name = "model") {
        const fs::path out = root / name;
        SyntheticNemotron::writeEnglishFolder(out, options);
        return out;
    }
    std::unique_ptr<StreamingNemotronAsrManager> loaded(const NemotronEnglishFolderOptions& options = {}) {
        auto engine = std::make_unique<StreamingNemotronAsrManager>();
        engine->loadModelsFrom(folder(options, "model" + std::to_string(counter++)));
        return engine;
    }

    fs::path root = platform::fs::makeTemporaryDirectory("nemotron-english");
    int counter = 0;
};

// Runs the same speech at chunk lengths of 2240 and 1120 ms.
class NemotronChunkLengths : public NemotronEnglishTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(NemotronChunkLengths, DesignedSpeechDecodesWithItsTimings) {
    NemotronEnglishFolderOptions options;
    options.chunkMs = GetParam();
    auto engine = loaded(options);
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (" + std::to_string(GetParam()) + "ms)");
    std::vector<std::string> partials;
    engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });

    engine->appendAudio(*buffer(SyntheticNemotron::audio(threeChunkSpeech(), kThreeChunks)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->bufferedSampleCount(), 0u);
    // The frame base is 84 either way: 3 chunks of 28 frames at 2240 ms, or 6 chunks of 14 at 1120
    // ms, and processedChunks is 3 or 6 to match.
    EXPECT_EQ(engine->absoluteFrameBase(), 84);
    EXPECT_EQ(engine->processedChunks(), kThreeChunks / engine->config().chunkSamples());
    EXPECT_EQ(engine->getPartialTranscript(), "hello world this is a test");
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), "hello world this is a test");

    const auto timings = engine->getTokenTimings();
    const std::vector<int64_t> frames{2, 6, 30, 34, 59, 63};
    ASSERT_EQ(timings.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // A token's start is its frame times 0.08 s, and it lasts one frame: frame 59 runs from
        // 4.72 to 4.8 s.
        EXPECT_DOUBLE_EQ(timings[i].startTime, static_cast<double>(frames[i]) * 0.08);
        EXPECT_DOUBLE_EQ(timings[i].endTime, timings[i].startTime + 0.08);
        EXPECT_EQ(timings[i].confidence, 1.0f);
    }
    EXPECT_EQ(timings[4].token, B + "a");
    EXPECT_EQ(timings[4].tokenId, SyntheticNemotron::tokenId(B + "a"));
    EXPECT_DOUBLE_EQ(timings[4].startTime, 4.72);
    EXPECT_DOUBLE_EQ(timings[4].endTime, 4.8);

    auto [text, finished] = engine->finishWithTokenTimings();
    EXPECT_EQ(text, "hello world this is a test");
    // finish hands back the same timings that getTokenTimings returned, and it clears the partial
    // transcript.
    EXPECT_EQ(finished, timings);
    EXPECT_EQ(engine->getPartialTranscript(), "");
    // A second finish returns nothing and clears the finish timings.
    auto [again, none] = engine->finishWithTokenTimings();
    EXPECT_EQ(again, "");
    EXPECT_TRUE(none.empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, NemotronChunkLengths, ::testing::Values(2240, 1120));

TEST_F(NemotronEnglishTest, TenMillisecondFeedsEqualOneFeed) {
    const auto audio = SyntheticNemotron::audio(threeChunkSpeech(), kThreeChunks);
    auto whole = loaded();
    whole->process(*buffer(audio));
    const auto expected = whole->getTokenTimings();
    ASSERT_EQ(expected.size(), 6u);

    auto pieces = loaded();
    std::vector<std::string> partials;
    pieces->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // 160 samples are 10 ms at 16 kHz, and 672 feeds cover the three chunks exactly. process
    // returns an empty string for every feed; text arrives only through the partial callback, once
    // per finished chunk.
    for (size_t at = 0; at < audio.size(); at += 160)
        EXPECT_EQ(pieces->process(*buffer(audio.data() + at, std::min<size_t>(160, audio.size() - at))), "");
    EXPECT_EQ(pieces->getTokenTimings(), expected);
    // There is one partial per chunk, each holding all the text decoded so far.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello world", "hello world this is", "hello world this is a test"}));
}

TEST_F(NemotronEnglishTest, SeparateAndFusedDecodersAgree) {
    const auto audio = SyntheticNemotron::audio(threeChunkSpeech(), kThreeChunks);
    NemotronEnglishFolderOptions separate;
    separate.withFusedDecoder = false;
    auto bare = loaded(separate);
    auto fused = loaded();
    EXPECT_FALSE(bare->usesFusedDecoder());
    EXPECT_TRUE(fused->usesFusedDecoder());

    SyntheticNemotron::resetCounters();
    bare->process(*buffer(audio));
    EXPECT_GT(SyntheticNemotron::callCount("decoder"), 0);
    // With separate networks, each prediction step calls the decoder and the joint once each.
    EXPECT_EQ(SyntheticNemotron::callCount("joint"), SyntheticNemotron::callCount("decoder"));
    EXPECT_EQ(SyntheticNemotron::callCount("decoder_joint"), 0);

    SyntheticNemotron::resetCounters();
    fused->process(*buffer(audio));
    // One prediction per step instead of two.
    EXPECT_EQ(SyntheticNemotron::callCount("decoder"), 0);
    EXPECT_EQ(SyntheticNemotron::callCount("joint"), 0);
    // 84 encoder frames plus 6 emitted tokens: one decoder_joint call per frame, and one more per
    // token.
    EXPECT_EQ(SyntheticNemotron::callCount("decoder_joint"), 84 + 6);
    EXPECT_EQ(fused->getTokenTimings(), bare->getTokenTimings());
    EXPECT_EQ(fused->finish(), bare->finish());
}

TEST_F(NemotronEnglishTest, FinishDecodesEveryBufferedChunkAndThePaddedRest) {
    auto engine = loaded();
    // 2.5 chunks appended without processing; the last word sits in the half chunk.
    auto audio = SyntheticNemotron::audio({{B + "the", 3, 2}, {B + "cat", 31, 2}, {B + "sat", 60, 2}}, 89600);
    ASSERT_EQ(audio.size(), 89600u);
    engine->appendAudio(*buffer(audio));
    EXPECT_EQ(engine->finish(), "the cat sat");
    EXPECT_EQ(engine->bufferedSampleCount(), 0u);
    // finish decodes the two whole chunks and the padded half, three in all, and advances the
    // frame base to 84.
    EXPECT_EQ(engine->processedChunks(), 3);
    EXPECT_EQ(engine->absoluteFrameBase(), 84);

    // Audio after a finish continues the stream: times still count from the reset.
    engine->appendAudio(*buffer(SyntheticNemotron::audio({{B + "on", 2, 2}}, 1000 + 1280 * 4)));
    auto [text, timings] = engine->finishWithTokenTimings();
    EXPECT_EQ(text, "on");
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, (84 + 2) * 0.08);

    // An empty buffer decodes nothing.
    SyntheticNemotron::resetCounters();
    EXPECT_EQ(engine->finish(), "");
    // No encoder call is made for an empty buffer.
    EXPECT_EQ(SyntheticNemotron::callCount("encoder_int8"), 0);
}

TEST_F(NemotronEnglishTest, AFailedFinishKeepsItsSamplesWithoutPadding) {
    NemotronEnglishFolderOptions options;
    // failOnPiece makes the synthetic model fail when it would emit "mat", after "on" has already
    // been emitted.
    options.failOnPiece = B + "mat";
    auto engine = loaded(options);
    auto audio = SyntheticNemotron::audio({{B + "on", 1, 2}, {B + "mat", 5, 2}}, 10000);
    engine->appendAudio(*buffer(audio));
    EXPECT_THROW(engine->finish(), std::exception);
    // The padded copy failed; the buffer still holds exactly what was appended, and the token before the failure stays.
    EXPECT_EQ(engine->bufferedSampleCount(), audio.size());
    EXPECT_EQ(engine->getPartialTranscript(), "on");
    // The chunk never completed, so neither the chunk count nor the frame base moved.
    EXPECT_EQ(engine->processedChunks(), 0);
    EXPECT_EQ(engine->absoluteFrameBase(), 0);
}

TEST_F(NemotronEnglishTest, BufferingAndReset) {
    auto engine = loaded();
    // 35839 samples are one short of a chunk, so nothing is decoded.
    engine->appendAudio(*buffer(std::vector<float>(35839, 0.0f)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->bufferedSampleCount(), 35839u);
    EXPECT_EQ(engine->processedChunks(), 0);
    // 35839 + 35841 = 71680 samples, exactly two chunks, which leaves nothing buffered and puts
    // the frame base at 2 × 28 = 56.
    engine->appendAudio(*buffer(std::vector<float>(35841, 0.0f)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->bufferedSampleCount(), 0u);
    EXPECT_EQ(engine->processedChunks(), 2);
    EXPECT_EQ(engine->absoluteFrameBase(), 56);
    // The cache length grows from 1 after a reset to 3 after two chunks.
    EXPECT_EQ(engine->cacheLength(), 3);

    engine->reset();
    EXPECT_EQ(engine->cacheLength(), 1);
    // After a reset the last token is the blank id, 1024 in the synthetic model.
    EXPECT_EQ(engine->lastToken(), 1024);
    EXPECT_EQ(engine->processedChunks(), 0);
    // After a reset the encoder sees fresh caches and zero carried-over frames (it refuses anything else) and times
    // start again at 0.
    engine->process(*buffer(SyntheticNemotron::audio({{B + "cat", 4, 2}}, 35840)));
    ASSERT_EQ(engine->getTokenTimings().size(), 1u);
    // 4 × 0.08 = 0.32 s: the reset started times again from frame 0.
    EXPECT_DOUBLE_EQ(engine->getTokenTimings()[0].startTime, 0.32);
}

TEST_F(NemotronEnglishTest, LifecycleAndMissingPieces) {
    StreamingNemotronAsrManager engine;
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(engine.getPartialTranscript(), "");
    EXPECT_EQ(engine.mlConfiguration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(engine.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    // An unloaded engine still buffers audio; processing and finishing refuse with notInitialized
    // and leave the 100 samples in place.
    engine.appendAudio(*buffer(std::vector<float>(100, 0.1f)));
    expectError<ASRError>([&] { engine.processBufferedAudio(); }, ASRError::Kind::notInitialized);
    expectError<ASRError>([&] { engine.finish(); }, ASRError::Kind::notInitialized);
    EXPECT_EQ(engine.bufferedSampleCount(), 100u);

    NemotronEnglishFolderOptions at560;
    at560.chunkMs = 560;
    engine.loadModelsFrom(folder(at560));
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (560ms)");
    // cleanup unloads the models but keeps the chunk size, so the name still reads 560ms.
    engine.cleanup();
    expectError<ASRError>([&] { engine.processBufferedAudio(); }, ASRError::Kind::notInitialized);
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (560ms)");

    // Without metadata the built-in 2240 ms geometry is used.
    NemotronEnglishFolderOptions bare;
    bare.withMetadata = false;
    StreamingNemotronAsrManager defaults;
    defaults.loadModelsFrom(folder(bare, "bare"));
    defaults.process(*buffer(SyntheticNemotron::audio({{B + "mat", 1, 2}}, 35840)));
    EXPECT_EQ(defaults.getPartialTranscript(), "mat");

    NemotronEnglishFolderOptions noTokenizer;
    // Without tokenizer.json the load itself throws.
    noTokenizer.omit = {"tokenizer.json"};
    StreamingNemotronAsrManager broken;
    EXPECT_THROW(broken.loadModelsFrom(folder(noTokenizer, "no-tokenizer")), std::exception);
}

// Outputs of a shape the engine cannot read end the chunk with processingFailed instead of a read past their end.
TEST_F(NemotronEnglishTest, MalformedOutputsAreRefused) {
    const auto speech = SyntheticNemotron::audio({{B + "cat", 2, 2}}, 35840);
    NemotronEnglishFolderOptions flat;
    // flatEncoded makes the encoder output a shape the engine cannot index; the chunk fails and
    // its samples stay buffered.
    flat.flatEncoded = true;
    auto engine = loaded(flat);
    expectError<ASRError>([&] { engine->process(*buffer(speech)); }, ASRError::Kind::processingFailed);
    EXPECT_EQ(engine->bufferedSampleCount(), speech.size());

    // Both decoder layouts check the logits length: 100 scores cannot hold blank id 1024.
    for (bool fused : {true, false}) {
        NemotronEnglishFolderOptions shortLogits;
        shortLogits.logitsLength = 100;
        shortLogits.withFusedDecoder = fused;
        auto other = loaded(shortLogits);
        expectError<ASRError>([&] { other->process(*buffer(speech)); }, ASRError::Kind::processingFailed,
                              "ASR processing failed: Joint logits hold 100 scores; the blank id is 1024");
        EXPECT_EQ(other->processedChunks(), 0);
    }
}

// Cache shapes are zero-filled at load: one the encoder does not take, or one past the byte bound, is refused first.
TEST_F(NemotronEnglishTest, CacheShapesMustFitTheEncoder) {
    struct Case {
        const char* patch;
        const char* detail;
    } cases[] = {
        {R"({"cache_channel_shape": [1, 2, 3, 5]})",
         "metadata.json \"cache_channel_shape\" [1, 2, 3, 5] does not fit the encoder's \"cache_channel\" ([1, 2, 3, 4])"},
        {R"({"cache_time_shape": [1, 2, 3, 4]})", "\"cache_time_shape\" [1, 2, 3, 4] does not fit"},
        {R"({"cache_channel_shape": [1, 24, 70, 4194304]})", "\"cache_channel_shape\" holds 7046430720 elements"},
    };
    // Each case applies a JSON merge patch to a fresh folder's metadata, then loads twice: once to
    // check the error kind and once to read the detail. The synthetic encoder takes cache_channel
    // as [1, 2, 3, 4]. The third case is refused by the element bound, 7046430720 elements against
    // 67108864.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        const fs::path model = folder({}, "model" + std::to_string(counter++));
        auto metadata = nlohmann::json::parse(platform::fs::readFile(model / "metadata.json"));
        metadata.merge_patch(nlohmann::json::parse(c.patch));
        platform::fs::writeFile(model / "metadata.json", metadata.dump());
        StreamingNemotronAsrManager engine;
        expectError<ASRError>([&] { engine.loadModelsFrom(model); }, ASRError::Kind::processingFailed);
        try {
            engine.loadModelsFrom(model);
        } catch (const ASRError& error) {
            EXPECT_NE(error.detail().find(c.detail), std::string::npos) << error.detail();
        }
    }
}

TEST_F(NemotronEnglishTest, AnAllZeroEncoderFailsTheProbe) {
    NemotronEnglishFolderOptions zero;
    zero.zeroEncoder = true;
    StreamingNemotronAsrManager engine;
    // zeroEncoder makes the encoder return only zeros, which the load-time probe refuses with
    // encoderInstantiationFailed; encoderProducesNonZeroOutput then reports false, and it reports
    // true for a working model.
    expectError<ASRError>([&] { engine.loadModelsFrom(folder(zero)); }, ASRError::Kind::encoderInstantiationFailed);
    EXPECT_FALSE(engine.encoderProducesNonZeroOutput());
    auto good = loaded();
    EXPECT_TRUE(good->encoderProducesNonZeroOutput());
}

// The partial callback runs after the engine's locks are released: it may ask the engine anything, and even feed it.
TEST_F(NemotronEnglishTest, ThePartialCallbackMayCallBackIntoTheEngine) {
    auto engine = loaded();
    std::vector<std::string> seen;
    // fedMore limits the nesting to one level. The nested process reports its own partial through
    // this same callback, which would otherwise feed more audio on every call.
    bool fedMore = false;
    engine->setPartialCallback([&](const std::string& text) {
        seen.push_back(text + " @" + std::to_string(engine->processedChunks()) + "/" +
                       std::to_string(engine->absoluteFrameBase()) + " " + engine->getPartialTranscript());
        if (!fedMore) {
            fedMore = true;
            engine->process(*buffer(SyntheticNemotron::audio({{B + "cat", 2, 2}}, 35840)));  // a nested operation
        }
    });
    // The outer chunk leaves one chunk processed and the frame base at 28; the nested one brings
    // these to two chunks and 56.
    engine->process(*buffer(SyntheticNemotron::audio({{B + "the", 3, 2}}, 35840)));
    // The nested operation's partial follows the outer one.
    EXPECT_EQ(seen, (std::vector<std::string>{"the @1/28 the", "the cat @2/56 the cat"}));
    // finish has nothing left buffered and returns the text of both chunks.
    EXPECT_EQ(engine->finish(), "the cat");
}

// Audio buffered at once is decoded chunk by chunk from an offset: the buffer is compacted now and then, never erased
// from the front per chunk (which made a long backlog quadratic). A chunk that fails stays buffered, with everything
// after it; the chunks before it are consumed.
TEST_F(NemotronEnglishTest, ALongBacklogDecodesFromAnOffset) {
    NemotronEnglishFolderOptions at560;
    at560.chunkMs = 560;  // 8960 samples per chunk
    auto engine = loaded(at560);
    // At 560 ms each chunk is 7 frames of 1280 samples.
    constexpr int64_t kChunk = 8960;
    constexpr int64_t kChunks = 300;  // 168 s: the buffer is compacted several times on the way
    std::vector<float> backlog(static_cast<size_t>(kChunk * kChunks), 0.0f);
    const auto word = SyntheticNemotron::audio({{B + "cat", 2, 2}}, kChunk);
    // Only the last chunk carries speech; the 100 samples appended after it stay short of a chunk.
    std::copy(word.begin(), word.end(), backlog.end() - kChunk);
    engine->appendAudio(*buffer(backlog));
    engine->appendAudio(*buffer(std::vector<float>(100, 0.0f)));
    engine->processBufferedAudio();
    EXPECT_EQ(engine->processedChunks(), kChunks);
    EXPECT_EQ(engine->bufferedSampleCount(), 100u);
    EXPECT_EQ(engine->getPartialTranscript(), "cat");
    ASSERT_EQ(engine->getTokenTimings().size(), 1u);
    // The word sits on frame 2 of chunk 299: (299 × 7 + 2) × 0.08 s.
    EXPECT_DOUBLE_EQ(engine->getTokenTimings()[0].startTime, static_cast<double>((kChunks - 1) * 7 + 2) * 0.08);

    NemotronEnglishFolderOptions failing = at560;
    failing.failOnPiece = B + "mat";
    auto broken = loaded(failing);
    // Frame 7 × 3 + 2 = 23 is frame 2 of chunk 3, counting from 0. Chunks 0 to 2 decode, chunk 3
    // fails, and chunks 3 and 4 (2 × 8960 samples) stay buffered.
    auto audio = SyntheticNemotron::audio({{B + "on", 2, 2}, {B + "mat", 7 * 3 + 2, 2}}, kChunk * 5);
    broken->appendAudio(*buffer(audio));
    EXPECT_THROW(broken->processBufferedAudio(), std::exception);
    EXPECT_EQ(broken->processedChunks(), 3);
    EXPECT_EQ(broken->bufferedSampleCount(), static_cast<size_t>(kChunk * 2));
    EXPECT_EQ(broken->getPartialTranscript(), "on");
}

// A frame yields at most ten tokens: a joint that never ends the frame by itself is cut there, and decoding goes on.
TEST_F(NemotronEnglishTest, AFrameYieldsAtMostTenTokens) {
    for (bool fused : {true, false}) {
        SCOPED_TRACE(fused ? "fused" : "separate");
        NemotronEnglishFolderOptions options;
        // babblePiece makes the joint keep emitting "sat" on its frame without ever choosing
        // blank.
        options.babblePiece = B + "sat";
        options.withFusedDecoder = fused;
        auto engine = loaded(options);
        engine->process(*buffer(SyntheticNemotron::audio({{B + "sat", 3, 2}, {B + "cat", 9, 2}}, 35840)));
        const auto timings = engine->getTokenTimings();
        // Ten "sat" tokens land on frame 3 (0.24 s); then decoding moves on and finds "cat" on
        // frame 9.
        ASSERT_EQ(timings.size(), 11u);
        for (size_t i = 0; i < 10; ++i) {
            EXPECT_EQ(timings[i].token, B + "sat");
            EXPECT_DOUBLE_EQ(timings[i].startTime, 3 * 0.08);
        }
        EXPECT_EQ(timings[10].token, B + "cat");
    }
}

// Points the model registry at a loopback hub for each test. Offline mode is set through a static
// ModelHub call, so it is switched off at both ends to keep one test's setting out of the next.
// publish writes a synthetic folder and serves it under the repo's remote path, sub-path and
// revision.
class NemotronEnglishHubTest : public NemotronEnglishTest {
protected:
    void SetUp() override {
        NemotronEnglishTest::SetUp();
        registry_.point(hub.baseURL());
        ModelHub::setOfflineMode(false);
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        NemotronEnglishTest::TearDown();
    }
    void publish(Repo repo, const NemotronEnglishFolderOptions& options) {
        const fs::path source = root / "hub" / repo.folderName();
        SyntheticNemotron::writeEnglishFolder(source, options);
        hub.addTree(repo.remotePath(), source, *repo.subPath(), repo.revision());
    }
    fs::path models() const { return root / "models"; }

    testing::LoopbackHub hub;
    testing::RegistryScope registry_;
};

TEST_F(NemotronEnglishHubTest, ABrokenEncoderIsPurgedAndFetchedOnce) {
    publish(Repo::nemotronStreaming1120, [] {
        NemotronEnglishFolderOptions o;
        o.chunkMs = 1120;
        return o;
    }());
    // The local copy's encoder returns zeros: the load fails its probe, the folder is purged, downloaded and loaded.
    NemotronEnglishFolderOptions zero;
    zero.chunkMs = 1120;
    zero.zeroEncoder = true;
    SyntheticNemotron::writeEnglishFolder(models() / Repo(Repo::nemotronStreaming1120).folderName(), zero);
    StreamingNemotronAsrManager engine(std::nullopt, NemotronChunkSize::ms1120);
    engine.loadModels(models());
    EXPECT_EQ(engine.displayName(), "Nemotron 0.6B (1120ms)");
    // The encoder is fetched exactly once, which is counted by the requests for its
    // coremldata.bin.
    EXPECT_EQ(hub.countRequests("encoder_int8.mlmodelc/coremldata.bin"), 1u);
    engine.process(*buffer(SyntheticNemotron::audio({{B + "hello", 1, 2}}, 17920)));
    EXPECT_EQ(engine.finish(), "hello");
}

TEST_F(NemotronEnglishHubTest, AZeroEncoderOnTheHubFailsAfterOneRetry) {
    NemotronEnglishFolderOptions zero;
    zero.zeroEncoder = true;
    publish(Repo::nemotronStreaming2240, zero);
    StreamingNemotronAsrManager engine;
    // With no local copy, the first download and one retry after the failed probe make two
    // requests for the encoder, and then the error is raised.
    expectError<ASRError>([&] { engine.loadModels(models()); }, ASRError::Kind::encoderInstantiationFailed);
    EXPECT_EQ(hub.countRequests("encoder_int8.mlmodelc/coremldata.bin"), 2u);
}

TEST_F(NemotronEnglishHubTest, OfflineModeReportsTheMissingModels) {
    // With offline mode on and no local folder, loading fails with modelMissing before any request
    // reaches the hub.
    ModelHub::setOfflineMode(true);
    StreamingNemotronAsrManager engine(std::nullopt, NemotronChunkSize::ms560);
    auto error = testing::caughtError<DownloadError>([&] { engine.loadModels(models()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadError::Kind::modelMissing);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonavex

// The end-of-utterance recognizer over the synthetic model folder: chunk geometry, token times, the
// end-of-utterance debounce, callbacks, finishing and resetting, the fused switch, the debug features file, its
// failures, and loading through the loopback hub.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/eou/StreamingEouAsrManager.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/eou/SyntheticEou.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using testsupport::SyntheticEou;
using testsupport::SyntheticEouOptions;
using sonavex::testing::expectError;
using EouScript = std::vector<std::vector<std::vector<int32_t>>>;

// An EouScript gives, for each processed chunk in turn, the token ids each encoder frame emits; an
// empty chunk or frame emits nothing. The transcript checks show kHello as "hello", kWorld as
// "world" and kGood as "good"; kEou is the model's end-of-utterance id.
constexpr int32_t kEou = SyntheticEou::eou;
constexpr int32_t kHello = 10, kWorld = 11, kGood = 12, kBye = 13, kAgain = 15;


// Interleaved input: sample i × channels + c lands in frame i of channel c, and the frame count is
// samples / channels, so a trailing incomplete frame is dropped.
std::shared_ptr<AudioPcmBuffer> buffer(const std::vector<float>& samples, double rate = 16000, uint32_t channels = 1) {
    auto format = AudioFormat::standard(rate, channels);
    auto out = AudioPcmBuffer::make(*format, static_cast<uint32_t>(samples.size() / channels));
    out->setFrameLength(static_cast<uint32_t>(samples.size() / channels));
    for (uint32_t c = 0; c < channels; ++c) {
        for (size_t i = 0; i < samples.size() / channels; ++i) out->floatChannelData()[c][i] = samples[i * channels + c];
    }
    return out;
}

std::shared_ptr<AudioPcmBuffer> silence(size_t samples) { return buffer(std::vector<float>(samples, 0.0f)); }

// Each test gets a fresh temporary root that TearDown removes; engines load synthetic model
// folders written under it.
class EouRecognizerTest : public ::testing::Test {
protected:
    void SetUp() override { root = platform::fs::makeTemporaryDirectory("eou-recognizer"); }
    void TearDown() override { fs::remove_all(root); }

    fs::path folder(const SyntheticEouOptions& options) {
        // The running count gives every folder in one test its own name (models0, models1, …), so
        // two engines never share files.
        const fs::path path = root / ("models" + std::to_string(count++));
        SyntheticEou::writeFolder(path, options);
        return path;
    }
    // Builds a manager for one chunk size, end-of-utterance debounce in milliseconds and debug
    // flag, then loads a folder whose synthetic model plays the given script.
    std::unique_ptr<StreamingEouAsrManager> engine(StreamingChunkSize size, EouScript script, int64_t debounce = 1280,
                                                   bool debug = false) {
        SyntheticEouOptions options;
        options.chunkSize = size;
        options.script = std::move(script);
        auto e = std::make_unique<StreamingEouAsrManager>(platform::MLModelConfiguration{}, size, debounce, debug);
        e->loadModels(folder(options));
        return e;
    }

    fs::path root;
    int count = 0;
};

TEST_F(EouRecognizerTest, ChunkSizesAndNames) {
    namespace sizes = StreamingChunkSizes;
    using S = StreamingChunkSize;
    struct Row {
        S size;
        int64_t chunk, mel, duration, valid, pre, shift, frameMs;
        const char* sub;
        const char* name;
    };
    // Chunk samples are at 16 kHz: 2560 / 16 = 160 ms and 10080 / 16 = 630 ms, which is why the
    // ms320 size is displayed as 630 ms although its subdirectory is "320ms".
    for (const Row& r : {Row{S::ms160, 2560, 17, 160, 2, 16, 1280, 40, "160ms", "Parakeet EOU 120M (160ms)"},
                         Row{S::ms320, 10080, 64, 630, 4, 9, 5120, 80, "320ms", "Parakeet EOU 120M (630ms)"},
                         Row{S::ms1280, 20480, 129, 1280, 16, 16, 20480, 80, "1280ms", "Parakeet EOU 120M (1280ms)"}}) {
        EXPECT_EQ(sizes::chunkSamples(r.size), r.chunk);
        EXPECT_EQ(sizes::melFrames(r.size), r.mel);
        EXPECT_EQ(sizes::durationMs(r.size), r.duration);
        EXPECT_EQ(sizes::validOutputLen(r.size), r.valid);
        EXPECT_EQ(sizes::preCacheSize(r.size), r.pre);
        EXPECT_EQ(sizes::shiftSamples(r.size), r.shift);
        EXPECT_EQ(sizes::frameDurationMs(r.size), r.frameMs);
        EXPECT_EQ(sizes::modelSubdirectory(r.size), r.sub);
        // The display name needs no loaded models, so a manager built from a default configuration
        // is enough.
        EXPECT_EQ(StreamingEouAsrManager({}, r.size).displayName(), r.name);
        // The front end makes exactly the declared frame count of one chunk.
        AudioMelSpectrogram mel;
        EXPECT_EQ(mel.computeFlat(std::vector<float>(static_cast<size_t>(r.chunk), 0.0f)).numFrames, r.mel);
    }
}

// Loading makes zeroed caches, and a second load starts them over while the decoded transcript is
// kept.
TEST_F(EouRecognizerTest, LoadingMakesFreshCachesAndKeepsResults) {
    auto e = engine(StreamingChunkSize::ms320, {{{kHello}}});
    ASSERT_TRUE(e->cacheLastChannelLen());
    EXPECT_EQ(e->cacheLastChannelLen()->dataType(), platform::MLMultiArrayDataType::int32);
    EXPECT_EQ(e->cacheLastChannelLen()->toFloatVector(), std::vector<float>{0.0f});
    // The last dimension, 9, is the ms320 pre-cache size from the table above.
    EXPECT_EQ(e->preCache()->shape(), (std::vector<int64_t>{1, 128, 9}));
    EXPECT_FALSE(e->usesFusedDecoder());

    // One chunk of 10080 runs and the extra 100 samples stay buffered until the reload below drops
    // them.
    e->process(*silence(10080 + 100));
    EXPECT_EQ(e->getPartialTranscript(), "hello");
    SyntheticEouOptions options;
    options.chunkSize = StreamingChunkSize::ms320;
    e->loadModels(folder(options));
    EXPECT_EQ(e->getPartialTranscript(), "hello");
    EXPECT_EQ(e->bufferedSampleCount(), 0u);
    EXPECT_EQ(e->cacheLastChannelLen()->toFloatVector(), std::vector<float>{0.0f});
}

TEST_F(EouRecognizerTest, ChunksOverlapByTheirShiftAndTokensAreTimedByFrame) {
    // ms160: 3840 samples are the chunks [0, 2560) and [1280, 3840), leaving 1280 samples.
    auto e = engine(StreamingChunkSize::ms160, {{{kHello}}, {{}, {kWorld}}, {{}, {kGood}}});
    std::vector<std::string> partials;
    e->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    // 2000 samples are less than one 2560-sample chunk, so no chunk runs and no callback fires.
    EXPECT_EQ(e->process(*silence(2000)), "");
    EXPECT_TRUE(partials.empty());  // less than a chunk: nothing runs
    EXPECT_EQ(e->processedChunks(), 0);
    // Now 3840 samples are buffered, which is two chunks. The processed count grows by one shift
    // per chunk (2 × 1280 = 2560), and the 1280 samples left are the overlap the next chunk starts
    // from.
    e->process(*silence(1840));
    EXPECT_EQ(e->processedChunks(), 2);
    EXPECT_EQ(e->bufferedSampleCount(), 1280u);
    EXPECT_EQ(e->totalSamplesProcessed(), 2560);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
    e->process(*silence(1280));
    // Chunk k, frame f: (k × 2 + f) × 40 ms; frame 1 of the third chunk is 200 ms.
    EXPECT_EQ(e->getTokenTimestampsMs(), (std::vector<int64_t>{0, 120, 200}));
    EXPECT_EQ(e->getRawTokenStrings(), (std::vector<std::string>{"\xE2\x96\x81hello", "\xE2\x96\x81world",
                                                                 "\xE2\x96\x81good"}));

    // ms1280 chunks follow each other without overlap.
    auto whole = engine(StreamingChunkSize::ms1280, {{{}, {}, {}, {kBye}}});
    whole->process(*silence(20480));
    EXPECT_EQ(whole->processedChunks(), 1);
    EXPECT_EQ(whole->bufferedSampleCount(), 0u);
    EXPECT_EQ(whole->getTokenTimestampsMs(), (std::vector<int64_t>{240}));
}

TEST_F(EouRecognizerTest, ChunksWithoutTokensCallNothingAndUnknownIdsAreRaw) {
    // The second chunk's script is empty, and the third emits an id the vocabulary lacks, which is
    // kept as a raw id string.
    auto e = engine(StreamingChunkSize::ms1280, {{{kHello}}, {}, {{SyntheticEou::unknownToken}}});
    int partials = 0;
    e->setPartialTranscriptCallback([&](const std::string&) { ++partials; });
    // Two full chunks run here.
    e->process(*silence(20480 * 2));
    EXPECT_EQ(partials, 1);  // the silent second chunk calls nothing although the transcript is not empty
    e->process(*silence(20480));
    EXPECT_EQ(partials, 2);
    EXPECT_EQ(e->getRawTokenStrings(), (std::vector<std::string>{"\xE2\x96\x81hello", "<id:999>"}));
    EXPECT_EQ(e->getPartialTranscript(), "hello");
}

TEST_F(EouRecognizerTest, EndOfUtteranceDebounce) {
    using S = StreamingChunkSize;
    struct Case {
        const char* name;
        S size;
        int64_t debounce;
        EouScript script;
        int chunks;
        std::vector<int64_t> eouTimes;
        int callbacks;
    };
    // Times are stream positions in milliseconds. In the first case the third chunk ends at 3 ×
    // 1280 = 3840. In the ms160 cases eighteen shifts of 80 ms end at 1440.
    const std::vector<Case> cases{
        // One silent chunk of 1280 ms after the token confirms it at the stream position after that chunk.
        {"ms1280 confirms after one silent chunk", S::ms1280, 1280, {{{kHello}}, {{kEou}}, {}}, 3, {3840}, 1},
        {"not before the debounce", S::ms1280, 1280, {{{kHello}}, {{kEou}}}, 2, {}, 0},
        {"a token in the chunk of the end starts no count", S::ms1280, 1280, {{{kHello, kEou}}, {}, {}}, 3, {}, 0},
        {"a token in between cancels the pending end", S::ms1280, 2560,
         {{{kHello}}, {{kEou}}, {}, {{kGood}}, {}, {}, {}}, 7, {}, 0},
        // 16 silent chunks of 80 ms behind the one that saw it.
        {"ms160 needs sixteen silent chunks", S::ms160, 1280, {{{kHello}}, {{kEou}}}, 18, {1440}, 1},
        {"ms160 fifteen are not enough", S::ms160, 1280, {{{kHello}}, {{kEou}}}, 17, {}, 0},
        {"once per stream", S::ms1280, 1280, {{{kHello}}, {{kEou}}, {}, {{kAgain}}, {{kEou}}, {}, {}}, 7, {3840}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = engine(c.size, c.script, c.debounce);
        std::vector<std::string> calls;
        e->setEouCallback([&](const std::string& text) { calls.push_back(text); });
        const auto shift = static_cast<size_t>(StreamingChunkSizes::shiftSamples(c.size));
        const auto chunk = static_cast<size_t>(StreamingChunkSizes::chunkSamples(c.size));
        // The first chunk takes a whole chunk of samples and each further chunk one shift more;
        // for ms160 with 18 chunks that is 2560 + 17 × 1280 samples.
        e->process(*silence(chunk + shift * static_cast<size_t>(c.chunks - 1)));
        ASSERT_EQ(e->processedChunks(), c.chunks);
        EXPECT_EQ(e->getEouTimestampsMs(), c.eouTimes);
        EXPECT_EQ(e->eouDetected(), !c.eouTimes.empty());
        EXPECT_EQ(static_cast<int>(calls.size()), c.callbacks);
        if (!calls.empty()) {
            // The end-of-utterance callback receives the transcript decoded so far.
            EXPECT_EQ(calls[0], "hello");
        }
    }
}

TEST_F(EouRecognizerTest, FinishDecodesEverythingBuffered) {
    // One and a half chunks: the full chunk, then the half padded with zeros.
    auto e = engine(StreamingChunkSize::ms1280, {{{kHello}}, {{kWorld}}});
    // 30720 samples are one and a half ms1280 chunks.
    e->appendAudio(*silence(30720));
    // finish() decodes everything buffered and then clears the transcript and the token times,
    // leaving nothing buffered.
    EXPECT_EQ(e->finish(), "hello world");
    EXPECT_EQ(e->processedChunks(), 2);
    EXPECT_EQ(e->bufferedSampleCount(), 0u);
    EXPECT_TRUE(e->getTokenTimestampsMs().empty());
    EXPECT_EQ(e->getPartialTranscript(), "");
    // The stream goes on where it was: the third chunk's script, timed after the first two.
    e->appendAudio(*silence(100));
    EXPECT_EQ(e->finish(), "");
    EXPECT_EQ(e->processedChunks(), 3);
    // Nothing buffered: nothing processed.
    EXPECT_EQ(e->finish(), "");
    EXPECT_EQ(e->processedChunks(), 3);

    // Even less than one ms160 chunk is padded and decoded by finish().
    auto small = engine(StreamingChunkSize::ms160, {{{kGood}}});
    small->appendAudio(*silence(100));
    EXPECT_EQ(small->finish(), "good");
    EXPECT_TRUE(small->getTokenTimestampsMs().empty());
}

TEST_F(EouRecognizerTest, ResetStartsTheStreamOver) {
    auto e = engine(StreamingChunkSize::ms160, {{{kHello}}, {{}, {kWorld}}});
    // Two chunks run, and 1280 + 500 samples stay buffered until the reset drops them.
    e->process(*silence(3840 + 500));
    ASSERT_EQ(e->getTokenTimestampsMs(), (std::vector<int64_t>{0, 120}));
    e->reset();
    EXPECT_EQ(e->bufferedSampleCount(), 0u);
    EXPECT_EQ(e->getPartialTranscript(), "");
    // Fresh caches (the encoder refuses any other) restart the script, timed from 0; the decoder is fed the blank
    // again, so "hello" is emitted although it was the last token.
    e->process(*silence(3840));
    EXPECT_EQ(e->getTokenTimestampsMs(), (std::vector<int64_t>{0, 120}));
    EXPECT_EQ(e->getPartialTranscript(), "hello world");

    // cleanup() unloads the models. A later process() appends its audio first, then fails because
    // no model is loaded.
    e->cleanup();
    expectError<ASRError>([&] { e->process(*silence(2560)); }, ASRError::Kind::notInitialized);
    EXPECT_EQ(e->bufferedSampleCount(), 2560u);  // the audio stays buffered
}

TEST_F(EouRecognizerTest, InjectedSilence) {
    auto e = engine(StreamingChunkSize::ms160, {});
    // Negative, NaN, infinite and huge durations all add nothing.
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) e->injectSilence(bad);
    EXPECT_EQ(e->bufferedSampleCount(), 0u);
    // 0.1 s at 16 kHz is 1600 samples. The next call, under one sample, adds none, so the count
    // stays at 1600.
    e->injectSilence(0.1);
    e->injectSilence(0.00003);  // 0.48 samples
    EXPECT_EQ(e->bufferedSampleCount(), 1600u);
}

// The fused decoder is used only when the variable is "1" and the folder has the fused bundle;
// every other setting, or a missing bundle, uses the separate decoder. Either path must give the
// same transcript and times.
TEST_F(EouRecognizerTest, FusedSwitch) {
    const EouScript script{{{kHello, kWorld}}, {{kGood}, {kEou}}, {}, {{}, {kBye}}};
    auto run = [&](std::optional<std::string> value, bool withFused, bool expectFused) {
        SCOPED_TRACE(value.value_or("(unset)") + (withFused ? " with" : " without") + " the fused bundle");
        platform::env::ScopedEnv env("SONAVEX_EOU_FUSED", value);
        SyntheticEouOptions options;
        options.script = script;
        options.withFused = withFused;
        StreamingEouAsrManager e({}, StreamingChunkSize::ms160, 1280);
        e.loadModels(folder(options));
        EXPECT_EQ(e.usesFusedDecoder(), expectFused);
        // 2560 + 3 × 1280 samples are four ms160 chunks, one for each script entry.
        e.process(*silence(2560 + 1280 * 3));
        return std::make_pair(e.getPartialTranscript(), e.getTokenTimestampsMs());
    };
    const auto reference = run(std::nullopt, true, false);
    EXPECT_EQ(reference.first, "hello world goodbye");
    // Frames are 40 ms apart: chunk 0 frame 0 gives 0 twice, chunk 1 frame 0 gives 80, and chunk 3
    // frame 1 gives (3 × 2 + 1) × 40 = 280. The end token in chunk 1 is not timed.
    EXPECT_EQ(reference.second, (std::vector<int64_t>{0, 0, 80, 280}));
    EXPECT_EQ(run("1", true, true), reference);
    EXPECT_EQ(run("1", false, false), reference);
    EXPECT_EQ(run("true", true, false), reference);
    EXPECT_EQ(run("0", true, false), reference);
}

// Each malformed synthetic model makes the first chunk fail. The chunk must stay buffered and no
// counter or timestamp may move.
TEST_F(EouRecognizerTest, FailuresLeaveTheChunkBuffered) {
    struct Case {
        const char* name;
        SyntheticEouOptions options;
        std::function<void(const std::exception_ptr&)> check;
    };
    auto asrError = [](ASRError::Kind kind, std::string text) {
        return [kind, text](const std::exception_ptr& e) {
            try {
                std::rethrow_exception(e);
            } catch (const ASRError& error) {
                EXPECT_EQ(error.kind(), kind);
                if (!text.empty()) {
                    EXPECT_EQ(error.description(), text);
                }
            } catch (const std::exception& other) {
                ADD_FAILURE() << other.what();
            }
        };
    };
    std::vector<Case> cases;
    cases.push_back({"no encoded output", {}, asrError(ASRError::Kind::processingFailed,
                                                       "ASR processing failed: Missing encoder output")});
    cases.back().options.omitEncodedOutput = true;
    cases.push_back({"encoded output of rank 2", {}, asrError(ASRError::Kind::processingFailed, "")});
    cases.back().options.rank2EncodedOutput = true;
    // A decoder failure carries the name of the model output it could not read.
    cases.push_back({"empty token id", {}, [](const std::exception_ptr& e) {
                         try {
                             std::rethrow_exception(e);
                         } catch (const RnntDecoderError& error) {
                             EXPECT_EQ(error.outputName(), "token_id");
                         } catch (const std::exception& other) {
                             ADD_FAILURE() << other.what();
                         }
                     }});
    cases.back().options.emptyTokenId = true;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.options.script = {{{kHello}}};
        StreamingEouAsrManager e({}, StreamingChunkSize::ms160);
        e.loadModels(folder(c.options));
        std::exception_ptr failure;
        try {
            e.process(*silence(2560));
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        c.check(failure);
        EXPECT_EQ(e.bufferedSampleCount(), 2560u);
        EXPECT_EQ(e.processedChunks(), 0);
        EXPECT_EQ(e.totalSamplesProcessed(), 0);
        EXPECT_TRUE(e.getTokenTimestampsMs().empty());
    }

    // Without models: the audio waits, and finish() pads it before failing.
    StreamingEouAsrManager unloaded({}, StreamingChunkSize::ms160);
    unloaded.appendAudio(*silence(100));
    expectError<ASRError>([&] { unloaded.finish(); }, ASRError::Kind::notInitialized);
    EXPECT_EQ(unloaded.bufferedSampleCount(), 2560u);
}

// 4800 stereo frames at 48 kHz are 0.1 s, about 1600 mono samples at 16 kHz; the tolerance of 2
// allows for resampling at the edges.
TEST_F(EouRecognizerTest, StereoAndOtherRatesAreConverted) {
    auto e = engine(StreamingChunkSize::ms160, {});
    e->appendAudio(*buffer(std::vector<float>(4800 * 2, 0.25f), 48000, 2));
    EXPECT_NEAR(static_cast<double>(e->bufferedSampleCount()), 1600.0, 2.0);
}

// With the debug flag set, the saved features must equal the front end's own mel output for the
// same chunk, 128 × 17 values for one ms160 chunk.
TEST_F(EouRecognizerTest, DebugFeaturesFile) {
    auto e = engine(StreamingChunkSize::ms160, {}, 1280, true);
    std::vector<float> chunk(2560);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.3f * static_cast<float>(std::sin(0.2 * static_cast<double>(i)));
    e->process(*buffer(chunk));
    const fs::path file = root / "features.json";
    e->saveDebugFeatures(file);
    const auto saved = nlohmann::json::parse(platform::fs::readFile(file));
    AudioMelSpectrogram mel;
    const auto expected = mel.computeFlat(chunk);
    ASSERT_EQ(saved.at("count").get<size_t>(), expected.mel.size());
    EXPECT_EQ(saved.at("count").get<size_t>(), 128u * 17u);
    EXPECT_EQ(saved.at("mel_features").get<std::vector<float>>(), expected.mel);

    // Without the debug flag nothing is kept, so the file holds a zero count and an empty array.
    auto quiet = engine(StreamingChunkSize::ms160, {});
    quiet->process(*buffer(chunk));
    quiet->saveDebugFeatures(file);
    const auto none = nlohmann::json::parse(platform::fs::readFile(file));
    EXPECT_EQ(none.at("count"), 0);
    EXPECT_EQ(none.at("mel_features"), nlohmann::json::array());
    // A folder in place of the file: the write error passes on.
    EXPECT_THROW(quiet->saveDebugFeatures(root), std::exception);
}

// Points the data home at the temporary root, serves the synthetic folder from the loopback hub
// under the repository's path, subpath and revision, and has loadModels() with no folder download
// it into the default place.
TEST_F(EouRecognizerTest, LoadsThroughTheHubIntoTheDefaultFolder) {
    const fs::path data = root / "data";
    platform::env::ScopedEnv home("XDG_DATA_HOME", data.string());
    testing::LoopbackHub hub;
    testing::RegistryScope registry(hub.baseURL());
    ModelHub::setOfflineMode(false);
    const Repo repo = Repo::parakeetEou1280;
    SyntheticEouOptions options;
    options.chunkSize = StreamingChunkSize::ms1280;
    options.script = {{{kHello}}};
    const fs::path published = root / "published";
    SyntheticEou::writeFolder(published, options);
    ASSERT_TRUE(repo.subPath());
    hub.addTree(repo.remotePath(), published, *repo.subPath(), repo.revision());

    StreamingEouAsrManager e({}, StreamingChunkSize::ms1280);
    e.loadModels();
    // The default base folder ends in the repository's first segment, which the repository folder repeats.
    const fs::path expected = data / "Sonavex" / "Models" / "parakeet-eou-streaming" / "parakeet-eou-streaming" / "1280ms";
    EXPECT_EQ(StreamingEouAsrManager::modelFolder(StreamingEouAsrManager::defaultBaseFolder(), StreamingChunkSize::ms1280),
              expected);
    EXPECT_TRUE(fs::exists(expected / "streaming_encoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(expected / "vocab.json"));
    e.process(*silence(20480));
    EXPECT_EQ(e.getPartialTranscript(), "hello");
}

}  // namespace
}  // namespace sonavex

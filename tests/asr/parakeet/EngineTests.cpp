// The engine end to end on the synthetic Parakeet v3 folder: designed audio to text, timings and confidence; long
// audio through the chunk processor with its progress stream; the empty-decode recovery; stateful windows; files.
#include <gtest/gtest.h>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using testsupport::SyntheticParakeet;
using testsupport::ToneBurst;

using sonavex::testsupport::B;

// An encoder bundle with the real encoder's features, run by a scripted kernel registered under `kernelId`.
fs::path writeScriptedEncoder(const fs::path& dir, const std::string& kernelId) {
    using testsupport::MLFeatureSpec;
    using platform::MLMultiArrayDataType;
    // The mel input is float32 [1, 128, 1501], and its last dimension may range from 1 upward. The
    // outputs are a [1, 1024, 188] encoder map and its length. Outputs come from whichever
    // ScriptedKernel was built with the same kernel id.
    return testsupport::MLBundleWriter(kernelId)
        .input(MLFeatureSpec::ranged("mel", MLMultiArrayDataType::float32, {1, 128, 1501},
                                     {{1, 1}, {128, 128}, {1, std::nullopt}}))
        .input(MLFeatureSpec::array("mel_length", MLMultiArrayDataType::int32, {1}))
        .output(MLFeatureSpec::array("encoder", MLMultiArrayDataType::float32, {1, 1024, 188}))
        .output(MLFeatureSpec::array("encoder_length", MLMultiArrayDataType::int32, {1}))
        .writeCompiled(dir, "Encoder");
}

// One synthetic v3 folder is written and loaded once for the whole suite. Each test then builds
// its own AsrManager over the same shared AsrModels.
class EngineTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, and the static pointers stay null until then. The
    // order matters: the folder must exist before writeFolder fills it, and loadLocal reads what
    // writeFolder wrote.
    static void SetUpTestSuite() {
        folder = new fs::path(platform::fs::makeTemporaryDirectory("parakeet-engine"));
        synth = new SyntheticParakeet(AsrModelVersion::v3);
        synth->writeFolder(*folder);
        models = new AsrModels(AsrModels::loadLocal(*folder, AsrModelVersion::v3));
    }
    // Frees in reverse order of creation, so the loaded models go before the folder they were read
    // from is removed.
    static void TearDownTestSuite() {
        delete models;
        delete synth;
        fs::remove_all(*folder);
        delete folder;
    }

    // These are heap-held statics, built only in SetUpTestSuite, so they outlive every test. synth
    // also lets tests design audio and look up token ids.
    static fs::path* folder;
    static SyntheticParakeet* synth;
    static AsrModels* models;
};
fs::path* EngineTest::folder = nullptr;
SyntheticParakeet* EngineTest::synth = nullptr;
AsrModels* EngineTest::models = nullptr;

TEST_F(EngineTest, DesignedAudioGivesTextTimingsAndConfidence) {
    AsrManager engine(ASRConfig::defaults(), *models);
    ASSERT_TRUE(engine.isAvailable());
    // hello at frames 10-11, world at 14-16, "." at 20.
    auto samples = synth->audio({{B + "hello", 10, 2}, {B + "world", 14, 3}, {".", 20, 1}}, 48000);
    // The state is sized for two decoder layers. transcribe reads and updates it in place, as the
    // final lastToken check shows.
    TdtDecoderState state(2);
    ASRResult result = engine.transcribe(samples, state);
    EXPECT_EQ(result.text, "hello world.");
    // Every designed token carries 0.95, as the last timing shows, so the result's confidence is
    // 0.95 too.
    EXPECT_FLOAT_EQ(result.confidence, 0.95f);
    // Duration is samples over the 16 kHz rate: 48000 / 16000 = 3.0 s.
    EXPECT_DOUBLE_EQ(result.duration, 3.0);
    EXPECT_GE(result.processingTime, 0.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    const auto& timings = *result.tokenTimings;
    ASSERT_EQ(timings.size(), 3u);
    // The token text keeps the word-boundary marker as a leading space, and the joined text drops
    // it.
    EXPECT_EQ(timings[0].token, " hello");
    EXPECT_EQ(timings[0].tokenId, synth->tokenId(B + "hello"));
    EXPECT_NEAR(timings[0].startTime, 0.72, 1e-9);  // (10 - 1) × 0.08
    EXPECT_NEAR(timings[0].endTime, 0.88, 1e-9);    // two frames
    // world starts at frame 14, so (14 - 1) × 0.08 = 1.04, and its three frames end it at 1.04 +
    // 0.24 = 1.28.
    EXPECT_NEAR(timings[1].startTime, 1.04, 1e-9);
    EXPECT_NEAR(timings[1].endTime, 1.28, 1e-9);
    // The full stop at frame 20 gives 19 × 0.08 = 1.52, and one frame later ends it at 1.60.
    EXPECT_NEAR(timings[2].startTime, 1.52, 1e-9);
    EXPECT_NEAR(timings[2].endTime, 1.60, 1e-9);
    EXPECT_FLOAT_EQ(timings[2].confidence, 0.95f);
    // buildWordTimings joins the full stop onto the word before it, so three tokens give two
    // words, and "world." ends where the stop ends.
    auto words = buildWordTimings(timings);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].word, "world.");
    EXPECT_NEAR(words[1].endTime, 1.60, 1e-9);
    // The decoder state carries on: the last token is the full stop.
    EXPECT_EQ(state.lastToken, synth->tokenId("."));
}

// Two seconds of zeros: 32000 samples at 16 kHz.
TEST_F(EngineTest, SilenceGivesEmptyTextAtMinimumConfidence) {
    AsrManager engine(ASRConfig::defaults(), *models);
    TdtDecoderState state(2);
    ASRResult result = engine.transcribe(std::vector<float>(32000, 0.0f), state);
    EXPECT_EQ(result.text, "");
    // With no tokens the confidence falls to its floor of 0.1. tokenTimings is still present but
    // empty.
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    EXPECT_TRUE(result.tokenTimings->empty());
}

TEST_F(EngineTest, InputLengthLimits) {
    AsrManager engine(ASRConfig::defaults(), *models);
    TdtDecoderState state(2);
    // 4799 samples is one short of the 4800-sample minimum (0.3 s at 16 kHz) and is rejected as
    // invalid audio, while 4800 passes.
    expectError<ASRError>([&] { engine.transcribe(std::vector<float>(4799), state); },
                          ASRError::Kind::invalidAudioData);
    EXPECT_NO_THROW(engine.transcribe(std::vector<float>(4800), state));
    // Exactly one model window stays on the single-window path: no progress session ends.
    auto stream = engine.transcriptionProgressStream();
    // 240000 samples is 15 s, or 240000 / 1280 = 187.5, rounded up to 188 frames. The burst at
    // frame 180 lies near the window's end.
    auto samples = synth->audio({{B + "test", 180, 2}}, 240000);
    ASSERT_EQ(samples.size(), 240000u);
    ASSERT_EQ(engine.transcribe(samples, state).text, "test");
    // A stream that is not finished means no chunked session ran and closed it.
    EXPECT_FALSE(stream->isFinished());
}

TEST_F(EngineTest, LongAudioGoesThroughTheChunkProcessor) {
    AsrManager engine(ASRConfig::defaults(), *models);
    auto stream = engine.transcriptionProgressStream();
    // 20 s: words spread over the whole recording, so every chunk holds some.
    std::vector<ToneBurst> bursts;
    const std::vector<std::string> pieces{B + "hello", B + "world", B + "this", B + "is", B + "a", B + "test",
                                          B + "the", B + "cat", B + "sat", B + "on", B + "the", B + "mat", "."};
    // Bursts start at frames 6 + 18i (6, 24, 42, …) and last two frames each, so the 13 pieces
    // spread across the whole recording.
    for (size_t i = 0; i < pieces.size(); ++i) bursts.push_back({pieces[i], 6 + static_cast<int64_t>(i) * 18, 2});
    // 320000 / 1280 = 250 frames. The last burst starts at 6 + 12 × 18 = 222 and gets 250 - 222 -
    // 1 = 27 frames, ending at frame 249.
    bursts.back().frames = 250 - bursts.back().startFrame - 1;  // the full stop runs to the end of the recording
    auto samples = synth->audio(bursts, 320000);
    ASSERT_EQ(samples.size(), 320000u);
    TdtDecoderState state(2);
    ASRResult result = engine.transcribe(samples, state);
    EXPECT_EQ(result.text, "hello world this is a test the cat sat on the mat.");
    // 320000 / 16000 = 20 s.
    EXPECT_DOUBLE_EQ(result.duration, 20.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Timings sit one frame before the burst start, as on the single-window path, even for
        // pieces in later chunks. Piece 0 starts at 5 × 0.08 = 0.40 s and piece 12 at 221 × 0.08 =
        // 17.68 s.
        EXPECT_NEAR((*result.tokenTimings)[i].startTime, (5.0 + 18.0 * static_cast<double>(i)) * 0.08, 1e-6) << i;
    }
    // The caller's state is not used on this path.
    EXPECT_FALSE(state.lastToken.has_value());
    // Drains the stream after the call; next yields values until it returns empty.
    std::vector<double> fractions;
    while (auto value = stream->next()) fractions.push_back(*value);
    ASSERT_FALSE(fractions.empty());
    // Progress ends at exactly 1.0 and never goes backwards.
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    EXPECT_TRUE(stream->isFinished());
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST_F(EngineTest, CleanupAndReinstall) {
    AsrManager engine(ASRConfig::defaults(), *models);
    // cleanup unloads the models. The engine then reports unavailable, transcribe fails with
    // notInitialized, and no clone can be made until loadModels runs again.
    engine.cleanup();
    EXPECT_FALSE(engine.isAvailable());
    TdtDecoderState state(2);
    expectError<ASRError>([&] { engine.transcribe(std::vector<float>(16000), state); }, ASRError::Kind::notInitialized);
    EXPECT_EQ(engine.makeEngineClone(), nullptr);
    engine.loadModels(*models);
    EXPECT_TRUE(engine.isAvailable());
    // After reloading, the punctuation ids come from the v3 vocabulary; 7883 is the full stop, as
    // the loading tests confirm.
    EXPECT_EQ(engine.punctuationTokenIds(), (std::set<int64_t>{7883, 7956, 8020}));
    auto clone = engine.makeEngineClone();
    ASSERT_NE(clone, nullptr);
    EXPECT_TRUE(clone->isAvailable());
    // A clone is available at once, with no loadModels call of its own.
    EXPECT_EQ(clone->decoderModel(), engine.decoderModel());
}

TEST_F(EngineTest, AvailabilityByFrontEnd) {
    // A copy, so the fixture's shared set stays intact.
    AsrModels noEncoder = *models;
    noEncoder.encoder = nullptr;
    // v3 uses a split front end, so without an encoder it is not available.
    EXPECT_FALSE(AsrManager(ASRConfig::defaults(), noEncoder).isAvailable());
    noEncoder.version = AsrModelVersion::tdtCtc110m;
    // The same set labelled tdtCtc110m is available, because that family's fused front end needs
    // no separate encoder.
    EXPECT_TRUE(AsrManager(ASRConfig::defaults(), noEncoder).isAvailable());
}

// The encoder first reports nothing, then (asked again with the whole mel declared valid) the designed tokens.
TEST_F(EngineTest, EmptyDecodeIsRecoveredUnderAnotherLengthPolicy) {
    // 188 is the encoder output width. Each vector is laid out channel by channel, so index t is
    // channel 0 at frame t and frames + t is channel 1 at frame t.
    const int64_t frames = 188;
    std::vector<float> silent(static_cast<size_t>(1024 * frames), 0.0f);
    // This map, with -1 in channel 0 at every frame, is the first scripted output: the one whose
    // decode comes back empty and triggers the retry.
    for (int64_t t = 0; t < frames; ++t) silent[static_cast<size_t>(t)] = -1.0f;
    std::vector<float> spoken = silent;
    // put writes a token id into channel 0 and 2.0 into channel 1 at the given frame.
    auto put = [&](int64_t frame, const std::string& piece) {
        spoken[static_cast<size_t>(frame)] = static_cast<float>(synth->tokenId(piece));
        spoken[static_cast<size_t>(frames + frame)] = 2.0f;
    };
    put(5, B + "hello");
    put(9, B + "world");
    // Scripted outputs are returned in call order: the first call gets the silent map, the second
    // the spoken one.
    testsupport::ScriptedKernel encoderKernel("test.parakeet.recoveryEncoder");
    encoderKernel.then({{"encoder", silent}, {"encoder_length", {188}}})
        .then({{"encoder", spoken}, {"encoder_length", {188}}});
    const fs::path dir = platform::fs::makeTemporaryDirectory("parakeet-recovery");
    auto encoder = writeScriptedEncoder(dir, "test.parakeet.recoveryEncoder");
    AsrModels scripted = *models;
    // Only the encoder is swapped; the preprocessor, decoder and joint stay the fixture's
    // synthetic ones.
    scripted.encoder = platform::MLModel::load(encoder);
    AsrManager engine(ASRConfig::defaults(), scripted);

    // 3 s of a steady tone: loud enough to count as speech.
    auto samples = synth->audio({{B + "test", 0, 37}}, 48000);
    TdtDecoderState state(2);
    ASRResult result = engine.transcribe(samples, state);
    // The text comes from the second encoder call, the retry.
    EXPECT_EQ(result.text, "hello world");
    // Two calls: the original and exactly one retry.
    ASSERT_EQ(encoderKernel.callCount(), 2);
    // The retry declared every mel frame valid (the first policy, encoderFull).
    EXPECT_EQ(encoderKernel.calls()[0].inputs.at("mel_length")[0], 305.0f);
    // 1501 is the full mel width declared in writeScriptedEncoder, against the computed 305 on the
    // first call.
    EXPECT_EQ(encoderKernel.calls()[1].inputs.at("mel_length")[0], 1501.0f);
    // The decoder state reflects the recovered decode, not the empty one.
    EXPECT_EQ(state.lastToken, synth->tokenId(B + "world"));
    fs::remove_all(dir);
}

TEST_F(EngineTest, ShortOrQuietWindowsAreNotRetried) {
    testsupport::ScriptedKernel encoderKernel("test.parakeet.silentEncoder");
    // Only one scripted output is queued; the call count alone shows whether a retry asked for
    // more.
    std::vector<float> silent(static_cast<size_t>(1024 * 188), 0.0f);
    for (int64_t t = 0; t < 188; ++t) silent[static_cast<size_t>(t)] = -1.0f;
    encoderKernel.then({{"encoder", silent}, {"encoder_length", {188}}});
    const fs::path dir = platform::fs::makeTemporaryDirectory("parakeet-recovery");
    auto encoder = writeScriptedEncoder(dir, "test.parakeet.silentEncoder");
    AsrModels scripted = *models;
    scripted.encoder = platform::MLModel::load(encoder);
    AsrManager engine(ASRConfig::defaults(), scripted);
    TdtDecoderState state(2);
    // 30000 samples is 1.875 s, under 2 s, so the empty decode is accepted after one encoder call.
    engine.transcribe(synth->audio({{B + "test", 0, 20}}, 30000), state);  // under 2 s
    EXPECT_EQ(encoderKernel.callCount(), 1);
    AsrModels v2 = scripted;
    v2.version = AsrModelVersion::v2;  // only v3 windows are retried
    AsrManager v2Engine(ASRConfig::defaults(), v2);
    TdtDecoderState v2State(2);
    // The same 3 s input that v3 retries costs only one more call on v2, for two in total.
    v2Engine.transcribe(synth->audio({{B + "test", 0, 37}}, 48000), v2State);
    EXPECT_EQ(encoderKernel.callCount(), 2);
    fs::remove_all(dir);
}

TEST_F(EngineTest, StatefulWindowsReconcileTheSeam) {
    AsrManager engine(ASRConfig::defaults(), *models);
    // 20 s: hello@10, world@40, this@100, is@130, a@160, test@200.
    auto stream = synth->audio({{B + "hello", 10, 2}, {B + "world", 40, 2}, {B + "this", 100, 2},
                                {B + "is", 130, 2}, {B + "a", 160, 2}, {B + "test", 200, 2}},
                               320000);
    TdtDecoderState state(2);
    // The first window is the first 240000 samples, 188 encoder frames, so test at frame 200 falls
    // outside it.
    std::vector<float> first(stream.begin(), stream.begin() + 240000);
    auto w1 = engine.transcribeChunk(first, state, {}, std::nullopt, 0, false);
    EXPECT_EQ(w1.droppedPreviousTokens, 0);
    EXPECT_EQ(engine.convertTokensToText(w1.tokens), "hello world this is a");
    // Chunk timestamps are encoder frames counted from the window start, with no one-frame shift
    // as in token timings.
    EXPECT_EQ(w1.timestamps, (std::vector<int64_t>{10, 40, 100, 130, 160}));
    EXPECT_EQ(w1.encoderSequenceLength, 188);

    // The second window starts at frame 150 and repeats "a".
    std::vector<float> second(stream.begin() + 150 * 1280, stream.end());
    // Given the first window's tokens and timestamps and a start at frame 150, the repeated a at
    // frame 160 is left out of this window's output.
    auto w2 = engine.transcribeChunk(second, state, w1.tokens, w1.timestamps, 150, true);
    EXPECT_EQ(w2.droppedPreviousTokens, 0);
    EXPECT_EQ(engine.convertTokensToText(w2.tokens), "test");
    // test at absolute frame 200 is local frame 200 - 150 = 50.
    EXPECT_EQ(w2.timestamps, (std::vector<int64_t>{50}));
    EXPECT_EQ(w2.confidences.size(), 1u);

    // Without frames there is no seam context: the duplicate search on ids removes the repeat.
    TdtDecoderState fresh(2);
    // Without timestamps this result still begins with the repeated a, at local frame 10.
    auto plain = engine.transcribeChunk(second, fresh, w1.tokens, std::nullopt, 150, true);
    EXPECT_EQ(engine.convertTokensToText(plain.tokens), "a test");
}

TEST_F(EngineTest, FilesAreConvertedWholeOrReadFromDisk) {
    // 64000 samples: 4 s at 16 kHz.
    auto samples = synth->audio({{B + "hello", 10, 2}, {B + "world", 14, 2}}, 64000);
    const fs::path dir = platform::fs::makeTemporaryDirectory("parakeet-files");
    const fs::path wav = dir / "speech.wav";
    {
        auto format = *platform::audio::AudioFormat::standard(16000, 1);
        auto file = platform::audio::AudioFile::createForWriting(wav, platform::audio::AudioFileType::wav, format);
        // One mono buffer holds the whole clip in channel 0.
        auto buffer = platform::audio::AudioPcmBuffer::make(format, static_cast<uint32_t>(samples.size()));
        std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
        // Sets the valid length to the copied count before the buffer is written and transcribed.
        buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
        file->write(*buffer);
        // The buffer entry point converts (here: takes) the samples and decodes them as one window.
        AsrManager engine(ASRConfig::defaults(), *models);
        TdtDecoderState bufferState(2);
        EXPECT_EQ(engine.transcribe(*buffer, bufferState).text, "hello world");
    }
    // The single-window path continues the caller's decoder state; the disk-backed path leaves it alone.
    ASRConfig atThreshold;
    atThreshold.streamingThreshold = 64000;  // an estimate equal to the threshold is converted whole
    AsrManager whole(atThreshold, *models);
    TdtDecoderState state(2);
    EXPECT_EQ(whole.transcribe(wav, state).text, "hello world");
    EXPECT_EQ(state.lastToken, synth->tokenId(B + "world"));

    ASRConfig streaming;
    // One below the file's 64000-sample length, so this file takes the disk-backed path.
    streaming.streamingThreshold = 63999;
    AsrManager diskBacked(streaming, *models);
    TdtDecoderState unused(2);
    ASRResult result = diskBacked.transcribe(wav, unused);
    EXPECT_EQ(result.text, "hello world");
    // The duration is still 4 s, though the samples were streamed from disk.
    EXPECT_DOUBLE_EQ(result.duration, 4.0);
    EXPECT_FALSE(unused.lastToken.has_value());

    ASRConfig notStreaming;
    notStreaming.streamingEnabled = false;
    // With streaming disabled, even a threshold of 1 does not send the file to disk, so the
    // caller's state is continued.
    notStreaming.streamingThreshold = 1;
    AsrManager converted(notStreaming, *models);
    TdtDecoderState continued(2);
    converted.transcribe(wav, continued);
    EXPECT_TRUE(continued.lastToken.has_value());
    fs::remove_all(dir);
}

TEST_F(EngineTest, DiskBackedInputTooShortLeavesNoTemporaryFile) {
    const fs::path dir = platform::fs::makeTemporaryDirectory("parakeet-short");
    const fs::path wav = dir / "short.wav";
    {
        auto format = *platform::audio::AudioFormat::standard(16000, 1);
        auto file = platform::audio::AudioFile::createForWriting(wav, platform::audio::AudioFileType::wav, format);
        // 4799 frames is one short of the 4800-sample minimum.
        auto buffer = platform::audio::AudioPcmBuffer::make(format, 4799);
        buffer->setFrameLength(4799);
        file->write(*buffer);
    }
    const fs::path temporary = dir / "tmp";
    fs::create_directories(temporary);
    // Redirects TMPDIR to an empty folder the test owns, so any temporary file left behind becomes
    // visible. The earlier value is restored, or the variable unset, before the check.
    const auto previous = platform::env::get("TMPDIR");
    platform::env::set("TMPDIR", temporary.string());
    AsrManager engine(ASRConfig::defaults(), *models);
    TdtDecoderState state(2);
    // Called directly, so the threshold choice plays no part.
    expectError<ASRError>([&] { engine.transcribeDiskBacked(wav, state); }, ASRError::Kind::invalidAudioData);
    if (previous) {
        platform::env::set("TMPDIR", *previous);
    } else {
        platform::env::unset("TMPDIR");
    }
    // An empty folder after the error shows the disk path left no file behind on failure.
    EXPECT_TRUE(fs::is_empty(temporary));
    fs::remove_all(dir);
}

TEST_F(EngineTest, FailingLongTranscriptionEndsTheProgressStreamWithItsError) {
    testsupport::ScriptedKernel encoderKernel("test.parakeet.failingEncoder");
    // The first encoder call fails with this message.
    encoderKernel.thenFail("encoder exploded");
    const fs::path dir = platform::fs::makeTemporaryDirectory("parakeet-failing");
    auto encoder = writeScriptedEncoder(dir, "test.parakeet.failingEncoder");
    AsrModels failing = *models;
    failing.encoder = platform::MLModel::load(encoder);
    AsrManager engine(ASRConfig::defaults(), failing);
    auto stream = engine.transcriptionProgressStream();
    TdtDecoderState state(2);
    std::string thrown;
    try {
        // 240001 samples is one past a single 15 s window, enough to take the chunked path with
        // its progress session.
        engine.transcribe(std::vector<float>(240001, 0.0f), state);
    } catch (const std::exception& e) {
        thrown = e.what();
    }
    EXPECT_NE(thrown.find("encoder exploded"), std::string::npos);
    std::string streamed;
    try {
        // Draining the stream rethrows the error that ended the session.
        while (stream->next()) {
        }
    } catch (const std::exception& e) {
        streamed = e.what();
    }
    // Both sides carry the same message: the stream ends with the error transcribe threw.
    EXPECT_EQ(streamed, thrown);
    // The next long transcription starts a new session.
    EXPECT_NE(engine.transcriptionProgressStream(), stream);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace sonavex

namespace sonavex {
namespace {

// Wiring faults between the front end and the decoder surface as the engine's processing errors.
TEST_F(EngineTest, FrontEndWiringFaults) {
    using testsupport::MLFeatureSpec;
    using platform::MLMultiArrayDataType;
    const fs::path dir = platform::fs::makeTemporaryDirectory("parakeet-wiring");
    TdtDecoderState state(2);
    auto samples = synth->audio({{B + "hello", 10, 2}}, 32000);

    // A fused front end that forgets "encoder_length".
    testsupport::ScriptedKernel fusedKernel("test.parakeet.fusedWithoutLength");
    // The fused output has 512 channels, the tdtCtc110m hidden size, but no encoder_length output.
    fusedKernel.then({{"encoder", std::vector<float>(512 * 188, -1.0f)}});
    auto fused = testsupport::MLBundleWriter("test.parakeet.fusedWithoutLength")
                     .input(MLFeatureSpec::ranged("audio_signal", MLMultiArrayDataType::float32, {1, 240000},
                                                  {{1, 1}, {1, std::nullopt}}))
                     .input(MLFeatureSpec::array("audio_length", MLMultiArrayDataType::int32, {1}))
                     .output(MLFeatureSpec::array("encoder", MLMultiArrayDataType::float32, {1, 512, 188}))
                     .writeCompiled(dir, "Preprocessor");
    AsrModels fusedSet = *models;
    // Relabelled tdtCtc110m and stripped of its encoder, so this preprocessor serves as the whole
    // front end.
    fusedSet.version = AsrModelVersion::tdtCtc110m;
    fusedSet.encoder = nullptr;
    fusedSet.preprocessor = platform::MLModel::load(fused);
    expectError<ASRError>([&] { AsrManager(ASRConfig::defaults(), fusedSet).transcribe(samples, state); },
                          ASRError::Kind::processingFailed, "ASR processing failed: Invalid encoder output length");

    // An encoder input that neither the preprocessor's output nor its input holds.
    testsupport::ScriptedKernel encoderKernel("test.parakeet.encoderWithExtraInput");
    // This encoder declares a third input, speaker, that neither front-end bundle supplies.
    auto encoder = testsupport::MLBundleWriter("test.parakeet.encoderWithExtraInput")
                       .input(MLFeatureSpec::ranged("mel", MLMultiArrayDataType::float32, {1, 128, 1501},
                                                    {{1, 1}, {128, 128}, {1, std::nullopt}}))
                       .input(MLFeatureSpec::array("mel_length", MLMultiArrayDataType::int32, {1}))
                       .input(MLFeatureSpec::array("speaker", MLMultiArrayDataType::int32, {1}))
                       .output(MLFeatureSpec::array("encoder", MLMultiArrayDataType::float32, {1, 1024, 188}))
                       .output(MLFeatureSpec::array("encoder_length", MLMultiArrayDataType::int32, {1}))
                       .writeCompiled(dir, "Encoder");
    AsrModels extraInput = *models;
    extraInput.encoder = platform::MLModel::load(encoder);
    // The detail names the missing input, the inputs available from the preprocessor's output and
    // the fallback names taken from its input.
    if (auto e =
            caughtError<ASRError>([&] { AsrManager(ASRConfig::defaults(), extraInput).transcribe(samples, state); })) {
        EXPECT_EQ(e->detail(),
                  "Missing required encoder input: speaker. Available inputs: mel, mel_length, "
                  "fallback inputs: audio_length, audio_signal");
    }
    // The input check fails before any encoder run, so the kernel is never called.
    EXPECT_EQ(encoderKernel.callCount(), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace sonavex

namespace sonavex {
namespace {

// Every model family (split and fused front ends, 1024-, 3072- and 8192-token vocabularies, one- and two-layer
// prediction networks) and the v3 encoder precisions decode the same designed audio.
TEST(ModelFamiliesTest, EveryFamilyDecodesDesignedAudio) {
    // One model family and encoder precision per case; precision varies only for v3.
    struct Case {
        AsrModelVersion version;
        ParakeetEncoderPrecision precision;
    };
    const std::vector<Case> cases{{AsrModelVersion::v3, ParakeetEncoderPrecision::int8},
                                  {AsrModelVersion::v3, ParakeetEncoderPrecision::int4},
                                  {AsrModelVersion::v3, ParakeetEncoderPrecision::int8V2},
                                  {AsrModelVersion::v2, ParakeetEncoderPrecision::int8},
                                  {AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8},
                                  {AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8}};
    for (const auto& c : cases) {
        // Folds both enum values into one number so a failure names its case.
        SCOPED_TRACE(static_cast<int>(c.version) * 10 + static_cast<int>(c.precision));
        const fs::path dir = platform::fs::makeTemporaryDirectory("parakeet-family");
        SyntheticParakeet synth(c.version);
        // Writes this case's encoder precision and omits nothing.
        synth.writeFolder(dir, {.precision = c.precision, .omit = {}});
        // loadLocal is given the same precision, so it opens the matching encoder bundle.
        AsrManager engine(ASRConfig::defaults(), AsrModels::loadLocal(dir, c.version, std::nullopt, c.precision));
        ASSERT_TRUE(engine.isAvailable());
        // The layer count matches the version table, and the states below are sized from it.
        EXPECT_EQ(engine.decoderLayerCount(), AsrModelVersions::decoderLayers(c.version));
        auto samples = synth.audio({{B + "hello", 10, 2}, {B + "world", 14, 3}, {".", 20, 1}}, 48000);
        TdtDecoderState state(engine.decoderLayerCount());
        ASRResult plain = engine.transcribe(samples, state);
        EXPECT_EQ(plain.text, "hello world.");
        EXPECT_EQ(plain.tokenTimings->size(), 3u);
        // A language hint changes nothing for designed audio; only v3 even reads it.
        TdtDecoderState hinted(engine.decoderLayerCount());
        // The hint is passed as the optional third argument.
        EXPECT_EQ(engine.transcribe(samples, hinted, Language::english).text, plain.text);
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace sonavex

// The LS-EEND stack: model description and state, the model wrapper and its input record, the feature provider and
// the streaming diarizer, run with the tiny synthetic model of tests/support whose state tensors count its calls.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <memory>
#include <thread>

#include "Platform/audio/AudioFile.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/diarization/streaming/LSEENDDiarizer.hpp"
#include "tests/support/diarization/LSEENDFixtures.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using testsupport::LSEENDTestBundle;
using testsupport::Voice;

// Every element of every tensor of the state.
std::vector<float> stateValues(const LSEENDState& state) {
    // Collects the six state tensors, encRetKv first, into one flat vector so a whole state can be
    // checked against a single value; each tensor's shape is dropped and only its values are kept,
    // in this fixed order.
    std::vector<float> out;
    for (const auto& tensor : {state.encRetKv, state.encRetScale, state.encConvCache, state.cnnWindow, state.decRetKv,
                               state.decRetScale}) {
        const auto values = tensor->toFloatVector();
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

// True only when every element of every state tensor equals value exactly; exact float comparison
// works here because the counts the tiny kernel writes are small whole numbers.
bool stateIsAll(const LSEENDState& state, float value) {
    for (float v : stateValues(state)) {
        if (v != value) return false;
    }
    return true;
}

// Zero samples at the fixed 16 kHz model rate, with the count truncated toward zero; 0.5 s gives
// 8000 samples.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * 16000), 0.0f); }

// Writes mono float audio to a WAV file at the given rate; the buffer is sized to the audio and
// its frame length set to the full count so the write covers every sample.
void writeWav(const std::filesystem::path& path, const std::vector<float>& audio, double rate) {
    auto format = *platform::audio::AudioFormat::standard(rate, 1);
    auto file = platform::audio::AudioFile::createForWriting(path, platform::audio::AudioFileType::wav, format);
    auto buffer = platform::audio::AudioPcmBuffer::make(format, static_cast<uint32_t>(audio.size()));
    std::copy(audio.begin(), audio.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<uint32_t>(audio.size()));
    file->write(*buffer);
}

// Joins the parts in order, used to build recordings such as silence followed by voice.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Shares one compiled tiny bundle across the whole suite: the kernel is registered and the bundle
// written once before the first test, and the temporary folder is removed after the last.
class LSEENDTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::registerLSEENDKernel();
        folder_ = std::make_unique<platform::fs::TemporaryDirectory>("lseend-test");
        bundle_ = LSEENDTestBundle{}.writeCompiled(folder_->path(), "ls_eend_tiny");
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // Each call loads a new model from the same bundle on the CPU only, so tests never share a
    // model object.
    static std::shared_ptr<LSEENDModel> model() {
        return std::make_shared<LSEENDModel>(bundle_, platform::MLComputeUnits::cpuOnly);
    }
    static LSEENDMetadata metadata() { return testsupport::tinyLSEENDMetadata(); }

    static std::unique_ptr<platform::fs::TemporaryDirectory> folder_;
    static std::filesystem::path bundle_;
};

// Static members of the fixture need these out-of-class definitions; they stay empty until
// SetUpTestSuite fills them.
std::unique_ptr<platform::fs::TemporaryDirectory> LSEENDTest::folder_;
std::filesystem::path LSEENDTest::bundle_;

// ---- Description ---------------------------------------------------------------------------------------------------

TEST(LSEENDMetadata, DerivedSizes) {
    // Starts from the tiny description and changes only the fields each derived size reads.
    auto m = testsupport::tinyLSEENDMetadata();
    struct Mel {
        int64_t chunk, subsampling, context, expected;
    };
    // melFrames is left context plus chunk x subsampling plus a right context of context -
    // subsampling + 1: for 3, 4, 4 that is 4 + 12 + 1 = 17, and for 1, 10, 7 the right context is
    // -2, giving 7 + 10 - 2 = 15.
    for (const auto& c : {Mel{1, 10, 7, 15}, Mel{5, 10, 7, 55}, Mel{3, 4, 4, 17}}) {
        m.chunkSize = c.chunk;
        m.subsampling = c.subsampling;
        m.contextSize = c.context;
        EXPECT_EQ(m.melFrames(), c.expected);
    }
    // nFFT is the smallest power of two not below the window, 400 giving 512 and 513 giving 1024,
    // and zero for a window of zero or less.
    for (const auto& [window, fft] : std::vector<std::pair<int64_t, int64_t>>{
             {400, 512}, {512, 512}, {513, 1024}, {1, 1}, {0, 0}, {-3, 0}}) {
        m.winLength = window;
        EXPECT_EQ(m.nFFT(), fft) << window;
    }
    // headDim divides units by heads with truncation, 250 / 4 giving 62, and yields zero for zero
    // heads instead of dividing by zero.
    for (const auto& [units, heads, dim] :
         std::vector<std::tuple<int64_t, int64_t, int64_t>>{{256, 4, 64}, {250, 4, 62}, {8, 0, 0}}) {
        m.nUnits = units;
        m.nHeads = heads;
        EXPECT_EQ(m.headDim(), dim);
    }
}

TEST(LSEENDMetadata, ReadsSnakeCaseAndFieldNamesAlike) {
    const auto m = testsupport::tinyLSEENDMetadata();
    // toJson writes camelCase keys starting with chunkSize; the prefix check pins that key order
    // and spelling.
    const auto camel = m.toJson();
    EXPECT_EQ(camel.substr(0, 40), "{\"chunkSize\":3,\"frameDurationSeconds\":0.");
    EXPECT_EQ(LSEENDMetadata::fromJson(camel), m);

    // The same values under snake_case keys must decode to an equal description.
    const std::string snake =
        R"({"chunk_size":3,"frame_duration_seconds":0.04,"max_speakers":3,"sample_rate":16000,"max_nspks":3,)"
        R"("hop_length":160,"win_length":400,"n_mels":6,"context_size":4,"subsampling":4,"conv_delay":2,)"
        R"("n_units":8,"n_heads":2,"enc_n_layers":1,"dec_n_layers":1,"conv_kernel_size":3})";
    EXPECT_EQ(LSEENDMetadata::fromJson(snake), m);

    // A missing required key and a fractional value for an integer field both fail as JSON
    // DecodingError, not as LSEENDError.
    auto json = platform::json::parse(camel);
    json.erase("nHeads");
    EXPECT_THROW(LSEENDMetadata::fromJson(json.dump()), platform::json::DecodingError);
    json = platform::json::parse(camel);
    json["chunkSize"] = 2.5;
    EXPECT_THROW(LSEENDMetadata::fromJson(json.dump()), platform::json::DecodingError);
}

TEST_F(LSEENDTest, UnrunnableDescriptionsAreRefusedAtLoad) {
    // Loading must throw LSEENDError of kind initializationFailed with a detail starting with the
    // given text; description() is the same fixed string for every case, so the reason is only in
    // detail().
    const auto expectRefused = [](const std::filesystem::path& bundle, const std::string& detailStart) {
        if (auto error = caughtError<LSEENDError>([&] { LSEENDModel(bundle, platform::MLComputeUnits::cpuOnly); })) {
            EXPECT_EQ(error->kind(), LSEENDError::Kind::initializationFailed);
            EXPECT_EQ(error->detail().substr(0, detailStart.size()), detailStart);
            EXPECT_EQ(error->description(), "The operation couldn\u2019t be completed. (Sonavex.LSEENDError error 0.)");
        }
    };
    // A bundle whose metadata has no config entry is refused with its own message.
    LSEENDTestBundle noConfig;
    noConfig.omitConfig = true;
    expectRefused(noConfig.writeCompiled(folder_->path(), "no_config"), "No `config` found in model metadata");

    struct Bad {
        const char* name;
        void (*spoil)(LSEENDMetadata&);
    };
    // Each case changes one field of a valid description; zero heads make headDim zero, and a
    // context of 2 against subsampling 4 gives a negative right context.
    const Bad cases[] = {
        {"zero_heads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
        {"negative_right_context", [](LSEENDMetadata& m) { m.contextSize = 2; }},  // 2 - 4 + 1 < 0
        {"hop_past_half_window", [](LSEENDMetadata& m) { m.hopLength = 300; }},
        {"zero_chunk", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
        {"negative_delay", [](LSEENDMetadata& m) { m.convDelay = -1; }},
    };
    for (const auto& c : cases) {
        // The kernel is never reached: the bundle's declared shapes come from the unspoiled description.
        LSEENDTestBundle bundle;
        auto spoiled = bundle.metadata;
        c.spoil(spoiled);
        // Each spoiled bundle is written under its case name, so the cases do not overwrite one
        // another.
        bundle.configText = spoiled.toJson();
        expectRefused(bundle.writeCompiled(folder_->path(), c.name), "Invalid LS-EEND model metadata");
    }
}

// ---- State ---------------------------------------------------------------------------------------------------------

TEST(LSEENDState, CopiesShareOrSeparateAsDocumented) {
    const auto m = testsupport::tinyLSEENDMetadata();
    // A new state holds zeros in shapes derived from the tiny description.
    LSEENDState state(m);
    EXPECT_EQ(state.encRetKv->shape(), (std::vector<int64_t>{1, 1, 2, 4, 4}));
    EXPECT_EQ(state.decRetKv->shape(), (std::vector<int64_t>{1, 3, 2, 4, 4}));
    EXPECT_EQ(state.cnnWindow->shape(), (std::vector<int64_t>{1, 8, 4}));
    EXPECT_TRUE(stateIsAll(state, 0));

    // Plain assignment shares the tensors, so a write through state shows in shared; copy()
    // allocates new tensors, so deep keeps its zeros.
    LSEENDState shared = state;
    auto deep = state.copy();
    state.encConvCache->set(int64_t{5}, 7.0);
    EXPECT_EQ(shared.encConvCache->get(int64_t{5}), 7.0);
    EXPECT_EQ(deep.encConvCache->get(int64_t{5}), 0.0);

    // copy(deep) writes state's values into deep's existing tensors without binding them to state:
    // deep now matches, yet a later write to deep still leaves state untouched.
    state.copy(deep);
    EXPECT_EQ(deep.encConvCache->get(int64_t{5}), 7.0);
    deep.decRetScale->set(int64_t{0}, 2.0);
    EXPECT_EQ(state.decRetScale->get(int64_t{0}), 0.0);

    // reset zeroes every element in place and keeps the shapes.
    deep.reset();
    EXPECT_TRUE(stateIsAll(deep, 0));
    EXPECT_EQ(deep.encRetKv->shape(), state.encRetKv->shape());
}

// ---- Model and input record ----------------------------------------------------------------------------------------

TEST_F(LSEENDTest, StateFlowsThroughTheOutputBackingsOnly) {
    auto lseend = model();
    const auto m = lseend->metadata();
    // The input record holds the state tensors the model reads and writes on each predict.
    LSEENDInput input(m);
    // Features are melFrames x nMels = 17 x 6 = 102 floats and the mask has one entry per chunk
    // frame; an all-ones mask leaves no warm-up frames.
    std::vector<float> features(static_cast<size_t>(m.melFrames() * m.nMels), 0.0f);
    std::vector<float> mask(static_cast<size_t>(m.chunkSize), 1.0f);
    input.loadInputs(features, mask);
    const auto before = input.state();  // shares the tensors
    for (int call = 1; call <= 3; ++call) {
        const auto probs = lseend->predict(input);
        // With no warm-up every frame is returned: chunkSize 3 x maxSpeakers 3 = 9 probabilities.
        EXPECT_EQ(static_cast<int64_t>(probs.size()), m.chunkSize * m.maxSpeakers);
        // The very tensors that fed the call now hold its new state: nothing was copied or reallocated.
        EXPECT_TRUE(stateIsAll(input.state(), static_cast<float>(call))) << call;
        EXPECT_EQ(input.state().encRetKv, before.encRetKv);
    }
    // Zero features give probability 0.5 everywhere.
    for (float p : lseend->predict(input)) EXPECT_FLOAT_EQ(p, 0.5f);

    // A replaced state is read and written from then on; the old tensors stay as they were.
    LSEENDState other(m);
    // setState binds the record to other's tensors; before still refers to the old ones, which
    // hold 4: three calls in the loop plus the one checking 0.5.
    input.setState(other);
    lseend->predict(input);
    EXPECT_TRUE(stateIsAll(other, 1));
    EXPECT_TRUE(stateIsAll(before, 4));

    // resetState zeroes the tensors the record currently uses, which are other's.
    input.resetState();
    EXPECT_TRUE(stateIsAll(other, 0));
}

TEST_F(LSEENDTest, WarmupFramesAreDroppedFromTheResult) {
    auto lseend = model();
    const auto m = lseend->metadata();
    LSEENDInput input(m);
    std::vector<float> features(static_cast<size_t>(m.melFrames() * m.nMels), 0.0f);

    // Mask zeros decide the warm-up when none is given.
    std::vector<float> mask = {0.0f, -0.0f, 1.0f};
    // Negative zero compares equal to zero, so both leading entries count and the warm-up is 2.
    input.loadInputs(features, mask);
    EXPECT_EQ(input.warmupFrames(), 2);
    // Two warm-up frames are dropped from the 3-frame chunk, leaving 1 frame of 3 speakers.
    EXPECT_EQ(lseend->predict(input).size(), 1u * 3u);

    // An explicit warm-up of 5 overrides the mask and exceeds the 3-frame chunk, so nothing is
    // returned; the state shows 2 because this record has now been run twice.
    input.loadInputs(features, mask, 5);
    EXPECT_TRUE(lseend->predict(input).empty());
    EXPECT_TRUE(stateIsAll(input.state(), 2));  // the state advanced anyway

    // A mask whose length differs from chunkSize is refused on load with both sizes in the detail;
    // features whose length differs from 102 are refused too.
    if (auto error = caughtError<LSEENDError>([&] { input.loadInputs(features, std::vector<float>(4, 1.0f)); })) {
        EXPECT_EQ(error->kind(), LSEENDError::Kind::invalidInputSize);
        EXPECT_EQ(error->detail(), "Input size mismatch: new=4 expected=3");
    }
    EXPECT_THROW(input.loadInputs(std::vector<float>(5, 0.0f), mask), LSEENDError);

    // The record serves only its input names: valid_mask is there, while the probs output and the
    // new-state output names are not.
    EXPECT_EQ(input.featureNames().size(), 8u);
    EXPECT_FALSE(input.featureValue("probs"));
    EXPECT_FALSE(input.featureValue("enc_kv_new"));
    EXPECT_TRUE(input.featureValue("valid_mask"));
}

// ---- Feature provider ----------------------------------------------------------------------------------------------

TEST_F(LSEENDTest, FirstWindowsCarryContextMaskAndWarmup) {
    const auto m = metadata();
    LSEENDFeatureProvider provider(m);
    // A fresh provider has no chunk, and emitNextChunk returns null instead of throwing.
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.emitNextChunk(), nullptr);

    // One chunk of audio needs chunk x subsampling x hop + nFFT / 2 - hop real samples (1920 + 96).
    const auto voice = testsupport::renderVoice(Voice::low, 1.0);
    // First window in samples: 3 x 4 x 160 = 1920, plus nFFT / 2 - hop = 256 - 160 = 96, giving
    // 2016.
    const size_t firstWindow = 3 * 4 * 160 + 256 - 160;
    provider.enqueueAudio(std::span(voice.data(), firstWindow - 1), std::nullopt, true);
    EXPECT_EQ(provider.readyChunks(), 0);
    EXPECT_EQ(provider.melQueue().unreadFloats(), 4 * 6);  // only the left context
    provider.enqueueAudio(std::span(voice.data() + firstWindow - 1, 1), 16000.0, true);
    EXPECT_EQ(provider.melQueue().unreadFloats(), (4 + 12) * 6);

    // The first window also needs the right context (one more feature frame, 160 more samples).
    provider.enqueueAudio(std::span(voice.data() + firstWindow, 4000), std::nullopt, true);
    // After 4000 more samples at least two chunks are ready, the first covering the first window
    // together with its right context.
    ASSERT_GE(provider.readyChunks(), 2);
    auto input = provider.emitNextChunk();
    ASSERT_NE(input, nullptr);
    const auto features = input->melFeatures()->toFloatVector();
    for (size_t i = 0; i < 4 * 6; ++i) EXPECT_EQ(features[i], 0.0f) << i;  // left context of a fresh stream
    for (size_t b = 0; b < 6; ++b) EXPECT_EQ(features[24 + b], 0.0f);        // the first frame equals its own mean
    EXPECT_NE(features[30], 0.0f);
    // The first convDelay = 2 frames are masked out and counted as warm-up; only the third frame
    // is live.
    EXPECT_EQ(input->decoderMask()->toFloatVector(), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(input->warmupFrames(), 2);

    // emitNextChunk reuses one input record, so a caller must read each chunk before asking for
    // the next; the second chunk is fully live.
    auto second = provider.emitNextChunk();
    EXPECT_EQ(second, input);  // the same record, refilled
    EXPECT_EQ(second->decoderMask()->toFloatVector(), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(second->warmupFrames(), 0);
}

TEST_F(LSEENDTest, QueuingConvertsOtherRatesOnly) {
    LSEENDFeatureProvider provider(metadata());
    // Queue sizes are compared relative to the provider's starting count.
    const auto before = provider.audioQueue().unreadFloats();
    // Empty audio adds nothing even when its rate differs from 16 kHz.
    provider.enqueueAudio(std::vector<float>{}, 8000.0, true);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), before);
    provider.enqueueAudio(std::vector<float>(800, 0.1f), 16000.0, false);
    EXPECT_EQ(provider.audioQueue().unreadFloats(), before + 800);
    // 800 samples at 8 kHz resample to about 1600 at 16 kHz, so the queue reaches before + 800 +
    // 1600, allowing two samples of rounding.
    provider.enqueueAudio(std::vector<float>(800, 0.1f), 8000.0, false);
    EXPECT_NEAR(static_cast<double>(provider.audioQueue().unreadFloats()), static_cast<double>(before + 2400), 2.0);
    // A conversion that fails queues nothing.
    const auto queued = provider.audioQueue().unreadFloats();
    // A negative rate throws during conversion and the queue keeps its earlier contents; a file
    // that does not exist throws the same way.
    EXPECT_ANY_THROW(provider.enqueueAudio(std::vector<float>(800, 0.1f), -1.0, true));
    EXPECT_EQ(provider.audioQueue().unreadFloats(), queued);
    EXPECT_ANY_THROW(provider.enqueueAudioFile(folder_->path() / "missing.wav"));
    EXPECT_EQ(provider.audioQueue().unreadFloats(), queued);
}

TEST_F(LSEENDTest, DrainingFramesEverySample) {
    const auto m = metadata();
    LSEENDFeatureProvider provider(m);
    const auto voice = testsupport::renderVoice(Voice::high, 0.37);
    provider.enqueueAudio(voice, std::nullopt, true);
    provider.drainRightContextWithSilence(true);
    // Draining leaves nFFT - hop = 512 - 160 = 352 samples queued.
    EXPECT_EQ(provider.audioQueue().unreadFloats(), 512 - 160);
    // Every real sample plus the delay and context flush is now in complete feature windows.
    const int64_t samples = static_cast<int64_t>(voice.size()) + provider.flushSampleCount();
    // Ready chunks times samplesPerChunk (1920) must cover all real and flush samples, short by at
    // most one chunk, and the mel queue reports the same chunk count as the provider.
    EXPECT_GE(provider.readyChunks() * provider.samplesPerChunk(), samples - provider.samplesPerChunk());
    EXPECT_EQ(provider.melQueue().readyChunks(), provider.readyChunks());
}

// Flattens each emitted chunk's features, mask and warm-up count into one vector, copying them out
// because the next emit refills the same record; two streams can then be compared chunk by chunk.
std::vector<std::vector<float>> emitAll(LSEENDFeatureProvider& provider) {
    std::vector<std::vector<float>> out;
    while (auto input = provider.emitNextChunk()) {
        auto f = input->melFeatures()->toFloatVector();
        auto mask = input->decoderMask()->toFloatVector();
        f.insert(f.end(), mask.begin(), mask.end());
        f.push_back(static_cast<float>(input->warmupFrames()));
        out.push_back(std::move(f));
    }
    return out;
}

TEST_F(LSEENDTest, SnapshotRollbackAndResetRestoreTheStreamExactly) {
    auto lseend = model();
    const auto m = lseend->metadata();
    LSEENDFeatureProvider provider(m);
    const auto audio = concat({silence(0.2), testsupport::renderVoice(Voice::low, 0.5)});
    provider.enqueueAudio(std::span(audio.data(), audio.size() / 2), std::nullopt, true);
    while (auto input = provider.emitNextChunk()) lseend->predict(*input);
    // Each predict adds one to every state element, so encRetKv element 0 equals the number of
    // chunks run so far.
    const auto countAtSnapshot = provider.input()->state().encRetKv->get(int64_t{0});
    ASSERT_GT(countAtSnapshot, 0);

    auto snapshot = provider.takeSnapshot();
    provider.enqueueAudio(std::span(audio.data() + audio.size() / 2, audio.size() / 2), std::nullopt, true);
    auto afterSnapshot = emitAll(provider);
    ASSERT_FALSE(afterSnapshot.empty());
    // One more predict on the last chunk moves the state past the snapshot's count, so the
    // rollback has something to undo.
    lseend->predict(*provider.input());
    ASSERT_NE(provider.input()->state().encRetKv->get(int64_t{0}), countAtSnapshot);

    // Without keeping the state: queues, mean, mask position and the counted state all go back.
    provider.rollback(std::move(snapshot), false);
    EXPECT_TRUE(stateIsAll(provider.input()->state(), static_cast<float>(countAtSnapshot)));
    // Replaying the second half after the rollback must emit exactly the chunks emitted the first
    // time.
    provider.enqueueAudio(std::span(audio.data() + audio.size() / 2, audio.size() / 2), std::nullopt, true);
    EXPECT_EQ(emitAll(provider), afterSnapshot);
    // Only this one predict follows the rollback, so the count becomes the snapshot's plus one.
    lseend->predict(*provider.input());
    EXPECT_TRUE(stateIsAll(provider.input()->state(), static_cast<float>(countAtSnapshot + 1)));

    // Keeping the state: only the stream position goes back.
    auto second = provider.takeSnapshot();
    // This predict happens between the second snapshot and the rollback and survives it because
    // the state is kept: count plus two.
    lseend->predict(*provider.input());
    provider.rollback(std::move(second), true);
    EXPECT_TRUE(stateIsAll(provider.input()->state(), static_cast<float>(countAtSnapshot + 2)));

    // A reset provider and a fresh one yield the same chunks.
    provider.reset();
    EXPECT_TRUE(stateIsAll(provider.input()->state(), 0));
    LSEENDFeatureProvider fresh(m);
    provider.enqueueAudio(audio, std::nullopt, true);
    fresh.enqueueAudio(audio, std::nullopt, true);
    EXPECT_EQ(emitAll(provider), emitAll(fresh));

    // A provider built from a snapshot resumes its position.
    LSEENDFeatureProvider source(m);
    source.enqueueAudio(std::span(audio.data(), 5000), std::nullopt, true);
    // The resumed provider starts from source's snapshot taken after 5000 samples; both then get
    // the same next 3000 samples and must emit the same chunks.
    LSEENDFeatureProvider resumed(m, source.takeSnapshot());
    source.enqueueAudio(std::span(audio.data() + 5000, 3000), std::nullopt, true);
    resumed.enqueueAudio(std::span(audio.data() + 5000, 3000), std::nullopt, true);
    EXPECT_EQ(emitAll(resumed), emitAll(source));
}

// ---- Diarizer ------------------------------------------------------------------------------------------------------

class LSEENDDiarizerTest : public LSEENDTest {
protected:
    // Each diarizer gets its own freshly loaded model from the shared bundle.
    std::unique_ptr<LSEENDDiarizer> diarizer() { return std::make_unique<LSEENDDiarizer>(model()); }
};

TEST_F(LSEENDDiarizerTest, NeedsAModel) {
    // Before initialisation the timeline uses defaults of 0.1 s frames and one speaker.
    LSEENDDiarizer bare;
    EXPECT_FALSE(bare.isAvailable());
    EXPECT_EQ(bare.timeline()->config().frameDurationSeconds, 0.1f);
    EXPECT_EQ(bare.timeline()->config().numSpeakers, 1);
    // Empty audio is accepted without a model, while each call below with real audio or work
    // throws notInitialized.
    bare.addAudio(std::vector<float>{}, std::nullopt);
    const auto samples = silence(0.1);
    const auto expectNotInitialized = [](const std::function<void()>& body) {
        expectError<LSEENDError>([&] { body(); }, LSEENDError::Kind::notInitialized);
    };
    expectNotInitialized([&] { bare.addAudio(samples, std::nullopt); });
    expectNotInitialized([&] { bare.process(); });
    expectNotInitialized([&] { bare.finalizeSession(); });
    expectNotInitialized([&] { bare.processComplete(samples, std::nullopt, std::nullopt, true, nullptr); });
    expectNotInitialized([&] { bare.enrollSpeaker(samples, std::nullopt, "A", false); });

    // Initialising takes the model's sizes: 3 speakers, 16 kHz, and 1 / 0.04 = 25 Hz computed from
    // the float frame duration, hence the float cast in the check.
    bare.initialize(model());
    EXPECT_TRUE(bare.isAvailable());
    EXPECT_EQ(bare.numSpeakers(), 3);
    EXPECT_EQ(bare.targetSampleRate(), 16000);
    EXPECT_DOUBLE_EQ(*bare.modelFrameHz(), 1.0 / static_cast<double>(0.04f));
    EXPECT_EQ(bare.timeline()->config().numSpeakers, 3);
    EXPECT_EQ(bare.timeline()->config().frameDurationSeconds, 0.04f);
}

TEST_F(LSEENDDiarizerTest, StreamingDropsTheConvolutionDelayOnce) {
    auto d = diarizer();
    const auto audio = concat({silence(0.3), testsupport::renderVoice(Voice::low, 1.0), silence(0.3)});
    // Less than one chunk: nothing runs.
    EXPECT_FALSE(d->process(std::span(audio.data(), 1000), std::nullopt));
    EXPECT_EQ(d->numFramesProcessed(), 0);

    // Exactly one chunk ready (two audio windows: the first feature window also needs its right context):
    // chunkSize - convDelay frames.
    d->addAudio(std::span(audio.data() + 1000, 2 * 1920 + 96 - 1000), std::nullopt);
    const auto first = d->process();
    ASSERT_TRUE(first);
    // The model was fed all 3 chunk frames but only 3 - convDelay 2 = 1 reached the timeline; the
    // total so far is 2 x 1920 + 96 = 3936 samples.
    EXPECT_EQ(d->numFramesProcessed(), 1);
    EXPECT_EQ(d->framesFedToModel(), 3);

    // Every later chunk writes all of its frames.
    d->addAudio(std::span(audio.data() + 2 * 1920 + 96, 1920), std::nullopt);
    // One more chunk of 1920 samples writes its full 3 frames: 1 + 3 = 4.
    d->process();
    EXPECT_EQ(d->numFramesProcessed(), 4);

    // Samples fed so far; the rest of the recording goes through process, which leaves no
    // tentative frame behind.
    const size_t fed = 3 * 1920 + 96;
    d->process(std::span(audio.data() + fed, audio.size() - fed), std::nullopt);
    EXPECT_EQ(d->timeline()->numTentativeFrames(), 0);
    d->finalizeSession();
    // All real audio reached the timeline: frames cover the whole recording, up to one chunk of padding.
    const int64_t recordingFrames = static_cast<int64_t>(audio.size()) / 640;
    EXPECT_GE(d->numFramesProcessed(), recordingFrames);
    EXPECT_LE(d->numFramesProcessed(), recordingFrames + 3);
    const auto speakers = d->timeline()->speakers();
    ASSERT_TRUE(speakers.contains(0));
    EXPECT_GT(speakers.at(0)->speechDuration(), 0.5f);
}

TEST_F(LSEENDDiarizerTest, OneFeederAndOneProcessorOnTwoThreads) {
    const auto audio = concat({silence(0.3), testsupport::renderVoice(Voice::low, 1.0), silence(0.2),
                               testsupport::renderVoice(Voice::high, 0.8)});
    // A single-thread run over the whole recording gives the reference predictions.
    auto sequential = diarizer();
    sequential->process(audio, std::nullopt);
    sequential->finalizeSession();

    // The diarizer's lock serialises the feeder's appends and the processor's chunk runs; chunks still run in
    // stream order, so the frames come out the same.
    auto shared = diarizer();
    std::atomic<bool> fed{false};
    // The feeder appends 700-sample slices, not aligned to the 1920-sample chunks, then sets fed.
    std::thread feeder([&] {
        for (size_t at = 0; at < audio.size(); at += 700) {
            shared->addAudio(std::span(audio.data() + at, std::min<size_t>(700, audio.size() - at)), std::nullopt);
        }
        fed = true;
    });
    // Once fed is set the loop stops, possibly with audio still queued, which the later
    // finalizeSession has to process for the predictions to match.
    std::thread processor([&] {
        while (!fed) {
            shared->process();
            (void)shared->numFramesProcessed();
        }
    });
    feeder.join();
    processor.join();
    shared->finalizeSession();
    EXPECT_EQ(shared->timeline()->finalizedPredictions(), sequential->timeline()->finalizedPredictions());
}

TEST_F(LSEENDDiarizerTest, FinalizeTwiceAndProcessingAfterwards) {
    auto d = diarizer();
    const auto audio = concat({silence(0.3), testsupport::renderVoice(Voice::low, 0.6), silence(0.2)});
    d->process(audio, std::nullopt);
    // The first finalize returns an update and marks the session finalized; frames, segments and
    // kernel calls are recorded so later calls can be shown to change nothing.
    const auto update = d->finalizeSession();
    ASSERT_TRUE(update);
    EXPECT_TRUE(d->isFinalized());
    const auto frames = d->numFramesProcessed();
    const auto segments = d->timeline()->speakers().at(0)->finalizedSegments();
    const auto calls = testsupport::lseendKernelCalls();

    // A second finalize returns nothing.
    EXPECT_FALSE(d->finalizeSession());
    // More audio after the stream ended adds no frames and repeats no segment until a reset.
    EXPECT_FALSE(d->process(audio, std::nullopt));
    EXPECT_FALSE(d->process());
    EXPECT_EQ(d->numFramesProcessed(), frames);
    EXPECT_EQ(d->timeline()->speakers().at(0)->finalizedSegments().size(), segments.size());
    EXPECT_EQ(testsupport::lseendKernelCalls(), calls);

    // reset clears the finalized flag, the frame count and the timeline's speakers, after which
    // audio is processed again.
    d->reset();
    EXPECT_FALSE(d->isFinalized());
    EXPECT_EQ(d->numFramesProcessed(), 0);
    EXPECT_TRUE(d->timeline()->speakers().empty());
    d->process(audio, std::nullopt);
    EXPECT_GT(d->numFramesProcessed(), 0);
}

TEST_F(LSEENDDiarizerTest, WholeRecordingsAndProgress) {
    auto d = diarizer();
    const auto audio = concat({silence(0.3), testsupport::renderVoice(Voice::low, 0.6), silence(0.3)});
    // Each report is (done, total, chunks): the first reports 1920 samples, one chunk; the last
    // has done equal to total and chunks equal to the number of reports, so there is one report
    // per chunk.
    std::vector<std::array<int64_t, 3>> progress;
    const auto timeline = d->processComplete(audio, std::nullopt, std::nullopt, true,
                                             [&](int64_t done, int64_t total, int64_t chunks) {
                                                 progress.push_back({done, total, chunks});
                                             });
    EXPECT_EQ(timeline, d->timeline());
    EXPECT_TRUE(d->isFinalized());
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()[0], progress.back()[1]);
    EXPECT_EQ(progress.back()[2], static_cast<int64_t>(progress.size()));
    EXPECT_EQ(progress.front()[0], 1920);
    const auto firstRun = timeline->finalizedPredictions();

    // The callback runs without the diarizer's lock and may ask the diarizer: its question waits for the run, and
    // every report is delivered before processComplete returns.
    std::vector<int64_t> asked;
    d->processComplete(audio, std::nullopt, std::nullopt, true, [&](int64_t, int64_t, int64_t) {
        asked.push_back(d->numFramesProcessed());
    });
    EXPECT_EQ(asked.size(), progress.size());
    for (int64_t frames : asked) EXPECT_EQ(frames, d->numFramesProcessed());

    // A run starts from a fresh stream: the same audio (given at the model's own rate) gives the same frames.
    d->processComplete(audio, 16000.0, std::nullopt, true, nullptr);
    EXPECT_EQ(d->timeline()->finalizedPredictions(), firstRun);

    // From a file, the same frames again; audio at another rate is converted to the model's first.
    const auto path = folder_->path() / "recording.wav";
    writeWav(path, audio, 16000);
    d->processComplete(path, std::nullopt, true, nullptr);
    EXPECT_EQ(d->timeline()->finalizedPredictions(), firstRun);
    // Taking every second sample makes an 8 kHz copy of the same duration; finalizedPredictions
    // holds three speaker values per frame, so firstRun.size() / 3 is the first run's frame count.
    std::vector<float> half(audio.size() / 2);
    for (size_t i = 0; i < half.size(); ++i) half[i] = audio[2 * i];
    d->processComplete(half, 8000.0, std::nullopt, true, nullptr);
    EXPECT_NEAR(static_cast<double>(d->numFramesProcessed()), static_cast<double>(firstRun.size() / 3), 3.0);

    // A speaker with segments from an earlier run is dropped by default; one made only by enrolment is kept.
    ASSERT_FALSE(d->timeline()->speakers().empty());
    // Slot 2 gets a name; with the flag true the next run drops speakers left from earlier runs,
    // and the timeline ends empty.
    d->timeline()->upsertSpeaker(std::string("Named"), int64_t{2});
    d->processComplete(silence(0.2), std::nullopt, std::nullopt, true, nullptr);
    EXPECT_TRUE(d->timeline()->speakers().empty());
    // With the flag false a speaker upserted before the run survives it, and this run also leaves
    // the session unfinalized.
    d->timeline()->upsertSpeaker(std::string("Enrolled"), int64_t{2});
    d->processComplete(silence(0.2), std::nullopt, std::nullopt, false, nullptr);
    ASSERT_TRUE(d->timeline()->speakers().contains(2));
    EXPECT_FALSE(d->isFinalized());

    // A file that cannot be read fails after the run was reset.
    EXPECT_ANY_THROW(d->processComplete(folder_->path() / "missing.wav", std::nullopt, true, nullptr));
    EXPECT_EQ(d->numFramesProcessed(), 0);
}

TEST_F(LSEENDDiarizerTest, RefusedEnrolmentRestoresEverything) {
    auto d = diarizer();
    const auto live = concat({silence(0.3), testsupport::renderVoice(Voice::low, 0.5)});
    d->process(live, std::nullopt);
    // 0.05 s is 800 samples, under one 1920-sample chunk, so it stays queued as pending live
    // audio.
    d->addAudio(silence(0.05), std::nullopt);  // live audio still pending
    // Naming all three slots leaves no free slot, and with overwrite false the enrolment below
    // must be refused.
    for (int64_t slot = 0; slot < 3; ++slot) d->timeline()->upsertSpeaker("Known " + std::to_string(slot), slot);

    // The timeline snapshot and fed-frame count taken before the attempt are the baseline the
    // refusal must restore.
    const auto timelineBefore = d->timeline()->takeSnapshot();
    const auto framesFed = d->framesFedToModel();

    const auto enrolment = concat({silence(0.3), testsupport::renderVoice(Voice::low, 0.6)});
    EXPECT_EQ(d->enrollSpeaker(enrolment, std::nullopt, "New", false), nullptr);

    const auto timelineAfter = d->timeline()->takeSnapshot();
    EXPECT_EQ(timelineAfter.finalizedPredictions, timelineBefore.finalizedPredictions);
    EXPECT_EQ(timelineAfter.numFinalizedFrames, timelineBefore.numFinalizedFrames);
    EXPECT_EQ(d->framesFedToModel(), framesFed);
    for (int64_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(d->timeline()->speakers().at(slot)->name(), "Known " + std::to_string(slot));
    }

    // The pending live audio and the model state are back too: continuing gives what a twin without the attempt
    // gives.
    auto twin = diarizer();
    // The twin gets the same live audio and pending tail but no enrolment attempt.
    twin->process(live, std::nullopt);
    twin->addAudio(silence(0.05), std::nullopt);
    const auto tail = silence(0.3);
    d->process(tail, std::nullopt);
    twin->process(tail, std::nullopt);
    d->finalizeSession();
    twin->finalizeSession();
    EXPECT_EQ(d->timeline()->finalizedPredictions(), twin->timeline()->finalizedPredictions());
}

TEST_F(LSEENDDiarizerTest, EnrolmentPrefersAFreeSlotAndRestartsTheTimeline) {
    auto d = diarizer();
    // Slot 0 is occupied by an unnamed speaker.
    d->timeline()->upsertSpeaker(std::optional<std::string>{}, int64_t{0});
    // The low voice (slot 0, occupied) speaks longer than the high voice (a free upper slot).
    const auto enrolment = concat({silence(0.3), testsupport::renderVoice(Voice::low, 0.8), silence(0.1),
                                   testsupport::renderVoice(Voice::high, 0.3)});
    // With no name given, the chosen slot is one other than the occupied 0, and enrolment leaves
    // the timeline and fed count at zero.
    const auto speaker = d->enrollSpeaker(enrolment, std::nullopt, std::nullopt, false);
    ASSERT_NE(speaker, nullptr);
    EXPECT_NE(speaker->index(), 0);
    EXPECT_EQ(d->timeline()->numFrames(), 0);
    EXPECT_EQ(d->framesFedToModel(), 0);
    EXPECT_TRUE(d->timeline()->speakers().contains(speaker->index()));

    // The next chunk again drops the convolution delay.
    d->process(silence(0.2), std::nullopt);
    // After the restart the first chunk again withholds convDelay = 2 frames, so processed frames
    // trail fed frames by 2.
    EXPECT_EQ(d->numFramesProcessed(), d->framesFedToModel() - 2);
}

TEST_F(LSEENDDiarizerTest, NamedEnrolmentAndCleanup) {
    auto d = diarizer();
    const auto enrolment = concat({silence(0.3), testsupport::renderVoice(Voice::low, 0.6)});
    // With every slot free, the voice lands in slot 0.
    const auto speaker = d->enrollSpeaker(enrolment, std::nullopt, "Alice", false);
    ASSERT_NE(speaker, nullptr);
    EXPECT_EQ(speaker->name(), "Alice");
    EXPECT_EQ(speaker->index(), 0);

    // With every slot named and no overwriting, the voice cannot be given another name.
    d->timeline()->upsertSpeaker(std::string("X"), int64_t{1});
    d->timeline()->upsertSpeaker(std::string("Y"), int64_t{2});
    // All three slots now carry names: without overwriting the enrolment returns null, while
    // overwriting renames the speaker in slot 0.
    EXPECT_EQ(d->enrollSpeaker(enrolment, std::nullopt, "Bob", false), nullptr);
    const auto renamed = d->enrollSpeaker(enrolment, std::nullopt, "Bob", true);
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(renamed->name(), "Bob");
    EXPECT_EQ(renamed->index(), 0);  // the slot the voice drives most

    // Silence activates nobody: nothing enrolled.
    EXPECT_EQ(d->enrollSpeaker(silence(0.5), std::nullopt, "Carol", false), nullptr);

    // cleanup drops the model: the diarizer is unavailable, reports no speaker count and throws on
    // process, yet the timeline keeps its speakers.
    d->cleanup();
    EXPECT_FALSE(d->isAvailable());
    EXPECT_FALSE(d->numSpeakers());
    EXPECT_TRUE(d->timeline()->speakers().contains(0));
    EXPECT_THROW(d->process(), LSEENDError);
}

}  // namespace
}  // namespace sonavex

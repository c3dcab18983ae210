// The StyleTTS2 synthesis chain over working fixture stages: alignment, shift, trim, buckets, styles and noise.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2GlueOps.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Synthesizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/styletts2/StyleTTS2Fixtures.hpp"

using namespace sonavex;
namespace fixtures = sonavex::testsupport::styletts2;
using sonavex::testing::expectError;
using Kind = StyleTTS2Error::Kind;

namespace {

// Shared fixture. It writes the fixture stage folder into a temporary directory, loads a model
// store on CPU only, and builds a synthesizer over that store. `temp` is declared first, so it is
// destroyed last and the folder outlives the store that reads from it.
struct Chain {
    platform::fs::TemporaryDirectory temp{"styletts2-chain"};
    std::shared_ptr<StyleTTS2ModelStore> store;
    std::unique_ptr<StyleTTS2Synthesizer> synthesizer;
    Chain() {
        fixtures::writeStageFolder(temp.path() / "styletts2");
        store = std::make_shared<StyleTTS2ModelStore>(temp.path(), platform::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        synthesizer = std::make_unique<StyleTTS2Synthesizer>(store);
    }
};

// Function-local static: the chain is built on first use and then shared by every test in this
// file. Stage records therefore carry over from earlier calls, which is why tests call
// `clearStageRecords` before the run they inspect.
Chain& chain() {
    static Chain c;
    return c;
}

// Eighty values per frame times the 3 frames that `run` passes. The refusals below show the
// synthesizer checks the mel length against 80 × the frame count: 79 values for one frame is
// refused, and so is 80 × 2^62.
const std::vector<float> mel(80 * 3, 0.5f);

// The defaults (alpha 0.3, beta 0.7, seed 7) are used wherever a test does not look at style
// weights or noise.
std::vector<float> run(const std::vector<int32_t>& ids, float alpha = 0.3f, float beta = 0.7f, uint64_t seed = 7) {
    return chain().synthesizer->synthesize(ids, mel, 3, alpha, beta, seed);
}

// 300 samples per frame of each token's id, every frame one later (the first repeated), less the last 50 samples.
std::vector<float> expectedAudio(const std::vector<int32_t>& ids) {
    std::vector<float> frames;
    for (int32_t id : ids) frames.insert(frames.end(), size_t(fixtures::designedDuration(id)), float(id));
    std::vector<float> shifted(frames.size());
    // Index 0 is copied twice and the last frame's value is dropped, so the frame count stays the
    // same. For frames {0, 43, 43}, shifted is {0, 0, 43}.
    for (size_t t = 0; t < frames.size(); ++t) shifted[t] = frames[t == 0 ? 0 : t - 1];
    std::vector<float> audio;
    for (float v : shifted) audio.insert(audio.end(), 300, v);
    // For the five tokens in the first test, the 9 frames give 2700 samples, trimmed to 2650.
    // Every case here has at least one frame, so there are always at least 50 samples to remove.
    audio.resize(audio.size() - 50);
    return audio;
}

// Ids cycle through 1 to 170 and never include 0. For example, `ids(172)` ends with 1, 2.
std::vector<int32_t> ids(size_t n) {
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = int32_t(1 + i % 170);
    return out;
}

}  // namespace

TEST(StyleTTS2Synthesis, AlignmentShiftAndTrimShowInTheAudio) {
    fixtures::clearStageRecords();
    const std::vector<int32_t> tokens{0, 43, 44, 16, 45};
    const auto audio = run(tokens);
    // One comparison checks the per-token durations, the one-frame shift and the 50-sample trim
    // together.
    EXPECT_EQ(audio, expectedAudio(tokens));
    EXPECT_EQ(audio.size(), 9u * 300 - 50);
    // The text mask is recorded as a 0 for each of the five tokens.
    EXPECT_EQ(fixtures::recordedInput("text_encoder.text_mask"), std::vector<float>(5, 0.0f));
    EXPECT_EQ(fixtures::recordedInput("ref_encoder.mel"), mel);
    EXPECT_EQ(fixtures::recordedInput("decoder_upsample.x_pre").size(), 512u * 18);
    // gtest evaluates the streamed message only when the check fails, so `front()` is never called
    // on an empty list.
    EXPECT_TRUE(fixtures::stageViolations().empty()) << fixtures::stageViolations().front();
}

TEST(StyleTTS2Synthesis, TokenCountsChooseThePaddedLength) {
    // Each pair is a token count and the padded length expected on the BERT input: 1 and 57 fit
    // 57, 58 needs 64, 65 needs 128.
    for (const auto& [n, padded] : std::vector<std::pair<size_t, size_t>>{{1, 57}, {57, 57}, {58, 64}, {65, 128},
                                                                          {256, 256}}) {
        fixtures::clearStageRecords();
        const auto tokens = ids(n);
        EXPECT_EQ(run(tokens), expectedAudio(tokens)) << n;
        const auto bertTokens = fixtures::recordedInput("bert.tokens");
        ASSERT_EQ(bertTokens.size(), padded) << n;
        // The last padded slot holds the final token only when the count fills the bucket exactly.
        // Otherwise it is zero padding.
        EXPECT_EQ(bertTokens[padded - 1], padded == n ? float(tokens.back()) : 0.0f) << n;
        EXPECT_EQ(fixtures::recordedInput("fused_diffusion_sampler.embedding").size(), padded * 2) << n;
        // The duration predictor receives only the real tokens, three values each, with no
        // padding.
        EXPECT_EQ(fixtures::recordedInput("duration_predictor.d_en").size(), n * 3) << n;
        EXPECT_TRUE(fixtures::stageViolations().empty()) << fixtures::stageViolations().front();
    }
    fixtures::clearStageRecords();
    // 257 is above the largest bucket, 256. It is refused before the text encoder runs, as the
    // next line checks.
    expectError<StyleTTS2Error>([] { run(ids(257)); }, Kind::noBucketAvailable,
                                "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
    EXPECT_EQ(fixtures::stageCalls("text_encoder"), 0);
}

TEST(StyleTTS2Synthesis, StyleWeightsAndSeededNoise) {
    const float reference = fixtures::referenceStyle + 0.5f / 1000.0f;
    // With alpha and beta both 1, every style input takes the predicted style alone.
    run({43, 44}, 1.0f, 1.0f, 5);
    // The predicted style value is the fixture constant plus the first value of the initial noise,
    // read back from the run just made.
    const float predicted = fixtures::predictedStyle + fixtures::recordedInput("fused_diffusion_sampler.noise_init")[0];
    for (const char* input : {"decoder_pre.ref", "decoder_upsample.ref", "duration_predictor.s", "fused_f0n_har_source.s"}) {
        const auto values = fixtures::recordedInput(input);
        ASSERT_EQ(values.size(), 128u) << input;
        EXPECT_FLOAT_EQ(values[17], predicted) << input;
    }
    // With both weights at 0, the decoder and the duration predictor take the reference style
    // alone.
    run({43, 44}, 0.0f, 0.0f, 5);
    EXPECT_FLOAT_EQ(fixtures::recordedInput("decoder_pre.ref")[3], reference);
    EXPECT_FLOAT_EQ(fixtures::recordedInput("duration_predictor.s")[3], reference);
    run({43, 44}, 0.25f, 0.75f, 5);
    // The decoder's style follows alpha, while the duration predictor's style (next line) follows
    // beta: 0.75 on the predicted style and 0.25 on the reference.
    EXPECT_FLOAT_EQ(fixtures::recordedInput("decoder_pre.ref")[0], 0.25f * predicted + 0.75f * reference);
    EXPECT_FLOAT_EQ(fixtures::recordedInput("duration_predictor.s")[0], 0.75f * predicted + 0.25f * reference);

    // The noise: 256 + 4 × 256 draws of the seeded source; same seed, same inputs.
    run({43}, 0.3f, 0.7f, 0);
    const auto zeroInit = fixtures::recordedInput("fused_diffusion_sampler.noise_init");
    const auto zeroAux = fixtures::recordedInput("fused_diffusion_sampler.noises_aux");
    // Seed 0 yields the same noise as this constant, as the run with that seed confirms: the
    // initial noise takes the first 256 draws and the auxiliary noise the next 1024.
    StyleTTS2NoiseSource source(0xdeadbeefcafebabeULL);
    EXPECT_EQ(zeroInit, source.nextGaussianArray(256));
    EXPECT_EQ(zeroAux, source.nextGaussianArray(1024));
    run({43}, 0.3f, 0.7f, 0xdeadbeefcafebabeULL);
    EXPECT_EQ(fixtures::recordedInput("fused_diffusion_sampler.noise_init"), zeroInit);
    run({43}, 0.3f, 0.7f, 1);
    // Any other seed, such as 1, must change the initial noise.
    EXPECT_NE(fixtures::recordedInput("fused_diffusion_sampler.noise_init"), zeroInit);
}

TEST(StyleTTS2Synthesis, BadCallerInputIsRefused) {
    // 79 values for one frame is not 80 × 1.
    expectError<StyleTTS2Error>([] { chain().synthesizer->synthesize({43}, std::vector<float>(79, 0.0f), 1, 0.3f, 0.7f, 1); },
                                Kind::invalidTensorShape);
    // An empty token list is refused as a shape error as well.
    expectError<StyleTTS2Error>([] { chain().synthesizer->synthesize({}, mel, 3, 0.3f, 0.7f, 1); },
                                Kind::invalidTensorShape);
    // 80 x 2^62 wraps to 0 in 64 bits: an empty mel with that frame count is refused before any stage runs.
    fixtures::clearStageRecords();
    try {
        chain().synthesizer->synthesize({43}, {}, int64_t{1} << 62, 0.3f, 0.7f, 1);
        ADD_FAILURE() << "an overflowing reference size was accepted";
    } catch (const StyleTTS2Error& e) {
        EXPECT_EQ(e.kind(), Kind::invalidTensorShape);
        // The error detail names the refused input, `ref_encoder.mel`.
        EXPECT_EQ(e.detail(), "ref_encoder.mel");
    }
    EXPECT_EQ(fixtures::stageCalls("text_encoder"), 0);
    EXPECT_EQ(fixtures::stageCalls("bert"), 0);
    // A mel given directly with a value that is not a number is refused as the audio path refuses such a sample, and
    // a blend weight that is not one as invalid style weights: both before any stage runs.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> badMel = mel;
    badMel[7] = nan;
    const std::string weights = "StyleTTS2 style weights are invalid: ";
    const struct {
        std::vector<float> mel;
        float alpha, beta;
        Kind kind;
        std::string description;
    } refused[] = {
        {badMel, 0.3f, 0.7f, Kind::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: reference mel holds a value that is not a finite number"},
        {mel, nan, 0.7f, Kind::invalidStyleWeights, weights + "alpha nan and beta 0.700000 must be finite numbers"},
        {mel, 0.3f, nan, Kind::invalidStyleWeights, weights + "alpha 0.300000 and beta nan must be finite numbers"},
        {mel, inf, 0.7f, Kind::invalidStyleWeights, weights + "alpha inf and beta 0.700000 must be finite numbers"},
    };
    // Each case must fail before any stage runs. No text encoder or decoder_pre call may be
    // recorded.
    for (const auto& c : refused) {
        fixtures::clearStageRecords();
        try {
            chain().synthesizer->synthesize({43}, c.mel, 3, c.alpha, c.beta, 1);
            ADD_FAILURE() << "accepted " << c.alpha << " " << c.beta;
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.description(), c.description);
        }
        EXPECT_EQ(fixtures::stageCalls("text_encoder"), 0) << c.alpha << " " << c.beta;
        EXPECT_EQ(fixtures::stageCalls("decoder_pre"), 0);
    }
    // The store gets no folder and is never loaded, so synthesis reports `notInitialized` rather
    // than a missing file.
    StyleTTS2Synthesizer unloaded(std::make_shared<StyleTTS2ModelStore>(std::nullopt, platform::MLComputeUnits::cpuOnly));
    expectError<StyleTTS2Error>([&] { unloaded.synthesize({43}, mel, 3, 0.3f, 0.7f, 1); }, Kind::notInitialized);
}

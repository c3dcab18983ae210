/*
 * Covers the pieces in front of the unified decoder: config geometry and validation, the streaming
 * windower that plans which samples each encoder call sees, the mel extractor that turns a window
 * into normalised features, and the feature providers that name model inputs. Windows are frames
 * of 1280 samples with 70 frames of left context, and mel frames use a 160-sample hop. The
 * windower is called repeatedly with the total sample count and returns one plan per call; its
 * plans feed the extractor, which can reuse frames kept from an earlier window when given the
 * window's absolute start.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>

#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

using Plan = UnifiedStreamingWindower::Plan;

TEST(UnifiedConfig, DerivedValuesOfTheCatalogueConfigurations) {
    struct Case {
        int64_t chunk, right, latency;
        const char* suffix;
        int64_t window, melFrames;
    };
    // Latency is (chunk + right) × 80 ms, e.g. 26 × 80 = 2080; the window is (70 + chunk + right)
    // × 1280 samples, e.g. 96 × 1280 = 122880; mel frames are window / 160 + 1, e.g. 768 + 1 =
    // 769.
    for (const Case& c : {Case{13, 13, 2080, "70_13_13", 122880, 769}, Case{7, 7, 1120, "70_7_7", 107520, 673},
                          Case{2, 2, 320, "70_2_2", 94720, 593}, Case{7, 1, 640, "70_7_1", 99840, 625}}) {
        const auto config = UnifiedConfig::streaming(c.chunk, c.right);
        EXPECT_EQ(config.latencyMs(), c.latency) << c.suffix;
        EXPECT_EQ(config.contextSuffix(), c.suffix);
        EXPECT_EQ(config.windowSamples(), c.window) << c.suffix;
        EXPECT_EQ(config.chunkSamples(), c.chunk * 1280);
        EXPECT_EQ(config.rightSamples(), c.right * 1280);
        EXPECT_EQ(UnifiedMelExtractor(128, config.windowSamples()).totalFrames, c.melFrames) << c.suffix;
    }
    // 240000 / 160 + 1 = 1501.
    EXPECT_EQ(UnifiedMelExtractor(128, 240000).totalFrames, 1501);
}

TEST(UnifiedConfig, UnusableGeometryIsRefusedNamingTheField) {
    struct Case {
        UnifiedConfig config;
        const char* field;
    };
    auto with = [](auto change) {
        auto c = UnifiedConfig::streaming(13, 13);
        change(c);
        return c;
    };
    for (const Case& c : {Case{with([](auto& x) { x.chunkFrames = 0; }), "chunkFrames"},
                          Case{with([](auto& x) { x.frameSamples = 0; }), "frameSamples"},
                          Case{with([](auto& x) { x.frameSamples = -1280; }), "frameSamples"},
                          Case{with([](auto& x) { x.sampleRate = 0; }), "sampleRate"},
                          Case{with([](auto& x) { x.leftFrames = INT64_MAX; }), "windowSamples"}}) {
        auto e = sonavex::testing::caughtError<ASRError>([&] { c.config.validate(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), ASRError::Kind::processingFailed);
        EXPECT_NE(std::string(e->what()).find(c.field), std::string::npos) << e->what();
    }
    EXPECT_NO_THROW(UnifiedConfig::streaming(2, 2).validate());
}

TEST(UnifiedConfig, PrecisionRawValues) {
    EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("int8"), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("fp16"), UnifiedEncoderPrecision::fp16);
    // Only int8 and fp16 parse; fp32 gives an empty result.
    EXPECT_FALSE(UnifiedEncoderPrecision::fromRawValue("fp32"));
}

TEST(UnifiedStreamingWindower, PlansChunkByChunkWithLeftContext) {
    UnifiedStreamingWindower w(UnifiedConfig::streaming(13, 13));
    EXPECT_FALSE(w.nextWindow(33279, false));
    // A plan holds the start sample, end sample, start frame (start / 1280) and look-ahead frames.
    EXPECT_EQ(w.nextWindow(33280, false), (Plan{0, 33280, 0, 13}));
    EXPECT_FALSE(w.nextWindow(49919, false));
    // Each further window needs one more chunk, 33280 + 16640 = 49920, and still starts at 0 while
    // shorter than the 122880-sample window.
    EXPECT_EQ(w.nextWindow(49920, false), (Plan{0, 49920, 0, 13}));
    // Several chunks at once are planned one per call; the plan ending at 133120 is the first to drop audio.
    std::optional<Plan> last;
    while (auto plan = w.nextWindow(133120, false)) last = plan;
    EXPECT_EQ(last, (Plan{10240, 133120, 8, 13}));
    EXPECT_EQ(last->endSample - last->startSample, 122880);
}

TEST(UnifiedStreamingWindower, FinalFlush) {
    {
        UnifiedStreamingWindower w(UnifiedConfig::streaming(13, 13));
        EXPECT_FALSE(w.nextWindow(1000, false));
        // The final plan covers the whole short stream with no look-ahead; after it no plan comes,
        // even when more audio is reported.
        EXPECT_EQ(w.nextWindow(1000, true), (Plan{0, 1000, 0, 0}));
        EXPECT_FALSE(w.nextWindow(1000, true));
        EXPECT_FALSE(w.nextWindow(5000, true));
    }
    {
        // A final end off the frame grid starts at the first frame boundary at or after end - window.
        UnifiedStreamingWindower w(UnifiedConfig::streaming(13, 13));
        std::vector<Plan> plans;
        while (auto plan = w.nextWindow(130000, true)) plans.push_back(*plan);
        ASSERT_FALSE(plans.empty());
        // 130000 − 122880 = 7120, and the next frame boundary is 7680 = 6 × 1280.
        EXPECT_EQ(plans.back(), (Plan{7680, 130000, 6, 0}));
        EXPECT_EQ(plans[plans.size() - 2].rightContextFrames, 13);
    }
    {
        // Audio ending exactly on the last regular window still flushes its look-ahead.
        UnifiedStreamingWindower w(UnifiedConfig::streaming(13, 13));
        ASSERT_TRUE(w.nextWindow(33280, false));
        // The regular window left its 13 look-ahead frames undecided, so the flush repeats the
        // span with none.
        EXPECT_EQ(w.nextWindow(33280, true), (Plan{0, 33280, 0, 0}));
        EXPECT_FALSE(w.nextWindow(33280, true));
    }
    {
        UnifiedStreamingWindower w(UnifiedConfig::streaming(13, 13));
        // Planning nothing leaves the flush unspent, so a later call with audio can still flush.
        EXPECT_FALSE(w.nextWindow(0, true));  // an empty stream plans nothing and stays open
        EXPECT_FALSE(w.finalFlushEmitted);
    }
}

TEST(UnifiedMelExtractor, NormalisesOverTheRealFramesOnly) {
    // 94720 is the 2/2 window, so the output has 94720 / 160 + 1 = 593 frames.
    UnifiedMelExtractor extractor(128, 94720);
    std::vector<float> window(94720, 0.0f);
    for (size_t i = 0; i < 16000; ++i) window[i] = 0.3f * static_cast<float>(std::sin(0.2 * static_cast<double>(i)));
    const auto f = extractor.features(window, 16000);
    ASSERT_EQ(f.mel->shape(), (std::vector<int64_t>{1, 128, 593}));
    // The length is valid / 160 rounded down: 16000 / 160 = 100.
    EXPECT_EQ(f.length->get(int64_t{0}), 100);
    for (int64_t m : {0, 17, 127}) {
        double sum = 0, squares = 0;
        for (int64_t t = 0; t < 100; ++t) sum += f.mel->get({0, m, t});
        const double mean = sum / 100;
        for (int64_t t = 0; t < 100; ++t) squares += std::pow(f.mel->get({0, m, t}) - mean, 2);
        EXPECT_NEAR(mean, 0.0, 1e-4) << m;
        // The standard deviation uses the sample divisor n − 1 = 99.
        const double sd = std::sqrt(squares / 99);
        EXPECT_LT(sd, 1.0001) << m;
        for (int64_t t = 100; t < 593; ++t) ASSERT_EQ(f.mel->get({0, m, t}), 0.0) << m << " " << t;
    }
    // A window shorter than the extractor's window length is refused.
    EXPECT_THROW(extractor.features(std::vector<float>(1000), 1000), ASRError);
}

TEST(UnifiedMelExtractor, ShortValidCounts) {
    UnifiedMelExtractor extractor(128, 94720);
    std::vector<float> window(94720, 0.0f);
    for (size_t i = 0; i < 319; ++i) window[i] = 0.5f * static_cast<float>(std::sin(0.3 * static_cast<double>(i)));
    struct Case {
        int64_t valid;
        int64_t length;
    };
    // 159 samples give 0 frames, 160 give 1, and 319 still give 1.
    for (const Case& c : {Case{0, 0}, Case{159, 0}, Case{160, 1}, Case{319, 1}}) {
        const auto f = extractor.features(window, c.valid);
        EXPECT_EQ(f.length->get(int64_t{0}), c.length) << c.valid;
        // Below one hop everything is zero; a single frame normalises with divisor 1 to zero too.
        for (int64_t i = 0; i < f.mel->count(); ++i) ASSERT_EQ(f.mel->get(i), 0.0) << c.valid << " " << i;
    }
}

// Frames kept from one streaming window to the next give the features a fresh computation of each window gives,
// bit for bit, for both look-aheads and a final window shorter than the rest; a new stream forgets them.
TEST(UnifiedMelExtractor, KeptFramesMatchAFreshComputationOfEveryWindow) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    auto stream = [&](size_t count) {
        std::vector<float> audio(count);
        for (size_t i = 0; i < count; ++i)
            audio[i] = 0.4f * static_cast<float>(std::sin(0.013 * static_cast<double>(i))) + noise(rng);
        return audio;
    };
    for (int64_t chunk : {13, 2}) {
        const auto config = UnifiedConfig::streaming(chunk, chunk);
        UnifiedMelExtractor kept(128, config.windowSamples()), fresh(128, config.windowSamples());
        for (int round = 0; round < 2; ++round) {
            // The second stream reuses the positions of the first with other audio.
            const auto audio = stream(static_cast<size_t>(config.windowSamples() * 2 + 12345 * (round + 1)));
            UnifiedStreamingWindower windower(config);
            int windows = 0;
            while (auto plan = windower.nextWindow(static_cast<int64_t>(audio.size()), true)) {
                std::vector<float> window(static_cast<size_t>(config.windowSamples()), 0.0f);
                // Each window is zero-padded to full length, and only end − start samples count as
                // valid.
                std::copy(audio.begin() + plan->startSample, audio.begin() + plan->endSample, window.begin());
                const int64_t valid = plan->endSample - plan->startSample;
                // Passing the absolute start lets the kept extractor reuse frames computed at the
                // same positions in earlier windows.
                const auto a = kept.features(window, valid, plan->startSample);
                const auto b = fresh.features(window, valid);
                ASSERT_EQ(a.length->get(int64_t{0}), b.length->get(int64_t{0}));
                ASSERT_EQ(a.mel->count(), b.mel->count());
                const float* x = a.mel->data<float>();
                const float* y = b.mel->data<float>();
                for (int64_t i = 0; i < a.mel->count(); ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(x[i]), std::bit_cast<uint32_t>(y[i]))
                        << "chunk " << chunk << " round " << round << " window " << windows << " element " << i;
                ++windows;
            }
            EXPECT_GT(windows, 3);
            // Without forgetting, the second round would reuse frames kept at the same positions
            // from the first round's different audio.
            kept.forgetFrames();
        }
    }
}

TEST(UnifiedFeatureProviders, AnswerByNameLengthAndFirstCharacter) {
    using platform::MLMultiArray;
    using platform::MLMultiArrayDataType;
    auto a = [](double v) {
        auto x = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
        x->set(int64_t{0}, v);
        return x;
    };
    auto value = [](const platform::MLFeatureProvider& p, const std::string& name) {
        return p.featureValue(name)->multiArrayValue()->get(int64_t{0});
    };
    // The encoder provider takes mel first, then mel_length.
    const UnifiedEncoderFeatureProvider encoder(a(1), a(2));
    EXPECT_EQ(encoder.featureNames(), (std::set<std::string>{"mel", "mel_length"}));
    EXPECT_EQ(value(encoder, "mel"), 1);
    EXPECT_EQ(value(encoder, "mel_length"), 2);
    // The decoder provider takes h_in, c_in, targets and target_length in that order, unlike the
    // order of its feature names.
    const UnifiedDecoderFeatureProvider decoder(a(1), a(2), a(3), a(4));
    EXPECT_EQ(decoder.featureNames(), (std::set<std::string>{"targets", "target_length", "h_in", "c_in"}));
    EXPECT_EQ(value(decoder, "h_in"), 1);
    EXPECT_EQ(value(decoder, "c_in"), 2);
    EXPECT_EQ(value(decoder, "targets"), 3);
    EXPECT_EQ(value(decoder, "target_length"), 4);
    const UnifiedJointDecisionFeatureProvider joint(a(1), a(2));
    EXPECT_EQ(joint.featureNames(), (std::set<std::string>{"encoder_step", "decoder_step"}));
    EXPECT_EQ(value(joint, "encoder_step"), 1);
    EXPECT_EQ(value(joint, "decoder_step"), 2);
}

}  // namespace
}  // namespace sonavex

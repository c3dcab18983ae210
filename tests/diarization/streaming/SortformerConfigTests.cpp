/*
 * Checks `SortformerConfig`: that each preset carries its variant and maps to its bundle path, and
 * which pairs of configs count as compatible. It also checks how the constructor clamps chunk
 * length, cache length and cache update period, and what frame counts and durations the presets
 * derive. Settings whose frame arithmetic overflows 64 bits must raise a configuration error, in
 * the constructor or in the derived-count methods, while values just inside the range are
 * accepted.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "Sonavex/diarization/streaming/SortformerConfig.hpp"
#include "Sonavex/diarization/streaming/SortformerTypes.hpp"

using namespace sonavex;
namespace MN = sonavex::ModelNames;

TEST(SortformerConfigRecord, PresetsAndBundlesOfEveryVariant) {
    using MN::Sortformer::ModelPrecision;
    using MN::Sortformer::Variant;
    // Every variant's preset must report that variant, be compatible with itself and name the
    // variant's own bundle file.
    for (Variant v : Variant::allCases()) {
        const SortformerConfig config = SortformerConfig::preset(v);
        EXPECT_EQ(config.modelVariant(), std::optional<Variant>(v));
        EXPECT_TRUE(SortformerConfig::preset(v).isCompatible(config)) << v.name();
        EXPECT_EQ(MN::Sortformer::bundle(config), v.fileName());
    }
    EXPECT_FALSE(SortformerConfig::preset(Variant::highContextV2).isCompatible(SortformerConfig::preset(Variant::fastV2)));
    // The FIFO length alone separates fast from balanced.
    EXPECT_FALSE(SortformerConfig::preset(Variant::balancedV2).isCompatible(SortformerConfig::fastV2()));
    SortformerConfig bigCache = SortformerConfig::fastV2_1();
    // Changing only the speaker cache length is enough to break compatibility.
    bigCache.spkcacheLen = 200;
    EXPECT_FALSE(SortformerConfig::preset(Variant::fastV2_1).isCompatible(bigCache));

    // The arguments are variant, precision, chunk length, left and right context, FIFO length,
    // cache length, update period, silence threshold, silence frames per speaker, the four score
    // and boost rates, minimum positive rate and debug mode.
    SortformerConfig palettized(Variant::efficientV2_1, ModelPrecision::palettized, 25, 1, 7, 40, 188, 31, 0.2f, 3,
                                0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    // The bundle path combines the precision folder with the variant's file name.
    EXPECT_EQ(MN::Sortformer::bundle(palettized), "v3/palettized/SortformerEfficient_v2.1.mlmodelc");
    SortformerConfig noVariant(std::nullopt, ModelPrecision::fp16, 6, 1, 7, 40, 188, 31, 0.2f, 3, 0.25f, 0.05f, 0.75f,
                               1.5f, 0.5f, false);
    // Without a variant there is no bundle to name.
    EXPECT_EQ(MN::Sortformer::bundle(noVariant), std::nullopt);
}

TEST(SortformerConfigRecord, ClampsPresetsAndDerivedValues) {
    using V = SortformerConfig::Variant;
    auto make = [](std::int64_t chunkLen, std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t period,
                   std::int64_t silPerSpk) {
        return SortformerConfig(V::fastV2_1, SortformerConfig::ModelPrecision::fp16, chunkLen, 1, 7, fifoLen,
                                spkcacheLen, period, 0.2f, silPerSpk, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    };
    // Chunk lengths below 1 are raised to 1.
    EXPECT_EQ(make(0, 40, 188, 31, 3).chunkLen, 1);
    EXPECT_EQ(make(-5, 40, 188, 31, 3).chunkLen, 1);
    // A cache length of 10 is raised to 16 with these settings.
    EXPECT_EQ(make(6, 40, 10, 31, 3).spkcacheLen, 16);
    // The update period is held between the chunk length and FIFO plus chunk: 100 drops to 40 + 6
    // = 46, and 2 rises to 6.
    EXPECT_EQ(make(6, 40, 188, 100, 3).spkcacheUpdatePeriod, 46);
    EXPECT_EQ(make(6, 40, 188, 2, 3).spkcacheUpdatePeriod, 6);
    // The period clamp uses the clamped chunk length.
    EXPECT_EQ(make(0, 0, 188, 5, 3).spkcacheUpdatePeriod, 1);

    const SortformerConfig d = SortformerConfig::defaults();
    EXPECT_EQ(d.modelVariant(), std::optional<V>(V::fastV2_1));
    // Each output frame spans 8 mel strides of 160 samples at 16 kHz: 8 * 160 / 16000 = 0.08 s.
    EXPECT_EQ(d.frameDurationSeconds(), 0.08f);
    // Chunk mel frames are (left + chunk + right) * 8: (1 + 6 + 7) * 8 = 112, and for high context
    // (1 + 340 + 40) * 8 = 3048. Core frames are chunk * 8: 48 and 2720.
    EXPECT_EQ(d.chunkMelFrames(), 112);
    EXPECT_EQ(d.coreFrames(), 48);
    EXPECT_EQ(SortformerConfig::highContextV2().chunkMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::highContextV2().coreFrames(), 2720);
    // The v2 and v2.1 fast presets share settings and are compatible; fast and balanced are not.
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));

    struct Preset { SortformerConfig config; V variant; std::int64_t chunkLen, right, fifo, period; };
    const Preset presets[] = {
        {SortformerConfig::fastV2(), V::fastV2, 6, 7, 40, 31},
        {SortformerConfig::fastV2_1(), V::fastV2_1, 6, 7, 40, 31},
        {SortformerConfig::balancedV2(), V::balancedV2, 6, 7, 188, 144},
        {SortformerConfig::balancedV2_1(), V::balancedV2_1, 6, 7, 188, 144},
        {SortformerConfig::highContextV2(), V::highContextV2, 340, 40, 40, 340},
        {SortformerConfig::highContextV2_1(), V::highContextV2_1, 340, 40, 40, 340},
        {SortformerConfig::efficientV2_1(), V::efficientV2_1, 25, 7, 40, 31},
    };
    for (const auto& p : presets) {
        const auto& c = p.config;
        SCOPED_TRACE(p.variant.name());
        EXPECT_EQ(c.modelVariant(), std::optional<V>(p.variant));
        EXPECT_EQ(c.precision, SortformerConfig::ModelPrecision::fp16);
        EXPECT_EQ(c.chunkLen, p.chunkLen);
        EXPECT_EQ(c.chunkLeftContext, 1);
        EXPECT_EQ(c.chunkRightContext, p.right);
        EXPECT_EQ(c.fifoLen, p.fifo);
        EXPECT_EQ(c.spkcacheLen, 188);
        EXPECT_EQ(c.spkcacheUpdatePeriod, p.period);
        EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
        EXPECT_FALSE(c.debugMode);
        EXPECT_EQ(c.silenceThreshold, 0.2f);
        EXPECT_EQ(c.predScoreThreshold, 0.25f);
        EXPECT_EQ(c.scoresBoostLatest, 0.05f);
        EXPECT_EQ(c.strongBoostRate, 0.75f);
        EXPECT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_EQ(c.minPosScoresRate, 0.5f);
        EXPECT_EQ(c.numSpeakers, 4);
        EXPECT_EQ(c.preEncoderDims, 512);
        EXPECT_EQ(c.subsamplingFactor, 8);
        EXPECT_EQ(c.sampleRate, 16000);
        EXPECT_EQ(c.melWindow, 400);
        EXPECT_EQ(c.melStride, 160);
        EXPECT_EQ(c.melFeatures, 128);
        EXPECT_EQ(c.maxIndex, 99999);
        // Presets already satisfy the clamps: rebuilding one through the initializer changes nothing.
        SortformerConfig rebuilt(c.modelVariant(), c.precision, c.chunkLen, c.chunkLeftContext, c.chunkRightContext,
                                 c.fifoLen, c.spkcacheLen, c.spkcacheUpdatePeriod, c.silenceThreshold,
                                 c.spkcacheSilFramesPerSpk, c.predScoreThreshold, c.scoresBoostLatest,
                                 c.strongBoostRate, c.weakBoostRate, c.minPosScoresRate, c.debugMode);
        EXPECT_EQ(rebuilt.spkcacheUpdatePeriod, c.spkcacheUpdatePeriod);
        EXPECT_EQ(rebuilt.spkcacheLen, c.spkcacheLen);
    }
}

// Settings whose frame arithmetic leaves 64 bits are refused with a configuration error, never a wrapped size or a
// stopped process; settings at the edge that still fit are accepted.
TEST(SortformerConfigRecord, OverflowingSettingsAreAConfigurationError) {
    using V = SortformerConfig::Variant;
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    auto make = [](std::int64_t chunkLen, std::int64_t left, std::int64_t right, std::int64_t fifoLen,
                   std::int64_t silPerSpk) {
        return SortformerConfig(V::fastV2_1, SortformerConfig::ModelPrecision::fp16, chunkLen, left, right, fifoLen,
                                188, 31, 0.2f, silPerSpk, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    };
    struct Case { const char* name; std::function<void()> call; };
    const Case cases[] = {
        {"cache silence frames per speaker", [&] { make(6, 1, 7, 40, big); }},
        {"cache silence frames times speakers", [&] { make(6, 1, 7, 40, big / 2); }},
        {"FIFO plus chunk", [&] { make(6, 1, 7, big, 3); }},
        {"chunk mel frames", [&] { (void)make(big / 4, 1, 7, 40, 3).chunkMelFrames(); }},
        {"core frames", [&] { (void)make(big / 4, 0, 0, 40, 3).coreFrames(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the call returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& e) {
            EXPECT_EQ(e.kind(), SortformerError::Kind::configurationError);
            EXPECT_NE(e.description().find("Configuration error: settings overflow"), std::string::npos)
                << e.description();
        }
    }
    // (max / 8 - 8) * 8 stays below the 64-bit limit, so this config and its core count are
    // accepted.
    const SortformerConfig edge = make(big / 8 - 8, 0, 0, 40, 3);
    EXPECT_EQ(edge.coreFrames(), (big / 8 - 8) * 8);
}

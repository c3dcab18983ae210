// Offline diarizer configuration: validation rules in order with their exact texts, derived sample counts, presets,
// aliases and speaker-count shortcuts; the error texts; the VBx output's derived counts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"

namespace sonavex {
namespace {

using Config = OfflineDiarizerConfig;
using Kind = OfflineDiarizationError::Kind;

// One row of the validation table: a label for the trace, an edit applied to a fresh default
// config, and the error kind and exact description expected from validate().
struct RuleCase {
    const char* name;
    // Applied to a copy of Config::defaults(), so each case changes only the fields it names and
    // sees no other case's edits.
    std::function<void(Config&)> change;
    Kind kind;
    const char* description;  // empty: passes
};

// The rules are checked in a fixed order and validate() throws at the first one that fails, so a
// case that breaks two rules expects the earlier rule's text. Non-finite values print as "nan" or
// "inf", and doubles print with at least one decimal place.
TEST(OfflineDiarizerConfig, ValidationRulesInOrderWithExactTexts) {
    // std::nan("") gives a quiet NaN; the threshold rule must reject it, even though every ordered
    // comparison with NaN is false.
    const double nan = std::nan("");
    const std::vector<RuleCase> cases = {
        {"defaults", [](Config&) {}, Kind::invalidConfiguration, ""},
        {"threshold 2 passes", [](Config& c) { c.clustering.threshold = 2.0; }, Kind::invalidConfiguration, ""},
        {"threshold 0", [](Config& c) { c.clustering.threshold = 0.0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold nan", [&](Config& c) { c.clustering.threshold = nan; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {"threshold before batch size",
         [](Config& c) {
             // A threshold of 2.5 and a batch size of 0 break two rules, and only the threshold
             // text comes back. This pins the threshold check ahead of the batch-size check.
             c.clustering.threshold = 2.5;
             c.embedding.batchSize = 0;
         },
         Kind::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, 2], got 2.5"},
        {"Fb", [](Config& c) { c.clustering.warmStartFb = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=0.0)"},
        {"window", [](Config& c) { c.segmentation.windowDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.0"},
        {"rate", [](Config& c) { c.segmentation.sampleRate = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio 1 passes", [](Config& c) { c.segmentation.stepRatio = 1.0; }, Kind::invalidConfiguration, ""},
        {"step ratio", [](Config& c) { c.segmentation.stepRatio = 1.5; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"batch 0", [](Config& c) { c.embedding.batchSize = 0; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"batch 33", [](Config& c) { c.embedding.batchSize = 33; }, Kind::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations", [](Config& c) { c.vbx.maxIterations = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance", [](Config& c) { c.vbx.convergenceTolerance = 0; }, Kind::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment", [](Config& c) { c.embedding.minSegmentDurationSeconds = -0.1; }, Kind::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap", [](Config& c) { c.postProcessing.minGapDurationSeconds = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"zero vote", [](Config& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; }, Kind::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
        {"min on", [](Config& c) { c.segmentation.minDurationOn = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"min off", [](Config& c) { c.segmentation.minDurationOff = -1; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset above onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Kind::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"equal thresholds pass",
         [](Config& c) {
             // Equal onset and offset thresholds pass, so the offset bound is inclusive: offset
             // may not exceed onset, but it may match it.
             c.segmentation.speechOnsetThreshold = 0.7f;
             c.segmentation.speechOffsetThreshold = 0.7f;
         },
         Kind::invalidConfiguration, ""},
        // After the sixteen rules: the window must be a usable number of samples.
        {"window below one sample", [](Config& c) { c.segmentation.windowDurationSeconds = 1e-5; },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds × sampleRate must be a finite count of at least one "
         "sample, got 0.16"},
        {"window overflows", [](Config& c) { c.segmentation.windowDurationSeconds = 1e300; }, Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds × sampleRate must be a finite count of at least one "
         "sample, got 1.6e+304"},
        {"window infinite", [](Config& c) { c.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity(); },
         Kind::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds × sampleRate must be a finite count of at least one "
         "sample, got inf"},
    };
    // The kind field is compared only for throwing cases. Batch-size rules report
    // Kind::invalidBatchSize and every other rule Kind::invalidConfiguration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = Config::defaults();
        c.change(config);
        // An empty description marks a case that must pass validation.
        if (std::string(c.description).empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            // ADD_FAILURE rather than FAIL, so the loop still runs the remaining cases after one
            // that did not throw. An exception of any other type escapes the catch and fails the
            // whole test.
            ADD_FAILURE() << "expected a throw";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// Window and step sample counts are computed and range-checked on each call, without validate()
// being run first.
TEST(OfflineDiarizerConfig, DerivedSampleCountsAreCheckedConversions) {
    Config config;
    // The default window is 10 s at 16000 Hz: 10 × 16000 = 160000 samples.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    // The default step is 0.2 of the window: 0.2 × 160000 = 32000 samples.
    EXPECT_EQ(config.samplesPerStep(), 32000);
    config.segmentation.stepRatio = 1.0;
    // A step ratio of 1 makes consecutive windows touch without overlapping: the step equals the
    // window.
    EXPECT_EQ(config.samplesPerStep(), 160000);
    config.segmentation.stepRatio = 1e-9;
    // 1e-9 × 160000 is 0.00016 samples, yet the step still counts as 1 sample, so a step never
    // reaches zero.
    EXPECT_EQ(config.samplesPerStep(), 1);
    config.segmentation.windowDurationSeconds = std::nan("");
    // A NaN window has no sample count and throws instead of converting to some arbitrary integer.
    EXPECT_THROW(config.samplesPerWindow(), OfflineDiarizationError);
    config.segmentation.windowDurationSeconds = 1e19;  // 1.6e23 samples: no 64-bit count
    // The step is derived from the window, so an overflowing window makes samplesPerStep throw as
    // well.
    EXPECT_THROW(config.samplesPerStep(), OfflineDiarizationError);
}

// Config::flat maps flat, single-level parameter names onto the nested sections. Fields left unset
// keep their preset values.
TEST(OfflineDiarizerConfig, FlatFormAliasesAndSpeakerShortcuts) {
    Config::FlatParameters p;
    p.clusteringThreshold = 0.9;
    p.windowDuration = 5.0;
    p.embeddingBatchSize = 8;
    p.embeddingSkipStrategy = Config::EmbeddingSkipStrategy::maskSimilarity(0.95f);
    p.segmentationMinDurationOff = 0.25;
    p.maxVBxIterations = 7;
    p.embeddingExportPath = "/tmp/out.json";
    Config flat = Config::flat(p);
    EXPECT_EQ(flat.clustering.threshold, 0.9);
    EXPECT_EQ(flat.segmentation.windowDurationSeconds, 5.0);
    EXPECT_EQ(flat.embedding.batchSize, 8);
    EXPECT_EQ(flat.embedding.skipStrategy, Config::EmbeddingSkipStrategy::maskSimilarity(0.95f));
    EXPECT_EQ(flat.segmentation.minDurationOff, 0.25);
    EXPECT_EQ(flat.vbx.maxIterations, 7);
    EXPECT_EQ(flat.export_.embeddingsPath, "/tmp/out.json");
    // Fields the flat parameters did not touch keep their defaults: constrained assignment on,
    // zero-vote re-embedding off and no fixed speaker count.
    EXPECT_TRUE(flat.clustering.constrainedAssignment);
    EXPECT_FALSE(flat.zeroVoteReembed.enabled);
    EXPECT_FALSE(flat.clustering.numSpeakers.has_value());
    // Default flat parameters are the preset.
    EXPECT_EQ(Config::flat({}), Config::defaults());

    // The flat-style setters write into the nested postProcessing and clustering fields.
    flat.setMinGapDuration(0.3);
    EXPECT_EQ(flat.postProcessing.minGapDurationSeconds, 0.3);
    flat.setFb(0.5);
    EXPECT_EQ(flat.clustering.warmStartFb, 0.5);

    // withSpeakers returns a new config. The two-optional overload sets the minimum and maximum
    // speaker bounds.
    auto bounded = Config().withSpeakers(std::optional<int64_t>(2), std::optional<int64_t>(5));
    // The single-count overload sets an exact speaker count and clears both bounds, so an exact
    // count and bounds never coexist.
    auto exact = bounded.withSpeakers(3);
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);  // the receiver is unchanged
    // Going back to bounds clears the exact count. A nullopt maximum leaves the maximum unset.
    auto cleared = exact.withSpeakers(std::optional<int64_t>(2), std::nullopt);
    EXPECT_EQ(cleared.clustering.minSpeakers, 2);
    EXPECT_FALSE(cleared.clustering.numSpeakers || cleared.clustering.maxSpeakers);
}

// Each factory prefixes its detail with a fixed phrase for its kind. noSpeechDetected has no
// detail, so its text is the phrase alone.
TEST(OfflineDiarizationErrorText, CasesDescribeThemselves) {
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("FBank").description(), "Model not loaded: FBank");
    EXPECT_EQ(OfflineDiarizationError::processingFailed("x").description(), "Processing failed: x");
    EXPECT_EQ(OfflineDiarizationError::exportFailed("y").description(), "Failed to export data: y");
    EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().description(), "No speech detected in audio");
    // what() returns the same text as description(), so callers that catch std::exception see the
    // full message.
    EXPECT_EQ(std::string(OfflineDiarizationError::noSpeechDetected().what()), "No speech detected in audio");
}

// activeClusterCount counts the pi weights that are not negligible, or returns numClusters when pi
// is empty. assignedClusterCount counts the distinct columns that win at least one gamma row, and
// falls back to the active count when no row has values.
TEST(VBxOutputCounts, ActiveAndAssignedClusterCounts) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> gamma;
        std::vector<double> pi;
        int64_t numClusters;
        int64_t active;
        int64_t assigned;
    };
    // In the last case, rows {0.1, 0.2, 0.7} and {0.0, 0.1, 0.9} both pick column 2, so one
    // cluster is assigned. The pi weights 0.2 and 0.8 make two clusters active, and the 0.0 does
    // not count.
    const std::vector<Case> cases = {
        {"epsilon is not active", {}, {0.5, 0.0000001, 0.5}, 3, 2, 2},
        {"empty pi uses numClusters", {}, {}, 4, 4, 4},
        {"all weights vanished", {}, {0.0, 0.0}, 2, 0, 0},
        {"row winners", {{0.2, 0.8}, {0.9, 0.1}, {0.3, 0.7}}, {0.5, 0.5}, 2, 2, 2},
        {"tie goes to the first column", {{0.5, 0.5}, {0.6, 0.4}}, {0.5, 0.5}, 2, 2, 1},
        {"empty rows only fall back", {{}, {}}, {0.3, 0.3, 0.4}, 3, 3, 3},
        {"one winner of three", {{0.1, 0.2, 0.7}, {0.0, 0.1, 0.9}}, {0.2, 0.0, 0.8}, 3, 2, 1},
    };
    // A fresh VBxOutput per case, so no count depends on an earlier case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VBxOutput output;
        output.gamma = c.gamma;
        output.pi = c.pi;
        output.numClusters = c.numClusters;
        EXPECT_EQ(output.activeClusterCount(), c.active);
        EXPECT_EQ(output.assignedClusterCount(), c.assigned);
    }
}

// fromRows requires every row to have the same length. at(row, column) reads the row-major values,
// so at(1, 2) is the second row's third value, 6.
TEST(FrameMatrix, RaggedRowsAreRefused) {
    auto m = FrameMatrix::fromRows({{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ(m.rows, 2);
    EXPECT_EQ(m.at(1, 2), 6.0f);
    try {
        // A row of 2 values after a row of 3 is refused with processingFailed instead of being
        // padded or truncated.
        FrameMatrix::fromRows({{1, 2, 3}, {4, 5}});
        FAIL() << "expected a throw";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), Kind::processingFailed);
    }
}

// roundedIndex rounds halves away from zero (2.5 to 3, -2.5 to -3). It returns an empty optional
// for NaN, infinities and values outside the int64 range; 1e19 exceeds the int64 maximum of about
// 9.22e18.
TEST(RoundedIndex, RefusesWhatNoIndexHolds) {
    EXPECT_EQ(roundedIndex(2.5), 3);
    EXPECT_EQ(roundedIndex(-2.5), -3);
    EXPECT_FALSE(roundedIndex(std::nan("")));
    EXPECT_FALSE(roundedIndex(1e19));
    EXPECT_FALSE(roundedIndex(-std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace sonavex

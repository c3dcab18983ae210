// The clustering diarizers' value types: configuration defaults, stage timings and their derived views, segment
// identity, and the JSON forms of chunk embeddings and timings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/text/Json.hpp"
#include "Sonavex/diarization/clustering/DiarizerTypes.hpp"

namespace {

using namespace sonavex;
namespace js = platform::json;

TEST(DiarizerConfig, Defaults) {
    const DiarizerConfig config = DiarizerConfig::defaults();
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    // The fields in declaration order, as the memberwise form takes them.
    const DiarizerConfig custom{0.5f, 2.0f, 3.0f, 0.25f, 4, 5.0f, true, 8.0f, 1.0f};
    EXPECT_EQ(custom.numClusters, 4);
    EXPECT_EQ(custom.chunkOverlap, 1.0f);
    EXPECT_NE(custom, config);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // The arguments follow stage order: compilation, loading, segmentation, embedding, clustering,
    // post processing. The inference total 9 is 2 + 3 + 4 (segmentation, embedding, clustering).
    // The processing total 10 adds all six stages.
    const PipelineTimings timings(1, 0, 2, 3, 4, 0);
    EXPECT_EQ(timings.totalInferenceSeconds, 9);
    EXPECT_EQ(timings.totalProcessingSeconds, 10);
    const std::map<std::string, double> expected{{"Model Compilation", 10}, {"Audio Loading", 0},
                                                 {"Segmentation", 20},      {"Embedding Extraction", 30},
                                                 {"Speaker Clustering", 40}, {"Post Processing", 0}};
    // Each percentage is the stage over the processing total, so clustering's 4 out of 10 gives
    // 40.
    const auto percentages = timings.stagePercentages();
    ASSERT_EQ(percentages.size(), expected.size());
    for (const auto& [stage, value] : expected) EXPECT_NEAR(percentages.at(stage), value, 1e-12) << stage;
    // The bottleneck is the largest stage, clustering at 4 seconds.
    EXPECT_EQ(timings.bottleneckStage(), "Speaker Clustering");

    struct Case {
        PipelineTimings timings;
        std::string bottleneck;
        bool hasPercentages;
    };
    // All zeros give no percentages, and the bottleneck falls back to the first stage. With -1 for
    // compilation the total is -1, so there are no percentages. The largest stage is then 0, first
    // reached at Audio Loading.
    const Case cases[] = {
        {PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation", false},
        {PipelineTimings(0, 5, 5, 0, 0, 0), "Audio Loading", true},  // ties keep the earlier stage
        {PipelineTimings(0, 0, 0, 0, 0, 0.5), "Post Processing", true},
        {PipelineTimings(-1, 0, 0, 0, 0, 0), "Audio Loading", false},  // total not above 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
        // In these cases the percentage map is empty exactly when the processing total is not
        // above zero.
        EXPECT_EQ(!c.timings.stagePercentages().empty(), c.hasPercentages) << c.bottleneck;
    }
}

TEST(TimedSpeakerSegment, EveryValueHasItsOwnIdAndADuration) {
    const TimedSpeakerSegment a("S1", {0.5f, 0.25f}, 1.5f, 4.0f, 0.9f);
    const TimedSpeakerSegment b("S1", {0.5f, 0.25f}, 1.5f, 4.0f, 0.9f);
    // Equal arguments still give different ids, so the id is made per construction and is not
    // derived from the values.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.id.size(), 36u);
    // The duration is end minus start: 4.0 - 1.5 = 2.5.
    EXPECT_EQ(a.durationSeconds(), 2.5f);
    const TimedSpeakerSegment copy = a;
    // A copy keeps the id, so identity travels with the value.
    EXPECT_EQ(copy.id, a.id);
}

ChunkEmbedding sampleEmbedding() {
    // 0.1f and 1e-7f test the shortest float text. The rho values are doubles, and 1e300 could not
    // be held as a float.
    return ChunkEmbedding{"S2", 7, 1, 12.5, 22.25, {0.1f, -3.5f, 1e-7f}, {0.1, -2.0, 1e300}};
}

TEST(ChunkEmbeddingJson, RoundTripsWithShortFloatDigits) {
    const ChunkEmbedding value = sampleEmbedding();
    const std::string text = encodeJson(value);
    // The floats are written in their shortest round-tripping form, 0.1 rather than the float's
    // longer exact decimal.
    EXPECT_NE(text.find("\"embedding256\":[0.1,-3.5,1e-07]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"chunkIndex\":7"), std::string::npos) << text;
    EXPECT_EQ(decodeChunkEmbedding(text), value);
}

TEST(ChunkEmbeddingJson, DecodingNeedsEveryKeyWithItsType) {
    js::Json complete;
    // The full encoding is the base. Removing each key in turn must fail with keyNotFound, naming
    // that key.
    to_json(complete, sampleEmbedding());
    for (const char* key : {"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds",
                            "embedding256", "rho128"}) {
        js::Json missing = complete;
        missing.erase(key);
        try {
            decodeChunkEmbedding(js::dumpSorted(missing));
            ADD_FAILURE() << key << ": decoded without it";
        } catch (const js::DecodingError& error) {
            EXPECT_EQ(error.kind(), js::DecodingError::Kind::keyNotFound) << key;
            EXPECT_EQ(error.key(), key);
        }
    }
    struct Case {
        const char* key;
        js::Json value;
        js::DecodingError::Kind kind;
    };
    // 4294967296 is 2^32, integral but past the index range, so it is dataCorrupted rather than a
    // type mismatch. Likewise 1e39 is a number but exceeds the largest float.
    const Case cases[] = {
        {"speakerId", 3, js::DecodingError::Kind::typeMismatch},
        {"chunkIndex", 1.5, js::DecodingError::Kind::typeMismatch},
        {"chunkIndex", "1", js::DecodingError::Kind::typeMismatch},
        {"chunkIndex", 4294967296.0, js::DecodingError::Kind::dataCorrupted},  // beyond the index range
        {"startTimeSeconds", true, js::DecodingError::Kind::typeMismatch},
        {"embedding256", js::Json::array({1, "x"}), js::DecodingError::Kind::typeMismatch},
        {"embedding256", js::Json::array({1e39}), js::DecodingError::Kind::dataCorrupted},  // not a float
        {"rho128", 0.5, js::DecodingError::Kind::typeMismatch},
    };
    for (const Case& c : cases) {
        js::Json changed = complete;
        changed[c.key] = c.value;
        try {
            decodeChunkEmbedding(js::dumpSorted(changed));
            ADD_FAILURE() << c.key << " = " << c.value.dump() << ": decoded";
        } catch (const js::DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.key << " = " << c.value.dump();
        }
    }
    // A top-level array is a decoding error. Truncated text only needs to raise the broader
    // platform::Error.
    EXPECT_THROW(decodeChunkEmbedding("[1, 2]"), js::DecodingError);
    EXPECT_THROW(decodeChunkEmbedding("{\"speakerId\":"), platform::Error);
}

TEST(ChunkEmbeddingJson, NonFiniteNumbersAreRefusedNotWrittenAsNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<ChunkEmbedding> values(4, sampleEmbedding());
    values[0].embedding256[1] = std::numeric_limits<float>::infinity();
    values[1].rho128[0] = nan;
    values[2].startTimeSeconds = -std::numeric_limits<double>::infinity();
    values[3].endTimeSeconds = nan;
    // Every one of the four non-finite fields makes encoding throw.
    for (const auto& value : values) EXPECT_THROW(encodeJson(value), platform::Error);
}

TEST(PipelineTimingsJson, RequiredKeysAndStoredTotals) {
    const PipelineTimings timings(1, 0.5, 2, 3, 4, 0.25);
    EXPECT_EQ(decodePipelineTimings(encodeJson(timings)), timings);

    js::Json j;
    to_json(j, timings);
    // Totals that disagree with the stages are kept as stored.
    j["totalInferenceSeconds"] = 100.0;
    const PipelineTimings decoded = decodePipelineTimings(js::dumpSorted(j));
    EXPECT_EQ(decoded.totalInferenceSeconds, 100.0);
    // The processing total keeps its encoded 10.75 (1 + 0.5 + 2 + 3 + 4 + 0.25) while the
    // inference total was overwritten. This shows decoding does not recompute totals.
    EXPECT_EQ(decoded.totalProcessingSeconds, 10.75);

    for (const char* key : {"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                            "embeddingExtractionSeconds", "speakerClusteringSeconds", "postProcessingSeconds",
                            "totalInferenceSeconds", "totalProcessingSeconds"}) {
        js::Json missing = j;
        missing.erase(key);
        // The two totals are required just like the six stages.
        EXPECT_THROW(decodePipelineTimings(js::dumpSorted(missing)), js::DecodingError) << key;
    }
    PipelineTimings broken = timings;
    broken.segmentationSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(encodeJson(broken), platform::Error);
}

}  // namespace

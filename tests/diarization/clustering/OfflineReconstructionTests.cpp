// Reconstruction: the global frame grid (averaging, speaker counts, tie-break), zero-vote re-embedding, merging,
// sanitising, overlap removal, emission order, refused grids and the speaker database.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Sonavex/diarization/clustering/offline/OfflineReconstruction.hpp"

namespace sonavex {
namespace {

// 20 frames of 0.1 s make every window built by `grid` span exactly 2.0 s.
constexpr int64_t kReconstructionFrames = 20;  // frames of 0.1 s

// Builds one chunk per entry of `slotWeights`. Each chunk holds the same three slot activations on
// all 20 frames and starts at the matching entry of `offsets`.
SegmentationOutput grid(const std::vector<std::vector<float>>& slotWeights, std::vector<double> offsets) {
    SegmentationOutput out;
    out.numFrames = kReconstructionFrames;
    out.numSpeakers = 3;
    out.frameDuration = 0.1;
    for (const auto& slots : slotWeights) {
        FrameMatrix m(kReconstructionFrames, 3);
        for (int64_t f = 0; f < kReconstructionFrames; ++f) {
            for (size_t s = 0; s < 3; ++s) m.row(f)[s] = slots[s];
        }
        out.speakerWeights.push_back(m);
    }
    out.numChunks = static_cast<int64_t>(slotWeights.size());
    out.chunkOffsets = std::move(offsets);
    return out;
}

// Returns k one-hot 4-dimensional centroids, so cluster i points along axis i. k must be at most
// 4.
std::vector<std::vector<double>> centroids(size_t k) {
    std::vector<std::vector<double>> c(k, std::vector<double>(4, 0.0));
    for (size_t i = 0; i < k; ++i) c[i][i] = 1.0;
    return c;
}

// Turns off exclusive segments and the minimum segment duration, so overlapping and short segments
// reach the output unchanged.
OfflineDiarizerConfig openConfig() {
    OfflineDiarizerConfig config;
    config.postProcessing.exclusiveSegments = false;
    config.embedding.minSegmentDurationSeconds = 0.0;
    return config;
}

// Speaker ids in the order the segments were emitted.
std::vector<std::string> labels(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.speakerId);
    return out;
}

// Both windows sit at offset 0 and map slot 0 to cluster 0, so each frame averages 0.8 and 0.4 to
// 0.6. That average becomes the quality score, and the segment's embedding is centroid 0 converted
// to float.
TEST(OfflineReconstruction, CoveringWindowsAverageTheirActivations) {
    OfflineReconstruction reconstruction{OfflineDiarizerConfig{}};
    auto segments = reconstruction.buildSegments(grid({{0.8f, 0, 0}, {0.4f, 0, 0}}, {0.0, 0.0}), {{0, -1, -1}, {0, -1, -1}},
                                                 centroids(1));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerId, "S1");
    EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 0.0f);
    EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 2.0f);
    EXPECT_NEAR(segments[0].qualityScore, 0.6, 1e-6);
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{1, 0, 0, 0}));
}

// Each frame's speaker count is the rounded sum of its slot activations, with halves rounding to
// even, capped at the number of clusters. The strongest clusters are then kept and emitted in
// cluster order.
TEST(OfflineReconstruction, SpeakerCountsRoundHalvesToEvenAndStayWithinTheClusters) {
    struct Case {
        const char* name;
        std::vector<float> slots;
        std::vector<int64_t> map;
        size_t clusters;
        std::vector<std::string> expected;
    };
    // For example, 1.0 + 0.5 + 1.0 = 2.5 rounds to 2, so slots 0 and 2 (S1, S3) win over the 0.5
    // slot. With map {0, 1, 1}, two slots share cluster 1, so only S1 and S2 exist. In the last
    // case S2 is stronger, yet S1 comes first.
    const std::vector<Case> cases = {
        {"1.5 rounds to 2", {1.0f, 0.5f, 0}, {0, 1, -1}, 2, {"S1", "S2"}},
        {"2.5 rounds to 2: the two strongest", {1.0f, 0.5f, 1.0f}, {0, 1, 2}, 3, {"S1", "S3"}},
        {"0.49 rounds to 0", {0.49f, 0, 0}, {0, -1, -1}, 1, {}},
        {"three active slots, two clusters", {1, 1, 1}, {0, 1, 1}, 2, {"S1", "S2"}},
        {"unassigned speaker takes cluster 0", {0, 1, 0}, {0, -1, 1}, 2, {"S1"}},
        {"emission follows cluster order", {0.6f, 1.0f, 0}, {0, 1, -1}, 2, {"S1", "S2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineReconstruction reconstruction{openConfig()};
        auto segments = reconstruction.buildSegments(grid({c.slots}, {0.0}), {c.map}, centroids(c.clusters));
        EXPECT_EQ(labels(segments), c.expected);
    }
}

// Slot 1 is active but mapped to -1, so its frames carry a speaker count with no cluster vote.
// With re-embedding on, that 0–2 s run is embedded and assigned to the closest centroid.
TEST(OfflineReconstruction, ZeroVoteRunsAreReembedded) {
    auto config = openConfig();
    config.zeroVoteReembed.enabled = true;
    const auto segmentation = grid({{0, 1, 0}}, {0.0});  // slot 1 active, never assigned
    std::vector<std::pair<double, double>> spans;
    // Records each requested span and returns a vector nearer centroid 1 (0.9 against 0.1), so a
    // successful re-embedding yields S2.
    SpanEmbedder towardSecond = [&](double start, double end) -> std::optional<std::vector<float>> {
        spans.emplace_back(start, end);
        return std::vector<float>{0.1f, 0.9f, 0, 0};
    };
    auto segments = OfflineReconstruction(config).buildSegments(segmentation, {{0, -1, 1}}, centroids(2), towardSecond);
    EXPECT_EQ(labels(segments), std::vector<std::string>{"S2"});
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_NEAR(spans[0].first, 0.0, 1e-12);
    EXPECT_NEAR(spans[0].second, 2.0, 1e-9);

    // When the embedder returns nothing, the run falls back to cluster 0 (S1).
    SpanEmbedder failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
    EXPECT_EQ(labels(OfflineReconstruction(config).buildSegments(segmentation, {{0, -1, 1}}, centroids(2), failing)),
              std::vector<std::string>{"S1"});
    // The run lasts 2.0 s, which is under the 2.5 s minimum, so it is not re-embedded and stays
    // with S1.
    config.zeroVoteReembed.minDurationSeconds = 2.5;  // the run is shorter
    EXPECT_EQ(labels(OfflineReconstruction(config).buildSegments(segmentation, {{0, -1, 1}}, centroids(2), towardSecond)),
              std::vector<std::string>{"S1"});
}

// Runs are half-open frame ranges. Frame 2 has a count of 0 and frame 5 has a vote, and both break
// runs; frame 6, with a count of 2, is in no run. With 0.1 s frames and a 0.15 s minimum, the
// one-frame run [7, 8) (0.1 s) is dropped. A frame duration of 0 gives no runs.
TEST(OfflineReconstruction, ZeroVoteRunsAndAssignment) {
    const std::vector<int64_t> counts = {1, 1, 0, 1, 1, 1, 2, 1};
    const std::vector<std::vector<double>> sums = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0.5, 0}, {0, 0}, {0, 0}};
    using Runs = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.1, 0.0), (Runs{{0, 2}, {3, 5}, {7, 8}}));
    EXPECT_EQ(ZeroVoteReembedder::detectRuns(counts, sums, 0.1, 0.15), (Runs{{0, 2}, {3, 5}}));
    EXPECT_TRUE(ZeroVoteReembedder::detectRuns(counts, sums, 0.0, 0.0).empty());

    const auto two = centroids(2);
    // Cosine similarity against each centroid picks cluster 1 here. `similarities` holds one score
    // per centroid.
    auto chosen = ZeroVoteReembedder::assignment({0.2f, 0.9f, 0, 0}, two);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->clusterIndex, 1);
    EXPECT_EQ(chosen->similarities.size(), 2u);
    EXPECT_EQ(ZeroVoteReembedder::assignment({1, 1, 0, 0}, two)->clusterIndex, 0);  // first on ties
    // Each of these inputs yields no assignment: an empty vector, a 3-dimensional one against
    // 4-dimensional centroids, or one holding NaN.
    EXPECT_FALSE(ZeroVoteReembedder::assignment({}, two));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0, 0}, two));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({std::nanf(""), 0, 0, 0}, two));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0, 0, 0, 0}, two));  // cosine of a zero vector is not finite
}

// Segments are ordered by start before merging, so the out-of-order pair still merges across its
// 0.05 s gap. An S2 segment between two S1 segments keeps them apart.
TEST(OfflineReconstruction, MergeSanitiseAndExcludeOverlaps) {
    auto seg = [](const char* id, float start, float end, float quality = 1.0f) {
        return TimedSpeakerSegment(id, {}, start, end, quality);
    };
    auto merged = OfflineReconstruction::mergeSegments({seg("S1", 1.05f, 2.0f), seg("S1", 0.0f, 1.0f)}, 0.1);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_FLOAT_EQ(merged[0].startTimeSeconds, 0.0f);
    EXPECT_FLOAT_EQ(merged[0].endTimeSeconds, 2.0f);
    EXPECT_EQ(OfflineReconstruction::mergeSegments({seg("S1", 0, 1), seg("S2", 1.02f, 1.5f), seg("S1", 1.05f, 2)}, 0.1).size(),
              3u);
    // Merged quality is weighted by duration: (3 s × 1.0 + 1 s × 0.0) / 4 s = 0.75.
    auto weighted = OfflineReconstruction::mergeSegments({seg("S1", 0, 3, 1.0f), seg("S1", 3, 4, 0.0f)}, 0.1);
    EXPECT_NEAR(weighted[0].qualityScore, 0.75, 1e-6);
    EXPECT_TRUE(OfflineReconstruction::mergeSegments({}, 0.1).empty());

    OfflineDiarizerConfig config;  // exclusive, minimum segment 1 s
    OfflineReconstruction reconstruction(config);
    // The later speaker is trimmed to start where S1 ends (2.0 s), and the output is ordered by
    // start. Quality scales with the part kept: 1 s of 2 s gives 0.5.
    auto exclusive = reconstruction.sanitize({seg("S2", 1, 3), seg("S1", 0, 2)});
    ASSERT_EQ(exclusive.size(), 2u);
    EXPECT_EQ(exclusive[1].speakerId, "S2");
    EXPECT_FLOAT_EQ(exclusive[1].startTimeSeconds, 2.0f);
    EXPECT_NEAR(exclusive[1].qualityScore, 0.5, 1e-6);
    // The short one goes first and does not move the boundary.
    auto filtered = reconstruction.sanitize({seg("S1", 0, 2), seg("S3", 1.5f, 2.2f), seg("S2", 1.8f, 4)});
    EXPECT_EQ(labels(filtered), (std::vector<std::string>{"S1", "S2"}));
    EXPECT_FLOAT_EQ(filtered[1].startTimeSeconds, 2.0f);
    // A remainder shorter than the minimum is dropped.
    EXPECT_EQ(labels(reconstruction.sanitize({seg("S1", 0, 2), seg("S2", 1.5f, 2.6f)})), std::vector<std::string>{"S1"});
}

// The gap of exactly 0.5 s merges only when max(minGap, minDurationOff) reaches 0.5. A threshold
// of 0.4999 on either side leaves two segments.
TEST(OfflineReconstruction, MergeGapIsTheLargerOfMinGapAndMinDurationOff) {
    // S1 speaks 0-0.5 s and 1.0-2.0 s: a gap of exactly 0.5 s.
    SegmentationOutput segmentation = grid({{0, 0, 0}}, {0.0});
    // Frames 0–4 and 10–19 are active, which gives S1 speech from 0–0.5 s and from 1.0–2.0 s.
    for (int64_t f = 0; f < kReconstructionFrames; ++f) segmentation.speakerWeights[0].row(f)[0] = f < 5 || f >= 10 ? 1.0f : 0.0f;
    struct Case {
        double minGap, minDurationOff;
        size_t segments;
    };
    const Case cases[] = {
        {0.1, 0.5, 1},  // minDurationOff widens the gap, and a gap equal to it merges
        {0.5, 0.0, 1},
        {0.1, 0.4999, 2},
        {0.4999, 0.1, 2},
    };
    for (const Case& c : cases) {
        auto config = openConfig();
        config.postProcessing.minGapDurationSeconds = c.minGap;
        config.segmentation.minDurationOff = c.minDurationOff;
        const auto segments = OfflineReconstruction(config).buildSegments(segmentation, {{0, -1, -1}}, centroids(1));
        EXPECT_EQ(segments.size(), c.segments) << c.minGap << " / " << c.minDurationOff;
        EXPECT_EQ(labels(segments), std::vector<std::string>(c.segments, "S1"));
    }
}

// A window whose offset cannot be turned into a frame position is skipped, and the grid is never
// sized from such an offset.
TEST(OfflineReconstruction, UnplaceableOffsetsNeverBuildAHugeGrid) {
    OfflineReconstruction reconstruction{openConfig()};
    // A NaN offset leaves that window out; the rest is placed.
    auto segments = reconstruction.buildSegments(grid({{1, 0, 0}, {0, 1, 0}}, {std::nan(""), 0.0}), {{0, -1, -1}, {-1, 1, -1}},
                                                 centroids(2));
    // The NaN-offset window held S1, so only the second window's S2 is left.
    EXPECT_EQ(labels(segments), std::vector<std::string>{"S2"});
    // A huge offset would need a grid of 1e301 frames: nothing is built.
    EXPECT_TRUE(reconstruction.buildSegments(grid({{1, 0, 0}}, {1e300}), {{0, -1, -1}}, centroids(1)).empty());
    // 1e9 s at 0.1 s per frame would need 1e10 frames, and this grid is refused as well.
    EXPECT_TRUE(reconstruction.buildSegments(grid({{1, 0, 0}}, {1e9}), {{0, -1, -1}}, centroids(1)).empty());
    // Degenerate input.
    auto empty = grid({{1, 0, 0}}, {0.0});
    empty.frameDuration = std::nan("");
    // A NaN frame duration and a default-constructed output both produce no segments rather than
    // an exception.
    EXPECT_TRUE(reconstruction.buildSegments(empty, {{0}}, centroids(1)).empty());
    EXPECT_TRUE(reconstruction.buildSegments(SegmentationOutput{}, {}, centroids(1)).empty());
}

// Embeddings are averaged element by element per speaker: S1 gives ({1,2} + {3,4}) / 2 = {2,3}.
// The 3-element {9,9,9} does not match that length and does not enter the average.
TEST(OfflineReconstruction, SpeakerDatabaseAveragesEmbeddings) {
    std::vector<TimedSpeakerSegment> segments = {
        {"S1", {1, 2}, 0, 1, 1}, {"S2", {4, 4}, 1, 2, 1}, {"S1", {3, 4}, 2, 3, 1}, {"S1", {9, 9, 9}, 3, 4, 1}};
    auto database = OfflineReconstruction::buildSpeakerDatabase(segments);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 3}));
    EXPECT_EQ(database.at("S2"), (std::vector<float>{4, 4}));
}

}  // namespace
}  // namespace sonavex

// The stages together on a 40 s two-voice dialogue: segmentation streaming chunks through a channel into embedding
// extraction, a k-means warm start, VBx refinement, speaker-count constraints and reconstruction.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/KMeansClustering.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerModels.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineEmbeddingExtractor.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineReconstruction.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineSegmentationProcessor.hpp"
#include "Sonavex/diarization/clustering/offline/VBxClustering.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/stages/StagesFixtures.hpp"

namespace sonavex {
namespace {

using testsupport::Voice;

// Runs every offline stage on one rendered dialogue. Segmentation on a worker thread streams
// chunks to embedding extraction on this thread. The embeddings then go through k-means, VBx and
// the speaker-count limits, and reconstruction builds the segments checked against the known
// turns.
TEST(OfflineStages, TwoVoiceDialogueGivesTwoSpeakersWithTheirTurns) {
    testsupport::registerStagesKernels();
    platform::fs::TemporaryDirectory folder("offline-stages-e2e");
    testsupport::StagesModelSet set;
    // The model set is written into the temporary folder, and `load` resolves each model name
    // against that folder.
    set.write(folder.path());
    auto load = [&](const char* name) { return platform::MLModel::load(folder.path() / name); };

    auto turns = testsupport::standardDialogue();
    // These two extra turns carry the dialogue towards the end of the 40 s render; the last one
    // ends at 39.2 s.
    turns.push_back({Voice::low, 30.4, 34.0});
    turns.push_back({Voice::high, 34.4, 39.2});
    ArrayAudioSampleSource source(testsupport::renderDialogue(turns, 40.0));

    OfflineDiarizerConfig config;
    config.zeroVoteReembed.enabled = true;  // turns shorter than 0.2 of a window get no embedding of their own
    // Validation runs after the override, so the enabled re-embed setting is checked together with
    // the rest of the config.
    config.validate();
    const PLDATransform plda(load("PldaRho.mlmodelc"), OfflineDiarizerModels::loadPLDAPsi(folder.path()));
    const OfflineEmbeddingExtractor extractor(load("FBank.mlmodelc"), load("Embedding.mlmodelc"), plda, config);

    // Segmentation feeds the extractor through the channel while it runs.
    auto segmentationModel = load("Segmentation.mlmodelc");
    // The channel is shared: the producer thread pushes segmentation chunks into it, and
    // `extractEmbeddings` reads them on this thread.
    auto channel = std::make_shared<platform::Channel<SegmentationChunk>>();
    SegmentationOutput segmentation;
    std::thread producer([&] {
        // Both paths call `finish`, the failing one with the captured exception, so the channel is
        // closed however segmentation ends.
        try {
            segmentation = OfflineSegmentationProcessor().process(source, *segmentationModel, config,
                                                                  channelChunkHandler(channel));
            channel->finish();
        } catch (...) {
            channel->finish(std::current_exception());
        }
    });
    std::vector<TimedEmbedding> embeddings;
    try {
        embeddings = extractor.extractEmbeddings(source, *channel);
    } catch (...) {
        producer.join();
        throw;
    }
    producer.join();
    // The test expects 20 chunks from the 40 s render, and at least ten embeddings across them.
    ASSERT_EQ(segmentation.numChunks, 20);
    ASSERT_GE(embeddings.size(), 10u);

    // Warm start, refinement, exactly two speakers.
    std::vector<std::vector<double>> training, rho;
    // `training` and `rho` keep the order of `embeddings`, so `labels[i]` below belongs to
    // `embeddings[i]`.
    for (const auto& e : embeddings) {
        training.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rho.push_back(e.rho128);
    }
    const auto warm = KMeansClustering::clusterWithCentroidsNInit(training, 2, 100, 10, 0);
    const VBxClustering vbx(config, plda);
    // The k-means labels are widened to int64 and become VBx's starting labels.
    auto refined = vbx.refine(rho, std::vector<int64_t>(warm.clusters.begin(), warm.clusters.end()));
    EXPECT_FALSE(refined.elbos.empty());
    // The fixed count is left unset and min = max = 2, which pins the result to exactly two
    // speakers.
    const auto limits = SpeakerCountConstraints::resolve(static_cast<int64_t>(embeddings.size()), std::nullopt, 2, 2);
    const auto clustered = VBxClustering::applyConstraints(refined, training, limits);
    const auto& labels = clustered.hardClusters.at(0);

    // The table has one row per chunk and three speaker slots; -1 marks a slot that got no
    // embedding.
    std::vector<std::vector<int64_t>> hardClusters(static_cast<size_t>(segmentation.numChunks), std::vector<int64_t>(3, -1));
    std::map<int64_t, std::vector<double>> sums;
    std::map<int64_t, int> counts;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        hardClusters[static_cast<size_t>(embeddings[i].chunkIndex)][static_cast<size_t>(embeddings[i].speakerIndex)] = labels[i];
        auto& sum = sums[labels[i]];
        sum.resize(256, 0.0);
        for (size_t k = 0; k < 256; ++k) sum[k] += embeddings[i].embedding256[k];
        ++counts[labels[i]];
    }
    ASSERT_EQ(sums.size(), 2u);
    std::vector<std::vector<double>> centroids;
    // `std::map` iterates in ascending label order, so centroid 0 belongs to the smaller label.
    // Each centroid is the mean of its label's 256-value embeddings.
    for (auto& [label, sum] : sums) {
        for (auto& v : sum) v /= counts[label];
        centroids.push_back(sum);
    }
    const OfflineReconstruction reconstruction(config);
    // Any `std::exception` from a span becomes `std::nullopt`, so reconstruction sees a span
    // without an embedding instead of an exception.
    SpanEmbedder spanEmbedder = [&](double start, double end) -> std::optional<std::vector<float>> {
        try {
            return extractor.embedSpan(source, start, end);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto segments = reconstruction.buildSegments(segmentation, hardClusters, centroids, spanEmbedder);

    std::set<std::string> speakers;
    for (const auto& s : segments) speakers.insert(s.speakerId);
    EXPECT_EQ(speakers.size(), 2u);

    // Every turn is one segment of its voice's label, with boundaries within half a second.
    std::map<Voice, std::string> labelOf;
    for (const auto& turn : turns) {
        SCOPED_TRACE(std::to_string(turn.start) + " - " + std::to_string(turn.end));
        const TimedSpeakerSegment* match = nullptr;
        // If several segments fall within 0.5 s of both turn ends, the last one is kept.
        for (const auto& s : segments) {
            if (std::abs(s.startTimeSeconds - turn.start) <= 0.5 && std::abs(s.endTimeSeconds - turn.end) <= 0.5) match = &s;
        }
        ASSERT_NE(match, nullptr);
        // The first turn of each voice fixes that voice's label, and every later turn of the same
        // voice must carry the same label.
        auto [it, inserted] = labelOf.emplace(turn.voice, match->speakerId);
        EXPECT_EQ(it->second, match->speakerId);
    }
    EXPECT_NE(labelOf.at(Voice::low), labelOf.at(Voice::high));
    EXPECT_EQ(segments.size(), turns.size());
}

}  // namespace
}  // namespace sonavex

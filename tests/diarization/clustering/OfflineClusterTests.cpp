// The offline clustering phase on prepared fixtures: training selection with NaN rows, the centroid weight boundary,
// speaker-count limits after VBx, constrained against free assignment, unassigned slots, the embeddings export and the
// timing record.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/diarizers/OfflineDiarizerManager.hpp"
#include "tests/support/stages/StagesFixtures.hpp"

namespace sonavex {
namespace {

constexpr int64_t frames = 100;
constexpr int64_t slots = 3;

// The models of the synthetic offline set (the PLDA rho kernel sums neighbouring embedding values).
struct Models {
    platform::fs::TemporaryDirectory folder{"offline-cluster"};
    OfflineDiarizerModels models;
    Models() {
        testsupport::registerStagesKernels();
        testsupport::StagesModelSet set;
        set.write(folder.path());
        auto load = [&](const char* name) { return platform::MLModel::load(folder.path() / name); };
        models.segmentationModel = load("Segmentation.mlmodelc");
        models.fbankModel = load("FBank.mlmodelc");
        models.embeddingModel = load("Embedding.mlmodelc");
        models.pldaRhoModel = load("PldaRho.mlmodelc");
        models.pldaPsi = set.psi;
        models.compilationDuration = 0.25;
    }
};

// A voice's embedding: `low` share in the first half, the rest in the second, with a small per-item wobble.
TimedEmbedding embedding(int64_t chunk, int64_t slot, double low, double wobble = 0.0) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = slot;
    e.startFrame = slot * 50;
    e.endFrame = slot * 50 + 49;
    e.startTime = chunk * 2.0 + slot * 5.0;
    e.endTime = e.startTime + 5.0;
    for (int i = 0; i < 256; ++i) e.embedding256.push_back(static_cast<float>((i < 128 ? low : 1.0 - low) + wobble * ((i % 7) - 3) * 0.01));
    for (int k = 0; k < 128; ++k) e.rho128.push_back(e.embedding256[2 * k] + e.embedding256[2 * k + 1]);
    return e;
}

// `chunks` windows 2 s apart: slot 0 speaks in the first half, slot 1 in the second; one embedding per active slot.
PreparedDiarization prepared(int64_t chunks) {
    PreparedDiarization p;
    p.segmentation.numChunks = chunks;
    p.segmentation.numFrames = frames;
    p.segmentation.numSpeakers = slots;
    p.segmentation.frameDuration = 0.1;
    for (int64_t c = 0; c < chunks; ++c) {
        std::vector<std::vector<float>> weights(frames, std::vector<float>(slots, 0.0f));
        std::vector<std::vector<float>> logProbs(frames, std::vector<float>(7, -10.0f));
        for (int64_t f = 0; f < frames; ++f) {
            weights[static_cast<size_t>(f)][f < 50 ? 0 : 1] = 1.0f;
            logProbs[static_cast<size_t>(f)][f < 50 ? 1 : 2] = 0.0f;
        }
        p.segmentation.speakerWeights.push_back(FrameMatrix::fromRows(weights));
        p.segmentation.logProbs.push_back(FrameMatrix::fromRows(logProbs));
        p.segmentation.chunkOffsets.push_back(2.0 * static_cast<double>(c));
        p.timedEmbeddings.push_back(embedding(c, 0, 0.95, c % 3));
        p.timedEmbeddings.push_back(embedding(c, 1, 0.05, c % 2));
    }
    p.segmentationSeconds = 0.5;
    p.embeddingExtractionSeconds = 0.75;
    p.prepareWallSeconds = 1.0;
    p.audioLoadingSeconds = 0.125;
    return p;
}

std::unique_ptr<OfflineDiarizerManager> manager(const Models& models, OfflineDiarizerConfig config = {}) {
    auto m = std::make_unique<OfflineDiarizerManager>(std::move(config));
    m->initialize(models.models);
    return m;
}

template <class E>
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const E& error) {
        return error.what();
    }
    return "no error";
}

TEST(OfflineCluster, TwoVoicesBecomeTwoSpeakersWithTimings) {
    Models models;
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    const auto result = manager(models, config)->cluster(prepared(6));
    std::set<std::string> ids;
    for (const auto& s : result.segments) ids.insert(s.speakerId);
    EXPECT_EQ(ids.size(), 2u);
    ASSERT_TRUE(result.speakerDatabase.has_value());
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    ASSERT_TRUE(result.chunkEmbeddings.has_value());
    ASSERT_EQ(result.chunkEmbeddings->size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        // Slot 0 always holds the low voice, slot 1 the high one.
        EXPECT_EQ((*result.chunkEmbeddings)[i].speakerId, (*result.chunkEmbeddings)[i % 2].speakerId) << i;
    }
    EXPECT_NE((*result.chunkEmbeddings)[0].speakerId, (*result.chunkEmbeddings)[1].speakerId);
    ASSERT_TRUE(result.timings.has_value());
    const auto& t = *result.timings;
    EXPECT_EQ(t.modelCompilationSeconds, 0.25);
    EXPECT_EQ(t.audioLoadingSeconds, 0.125);
    EXPECT_EQ(t.segmentationSeconds, 0.5);
    EXPECT_EQ(t.embeddingExtractionSeconds, 0.75);
    EXPECT_GE(t.postProcessingSeconds, 0.0);
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, t.speakerClusteringSeconds + 1.25);

    // Stage times that add up to more than the wall time are clamped to zero post-processing.
    auto overlapping = prepared(2);
    overlapping.segmentationSeconds = 50.0;
    overlapping.embeddingExtractionSeconds = 50.0;
    EXPECT_EQ(manager(models)->cluster(overlapping).timings->postProcessingSeconds, 0.0);
}

TEST(OfflineCluster, RefusesMissingModelsEmptyAndRaggedInput) {
    Models models;
    EXPECT_EQ(errorText<OfflineDiarizationError>([] { OfflineDiarizerManager().cluster(prepared(1)); }),
              "Model not loaded: offline-diarizer");
    auto empty = prepared(1);
    empty.timedEmbeddings.clear();
    EXPECT_EQ(errorText<OfflineDiarizationError>([&] { manager(models)->cluster(empty); }),
              "No speech detected in audio");
    auto ragged = prepared(2);
    ragged.timedEmbeddings[2].embedding256.resize(100);
    EXPECT_NE(errorText<OfflineDiarizationError>([&] { manager(models)->cluster(ragged); }).find("Processing failed"),
              std::string::npos);
    auto raggedRho = prepared(2);
    raggedRho.timedEmbeddings[3].rho128.pop_back();
    EXPECT_NE(errorText<OfflineDiarizationError>([&] { manager(models)->cluster(raggedRho); }).find("Processing failed"),
              std::string::npos);
}

TEST(OfflineCluster, NaNRowsStayOutOfTrainingButAreAssigned) {
    struct Case {
        std::vector<size_t> nanRows;
        std::vector<int64_t> training;
    };
    auto p = prepared(2);  // four embeddings
    for (const Case& c : {Case{{}, {0, 1, 2, 3}}, Case{{1}, {0, 2, 3}}, Case{{0, 1, 2, 3}, {0, 1, 2, 3}}}) {
        auto q = p;
        for (size_t r : c.nanRows) q.timedEmbeddings[r].embedding256[5] = std::nanf("");
        EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(q.timedEmbeddings), c.training);
    }
    Models models;
    OfflineDiarizerConfig config;
    config.clustering.constrainedAssignment = false;
    config.exposeChunkEmbeddings = true;
    auto q = prepared(8);
    q.timedEmbeddings[3].embedding256[5] = std::nanf("");  // a high-voice slot
    const auto result = manager(models, config)->cluster(q);
    ASSERT_EQ(result.chunkEmbeddings->size(), 16u);
    EXPECT_EQ((*result.chunkEmbeddings)[3].speakerId, "S1");  // a NaN row scores NaN everywhere: centroid 0
    EXPECT_NE((*result.chunkEmbeddings)[5].speakerId, (*result.chunkEmbeddings)[4].speakerId);
}

TEST(OfflineCluster, CentroidsKeepOnlySpeakersAboveTheWeightFloor) {
    const std::vector<std::vector<double>> training = {{1, 0}, {0, 1}, {1, 1}};
    VBxOutput vbx;
    vbx.gamma = {{1, 0}, {0, 1}, {0.5, 0.5}};
    struct Case {
        double pi1;
        size_t centroids;
    };
    for (const Case& c : {Case{1e-7, 1}, Case{1.01e-7, 2}}) {
        vbx.pi = {0.9, c.pi1};
        const auto centroids = OfflineDiarizerManager::computeCentroids(training, vbx, {0, 1, 0});
        ASSERT_EQ(centroids.size(), c.centroids) << c.pi1;
        EXPECT_NEAR(centroids[0][0], 1.5 / 1.5, 1e-12);
        EXPECT_NEAR(centroids[0][1], 0.5 / 1.5, 1e-12);
    }
    // No weight above the floor: the warm-start labels' means, in label order.
    vbx.pi = {0.0, 0.0};
    EXPECT_EQ(OfflineDiarizerManager::computeCentroids(training, vbx, {1, 0, 1}),
              (std::vector<std::vector<double>>{{0, 1}, {1, 0.5}}));
}

TEST(OfflineCluster, SpeakerCountAndAssignmentRules) {
    Models models;
    {
        // VBx finds two voices; three are asked for: k-means to three and the free assignment.
        OfflineDiarizerConfig config;
        config.clustering.numSpeakers = 3;
        config.exposeChunkEmbeddings = true;
        const auto result = manager(models, config)->cluster(prepared(6));
        std::set<std::string> ids;
        for (const auto& e : *result.chunkEmbeddings) ids.insert(e.speakerId);
        EXPECT_EQ(ids.size(), 3u);
        EXPECT_FALSE(ids.count("S-1"));
    }
    // Chunk 0 holds two low-voice slots: constrained, they get different speakers; free, the same.
    auto p = prepared(8);
    p.timedEmbeddings[1] = embedding(0, 1, 0.9, 1);
    for (bool constrained : {true, false}) {
        OfflineDiarizerConfig config;
        config.clustering.constrainedAssignment = constrained;
        config.exposeChunkEmbeddings = true;
        const auto result = manager(models, config)->cluster(p);
        const auto& e = *result.chunkEmbeddings;
        EXPECT_EQ(e[0].speakerId != e[1].speakerId, constrained);
    }
    // Three slots of one chunk and two speakers: the constrained assignment leaves one slot without a speaker.
    auto crowded = prepared(8);
    crowded.timedEmbeddings.push_back(embedding(0, 2, 0.9, 2));
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    const auto result = manager(models, config)->cluster(crowded);
    int unassigned = 0;
    for (const auto& e : *result.chunkEmbeddings) unassigned += e.speakerId == "S-1";
    EXPECT_EQ(unassigned, 1);
    // The unassigned slot and a cluster outside 0..K-1 leave their cells at -2.
    std::vector<int> assignments(crowded.timedEmbeddings.size(), 0);
    assignments[1] = 1;
    assignments[2] = 5;
    assignments.back() = -2;
    const auto grid = OfflineDiarizerManager::buildChunkAssignments(crowded.segmentation, crowded.timedEmbeddings,
                                                                     assignments, 2);
    ASSERT_EQ(grid.size(), 8u);
    EXPECT_EQ(grid[0], (std::vector<int64_t>{0, 1, -2}));
    EXPECT_EQ(grid[1], (std::vector<int64_t>{-2, 0, -2}));
}

TEST(OfflineCluster, ExportWritesEveryEmbeddingAndNeverATruncatedFile) {
    Models models;
    platform::fs::TemporaryDirectory folder("offline-export");
    const auto path = folder.path() / "embeddings.json";
    OfflineDiarizerConfig config;
    config.export_.embeddingsPath = path.string();
    manager(models, config)->cluster(prepared(3));
    const auto json = nlohmann::json::parse(platform::fs::readFile(path));
    ASSERT_EQ(json.size(), 6u);
    const std::set<std::string> keys = {"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime",
                                        "endTime", "embedding256", "rho128", "cluster"};
    for (const auto& entry : json) {
        std::set<std::string> seen;
        for (const auto& [key, value] : entry.items()) seen.insert(key);
        EXPECT_EQ(seen, keys);
        EXPECT_EQ(entry["embedding256"].size(), 256u);
        EXPECT_GE(entry["cluster"].get<int>(), 0);
    }
    EXPECT_EQ(json[3]["chunkIndex"], 1);
    EXPECT_EQ(json[3]["speakerIndex"], 1);

    // A NaN rho value cannot be exported: the call fails and the previous file stays whole.
    const auto before = platform::fs::readFile(path);
    auto broken = prepared(3);
    broken.timedEmbeddings[4].rho128[0] = std::nan("");
    EXPECT_NE(errorText<OfflineDiarizationError>([&] { manager(models, config)->cluster(broken); })
                  .find("Failed to export data"),
              std::string::npos);
    EXPECT_EQ(platform::fs::readFile(path), before);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left behind

    // Short assignment lists export -1.
    OfflineDiarizerManager::exportEmbeddings(prepared(1).timedEmbeddings, {0}, path.string());
    const auto shortJson = nlohmann::json::parse(platform::fs::readFile(path));
    EXPECT_EQ(shortJson[1]["cluster"], -1);
}

}  // namespace
}  // namespace sonavex

#pragma once
// Value types of the clustering diarizers: the chunked diarizer's configuration, results and their parts, stage
// timings and model paths. ChunkEmbedding and PipelineTimings encode to and decode from JSON objects whose keys are
// the field names (every key required when decoding; non-finite numbers are refused when encoding).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonavex {

struct DiarizerConfig {
    float clusteringThreshold = 0.7f;        // speaker database thresholds are 1.2x and 0.8x this value
    float minSpeechDuration = 1.0f;          // seconds
    float minEmbeddingUpdateDuration = 2.0f; // seconds
    float minSilenceGap = 0.5f;              // seconds
    int numClusters = -1;
    float minActiveFramesCount = 10.0f;      // frames
    bool debugMode = false;
    float chunkDuration = 10.0f;             // seconds
    float chunkOverlap = 0.0f;               // seconds

    static DiarizerConfig defaults() { return {}; }
    bool operator==(const DiarizerConfig&) const = default;
};

struct TimedSpeakerSegment {
    std::string id;  // a random UUID made with the value
    std::string speakerId;
    std::vector<float> embedding;
    float startTimeSeconds = 0.0f;
    float endTimeSeconds = 0.0f;
    float qualityScore = 0.0f;

    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);
    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

struct ChunkEmbedding {
    std::string speakerId;
    int chunkIndex = 0;
    int speakerIndex = 0;
    double startTimeSeconds = 0.0;
    double endTimeSeconds = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
    bool operator==(const ChunkEmbedding&) const = default;
};

struct PipelineTimings {
    double modelCompilationSeconds = 0.0;
    double audioLoadingSeconds = 0.0;
    double segmentationSeconds = 0.0;
    double embeddingExtractionSeconds = 0.0;
    double speakerClusteringSeconds = 0.0;
    double postProcessingSeconds = 0.0;
    double totalInferenceSeconds = 0.0;   // segmentation + embedding extraction + speaker clustering
    double totalProcessingSeconds = 0.0;  // all six stages

    PipelineTimings() = default;
    // Stores the totals from the six stage times.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds,
                    double postProcessingSeconds);

    // Stage names in stage order: "Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction",
    // "Speaker Clustering", "Post Processing".
    static const std::vector<std::string>& stageNames();
    // Stage name -> percentage of totalProcessingSeconds; empty when the total is not above 0.
    std::map<std::string, double> stagePercentages() const;
    // The stage with the largest time; ties keep the earlier stage.
    std::string bottleneckStage() const;
    bool operator==(const PipelineTimings&) const = default;
};

struct DiarizationResult {
    std::vector<TimedSpeakerSegment> segments;
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

// JSON forms. Decoding throws platform::json::DecodingError on a missing or mistyped key (or a number that does not
// fit its field); encoding throws platform::Error when a number is not finite.
void to_json(nlohmann::json& j, const ChunkEmbedding& value);
void from_json(const nlohmann::json& j, ChunkEmbedding& value);
void to_json(nlohmann::json& j, const PipelineTimings& value);
void from_json(const nlohmann::json& j, PipelineTimings& value);

// The same as compact JSON text.
std::string encodeJson(const ChunkEmbedding& value);
std::string encodeJson(const PipelineTimings& value);
ChunkEmbedding decodeChunkEmbedding(std::string_view json);
PipelineTimings decodePipelineTimings(std::string_view json);

}  // namespace sonavex

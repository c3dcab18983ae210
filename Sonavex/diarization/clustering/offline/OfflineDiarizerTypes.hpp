#pragma once
// The vocabulary the offline diarization stages share: the configuration with its presets, derived sample counts and
// validation; the error every stage throws; and the records that pass between the stages.
//
// Chunk frames are stored flat (`FrameMatrix`: rows × columns floats in one vector), never as nested vectors.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class OfflineDiarizationError : public Error {
public:
    enum class Kind {
        modelNotLoaded,
        invalidConfiguration,
        invalidBatchSize,
        processingFailed,
        exportFailed,
        noSpeechDetected,
    };

    static OfflineDiarizationError modelNotLoaded(std::string detail);
    static OfflineDiarizationError invalidConfiguration(std::string detail);
    static OfflineDiarizationError invalidBatchSize(std::string detail);
    static OfflineDiarizationError processingFailed(std::string detail);
    static OfflineDiarizationError exportFailed(std::string detail);
    static OfflineDiarizationError noSpeechDetected();

    Kind kind() const { return kind_; }
    // The payload of the text-carrying cases; empty for noSpeechDetected.
    const std::string& detail() const { return detail_; }

private:
    OfflineDiarizationError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

// rows × columns floats, row-major, in one vector.
struct FrameMatrix {
    int64_t rows = 0;
    int64_t columns = 0;
    std::vector<float> values;

    FrameMatrix() = default;
    // Zero-filled.
    FrameMatrix(int64_t rows, int64_t columns);
    // `values` must hold rows × columns floats (else std::invalid_argument).
    FrameMatrix(int64_t rows, int64_t columns, std::vector<float> values);
    // From nested rows; rows of unequal length are refused with OfflineDiarizationError::processingFailed.
    static FrameMatrix fromRows(const std::vector<std::vector<float>>& rows);

    bool empty() const { return rows == 0; }
    std::span<const float> row(int64_t r) const {
        return {values.data() + r * columns, static_cast<size_t>(columns)};
    }
    std::span<float> row(int64_t r) { return {values.data() + r * columns, static_cast<size_t>(columns)}; }
    float at(int64_t r, int64_t c) const { return values[static_cast<size_t>(r * columns + c)]; }
    bool operator==(const FrameMatrix&) const = default;
};

struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;

        static Segmentation community() { return {}; }
        bool operator==(const Segmentation&) const = default;
    };

    // Whether an embedding may be reused for a similar mask of the same local speaker slot.
    struct EmbeddingSkipStrategy {
        enum class Kind { maskSimilarity = 0, none = 1 };
        Kind kind = Kind::none;
        float threshold = 0.0f;  // maskSimilarity only

        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
        bool operator==(const EmbeddingSkipStrategy&) const = default;
    };

    struct Embedding {
        int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy;

        static Embedding community() { return {}; }
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<int64_t> minSpeakers;
        std::optional<int64_t> maxSpeakers;
        std::optional<int64_t> numSpeakers;
        bool constrainedAssignment = true;

        static Clustering community() { return {}; }
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;

        static VBx community() { return {}; }
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;

        static PostProcessing community() { return {}; }
        bool operator==(const PostProcessing&) const = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;

        static ZeroVoteReembed disabled() { return {}; }
        bool operator==(const ZeroVoteReembed&) const = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;

        static Export none() { return {}; }
        bool operator==(const Export&) const = default;
    };

    // The flat form's arguments, in the flat initialiser's order, with the preset's values.
    struct FlatParameters {
        double clusteringThreshold = 0.6;
        double Fa = 0.07;
        double Fb = 0.8;
        double windowDuration = 10.0;
        int64_t sampleRate = 16000;
        double segmentationStepRatio = 0.2;
        int64_t embeddingBatchSize = 32;
        bool embeddingExcludeOverlap = true;
        EmbeddingSkipStrategy embeddingSkipStrategy;
        double minSegmentDuration = 1.0;
        double minGapDuration = 0.1;
        bool exclusiveSegments = true;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        double segmentationMinDurationOn = 0.0;
        double segmentationMinDurationOff = 0.0;
        int64_t maxVBxIterations = 20;
        double convergenceTolerance = 0.0001;
        std::optional<std::string> embeddingExportPath;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    Export export_;
    bool exposeChunkEmbeddings = false;

    static OfflineDiarizerConfig defaults() { return {}; }
    // Each argument lands in its nested field; speaker counts absent, constrained assignment on, re-embedding off.
    static OfflineDiarizerConfig flat(const FlatParameters& p);

    // Flat aliases of nested fields.
    double clusteringThreshold() const { return clustering.threshold; }
    void setClusteringThreshold(double v) { clustering.threshold = v; }
    double Fa() const { return clustering.warmStartFa; }
    void setFa(double v) { clustering.warmStartFa = v; }
    double Fb() const { return clustering.warmStartFb; }
    void setFb(double v) { clustering.warmStartFb = v; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    void setWindowDuration(double v) { segmentation.windowDurationSeconds = v; }
    int64_t sampleRate() const { return segmentation.sampleRate; }
    void setSampleRate(int64_t v) { segmentation.sampleRate = v; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    void setSegmentationStepRatio(double v) { segmentation.stepRatio = v; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    void setSpeechOnsetThreshold(float v) { segmentation.speechOnsetThreshold = v; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    void setSpeechOffsetThreshold(float v) { segmentation.speechOffsetThreshold = v; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    void setSegmentationMinDurationOn(double v) { segmentation.minDurationOn = v; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    void setSegmentationMinDurationOff(double v) { segmentation.minDurationOff = v; }
    int64_t embeddingBatchSize() const { return embedding.batchSize; }
    void setEmbeddingBatchSize(int64_t v) { embedding.batchSize = v; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    void setEmbeddingExcludeOverlap(bool v) { embedding.excludeOverlap = v; }
    EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
    void setEmbeddingSkipStrategy(EmbeddingSkipStrategy v) { embedding.skipStrategy = v; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    void setMinSegmentDuration(double v) { embedding.minSegmentDurationSeconds = v; }
    int64_t maxVBxIterations() const { return vbx.maxIterations; }
    void setMaxVBxIterations(int64_t v) { vbx.maxIterations = v; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    void setConvergenceTolerance(double v) { vbx.convergenceTolerance = v; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    void setMinGapDuration(double v) { postProcessing.minGapDurationSeconds = v; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    void setExclusiveSegments(bool v) { postProcessing.exclusiveSegments = v; }
    const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }
    void setEmbeddingExportPath(std::optional<std::string> v) { export_.embeddingsPath = std::move(v); }

    // windowDurationSeconds × sampleRate truncated toward zero. Throws invalidConfiguration when that product is not
    // a finite count of at least one sample that fits 64 bits (the rule validate() also applies).
    int64_t samplesPerWindow() const;
    // max(1, stepRatio × samplesPerWindow truncated); throws as samplesPerWindow does, and invalidConfiguration when
    // the step is not finite.
    int64_t samplesPerStep() const;

    // Copies with the speaker counts replaced; no validation.
    OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

    // Throws the first failed rule (OfflineDiarizationError).
    void validate() const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

// Whole-recording result of segmentation. logProbs[c] is numFrames × classes, speakerWeights[c] numFrames ×
// numSpeakers.
struct SegmentationOutput {
    std::vector<FrameMatrix> logProbs;
    std::vector<FrameMatrix> speakerWeights;
    int64_t numChunks = 0;
    int64_t numFrames = 0;
    int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;
    double frameDuration = 0.0;
};

struct SegmentationChunk {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0.0;
    double frameDuration = 0.0;
    FrameMatrix logProbs;        // frames × classes
    FrameMatrix speakerWeights;  // frames × local speakers
};

enum class SegmentationChunkContinuation { proceed = 0, stop = 1 };

struct TimedEmbedding {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    int64_t startFrame = 0;
    int64_t endFrame = 0;  // inclusive
    std::vector<float> frameWeights;
    double startTime = 0.0;
    double endTime = 0.0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

struct VBxOutput {
    static constexpr double activeClusterEpsilon = 0.0000001;

    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;
    std::vector<std::vector<int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<int64_t> originalClusterCount;

    // Weights strictly above the epsilon; numClusters when pi is empty.
    int64_t activeClusterCount() const;
    // Distinct columns winning the row maximum of gamma (first wins ties); activeClusterCount when none.
    int64_t assignedClusterCount() const;
};

// Checked seconds → sample or frame index conversion: `value` rounded to the nearest integer (halves away from zero)
// when finite and inside the 64-bit range, else nothing.
std::optional<int64_t> roundedIndex(double value);

}  // namespace sonavex

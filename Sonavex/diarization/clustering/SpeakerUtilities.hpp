#pragma once
// Stateless functions over speaker embeddings and records: the cosine distance every speaker comparison uses, an
// embedding quality check, nearest-speaker search, the join/update decision, blending and averaging, validated
// creation of speakers, and copy-in copy-out forms of the history operations with a caller-chosen capacity.
// Nothing here throws except for a capacity outside the contract (std::invalid_argument).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/system/Clock.hpp"
#include "Sonavex/diarization/clustering/Speaker.hpp"

namespace sonavex {

struct AssignmentConfig {
    float maxDistanceForAssignment;  // a distance below it lets a segment join a speaker
    float maxDistanceForUpdate;      // at or below it the segment also updates the speaker
    float minSpeakerDuration;        // seconds to update a speaker or found a new one
    float minSegmentDuration;        // seconds to join a speaker at all

    // The toolkit's default, and a stricter variant that joins a speaker only at a closer distance.
    static AssignmentConfig standard() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig strict() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig current() { return standard(); }
};

struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    float confidence;
    std::string reason;
};

struct SpeakerCreationParams {
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    SpeakerDate createdAt;
    SpeakerDate updatedAt;

    // An absent name becomes "Speaker " + id.
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                          std::vector<float> embedding, SpeakerDate createdAt, SpeakerDate updatedAt);
};

class SpeakerCreationResult {
public:
    struct Failure {
        std::string reason;
    };
    static SpeakerCreationResult success(SpeakerCreationParams params) { return SpeakerCreationResult(std::move(params)); }
    static SpeakerCreationResult failure(std::string reason) { return SpeakerCreationResult(Failure{std::move(reason)}); }

    bool isSuccess() const { return std::holds_alternative<SpeakerCreationParams>(value_); }
    // Only for a success / a failure respectively (std::bad_variant_access otherwise).
    const SpeakerCreationParams& params() const { return std::get<SpeakerCreationParams>(value_); }
    const std::string& reason() const { return std::get<Failure>(value_).reason; }

private:
    explicit SpeakerCreationResult(std::variant<SpeakerCreationParams, Failure> value) : value_(std::move(value)) {}
    std::variant<SpeakerCreationParams, Failure> value_;
};

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

namespace SpeakerUtilities {

inline constexpr float veryCloseDistance = 0.2f;
inline constexpr float unitLengthTolerance = 0.001f;
inline constexpr float minimumMagnitude = 0.1f;
inline constexpr size_t historyCapacity = 50;

// 1 - cosine similarity, in [0, 2]; +infinity for an empty vector, different lengths or a zero vector. Vectors whose
// sums of squares are within 0.001 of 1 count as unit length (the similarity is the plain dot product).
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// Not empty, L2 norm strictly above minMagnitude, every element finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = minimumMagnitude);

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};
// The first candidate with the smallest distance (no speaker and +infinity when none compares).
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
// The normalised blend alpha x current + (1 - alpha) x new of both normalised vectors.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha);
// The normalised mean of the vectors as long as the first one.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config,
                                              const platform::Clock& clock = platform::systemClock());
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config,
                                     std::shared_ptr<platform::Clock> clock = nullptr);

struct AddRawEmbeddingResult {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
};
// Throws std::invalid_argument for a maxCapacity below 1.
std::optional<AddRawEmbeddingResult> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                     const platform::Uuid& segmentId,
                                                     const std::vector<float>& embedding, SpeakerDate timestamp,
                                                     int64_t maxCapacity);

struct RemoveRawEmbeddingResult {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
};
RemoveRawEmbeddingResult removeRawEmbedding(const std::vector<RawEmbedding>& from, const platform::Uuid& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
    const platform::Uuid& segmentId, float alpha, float minSegmentDuration,
    const platform::Clock& clock = platform::systemClock());

struct MergeSpeakersResult {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
};
// Throws std::invalid_argument for a negative maxCapacity.
MergeSpeakersResult mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                  const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                  int64_t maxCapacity);

}  // namespace SpeakerUtilities

}  // namespace sonavex

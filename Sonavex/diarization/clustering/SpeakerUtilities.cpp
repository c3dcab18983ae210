/*
 * Stateless helpers for speaker math: cosine distance, embedding checks, closest-candidate search,
 * assignment decisions, blending and averaging, and building, trimming and merging histories. Each
 * function returns new vectors and leaves its inputs untouched; failure comes back as nullopt or a
 * failure result, and two functions throw on an invalid capacity. validateEmbedding with
 * minimumMagnitude guards creation, history additions and segment updates, and the stored vectors
 * are l2Normalize copies.
 */
#include "Sonavex/diarization/clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Platform/dsp/Vector.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/NumericUtils.hpp"

namespace sonavex {

namespace {
// Function-local static: constructed once on first use, with initialisation that C++ makes
// thread-safe.
const AppLogger& speakerUtilitiesLogger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}
constexpr float kInfiniteDistance = std::numeric_limits<float>::infinity();
}  // namespace

// An absent name is formed from "Speaker " and the id member.
SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerDate createdAt,
                                             SpeakerDate updatedAt)
    : id(std::move(id)), name(name ? std::move(*name) : "Speaker " + this->id), duration(duration),
      embedding(std::move(embedding)), createdAt(createdAt), updatedAt(updatedAt) {}

namespace SpeakerUtilities {

// Returns a distance in [0, 2], or +infinity for empty, mismatched or zero-energy input. The
// square roots are skipped when both sums of squares are within unitLengthTolerance of 1, so unit
// vectors cost one dot product. Example: orthogonal unit vectors give similarity 0, distance 1;
// identical vectors give 0.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.empty() || a.size() != b.size()) {
        speakerUtilitiesLogger().warning("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                         ", b.count=" + std::to_string(b.size()));
        return kInfiniteDistance;
    }
    const float dot = platform::dsp::dot(a.data(), b.data(), a.size());
    const float sa = platform::dsp::sumOfSquares(a.data(), a.size());
    const float sb = platform::dsp::sumOfSquares(b.data(), b.size());
    if (sa <= 0 || sb <= 0) return kInfiniteDistance;
    const bool unit = std::fabs(sa - 1.0f) <= unitLengthTolerance && std::fabs(sb - 1.0f) <= unitLengthTolerance;
    const float similarity = unit ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
    // Rounding can push the similarity past ±1; both ends are clamped so the distance stays in
    // range.
    if (similarity <= -1.0f) return 2.0f;
    return 1.0f - std::min(similarity, 1.0f);
}

// The magnitude must be strictly above minMagnitude, so a NaN magnitude fails. An infinite
// magnitude passes that test, and the finiteness check then rejects it.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) return false;
    const float magnitude = std::sqrt(platform::dsp::sumOfSquares(embedding.data(), embedding.size()));
    if (!(magnitude > minMagnitude)) {
        speakerUtilitiesLogger().debug("Low magnitude embedding: " + platform::text::formatFloat(magnitude));
        return false;
    }
    return std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); });
}

// Strict comparison keeps the first candidate on ties; no candidates gives no speaker and
// infinity.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding, const std::vector<Speaker>& candidates) {
    ClosestSpeaker best{std::nullopt, kInfiniteDistance};
    for (const auto& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < best.distance) {
            best.speaker = candidate;
            best.distance = distance;
        }
    }
    return best;
}

// Returns whether to assign, whether to update, the confidence (1 − distance) and a reason. Below
// veryCloseDistance the segment is assigned whatever its duration; otherwise it needs both a
// distance below maxDistanceForAssignment and at least minSegmentDuration. Update needs
// minSpeakerDuration, and on the second path also a distance of at most maxDistanceForUpdate.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    const float confidence = 1.0f - distance;
    if (distance < veryCloseDistance) {
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    }
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    }
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                  const std::vector<float>& newEmbedding, float alpha) {
    // Nullopt when current is empty, the sizes differ or the new vector fails validation.
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, minimumMagnitude)) {
        return std::nullopt;
    }
    const auto c = VDSPOperations::l2Normalize(current);
    const auto n = VDSPOperations::l2Normalize(newEmbedding);
    std::vector<float> blended(c.size());
    // Both inputs are unit length before blending; alpha 0.9 keeps 90 % of the old direction, and
    // the result is renormalised.
    for (size_t i = 0; i < c.size(); ++i) blended[i] = alpha * c[i] + (1 - alpha) * n[i];
    return VDSPOperations::l2Normalize(blended);
}

// Entries whose size differs from the first are skipped, so counted is at least 1 and the division
// is defined. Nullopt only for an empty list or an empty first entry.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const size_t dimension = embeddings.front().size();
    std::vector<float> sum(dimension, 0.0f);
    size_t counted = 0;
    for (const auto& e : embeddings) {
        if (e.size() != dimension) continue;
        platform::dsp::add(sum.data(), e.data(), sum.data(), dimension);
        ++counted;
    }
    platform::dsp::divideScalar(sum.data(), static_cast<float>(counted), sum.data(), dimension);
    return VDSPOperations::l2Normalize(sum);
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config, const platform::Clock& clock) {
    // Duration is checked before the embedding, so a short segment reports its duration even when
    // the vector is also bad.
    if (config.minSpeakerDuration > duration) {
        return SpeakerCreationResult::failure("Duration " + platform::text::formatFloat(duration) + " < minimum " +
                                              platform::text::formatFloat(config.minSpeakerDuration));
    }
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    }
    // createdAt and updatedAt share one reading.
    const auto now = speakerNow(clock);
    return SpeakerCreationResult::success(
        SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     const std::vector<float>& embedding, const AssignmentConfig& config,
                                     std::shared_ptr<platform::Clock> clock) {
    // A null clock falls back to the system clock, which the new speaker then keeps.
    if (!clock) clock = platform::systemClockPtr();
    const auto result = validateSpeakerCreation(id, name, duration, embedding, config, *clock);
    if (!result.isSuccess()) {
        speakerUtilitiesLogger().warning("Failed to create speaker: " + result.reason());
        return std::nullopt;
    }
    const auto& p = result.params();
    return Speaker(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false, std::move(clock));
}

std::optional<AddRawEmbeddingResult> addRawEmbedding(const std::vector<RawEmbedding>& to,
                                                     const platform::Uuid& segmentId,
                                                     const std::vector<float>& embedding, SpeakerDate timestamp,
                                                     int64_t maxCapacity) {
    // Throws for capacity below 1, before validating the embedding.
    if (maxCapacity < 1) throw std::invalid_argument("addRawEmbedding: maxCapacity must be at least 1");
    if (!validateEmbedding(embedding, minimumMagnitude)) {
        speakerUtilitiesLogger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    RawEmbedding raw(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    std::vector<RawEmbedding> updated = to;
    // At capacity the oldest entry is dropped first: a full history of 50 with capacity 50 ends at
    // 50.
    if (static_cast<int64_t>(updated.size()) >= maxCapacity) updated.erase(updated.begin());
    const size_t k = updated.size();
    updated.push_back(std::move(raw));
    // The flag is true only when more than one entry preceded the new one; an empty or
    // single-entry history gives false.
    return AddRawEmbeddingResult{std::move(updated), k > 1};
}

// Removes only the first matching entry; with no match the input comes back unchanged with no
// entry and false. The flag is true when entries remain.
RemoveRawEmbeddingResult removeRawEmbedding(const std::vector<RawEmbedding>& from, const platform::Uuid& segmentId) {
    auto it = std::find_if(from.begin(), from.end(), [&](const RawEmbedding& r) { return r.segmentId() == segmentId; });
    if (it == from.end()) return {from, std::nullopt, false};
    std::vector<RawEmbedding> updated(from.begin(), it);
    updated.insert(updated.end(), it + 1, from.end());
    const bool recalculate = !updated.empty();
    return {std::move(updated), *it, recalculate};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
    const platform::Uuid& segmentId, float alpha, float minSegmentDuration, const platform::Clock& clock) {
    // A segment shorter than minSegmentDuration or failing validation gives nullopt before the
    // clock is read.
    if (segmentDuration < minSegmentDuration || !validateEmbedding(segmentEmbedding, minimumMagnitude)) {
        return std::nullopt;
    }
    const auto n = VDSPOperations::l2Normalize(segmentEmbedding);
    const auto now = speakerNow(clock);
    if (!validateEmbedding(n, minimumMagnitude)) {
        speakerUtilitiesLogger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    std::vector<RawEmbedding> updated = currentRawEmbeddings;
    // Uses the speaker's historyCapacity rather than a parameter.
    if (updated.size() >= historyCapacity) updated.erase(updated.begin());
    const size_t k = updated.size();
    updated.emplace_back(segmentId, n, now);
    // The main embedding comes from updateEmbedding and may itself be nullopt, for example when
    // the current main embedding is empty.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, n, alpha), std::move(updated),
                               currentDuration + segmentDuration, k > 1};
}

MergeSpeakersResult mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                  const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                  int64_t maxCapacity) {
    // Capacity 0 is allowed: it empties the merged history, and the main embedding becomes
    // nullopt.
    if (maxCapacity < 0) throw std::invalid_argument("mergeSpeakers: maxCapacity must not be negative");
    std::vector<RawEmbedding> merged = speaker1Raw;
    // First speaker's entries come first, then the second's.
    merged.insert(merged.end(), speaker2Raw.begin(), speaker2Raw.end());
    if (static_cast<int64_t>(merged.size()) > maxCapacity) {
        // Only when over capacity: newest first, stable so equal timestamps keep the first speaker
        // ahead. Example: 30 + 30 entries with capacity 50 keep the 50 newest. Under capacity the
        // concatenation order stands.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
        merged.erase(merged.begin() + maxCapacity, merged.end());
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(merged.size());
    for (const auto& raw : merged) embeddings.push_back(raw.embedding());
    // Nullopt when the merged history is empty or its first entry is empty.
    auto main = averageEmbeddings(embeddings);
    return {std::move(merged), speaker1Duration + speaker2Duration, std::move(main)};
}

}  // namespace SpeakerUtilities

}  // namespace sonavex

/*
 * Maintains the speaker map and the numeric id counter while segments are assigned, known speakers
 * are loaded and records are merged, removed or upserted. assignSpeaker is the main path: it
 * checks and unit-normalises the embedding, scans every stored speaker for the smallest cosine
 * distance, and then either refines that speaker through updateExistingSpeaker or founds a
 * numbered one from the counter. Every insertion goes through store, so each stored speaker reads
 * time from the manager's clock. nextSpeakerId_ and highestSpeakerId_ are recomputed from the
 * numeric ids by initializeKnownSpeakers and reset, raised by upsertSpeaker and advanced by
 * assignSpeaker.
 */
#include "Sonavex/diarization/clustering/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/diarization/clustering/SpeakerUtilities.hpp"
#include "Sonavex/foundation/NumericUtils.hpp"

namespace sonavex {

namespace {
// Distance reported when nothing matched; every finite distance compares below it.
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr int64_t maxId = std::numeric_limits<int64_t>::max();

// Saturating increment: successor(5) is 6, successor(maxId) stays maxId, so the counter never
// overflows; assignSpeaker then finds maxId taken and refuses.
int64_t successor(int64_t value) { return value == maxId ? maxId : value + 1; }
}  // namespace

// Thresholds are stored exactly as given; a null clock falls back to the system clock.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration, std::shared_ptr<platform::Clock> clock)
    : speakerThreshold(speakerThreshold), embeddingThreshold(embeddingThreshold), minSpeechDuration(minSpeechDuration),
      minEmbeddingUpdateDuration(minEmbeddingUpdateDuration),
      clock_(clock ? std::move(clock) : platform::systemClockPtr()) {}

// The clock is set before insertion so the speaker's notion of now matches the manager's. The id
// is copied first because the speaker is moved from; insert_or_assign replaces a record with the
// same id entirely.
void SpeakerManager::store(Speaker speaker) {
    speaker.setClock(clock_);
    const std::string id = speaker.id();
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
}

// Linear scan with a strict comparison, so on equal distances the first speaker in map order wins
// (text order: "10" precedes "2"). An empty map gives no id and +infinity; a speaker whose
// embedding size differs scores infinity and is never chosen.
SpeakerManager::Match SpeakerManager::findClosestSpeaker(const std::vector<float>& embedding) const {
    Match best{std::nullopt, infinity};
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance < best.distance) best = {id, distance};
    }
    return best;
}

std::optional<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                     float /*confidence*/, std::optional<float> threshold,
                                                     const std::optional<std::string>& /*newName*/) {
    if (embedding.size() != embeddingSize) {
        logger_.warning("Invalid embedding size: " + std::to_string(embedding.size()));
        return std::nullopt;
    }
    // A NaN or infinite value would found a speaker whose embedding is NaN: it never matches again and the
    // database could no longer be written as JSON.
    if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
        logger_.warning("Embedding holds a value that is not finite");
        return std::nullopt;
    }
    // Matching, refining and founding all use the unit-length copy, never the caller's vector.
    const auto e = VDSPOperations::l2Normalize(embedding);
    const float limit = threshold.value_or(speakerThreshold);
    const auto closest = findClosestSpeaker(e);
    // Strict: with limit 0.65 a distance of 0.4 joins, 0.65 does not. The id check covers the
    // empty map, where the distance is infinity.
    if (closest.id && closest.distance < limit) {
        updateExistingSpeaker(*closest.id, e, speechDuration, closest.distance);
        // Returns a copy of the speaker as it stands after the update.
        return getSpeaker(*closest.id);
    }
    // Written as a negated comparison so a NaN duration is refused as well.
    if (!(speechDuration >= minSpeechDuration)) {
        logger_.debug("Audio segment too short (" + platform::text::formatFloat(speechDuration) +
                      "s) to create new speaker");
        return std::nullopt;
    }
    // The counter may have fallen to an id already stored (known speakers loaded later, kept permanent ones):
    // move past every stored id instead of replacing that speaker.
    while (speakerDatabase_.count(std::to_string(nextSpeakerId_)) != 0) {
        // Tested before incrementing, so the loop cannot overflow.
        if (nextSpeakerId_ == maxId) {
            logger_.error("No speaker id left to create a new speaker");
            return std::nullopt;
        }
        ++nextSpeakerId_;
    }
    const int64_t number = nextSpeakerId_;
    nextSpeakerId_ = successor(nextSpeakerId_);
    // highestSpeakerId_ only ever rises here.
    highestSpeakerId_ = std::max(highestSpeakerId_, number);
    const std::string id = std::to_string(number);
    const auto reading = now();
    // Both dates take the same reading; e is already unit length.
    Speaker speaker(id, "Speaker " + id, e, speechDuration, reading, reading, false, clock_);
    // Seeds the history with the founding vector under a fresh random segment id.
    speaker.addRawEmbedding(RawEmbedding(platform::Uuid::random(), e, reading));
    store(std::move(speaker));
    // The logged distance is infinity when the map held no speaker.
    logger_.info("Created new speaker " + id + " (distance to closest: " + platform::text::formatFloat(closest.distance) +
                 ")");
    return getSpeaker(id);
}

// Refines the main embedding only below embeddingThreshold; otherwise it adds speech time and
// touches updatedAt but leaves the embedding, history and updateCount alone.
void SpeakerManager::updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding,
                                           float duration, float distance) {
    auto it = speakerDatabase_.find(speakerId);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Speaker " + speakerId + " not found in database");
        return;
    }
    auto& speaker = it->second;
    if (distance < embeddingThreshold) {
        // A vector that fails the energy gate leaves the speaker untouched, time included.
        if (!passesEnergyGate(embedding)) return;
        // updateMainEmbedding also adds the duration, sets updatedAt and increments updateCount.
        speaker.updateMainEmbedding(duration, embedding, platform::Uuid::random(), updateAlpha);
    } else {
        speaker.duration += duration;
        speaker.updatedAt = now();
    }
}

// Reset mode clears first (keeping permanent speakers when preserveIfPermanent); ids still stored
// afterwards are then handled like overwrite. The counter is rebuilt only from the ids this call
// actually stored or merged.
void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
    if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
    int64_t maximum = 0;
    for (const auto& listed : speakers) {
        const auto& id = listed.id();
        // Wrong-size entries are skipped and do not count toward the id maximum.
        if (listed.currentEmbedding.size() != embeddingSize) {
            logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                            std::to_string(listed.currentEmbedding.size()));
            continue;
        }
        auto stored = speakerDatabase_.find(id);
        if (stored != speakerDatabase_.end()) {
            // Protection needs both the stored flag and the caller's wish; skip mode ignores it.
            const bool protectedSpeaker = stored->second.isPermanent && preserveIfPermanent;
            switch (mode) {
                case SpeakerInitializationMode::skip:
                    logger_.info("Speaker " + id + " is already initialized. Skipping new speaker.");
                    continue;
                case SpeakerInitializationMode::merge:
                    if (protectedSpeaker) {
                        logger_.info("Failed to merge Speaker " + id + " into Speaker " + stored->first +
                                     " because the existing speaker is permanent. Skipping");
                        continue;
                    }
                    logger_.info("Speaker " + id + " is already initialized. Merging with old speaker.");
                    // The listed name always replaces the stored one.
                    stored->second.mergeWith(listed, listed.name);
                    break;
                case SpeakerInitializationMode::overwrite:
                case SpeakerInitializationMode::reset:
                    if (protectedSpeaker) {
                        logger_.info("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
                        continue;
                    }
                    logger_.info("Speaker " + id + " is already initialized. Overwriting old speaker.");
                    // Replaces the whole record, permanence flag included, with the listed copy.
                    store(listed);
                    break;
            }
        } else {
            store(listed);
        }
        // Only decimal ids count; non-numeric or negative ids leave the maximum at 0.
        if (const auto value = numericSpeakerId(id); value && *value > maximum) maximum = *value;
        logger_.info("Initialized known speaker: " + id + " with " + std::to_string(listed.rawEmbeddings.size()) +
                     " raw embeddings");
    }
    // Assigned, not raised: loading "2" after "7" was created sets the counter to 3, and
    // assignSpeaker's loop then steps past stored ids.
    highestSpeakerId_ = maximum;
    nextSpeakerId_ = successor(maximum);
    logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) + " known speakers, next ID will be: " +
                 std::to_string(nextSpeakerId_));
}

// Without keepIfPermanent everything goes and the counter restarts at 1. Otherwise only permanent
// speakers survive and the counter is rebuilt from them: survivors "4" and "12" give next id 13.
void SpeakerManager::reset(bool keepIfPermanent) {
    if (!keepIfPermanent) {
        speakerDatabase_.clear();
        nextSpeakerId_ = 1;
        highestSpeakerId_ = 0;
        return;
    }
    std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
    int64_t maximum = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (const auto value = numericSpeakerId(id); value && *value > maximum) maximum = *value;
    }
    highestSpeakerId_ = maximum;
    nextSpeakerId_ = successor(maximum);
}

// Changes only the flag; an unknown id is logged and ignored.
void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
        return;
    }
    logger_.info("Marking speaker " + id + " as permanent.");
    it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& id) {
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) {
        logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
        return;
    }
    logger_.info("Revoking permanence from speaker " + id + ".");
    it->second.isPermanent = false;
}

// Clears every flag; no speaker is removed.
void SpeakerManager::resetPermanentFlags() {
    for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

// Silent no-op when both ids are equal, either id is missing, or the source is permanent while
// stopIfPermanent holds. The destination's permanence is never checked. The destination keeps its
// id, the source is erased after absorbing, and the counter is not touched.
void SpeakerManager::mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
    if (sourceId == destinationId) return;
    auto source = speakerDatabase_.find(sourceId);
    if (source == speakerDatabase_.end()) return;
    auto destination = speakerDatabase_.find(destinationId);
    if (destination == speakerDatabase_.end()) return;
    if (stopIfPermanent && source->second.isPermanent) return;
    destination->second.mergeWith(source->second, mergedName);
    speakerDatabase_.erase(source);
}

// Compares each unordered pair once in map order, so the cost grows with the square of the speaker
// count. The pointers stay valid because this method does not modify the map.
std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> threshold,
                                                                         bool excludeIfBothPermanent) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<const Speaker*> speakers;
    for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(&speaker);
    std::vector<MergePair> pairs;
    for (size_t i = 0; i < speakers.size(); ++i) {
        for (size_t j = i + 1; j < speakers.size(); ++j) {
            const Speaker& a = *speakers[i];
            const Speaker& b = *speakers[j];
            if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
                logger_.debug("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
                continue;
            }
            if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < limit) {
                // When b is permanent, a merges into b; otherwise b merges into a, so with neither
                // permanent the later id in map order is the one merged away.
                if (b.isPermanent) {
                    pairs.push_back({a.id(), b.id()});
                } else {
                    pairs.push_back({b.id(), a.id()});
                }
            }
        }
    }
    return pairs;
}

// Permanence is checked before existence, so each refusal logs its own reason.
void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
    auto it = speakerDatabase_.find(id);
    if (it != speakerDatabase_.end() && keepIfPermanent && it->second.isPermanent) {
        logger_.info("Failed to remove speaker: " + id + " (Speaker is permanent)");
        return;
    }
    if (it == speakerDatabase_.end()) {
        logger_.info("Failed to remove speaker: " + id + " (Speaker not found)");
        return;
    }
    logger_.info("Removing speaker: " + id);
    speakerDatabase_.erase(it);
}

void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
    std::erase_if(speakerDatabase_, [&](const auto& entry) {
        const auto& speaker = entry.second;
        // Strict: a speaker whose updatedAt equals since is kept.
        if (!(speaker.updatedAt < since) || (keepIfPermanent && speaker.isPermanent)) return false;
        logger_.info("Removing speaker " + entry.first + " due to inactivity");
        return true;
    });
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
    // Example: 300 seconds removes speakers not updated within the last five minutes.
    removeSpeakersInactive(now() - std::chrono::duration<double>(seconds), keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent) {
    // The predicate sees a snapshot, once per speaker, so it may not observe removals half-way.
    const auto snapshot = speakerDatabase_;
    for (const auto& [id, speaker] : snapshot) {
        if (!predicate(speaker) || (keepIfPermanent && speaker.isPermanent)) continue;
        logger_.info("Removing speaker " + id + " based on predicate");
        speakerDatabase_.erase(id);
    }
}

// An existing record takes the request's embedding unnormalised, its history and count wholesale,
// and updatedAt from the request or now; createdAt is kept and a false flag never clears
// permanence. The update path leaves the counter alone.
void SpeakerManager::upsertSpeaker(const UpsertRequest& request) {
    const auto reading = now();
    auto it = speakerDatabase_.find(request.id);
    if (it != speakerDatabase_.end()) {
        auto& speaker = it->second;
        speaker.currentEmbedding = request.currentEmbedding;
        speaker.duration = request.duration;
        speaker.rawEmbeddings = request.rawEmbeddings;
        speaker.updateCount = request.updateCount;
        speaker.updatedAt = request.updatedAt.value_or(reading);
        if (request.name) speaker.name = *request.name;
        if (request.isPermanent) speaker.isPermanent = true;
        logger_.info("Updated existing speaker: " + request.id);
        return;
    }
    // The Speaker constructor normalises the embedding and falls back to the id for the name.
    Speaker speaker(request.id, request.name.value_or(request.id), request.currentEmbedding, request.duration,
                    request.createdAt.value_or(reading), request.updatedAt.value_or(reading), request.isPermanent,
                    clock_);
    speaker.rawEmbeddings = request.rawEmbeddings;
    speaker.updateCount = request.updateCount;
    store(std::move(speaker));
    // Only raises: id "9" with counter 4 gives counter 10 and highest 9; a smaller id leaves both
    // as they are.
    if (const auto value = numericSpeakerId(request.id)) {
        highestSpeakerId_ = std::max(highestSpeakerId_, *value);
        nextSpeakerId_ = std::max(nextSpeakerId_, successor(*value));
    }
    logger_.info("Inserted new speaker: " + request.id);
}

// A Speaker always has a name and both dates, so an update replaces the name and updatedAt
// unconditionally.
void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
    upsertSpeaker(UpsertRequest{speaker.id(), speaker.name, speaker.currentEmbedding, speaker.duration,
                                speaker.rawEmbeddings, speaker.updateCount, speaker.createdAt, speaker.updatedAt,
                                speaker.isPermanent});
}

// Both speakers must exist before the history is searched; false on either failure. Only the two
// histories change.
bool SpeakerManager::reassignSegment(const platform::Uuid& segmentId, const std::string& from, const std::string& to) {
    auto source = speakerDatabase_.find(from);
    auto destination = speakerDatabase_.find(to);
    if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
        logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
        return false;
    }
    auto& history = source->second.rawEmbeddings;
    auto entry = std::find_if(history.begin(), history.end(),
                              [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (entry == history.end()) {
        logger_.warning("Segment " + segmentId.uuidString() + " not found in speaker " + from);
        return false;
    }
    // Moving an entry onto the speaker it is in would only reorder (or, done naively, duplicate) it.
    if (from == to) return true;
    // Copied before erasing, because erasing invalidates the iterator.
    RawEmbedding moved = *entry;
    history.erase(entry);
    destination->second.rawEmbeddings.push_back(std::move(moved));
    logger_.info("Reassigned segment " + segmentId.uuidString() + " from " + from + " to " + to);
    return true;
}

// Inclusive, unlike assignSpeaker: with limit 0.65, a distance of exactly 0.65 is found here but
// would not be joined. The embedding is compared as given.
SpeakerManager::Match SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                  std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    const auto closest = findClosestSpeaker(embedding);
    if (closest.id && closest.distance <= limit) return closest;
    return {std::nullopt, infinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(const std::vector<float>& embedding,
                                                                                std::optional<float> threshold) const {
    const float limit = threshold.value_or(speakerThreshold);
    std::vector<std::pair<std::string, float>> matches;
    for (const auto& [id, speaker] : speakerDatabase_) {
        const float distance = SpeakerUtilities::cosineDistance(embedding, speaker.currentEmbedding);
        if (distance <= limit) matches.emplace_back(id, distance);
    }
    // Stable, so equal distances stay in map order.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const std::function<bool(const Speaker&)>& predicate) const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) {
        if (predicate(speaker)) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, speaker] : speakerDatabase_) ids.push_back(id);
    return ids;  // map order is text order
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
    return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

// Copies in map order.
std::vector<Speaker> SpeakerManager::getSpeakerList() const {
    std::vector<Speaker> list;
    for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
    return list;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
    auto it = speakerDatabase_.find(id);
    if (it == speakerDatabase_.end()) return std::nullopt;
    return it->second;
}

// An empty map yields all zeros, avoiding a division by zero.
SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
    if (speakerDatabase_.empty()) return {0, 0, 0, 0};
    const auto total = static_cast<int64_t>(speakerDatabase_.size());
    float duration = 0;
    int64_t updates = 0;
    int64_t withHistory = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
        duration += speaker.duration;
        // The update total saturates at maxId instead of overflowing.
        if (__builtin_add_overflow(updates, speaker.updateCount, &updates)) updates = maxId;
        if (!speaker.rawEmbeddings.empty()) ++withHistory;
    }
    // Mean updates per speaker divided by ten: 4 speakers with 20 updates give 0.5; 3 with 45 give
    // 1.5.
    const float quotient = static_cast<float>(updates) / static_cast<float>(total) / 10.0f;
    logger_.info("Global stats - Speakers: " + std::to_string(total) + ", Duration: " +
                 platform::text::formatFixed(duration, 1) + "s, Avg confidence: " +
                 platform::text::formatFixed(quotient, 2) + ", With history: " + std::to_string(withHistory));
    // The returned value is capped at 1, while the log shows the uncapped quotient.
    return {total, duration, std::min(1.0f, quotient), withHistory};
}

}  // namespace sonavex

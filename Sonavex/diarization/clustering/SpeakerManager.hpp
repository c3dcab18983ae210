#pragma once
// The in-memory speaker database of the chunked diarizer: speakers keyed by id (a std::map, so "map order" is ids
// sorted as text), the thresholds that decide whether a segment joins its closest speaker (and then refines it) or
// founds a new one, the id counter, known-speaker loading, permanence, merging, pruning and statistics.
//
// A plain value without a lock: its owner serialises access. Reading operations return copies. "Now" comes from the
// manager's clock, which it also gives every speaker it stores. New ids never replace a stored speaker: the counter
// moves past ids already in the map. Nothing here throws; rejected input leaves the database unchanged.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/system/Clock.hpp"
#include "Sonavex/diarization/clustering/Speaker.hpp"
#include "Sonavex/diarization/clustering/SpeakerInitializationMode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

class SpeakerManager {
public:
    static constexpr size_t embeddingSize = 256;
    // Weight of the old main embedding when a segment refines a speaker.
    static constexpr float updateAlpha = 0.9f;

    SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                   float minEmbeddingUpdateDuration, std::shared_ptr<platform::Clock> clock = nullptr);

    float speakerThreshold;
    float embeddingThreshold;
    float minSpeechDuration;
    // Stored for the caller; nothing here consults it.
    float minEmbeddingUpdateDuration;

    // Joins the closest speaker strictly below the threshold (absent: the field), refining it strictly below
    // embeddingThreshold, or founds "Speaker <n>" when the speech lasts at least minSpeechDuration. Only 256-value
    // embeddings are accepted. `confidence` and `newName` do not influence the result.
    std::optional<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f, std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers, SpeakerInitializationMode mode,
                                 bool preserveIfPermanent);
    void reset(bool keepIfPermanent = false);
    void makeSpeakerPermanent(const std::string& id);
    void revokePermanence(const std::string& id);
    void resetPermanentFlags();
    void mergeSpeaker(const std::string& sourceId, const std::string& destinationId,
                      const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
    void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
    // Removes speakers whose updatedAt is strictly earlier than `since`.
    void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
    // The same with now minus `seconds`.
    void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
    void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);

    struct UpsertRequest {
        std::string id;
        std::optional<std::string> name;
        std::vector<float> currentEmbedding;
        float duration = 0;
        std::vector<RawEmbedding> rawEmbeddings;
        int64_t updateCount = 1;
        std::optional<SpeakerDate> createdAt;
        std::optional<SpeakerDate> updatedAt;
        bool isPermanent = false;
    };
    // Updates the stored record of that id (embedding stored as given, name only when given, the flag only set,
    // never cleared), or inserts a new one (embedding normalised); a numeric id moves the counter past it.
    void upsertSpeaker(const UpsertRequest& request);
    void upsertSpeaker(const Speaker& speaker);
    // Moves the first history entry of that segment from one speaker to the end of the other's history. From equal
    // to to: true when the entry is there, nothing changes.
    bool reassignSegment(const platform::Uuid& segmentId, const std::string& from, const std::string& to);

    struct Match {
        std::optional<std::string> id;
        float distance;
    };
    // The closest speaker at or below the threshold (absent: the field), else no id and +infinity.
    Match findSpeaker(const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    // Every speaker at or below the threshold, nearest first (stable).
    std::vector<std::pair<std::string, float>> findMatchingSpeakers(
        const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
    std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;
    struct MergePair {
        std::string speakerToMerge;
        std::string destination;
        bool operator==(const MergePair&) const = default;
    };
    // Pairs strictly below the threshold, in map order; a permanent speaker is always the destination.
    std::vector<MergePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                              bool excludeIfBothPermanent = true) const;
    bool hasSpeaker(const std::string& id) const { return speakerDatabase_.count(id) != 0; }
    size_t speakerCount() const { return speakerDatabase_.size(); }
    std::vector<std::string> speakerIds() const;
    std::vector<std::string> permanentSpeakerIds() const;
    std::map<std::string, Speaker> getAllSpeakers() const { return speakerDatabase_; }
    std::vector<Speaker> getSpeakerList() const;
    std::optional<Speaker> getSpeaker(const std::string& id) const;
    std::vector<std::string> getCurrentSpeakerNames() const { return speakerIds(); }
    struct GlobalStats {
        int64_t totalSpeakers;
        float totalDuration;
        float averageConfidence;
        int64_t speakersWithHistory;
    };
    GlobalStats getGlobalSpeakerStats() const;

private:
    Match findClosestSpeaker(const std::vector<float>& embedding) const;
    void updateExistingSpeaker(const std::string& speakerId, const std::vector<float>& embedding, float duration,
                               float distance);
    void store(Speaker speaker);
    SpeakerDate now() const { return speakerNow(*clock_); }

    AppLogger logger_{"SpeakerManager"};
    std::map<std::string, Speaker> speakerDatabase_;
    int64_t nextSpeakerId_ = 1;
    int64_t highestSpeakerId_ = 0;
    std::shared_ptr<platform::Clock> clock_;
};

}  // namespace sonavex

#pragma once
// One speaker's profile in the speaker database: identity, display name, unit-length main embedding, a history of at
// most 50 raw embeddings, accumulated speech time and a permanence flag. A value: copies are independent. Two
// speakers are equal when their ids are; the hash covers the id alone.
//
// "Now" comes from the speaker's clock (the system clock unless one is given; the speaker manager gives its own).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/diarization/clustering/RawEmbedding.hpp"
#include "Sonavex/diarization/clustering/SendableSpeaker.hpp"

namespace sonavex {

class Speaker {
public:
    static constexpr size_t historyCapacity = 50;
    // A vector whose sum of squares is at or below this (or NaN) is not added to a speaker.
    static constexpr float energyFloor = 0.01f;

    // Reads the clock once. Absent id: a new UUID's text; absent name: the id; the embedding is scaled to unit length;
    // absent dates: the clock reading. updateCount 1, empty history.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
            float duration, std::optional<SpeakerDate> createdAt = std::nullopt,
            std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false,
            std::shared_ptr<platform::Clock> clock = nullptr);

    const std::string& id() const { return id_; }

    // Assigned directly, the values are stored unchanged.
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    SpeakerDate createdAt{};
    SpeakerDate updatedAt{};
    int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Appends a history entry (dropping the oldest at capacity) and recomputes the main embedding; a vector below the
    // energy floor changes nothing.
    void addRawEmbedding(const RawEmbedding& raw);
    // Removes the first entry of that segment and recomputes the main embedding.
    std::optional<RawEmbedding> removeRawEmbedding(const platform::Uuid& segmentId);
    // The normalised mean of the history entries as long as the first one; nothing for an empty history.
    void recalculateMainEmbedding();
    // Records a segment: history entry, main embedding = normalised blend of the history's mean (weight alpha) and the
    // new vector, duration, updatedAt, updateCount + 1. A vector below the energy floor changes nothing.
    void updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                             const platform::Uuid& segmentId, float alpha);
    // Absorbs the other speaker's history (the 50 newest when over capacity, newest first), time and update count;
    // keepName replaces the name when given.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
    SendableSpeaker toSendable() const { return SendableSpeaker(*this); }

    const std::shared_ptr<platform::Clock>& clock() const { return clock_; }
    void setClock(std::shared_ptr<platform::Clock> clock);

    bool operator==(const Speaker& other) const { return id_ == other.id_; }

private:
    SpeakerDate now() const { return speakerNow(*clock_); }

    std::string id_;
    std::shared_ptr<platform::Clock> clock_;
};

// Sum of squares strictly above the energy floor.
bool passesEnergyGate(const std::vector<float>& embedding);
// The value of a decimal id (optional single sign, ASCII digits, fits 64 bits), else nothing.
std::optional<int64_t> numericSpeakerId(std::string_view id);

// JSON form: objects keyed by field names in declaration order; points in time as seconds since the Unix epoch;
// segment ids as upper-case UUID text (read in either case). Decoding requires every key and takes the values
// exactly as they stand; a missing key or a wrong type throws platform::json::DecodingError.
std::string encodeJson(const Speaker& speaker);
std::string encodeJson(const RawEmbedding& raw);
Speaker decodeSpeaker(std::string_view json, std::shared_ptr<platform::Clock> clock = nullptr);
RawEmbedding decodeRawEmbedding(std::string_view json);

}  // namespace sonavex

template <>
struct std::hash<sonavex::Speaker> {
    size_t operator()(const sonavex::Speaker& speaker) const noexcept { return std::hash<std::string>{}(speaker.id()); }
};

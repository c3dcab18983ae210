#pragma once
// A read-only snapshot of a speaker with an integer id, safe to hand to other threads.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Sonavex/diarization/clustering/RawEmbedding.hpp"

namespace sonavex {

class Speaker;

class SendableSpeaker {
public:
    SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    SpeakerDate createdAt, SpeakerDate updatedAt);
    // id: the speaker's id read as a decimal integer (optional sign, ASCII digits, fits 64 bits), else a non-negative
    // value derived from a hash of the id text. mainEmbedding is the speaker's current embedding.
    explicit SendableSpeaker(const Speaker& speaker);

    int64_t id() const { return id_; }
    const std::string& name() const { return name_; }
    float duration() const { return duration_; }
    const std::vector<float>& mainEmbedding() const { return mainEmbedding_; }
    SpeakerDate createdAt() const { return createdAt_; }
    SpeakerDate updatedAt() const { return updatedAt_; }
    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    // Equal when id and name are; the hash covers the id.
    bool operator==(const SendableSpeaker& other) const { return id_ == other.id_ && name_ == other.name_; }

private:
    int64_t id_;
    std::string name_;
    float duration_;
    std::vector<float> mainEmbedding_;
    SpeakerDate createdAt_;
    SpeakerDate updatedAt_;
};

}  // namespace sonavex

template <>
struct std::hash<sonavex::SendableSpeaker> {
    size_t operator()(const sonavex::SendableSpeaker& speaker) const noexcept { return std::hash<int64_t>{}(speaker.id()); }
};

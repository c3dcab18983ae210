#pragma once
// One entry of a speaker's embedding history: the segment it came from, its unit-length embedding and when it was
// recorded. Points in time of the speaker database are seconds since the Unix epoch in double precision, the form
// the injectable clocks give and the JSON form stores, so a record reads back exactly as it was written.
#include <chrono>
#include <memory>
#include <vector>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Uuid.hpp"

namespace sonavex {

using SpeakerDate = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// The clock's wall time as a point in time.
inline SpeakerDate speakerNow(const platform::Clock& clock) {
    return SpeakerDate(std::chrono::duration<double>(clock.wallSeconds()));
}

class RawEmbedding {
public:
    // Stores the embedding scaled to unit length.
    RawEmbedding(platform::Uuid segmentId, const std::vector<float>& embedding, SpeakerDate timestamp);
    // Stores the values exactly as given (decoding).
    static RawEmbedding stored(platform::Uuid segmentId, std::vector<float> embedding, SpeakerDate timestamp);

    const platform::Uuid& segmentId() const { return segmentId_; }
    const std::vector<float>& embedding() const { return embedding_; }
    SpeakerDate timestamp() const { return timestamp_; }
    bool operator==(const RawEmbedding&) const = default;

private:
    RawEmbedding() = default;
    platform::Uuid segmentId_;
    std::vector<float> embedding_;
    SpeakerDate timestamp_{};
};

}  // namespace sonavex

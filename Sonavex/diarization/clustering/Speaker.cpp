/*
 * Implements speaker embeddings and their JSON form. A Speaker keeps a capped history of
 * unit-length RawEmbeddings and a current embedding. Adding, removing or merging history resets
 * the current embedding to the normalised history mean, and updateMainEmbedding then blends the
 * new vector into it. Vectors whose energy is at or below energyFloor are dropped before they
 * reach the history. Timestamps come from an injected clock, which falls back to the system clock.
 * Encoding refuses non-finite numbers and writes floats so they read back unchanged. Decoding
 * restores every stored field as written, while SendableSpeaker turns a Speaker into an integer-id
 * snapshot.
 */
#include "Sonavex/diarization/clustering/Speaker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Platform/dsp/Vector.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/foundation/NumericUtils.hpp"

namespace sonavex {

namespace json = platform::json;

RawEmbedding::RawEmbedding(platform::Uuid segmentId, const std::vector<float>& embedding, SpeakerDate timestamp)
    : segmentId_(segmentId), embedding_(VDSPOperations::l2Normalize(embedding)), timestamp_(timestamp) {}

// Skips normalisation so that decoded values keep their stored bits.
RawEmbedding RawEmbedding::stored(platform::Uuid segmentId, std::vector<float> embedding, SpeakerDate timestamp) {
    RawEmbedding raw;
    raw.segmentId_ = segmentId;
    raw.embedding_ = std::move(embedding);
    raw.timestamp_ = timestamp;
    return raw;
}

// Strict comparison: a vector whose squared norm equals energyFloor is rejected.
bool passesEnergyGate(const std::vector<float>& embedding) {
    return platform::dsp::sumOfSquares(embedding.data(), embedding.size()) > Speaker::energyFloor;
}

// Examples: "42" gives 42 and "-9223372036854775808" gives INT64_MIN. "9223372036854775808", "",
// "+", "1a" and " 1" give nullopt.
std::optional<int64_t> numericSpeakerId(std::string_view id) {
    size_t i = 0;
    bool negative = false;
    if (!id.empty() && (id[0] == '+' || id[0] == '-')) {
        negative = id[0] == '-';
        i = 1;
    }
    if (i == id.size()) return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    int64_t value = 0;
    for (; i < id.size(); ++i) {
        const char c = id[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Each digit does value = value * 10 - digit, so "123" runs 0, -1, -12, -123. Any step
        // that overflows rejects the text.
        if (__builtin_mul_overflow(value, int64_t{10}, &value) || __builtin_sub_overflow(value, c - '0', &value)) {
            return std::nullopt;
        }
    }
    if (negative) return value;
    // Digits that reach INT64_MIN are 2^63, which has no positive int64 form.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    return -value;
}

SendableSpeaker::SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerDate createdAt, SpeakerDate updatedAt)
    : id_(id), name_(std::move(name)), duration_(duration), mainEmbedding_(std::move(mainEmbedding)),
      createdAt_(createdAt), updatedAt_(updatedAt) {}

// Non-numeric ids hash with the top bit masked off, giving a non-negative id. Two different texts
// may share one id, and the id can differ between builds.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(
          numericSpeakerId(speaker.id())
              .value_or(static_cast<int64_t>(std::hash<std::string>{}(speaker.id()) &
                                             static_cast<size_t>(std::numeric_limits<int64_t>::max()))),
          speaker.name, speaker.duration, speaker.currentEmbedding, speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name_.empty() ? "Speaker #" + std::to_string(id_) : name_; }

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<SpeakerDate> createdAt,
                 std::optional<SpeakerDate> updatedAt, bool isPermanent, std::shared_ptr<platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::systemClockPtr()) {
    // One reading serves both defaults, so a new speaker without dates has createdAt equal to
    // updatedAt.
    const auto reading = now();
    id_ = id ? std::move(*id) : platform::makeUuidString();
    this->name = name ? std::move(*name) : id_;
    this->currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    this->duration = duration;
    this->isPermanent = isPermanent;
    this->createdAt = createdAt.value_or(reading);
    this->updatedAt = updatedAt.value_or(reading);
}

void Speaker::setClock(std::shared_ptr<platform::Clock> clock) {
    clock_ = clock ? std::move(clock) : platform::systemClockPtr();
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!passesEnergyGate(raw.embedding())) return;
    // The history acts as a FIFO queue: at capacity, the oldest entry (front) is dropped before
    // the new one is appended.
    if (rawEmbeddings.size() >= historyCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

// Removes only the first entry with this segmentId. The current embedding is recomputed only when
// something was removed.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::Uuid& segmentId) {
    auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                           [&](const RawEmbedding& raw) { return raw.segmentId() == segmentId; });
    if (it == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = *it;
    rawEmbeddings.erase(it);
    recalculateMainEmbedding();
    return removed;
}

// The current embedding is the normalised mean of the entries whose length matches the first
// entry's, and the rest are skipped. For [1,0] and [0,1] the mean is [0.5,0.5], which becomes
// about [0.707,0.707]. An empty history, or a first entry with no values, leaves currentEmbedding
// and updatedAt unchanged.
void Speaker::recalculateMainEmbedding() {
    if (rawEmbeddings.empty()) return;
    const size_t dimension = rawEmbeddings.front().embedding().size();
    if (dimension == 0) return;
    std::vector<float> sum(dimension, 0.0f);
    size_t counted = 0;
    for (const auto& raw : rawEmbeddings) {
        if (raw.embedding().size() != dimension) continue;
        platform::dsp::add(sum.data(), raw.embedding().data(), sum.data(), dimension);
        ++counted;
    }
    if (counted == 0) return;
    platform::dsp::divideScalar(sum.data(), static_cast<float>(counted), sum.data(), dimension);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = now();
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const platform::Uuid& segmentId, float alpha) {
    if (!passesEnergyGate(embedding)) return;
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, normalized, now()));
    // Blends into currentEmbedding as addRawEmbedding left it, which may already be recomputed
    // from a history that includes this segment. With alpha 0.7, a current [1,0] and a new [0,1]
    // give [0.7,0.3], which normalises to about [0.919,0.394]. On a length mismatch the blend is
    // skipped, but duration, the timestamp and the count still change.
    if (currentEmbedding.size() == normalized.size()) {
        std::vector<float> blended(normalized.size());
        for (size_t i = 0; i < blended.size(); ++i) {
            blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
        }
        currentEmbedding = VDSPOperations::l2Normalize(blended);
    }
    duration += segmentDuration;
    updatedAt = now();
    updateCount += 1;
}

// The history is concatenated with this speaker's entries first. Over capacity, it is sorted
// newest first and the oldest are cut. The stable sort keeps this speaker's entries ahead of
// other's on equal timestamps. createdAt is kept, and the name changes only when keepName is
// given.
void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> merged = rawEmbeddings;
    merged.insert(merged.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    if (merged.size() > historyCapacity) {
        std::stable_sort(merged.begin(), merged.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp() > b.timestamp(); });
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(historyCapacity), merged.end());
    }
    rawEmbeddings = std::move(merged);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    // Set again because recalculateMainEmbedding leaves updatedAt alone when the merged history is
    // empty.
    updatedAt = now();
    updateCount += other.updateCount;
}

namespace {

// A non-finite number has no JSON form: refused instead of written as null (which could not be read back).
[[noreturn]] void refuseNonFiniteEmbedding() {
    throw platform::json::notEncodableError();
}

// Single-precision values are written with their own shortest digits, so they read back to the same float.
json::OrderedJson speakerFloatJson(float value) {
    if (!std::isfinite(value)) refuseNonFiniteEmbedding();
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    *result.ptr = '\0';
    return json::OrderedJson(std::strtod(buffer, nullptr));
}

double epochSeconds(SpeakerDate date) {
    const double seconds = date.time_since_epoch().count();
    // A non-finite date is refused through the same error as non-finite embedding values.
    if (!std::isfinite(seconds)) refuseNonFiniteEmbedding();
    return seconds;
}

// A value beyond the float range is reported as dataCorrupted under the key name, not turned into
// infinity. Values inside the range are rounded to the nearest float.
float toFloat(double value, std::string_view key) {
    if (std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, std::string(key));
    }
    return static_cast<float>(value);
}
SpeakerDate dateFromSeconds(double seconds) { return SpeakerDate(std::chrono::duration<double>(seconds)); }

json::OrderedJson floatArray(const std::vector<float>& values) {
    json::OrderedJson array = json::OrderedJson::array();
    for (float v : values) array.push_back(speakerFloatJson(v));
    return array;
}

// A non-array value, or any element that is not a number, is a typeMismatch under the key.
// Out-of-range numbers fail in toFloat.
std::vector<float> requireFloatArray(const json::Json& object, std::string_view key) {
    const auto& value = json::require(object, key);
    if (!value.is_array()) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, std::string(key));
    std::vector<float> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        const auto number = json::asDouble(element);
        if (!number) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, std::string(key));
        out.push_back(toFloat(*number, key));
    }
    return out;
}

json::OrderedJson rawToJson(const RawEmbedding& raw) {
    json::OrderedJson object = json::OrderedJson::object();
    object["segmentId"] = raw.segmentId().uuidString();
    object["embedding"] = floatArray(raw.embedding());
    object["timestamp"] = epochSeconds(raw.timestamp());
    return object;
}

// Entries are built with stored, so a decoded history keeps the exact values even when they are
// not unit length. A segmentId that does not parse as a UUID is dataCorrupted.
RawEmbedding rawFromJson(const json::Json& object) {
    if (!object.is_object()) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "rawEmbeddings");
    const auto idText = json::requireString(object, "segmentId");
    const auto id = platform::Uuid::fromString(idText);
    if (!id) throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, "segmentId");
    auto embedding = requireFloatArray(object, "embedding");
    return RawEmbedding::stored(*id, std::move(embedding), dateFromSeconds(json::requireDouble(object, "timestamp")));
}

json::Json parseObject(std::string_view text) {
    auto value = json::parse(text);
    // Text whose top level is not an object is a typeMismatch with an empty key.
    if (!value.is_object()) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "");
    return value;
}

}  // namespace

std::string encodeJson(const RawEmbedding& raw) { return rawToJson(raw).dump(); }

// Throws before any text is produced when any embedding value, the duration or a date is not
// finite.
std::string encodeJson(const Speaker& speaker) {
    json::OrderedJson object = json::OrderedJson::object();
    object["id"] = speaker.id();
    object["name"] = speaker.name;
    object["currentEmbedding"] = floatArray(speaker.currentEmbedding);
    object["duration"] = speakerFloatJson(speaker.duration);
    object["createdAt"] = epochSeconds(speaker.createdAt);
    object["updatedAt"] = epochSeconds(speaker.updatedAt);
    object["updateCount"] = speaker.updateCount;
    json::OrderedJson history = json::OrderedJson::array();
    for (const auto& raw : speaker.rawEmbeddings) history.push_back(rawToJson(raw));
    object["rawEmbeddings"] = std::move(history);
    object["isPermanent"] = speaker.isPermanent;
    return object.dump();
}

RawEmbedding decodeRawEmbedding(std::string_view text) { return rawFromJson(parseObject(text)); }

// Every required field is read and checked before the Speaker is built, so a missing or ill-typed
// field throws and no partial speaker is returned. Explicit dates keep the clock from setting
// createdAt and updatedAt, and the clock is used only for later updates.
Speaker decodeSpeaker(std::string_view text, std::shared_ptr<platform::Clock> clock) {
    const auto object = parseObject(text);
    auto id = json::requireString(object, "id");
    auto name = json::requireString(object, "name");
    auto embedding = requireFloatArray(object, "currentEmbedding");
    const auto duration = toFloat(json::requireDouble(object, "duration"), "duration");
    const auto createdAt = dateFromSeconds(json::requireDouble(object, "createdAt"));
    const auto updatedAt = dateFromSeconds(json::requireDouble(object, "updatedAt"));
    const auto updateCount = json::requireInt(object, "updateCount");
    const auto& history = json::require(object, "rawEmbeddings");
    if (!history.is_array()) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "rawEmbeddings");
    std::vector<RawEmbedding> raws;
    for (const auto& entry : history) raws.push_back(rawFromJson(entry));
    const bool isPermanent = json::requireBool(object, "isPermanent");

    // The empty embedding is only a placeholder. The stored currentEmbedding replaces it on the
    // next line.
    Speaker speaker(std::move(id), std::move(name), {}, duration, createdAt, updatedAt, isPermanent, std::move(clock));
    // Taken exactly as stored: no normalisation, no capacity trim.
    speaker.currentEmbedding = std::move(embedding);
    speaker.updateCount = updateCount;
    speaker.rawEmbeddings = std::move(raws);
    return speaker;
}

}  // namespace sonavex

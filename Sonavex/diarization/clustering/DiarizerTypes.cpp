/*
 * Implements the diarizer value types' constructors, timing summaries and JSON coding.
 * PipelineTimings derives its two totals when constructed. stagePercentages and bottleneckStage
 * pair stageNames with stageTimes by index, so both lists must keep the same stage order. Encoding
 * sends every floating field through doubleJson or floatJson, which refuse NaN and infinity.
 * Decoding uses the require helpers to demand an object with every key present, of the right type
 * and in range.
 */
#include "Sonavex/diarization/clustering/DiarizerTypes.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Platform/system/Uuid.hpp"
#include "Platform/text/Json.hpp"

namespace sonavex {

namespace js = platform::json;
using Json = js::Json;

namespace {

// doubleJson and floatJson both call this, so a NaN or infinity throws instead of reaching the
// JSON value.
[[noreturn]] void refuseNonFinite() {
    throw platform::json::notEncodableError();
}

Json doubleJson(double value) {
    if (!std::isfinite(value)) refuseNonFinite();
    return Json(value);
}

// Single-precision values are written with their own shortest digits (0.1, not 0.10000000149011612), so the text
// reads back to the same float.
Json floatJson(float value) {
    if (!std::isfinite(value)) refuseNonFinite();
    // Thirty-two bytes hold any float's shortest form, and one byte is held back so the terminator
    // written after the digits always fits, letting strtod read the text as a C string.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer - 1, value);
    *written.ptr = '\0';
    // strtod turns the float's digits into the nearest double, so 0.1f is stored as the double
    // 0.1.
    return Json(std::strtod(buffer, nullptr));
}

void requireObject(const Json& j) {
    // The empty key marks the whole value, not one field, as the mismatch.
    if (!j.is_object()) throw js::DecodingError(js::DecodingError::Kind::typeMismatch, "");
}

int requireInt32(const Json& j, std::string_view key) {
    // The value is read at 64 bits first, so one outside int, such as 2147483648, is reported as
    // dataCorrupted under its key instead of wrapping on the cast.
    const int64_t value = js::requireInt(j, key);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw js::DecodingError(js::DecodingError::Kind::dataCorrupted, std::string(key));
    return static_cast<int>(value);
}

const Json& requireArray(const Json& j, std::string_view key) {
    // The returned reference points into j and is valid only as long as j is.
    const Json& array = js::require(j, key);
    if (!array.is_array()) throw js::DecodingError(js::DecodingError::Kind::typeMismatch, std::string(key));
    return array;
}

std::vector<float> requireFloats(const Json& j, std::string_view key) {
    std::vector<float> out;
    for (const Json& element : requireArray(j, key)) {
        const auto value = js::asDouble(element);
        if (!value) throw js::DecodingError(js::DecodingError::Kind::typeMismatch, std::string(key));
        // A finite double beyond float's range, such as 1e39, is refused as dataCorrupted rather
        // than turning into infinity on the cast below.
        if (std::fabs(*value) > static_cast<double>(std::numeric_limits<float>::max()))
            throw js::DecodingError(js::DecodingError::Kind::dataCorrupted, std::string(key));
        out.push_back(static_cast<float>(*value));
    }
    return out;
}

std::vector<double> requireDoubles(const Json& j, std::string_view key) {
    std::vector<double> out;
    for (const Json& element : requireArray(j, key)) {
        const auto value = js::asDouble(element);
        if (!value) throw js::DecodingError(js::DecodingError::Kind::typeMismatch, std::string(key));
        out.push_back(*value);
    }
    return out;
}

}  // namespace

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(platform::makeUuidString()), speakerId(std::move(speakerId)), embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds), endTimeSeconds(endTimeSeconds), qualityScore(qualityScore) {}

PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds), audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds), embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds), postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

const std::vector<std::string>& PipelineTimings::stageNames() {
    // Built once on the first call. Its order must match stageTimes, because callers index both
    // lists together.
    static const std::vector<std::string> names{"Model Compilation",    "Audio Loading",
                                                "Segmentation",         "Embedding Extraction",
                                                "Speaker Clustering",   "Post Processing"};
    return names;
}

namespace {
std::vector<double> stageTimes(const PipelineTimings& t) {
    return {t.modelCompilationSeconds,    t.audioLoadingSeconds,      t.segmentationSeconds,
            t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds};
}
}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // The test is negated so that a NaN total also gives an empty map, as zero does, and no
    // division by zero follows.
    if (!(totalProcessingSeconds > 0.0)) return percentages;
    const auto times = stageTimes(*this);
    for (std::size_t i = 0; i < times.size(); ++i)
        percentages[stageNames()[i]] = times[i] / totalProcessingSeconds * 100.0;
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto times = stageTimes(*this);
    std::size_t largest = 0;
    // Strict greater-than keeps the earlier stage on ties; with every time at zero the result is
    // "Model Compilation".
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[largest]) largest = i;
    return stageNames()[largest];
}

void to_json(Json& j, const ChunkEmbedding& value) {
    // Both arrays are built before j is touched, so a non-finite element throws with j unchanged.
    Json embedding = Json::array(), rho = Json::array();
    for (float v : value.embedding256) embedding.push_back(floatJson(v));
    for (double v : value.rho128) rho.push_back(doubleJson(v));
    j = Json::object();
    j["speakerId"] = value.speakerId;
    j["chunkIndex"] = value.chunkIndex;
    j["speakerIndex"] = value.speakerIndex;
    j["startTimeSeconds"] = doubleJson(value.startTimeSeconds);
    j["endTimeSeconds"] = doubleJson(value.endTimeSeconds);
    j["embedding256"] = std::move(embedding);
    j["rho128"] = std::move(rho);
}

void from_json(const Json& j, ChunkEmbedding& value) {
    requireObject(j);
    // Decoding into a local and moving it in at the end leaves value untouched when any key
    // throws.
    ChunkEmbedding decoded;
    decoded.speakerId = js::requireString(j, "speakerId");
    decoded.chunkIndex = requireInt32(j, "chunkIndex");
    decoded.speakerIndex = requireInt32(j, "speakerIndex");
    decoded.startTimeSeconds = js::requireDouble(j, "startTimeSeconds");
    decoded.endTimeSeconds = js::requireDouble(j, "endTimeSeconds");
    decoded.embedding256 = requireFloats(j, "embedding256");
    decoded.rho128 = requireDoubles(j, "rho128");
    value = std::move(decoded);
}

void to_json(Json& j, const PipelineTimings& value) {
    j = Json::object();
    j["modelCompilationSeconds"] = doubleJson(value.modelCompilationSeconds);
    j["audioLoadingSeconds"] = doubleJson(value.audioLoadingSeconds);
    j["segmentationSeconds"] = doubleJson(value.segmentationSeconds);
    j["embeddingExtractionSeconds"] = doubleJson(value.embeddingExtractionSeconds);
    j["speakerClusteringSeconds"] = doubleJson(value.speakerClusteringSeconds);
    j["postProcessingSeconds"] = doubleJson(value.postProcessingSeconds);
    // The stored totals are written as they stand, not recomputed from the stages.
    j["totalInferenceSeconds"] = doubleJson(value.totalInferenceSeconds);
    j["totalProcessingSeconds"] = doubleJson(value.totalProcessingSeconds);
}

void from_json(const Json& j, PipelineTimings& value) {
    requireObject(j);
    // The default constructor derives no totals; they are read from their own keys below.
    PipelineTimings decoded;
    decoded.modelCompilationSeconds = js::requireDouble(j, "modelCompilationSeconds");
    decoded.audioLoadingSeconds = js::requireDouble(j, "audioLoadingSeconds");
    decoded.segmentationSeconds = js::requireDouble(j, "segmentationSeconds");
    decoded.embeddingExtractionSeconds = js::requireDouble(j, "embeddingExtractionSeconds");
    decoded.speakerClusteringSeconds = js::requireDouble(j, "speakerClusteringSeconds");
    decoded.postProcessingSeconds = js::requireDouble(j, "postProcessingSeconds");
    // The stored totals are kept as written, even when they disagree with the stages.
    decoded.totalInferenceSeconds = js::requireDouble(j, "totalInferenceSeconds");
    decoded.totalProcessingSeconds = js::requireDouble(j, "totalProcessingSeconds");
    value = decoded;
}

std::string encodeJson(const ChunkEmbedding& value) {
    Json j;
    to_json(j, value);
    return js::dumpSorted(j);
}

std::string encodeJson(const PipelineTimings& value) {
    Json j;
    to_json(j, value);
    return js::dumpSorted(j);
}

ChunkEmbedding decodeChunkEmbedding(std::string_view json) {
    ChunkEmbedding value;
    // from_json then rejects any parsed value that is not an object holding every key.
    from_json(js::parse(json), value);
    return value;
}

PipelineTimings decodePipelineTimings(std::string_view json) {
    PipelineTimings value;
    from_json(js::parse(json), value);
    return value;
}

}  // namespace sonavex

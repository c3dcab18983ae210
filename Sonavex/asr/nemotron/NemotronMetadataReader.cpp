/*
 * Implements the metadata readers and the checks the engine configurations run. Integer reads
 * yield nothing for an absent or non-integral value, which leaves callers to apply their
 * fall-backs. Each check reports through refuse, so every failure is a processingFailed whose
 * message begins "Invalid metadata.json:" and names the key.
 */
#include "Sonavex/asr/nemotron/NemotronMetadataReader.hpp"

#include <limits>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/asr/ASRError.hpp"

namespace sonavex::nemotron_metadata {

using platform::json::Json;

namespace {
[[noreturn]] void refuse(std::string_view key, const std::string& what) {
    throw ASRError::processingFailed("Invalid metadata.json: \"" + std::string(key) + "\" " + what);
}
}  // namespace

Json readObject(const std::filesystem::path& url, const std::string& invalidFormatDetail) {
    const std::string bytes = platform::fs::readFile(url);
    Json parsed = platform::json::parse(bytes);
    if (!parsed.is_object()) throw ASRError::processingFailed(invalidFormatDetail);
    return parsed;
}

std::optional<int64_t> integer(const Json& object, std::string_view key) {
    return platform::json::getInt(object, key);
}

// One non-integer element makes the whole array absent, so the caller falls back to its default
// shape rather than keeping part of the list.
std::optional<std::vector<int64_t>> integerArray(const Json& object, std::string_view key) {
    const Json* value = platform::json::member(object, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<int64_t> out;
    out.reserve(value->size());
    for (const auto& element : *value) {
        auto number = platform::json::asInt(element);
        if (!number) return std::nullopt;
        out.push_back(*number);
    }
    return out;
}

void requireAtLeast(int64_t value, int64_t minimum, std::string_view key) {
    if (value < minimum)
        refuse(key, "must be at least " + std::to_string(minimum) + " (got " + std::to_string(value) + ")");
}

void requireInt32(int64_t value, std::string_view key) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        refuse(key, "does not fit a 32-bit integer (got " + std::to_string(value) + ")");
}

void requireEqual(int64_t total, int64_t preEncodeCache, int64_t chunkMelFrames, std::string_view key) {
    int64_t sum = 0;
    // A sum that overflows counts as a mismatch. With the defaults, 9 + 112 = 121 matches a total
    // of 121.
    if (__builtin_add_overflow(preEncodeCache, chunkMelFrames, &sum) || total != sum)
        refuse(key, "must equal \"pre_encode_cache\" (" + std::to_string(preEncodeCache) +
                        ") plus \"chunk_mel_frames\" (" + std::to_string(chunkMelFrames) + ") (got " +
                        std::to_string(total) + ")");
}

void requireBlank(int64_t blank, int64_t vocabSize, std::string_view key) {
    // vocabSize itself is allowed, which places the blank right after the vocabulary.
    if (blank < 0 || blank > vocabSize)
        refuse(key, "must lie between 0 and \"vocab_size\" (" + std::to_string(vocabSize) + ") (got " +
                        std::to_string(blank) + ")");
}

void requirePrompt(int64_t id, int64_t count, std::string_view key) {
    if (id < 0 || id >= count)
        refuse(key, "holds prompt id " + std::to_string(id) + ", outside the " + std::to_string(count) +
                        " prompts of \"num_prompts\"");
}

void requireShape(const std::vector<int64_t>& shape, std::string_view key) {
    if (shape.empty()) refuse(key, "must have at least one dimension");
    int64_t count = 1;
    for (int64_t dimension : shape) {
        if (dimension < 1) refuse(key, "has a dimension below 1 (" + std::to_string(dimension) + ")");
        // The running product is checked at each step. For example, {1, 24, 56, 1024} reaches
        // 1,376,256 without overflow.
        if (__builtin_mul_overflow(count, dimension, &count)) refuse(key, "has more elements than 64 bits count");
    }
}

void requireCacheShape(const std::vector<int64_t>& shape, std::string_view key) {
    requireShape(shape, key);
    int64_t count = 1;
    // This product cannot overflow, because requireShape has just proved it fits.
    for (int64_t dimension : shape) count *= dimension;
    // Counted in elements on both sides: the bytes of a refused shape may not fit 64 bits.
    constexpr int64_t maxElements = maxCacheBytes / 4;
    // 256 MiB / 4 gives 67,108,864 elements, so the default channel shape of 1,376,256 passes
    // easily.
    if (count > maxElements)
        refuse(key, "holds " + std::to_string(count) + " elements, more than the " + std::to_string(maxElements) +
                        " float32 elements (256 MiB) a cache may take");
}

void requireProduct(int64_t a, int64_t b, std::string_view key) {
    int64_t product = 0;
    // The product itself is discarded; only overflow matters here.
    if (__builtin_mul_overflow(a, b, &product)) refuse(key, "is too large (" + std::to_string(a) + ")");
}

}  // namespace sonavex::nemotron_metadata

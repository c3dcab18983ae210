#pragma once
// Reading the models' "metadata.json" side files: typed member reads with the platform's number rules (an exactly
// integral number such as 16000.0 is an integer, 512.5 is not) and the checks that keep unusable geometry out of the
// engines before anything is allocated.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonavex::nemotron_metadata {

// Reads and parses the file; read and parse errors pass through; a top level that is not an object is
// ASRError::processingFailed(invalidFormatDetail).
nlohmann::json readObject(const std::filesystem::path& url, const std::string& invalidFormatDetail);

std::optional<int64_t> integer(const nlohmann::json& object, std::string_view key);
// Every element an integer, else absent.
std::optional<std::vector<int64_t>> integerArray(const nlohmann::json& object, std::string_view key);

// Each throws ASRError::processingFailed naming the key.
void requireAtLeast(int64_t value, int64_t minimum, std::string_view key);
void requireInt32(int64_t value, std::string_view key);
// The engines zero-fill each cache at load and at every reset: the models' own caches are a few megabytes, and this
// bound keeps a damaged shape from filling memory.
inline constexpr int64_t maxCacheBytes = int64_t{256} << 20;
// Every dimension at least 1 and the element count within 64 bits.
void requireShape(const std::vector<int64_t>& shape, std::string_view key);
// requireShape, and at most maxCacheBytes of float32 elements.
void requireCacheShape(const std::vector<int64_t>& shape, std::string_view key);
// total == preEncodeCache + chunkMelFrames.
void requireEqual(int64_t total, int64_t preEncodeCache, int64_t chunkMelFrames, std::string_view key);
// 0 <= blank <= vocabSize (the blank follows the vocabulary or is one of its ids).
void requireBlank(int64_t blank, int64_t vocabSize, std::string_view key);
// 0 <= id < count (a prompt the encoder has).
void requirePrompt(int64_t id, int64_t count, std::string_view key);
// a × b within 64 bits.
void requireProduct(int64_t a, int64_t b, std::string_view key);

// The checks every engine's configuration makes once its chunk layout is checked: the feature buffers, the
// vocabulary and blank, the decoder and the cache shapes, in that order.
template <class Config>
void requireModelGeometry(const Config& c) {
    requireProduct(c.melFeatures, c.totalMelFrames, "total_mel_frames");
    requireProduct(c.melFeatures, c.chunkMelFrames + 1, "chunk_mel_frames");
    requireAtLeast(c.vocabSize, 1, "vocab_size");
    requireInt32(c.blankIdx, "blank_idx");
    requireBlank(c.blankIdx, c.vocabSize, "blank_idx");
    requireAtLeast(c.encoderDim, 1, "encoder_dim");
    requireAtLeast(c.decoderHidden, 1, "decoder_hidden");
    requireAtLeast(c.decoderLayers, 1, "decoder_layers");
    requireProduct(c.decoderLayers, c.decoderHidden, "decoder_hidden");
    requireCacheShape(c.cacheChannelShape, "cache_channel_shape");
    requireCacheShape(c.cacheTimeShape, "cache_time_shape");
}

}  // namespace sonavex::nemotron_metadata

#include "Sonavex/asr/nemotron/NemotronMultilingualStreamingConfig.hpp"

#include <algorithm>

#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/NemotronMetadataReader.hpp"

namespace sonavex {

namespace md = nemotron_metadata;

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& url) {
    const auto object = md::readObject(url, "Invalid multilingual metadata.json format");
    NemotronMultilingualStreamingConfig c;
    c.sampleRate = md::integer(object, "sample_rate").value_or(16000);
    c.melFeatures = md::integer(object, "mel_features").value_or(128);
    c.chunkMelFrames = md::integer(object, "chunk_mel_frames").value_or(112);
    // Fall-backs derived from the frames just read; checked so that no product wraps.
    md::requireAtLeast(c.chunkMelFrames, 1, "chunk_mel_frames");
    md::requireProduct(c.chunkMelFrames, 160, "chunk_mel_frames");
    c.chunkMs = md::integer(object, "chunk_ms").value_or(c.chunkMelFrames * 10);
    c.preEncodeCache = md::integer(object, "pre_encode_cache").value_or(9);
    const auto explicitTotal = md::integer(object, "total_mel_frames");
    if (auto total = explicitTotal) {
        c.totalMelFrames = *total;
    } else {
        if (c.chunkMelFrames > INT64_MAX - 9) md::requireAtLeast(-1, 0, "chunk_mel_frames");
        c.totalMelFrames = c.chunkMelFrames + 9;
    }
    const auto vocab = md::integer(object, "vocab_size");
    c.vocabSize = vocab.value_or(13087);
    c.blankIdx = md::integer(object, "blank_idx").value_or(vocab.value_or(13087));
    c.encoderDim = md::integer(object, "encoder_dim").value_or(1024);
    c.decoderHidden = md::integer(object, "decoder_hidden").value_or(640);
    c.decoderLayers = md::integer(object, "decoder_layers").value_or(2);
    c.cacheChannelShape = md::integerArray(object, "cache_channel_shape").value_or(std::vector<int64_t>{1, 24, 56, 1024});
    c.cacheTimeShape = md::integerArray(object, "cache_time_shape").value_or(std::vector<int64_t>{1, 24, 1024, 8});
    c.numPrompts = md::integer(object, "num_prompts").value_or(128);
    c.defaultPromptId = md::integer(object, "default_prompt_id").value_or(101);
    if (const auto* prompts = platform::json::member(object, "prompt_dictionary"); prompts && prompts->is_object()) {
        // One entry that is not an integer refuses the file: dropping the table would send every language to the
        // default prompt without a word.
        std::map<std::string, int64_t> table;
        for (auto it = prompts->begin(); it != prompts->end(); ++it) {
            auto id = platform::json::asInt(it.value());
            if (!id)
                throw ASRError::processingFailed("Invalid metadata.json: \"prompt_dictionary\" entry \"" + it.key() +
                                                 "\" is not an integer (got " + it.value().dump() + ")");
            table[it.key()] = *id;
        }
        c.promptDictionary = std::move(table);
    }
    if (auto tags = md::integerArray(object, "lang_tag_token_ids")) c.langTagTokenIds = {tags->begin(), tags->end()};

    md::requireAtLeast(c.sampleRate, 1, "sample_rate");
    md::requireAtLeast(c.melFeatures, 1, "mel_features");
    md::requireInt32(c.melFeatures, "mel_features");
    md::requireAtLeast(c.chunkMs, 1, "chunk_ms");
    md::requireAtLeast(c.preEncodeCache, 0, "pre_encode_cache");
    md::requireAtLeast(c.totalMelFrames, 1, "total_mel_frames");
    md::requireAtLeast(c.totalMelFrames, c.preEncodeCache, "total_mel_frames");
    // A total the file states must be the carried-over frames plus the chunk (otherwise the chunk is cut or padded
    // with frames never heard). The derived fall-back (chunk + 9) stays as documented, but never cuts the chunk.
    if (explicitTotal) {
        md::requireEqual(c.totalMelFrames, c.preEncodeCache, c.chunkMelFrames, "total_mel_frames");
    } else if (c.totalMelFrames - c.preEncodeCache < c.chunkMelFrames) {
        md::requireEqual(c.totalMelFrames, c.preEncodeCache, c.chunkMelFrames, "total_mel_frames");
    }
    md::requireModelGeometry(c);
    md::requireAtLeast(c.numPrompts, 1, "num_prompts");
    md::requireInt32(c.numPrompts, "num_prompts");
    // The encoder embeds one of num_prompts prompts: an id outside them reads past its table or wraps to another.
    md::requirePrompt(c.defaultPromptId, c.numPrompts, "default_prompt_id");
    for (const auto& [language, id] : c.promptDictionary) md::requirePrompt(id, c.numPrompts, "prompt_dictionary");
    return c;
}

int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
    if (!language || language->empty()) return defaultPromptId;
    auto find = [&](const std::string& key) -> std::optional<int64_t> {
        auto it = promptDictionary.find(key);
        if (it == promptDictionary.end()) return std::nullopt;
        return it->second;
    };
    if (auto id = find(*language)) return *id;
    std::string normalized = *language;
    std::replace(normalized.begin(), normalized.end(), '_', '-');
    if (auto id = find(normalized)) return *id;
    // At most two parts: the first non-empty run, then the rest after the next "-" (empty parts dropped).
    std::vector<std::string> parts;
    size_t start = normalized.find_first_not_of('-');
    if (start != std::string::npos) {
        const size_t dash = normalized.find('-', start);
        parts.push_back(normalized.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash != std::string::npos) {
            std::string rest = normalized.substr(dash + 1);
            if (!rest.empty()) parts.push_back(rest);
        }
    }
    if (parts.size() == 2) {
        if (auto id = find(platform::text::lowercased(parts[0]) + "-" + platform::text::uppercased(parts[1])))
            return *id;
    }
    if (!parts.empty()) {
        if (auto id = find(platform::text::lowercased(parts[0]))) return *id;
    }
    return defaultPromptId;
}

}  // namespace sonavex

/*
 * Reads one model's geometry from its metadata JSON and fills each missing key with a fall-back.
 * It then rejects, one key at a time, any geometry the streaming engine could not run with, so a
 * bad file fails here rather than during model loading.
 */
#include "Sonavex/asr/nemotron/NemotronStreamingConfig.hpp"

#include "Platform/text/Json.hpp"
#include "Sonavex/asr/nemotron/NemotronMetadataReader.hpp"

namespace sonavex {

namespace md = nemotron_metadata;

// Each chunk length maps to its own repository. The trailing return is reached only by a value
// outside the three cases.
Repo NemotronChunkSize::repo() const {
    switch (value_) {
        case ms2240: return Repo::nemotronStreaming2240;
        case ms1120: return Repo::nemotronStreaming1120;
        case ms560: return Repo::nemotronStreaming560;
    }
    return Repo::nemotronStreaming2240;
}

std::string NemotronChunkSize::subdirectory() const {
    // For example ms560 gives "nemotron_coreml_560ms".
    return "nemotron_coreml_" + std::to_string(rawValue()) + "ms";
}

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& url) {
    const auto object = md::readObject(url, "Invalid metadata.json format");
    NemotronStreamingConfig c;
    c.sampleRate = md::integer(object, "sample_rate").value_or(16000);
    c.melFeatures = md::integer(object, "mel_features").value_or(128);
    // The chunk fall-backs are consistent with each other: total_mel_frames 121 equals
    // pre_encode_cache 9 plus chunk_mel_frames 112, so a file with none of the three keys passes
    // the equality check below.
    c.chunkMelFrames = md::integer(object, "chunk_mel_frames").value_or(112);
    c.chunkMs = md::integer(object, "chunk_ms").value_or(1120);
    c.preEncodeCache = md::integer(object, "pre_encode_cache").value_or(9);
    c.totalMelFrames = md::integer(object, "total_mel_frames").value_or(121);
    c.vocabSize = md::integer(object, "vocab_size").value_or(1024);
    c.blankIdx = md::integer(object, "blank_idx").value_or(1024);
    c.encoderDim = md::integer(object, "encoder_dim").value_or(1024);
    c.decoderHidden = md::integer(object, "decoder_hidden").value_or(640);
    c.decoderLayers = md::integer(object, "decoder_layers").value_or(2);
    c.cacheChannelShape = md::integerArray(object, "cache_channel_shape").value_or(std::vector<int64_t>{1, 24, 70, 1024});
    c.cacheTimeShape = md::integerArray(object, "cache_time_shape").value_or(std::vector<int64_t>{1, 24, 1024, 8});

    // Geometry the engine cannot use is refused here, before the load allocates anything from it.
    md::requireAtLeast(c.sampleRate, 1, "sample_rate");
    md::requireAtLeast(c.melFeatures, 1, "mel_features");
    md::requireInt32(c.melFeatures, "mel_features");
    md::requireAtLeast(c.chunkMelFrames, 1, "chunk_mel_frames");
    // Guards the chunk_mel_frames × 160 product that chunkSamples() computes for every chunk cut
    // from the audio buffer.
    md::requireProduct(c.chunkMelFrames, 160, "chunk_mel_frames");
    md::requireAtLeast(c.chunkMs, 1, "chunk_ms");
    md::requireAtLeast(c.preEncodeCache, 0, "pre_encode_cache");
    md::requireAtLeast(c.totalMelFrames, 1, "total_mel_frames");
    // A total smaller than the cache is refused on its own before the exact equality is tested.
    md::requireAtLeast(c.totalMelFrames, c.preEncodeCache, "total_mel_frames");
    // The chunk pipeline places the chunk's frames right after the carried-over ones: any other total either cuts
    // the chunk (audio silently lost) or pads it with frames that were never heard.
    md::requireEqual(c.totalMelFrames, c.preEncodeCache, c.chunkMelFrames, "total_mel_frames");
    // Geometry not checked above, such as the cache shapes and the blank id, is left to this final
    // check over the whole config.
    md::requireModelGeometry(c);
    return c;
}

}  // namespace sonavex

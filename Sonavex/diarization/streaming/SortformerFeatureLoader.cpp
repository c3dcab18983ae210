/*
 * Computes the whole recording's mel features once, in the constructor, then lets next() walk them
 * in steps of chunkLen mel frames. Each step carries up to lc frames of left context and rc frames
 * of right context, and startFeat moves forward only when a chunk is returned.
 */
#include "Sonavex/diarization/streaming/SortformerFeatureLoader.hpp"

#include <algorithm>

#include "Sonavex/foundation/AudioMelSpectrogram.hpp"

namespace sonavex {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
    // The same front end as the streaming diarizer, so both paths see identical features.
    AudioMelSpectrogram mel;
    if (!audio.empty()) {
        auto result = mel.computeFlatTransposed(audio.data(), audio.size(), 0.0f,
                                                AudioMelSpectrogram::PaddingMode::center);
        featLength = result.melLength;
        featSeqLength = result.melLength > 0 ? result.numFrames : 0;
        if (featSeqLength > 0) featSeq = std::move(result.mel);
    }
    // Counts only chunks whose right context fits: featLength 1000, rc 56 and chunkLen 48 give 944
    // / 48 = 19 chunks, the same number next() hands out.
    numChunks = chunkLen > 0 ? std::max<int64_t>(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
    endFeat = std::min(featLength, startFeat + chunkLen);
    if (startFeat >= endFeat) return std::nullopt;
    // A chunk whose right context runs past the features ends the walk; startFeat stays put, so
    // every later call also returns nothing.
    if (featLength < endFeat + rc) return std::nullopt;
    Chunk chunk;
    // Left context shrinks near the start, so the first chunk has none.
    chunk.leftOffset = std::min(startFeat, lc);
    const int64_t first = startFeat - chunk.leftOffset;
    const int64_t last = std::min(endFeat + rc, featSeqLength);
    chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + last * melFeatures);
    // Counts left context, core and right context together, clamped to the frames actually
    // present.
    chunk.chunkLength = std::max<int64_t>(0, std::min(endFeat + rc - first, featSeqLength - first));
    chunk.rightOffset = rc;
    startFeat = endFeat;
    return chunk;
}

}  // namespace sonavex

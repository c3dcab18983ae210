/*
 * Maps each catalogue variant to its display text, repository, engine family and chunk settings by
 * switching on the case, and builds the matching engine. engineFamily and createManager both infer
 * the family from whichever of the chunk-size or config accessors yields a value, so a new variant
 * must be added to those switches consistently. The StreamingAsrUtils helpers work on buffers and
 * counters owned by the engines that call them.
 */
#include "Sonavex/asr/streaming/catalogue/StreamingModelVariant.hpp"

#include <stdexcept>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonavex/asr/streaming/eou/StreamingEouAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedText.hpp"

namespace sonavex {

std::string StreamingModelVariant::displayName() const {
    switch (value_) {
        case parakeetEou160ms: return "Parakeet EOU 120M (160ms)";
        case parakeetEou320ms: return "Parakeet EOU 120M (320ms)";
        case parakeetEou1280ms: return "Parakeet EOU 120M (1280ms)";
        case nemotron2240ms: return "Nemotron 0.6B (2240ms)";
        case nemotron1120ms: return "Nemotron 0.6B (1120ms)";
        case nemotron560ms: return "Nemotron 0.6B (560ms)";
        case parakeetUnified2080ms: return "Parakeet Unified 0.6B (2080ms)";
        case parakeetUnified1120ms: return "Parakeet Unified 0.6B (1120ms)";
        case parakeetUnified320ms: return "Parakeet Unified 0.6B (320ms)";
        case parakeetUnified640ms: return "Parakeet Unified 0.6B (640ms)";
        case parakeetUnifiedOffline15s: return "Parakeet Unified 0.6B (offline 15s batch)";
    }
    // Reached only for a value outside the enumeration, which gets an empty name.
    return "";
}

Repo StreamingModelVariant::repo() const {
    switch (value_) {
        case parakeetEou160ms: return Repo::parakeetEou160;
        case parakeetEou320ms: return Repo::parakeetEou320;
        case parakeetEou1280ms: return Repo::parakeetEou1280;
        case nemotron2240ms: return Repo::nemotronStreaming2240;
        case nemotron1120ms: return Repo::nemotronStreaming1120;
        case nemotron560ms: return Repo::nemotronStreaming560;
        // Every unified variant, streaming or offline, shares one repository.
        default: return Repo::parakeetUnified;
    }
}

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
    if (eouChunkSize()) return EngineFamily::parakeetEou;
    if (nemotronChunkSize()) return EngineFamily::nemotron;
    // Everything without an EOU or Nemotron chunk size, including parakeetUnifiedOffline15s,
    // counts as unified.
    return EngineFamily::parakeetUnified;
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
    switch (value_) {
        case parakeetUnified2080ms: return UnifiedConfig::streaming(13, 13);
        case parakeetUnified1120ms: return UnifiedConfig::streaming(7, 7);
        case parakeetUnified320ms: return UnifiedConfig::streaming(2, 2);
        case parakeetUnified640ms: return UnifiedConfig::streaming(7, 1);
        // The EOU, Nemotron and offline variants have no streaming config; createManager relies on
        // this to send the offline variant to UnifiedAsrManager.
        default: return std::nullopt;
    }
}

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
    switch (value_) {
        case parakeetEou160ms: return StreamingChunkSize::ms160;
        case parakeetEou320ms: return StreamingChunkSize::ms320;
        case parakeetEou1280ms: return StreamingChunkSize::ms1280;
        default: return std::nullopt;
    }
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    switch (value_) {
        case nemotron2240ms: return NemotronChunkSize::ms2240;
        case nemotron1120ms: return NemotronChunkSize::ms1120;
        case nemotron560ms: return NemotronChunkSize::ms560;
        default: return std::nullopt;
    }
}

std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::optional<platform::MLModelConfiguration> configuration) const {
    // An absent configuration becomes a default-constructed one.
    const platform::MLModelConfiguration given = configuration ? *configuration : platform::MLModelConfiguration{};
    if (auto chunk = eouChunkSize()) return std::make_unique<StreamingEouAsrManager>(given, *chunk, 1280, false);
    if (auto chunk = nemotronChunkSize()) return std::make_unique<StreamingNemotronAsrManager>(given, *chunk);
    // The checks run in this order and each variant matches exactly one accessor, so only
    // parakeetUnifiedOffline15s falls through to the offline manager below.
    if (auto config = unifiedConfig())
        return std::make_unique<StreamingUnifiedAsrManager>(given, *config, UnifiedEncoderPrecision::int8);
    return std::make_unique<UnifiedAsrManager>(given, UnifiedConfig::offline(), UnifiedEncoderPrecision::int8);
}

namespace StreamingAsrUtils {

void appendAudio(const platform::audio::AudioPcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& samples) {
    const auto converted = converter.resampleBuffer(buffer);
    // The conversion finishes before the insert, which is why a throwing conversion leaves samples
    // untouched.
    samples.insert(samples.end(), converted.begin(), converted.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk) {
    // The empty check comes first, so an empty buffer returns false even when the chunk size is
    // below 1.
    if (audioBuffer.empty()) return false;
    if (chunkSamples < 1) throw std::invalid_argument("chunkSamples must be at least 1");
    const auto chunk = static_cast<size_t>(chunkSamples);
    // Pads the tail with zeros up to a whole number of chunks: 5000 samples with chunks of 2560
    // give 5000 / 2560 + 1 = 2 chunks, so the buffer grows to 5120 with 120 zeros.
    if (audioBuffer.size() % chunk != 0) audioBuffer.resize((audioBuffer.size() / chunk + 1) * chunk, 0.0f);
    while (!audioBuffer.empty()) {
        processChunk(std::vector<float>(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunk)));
        // Erasing only after processChunk returns keeps a chunk that threw at the front of the
        // buffer.
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunk));
    }
    return true;
}

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer) {
    std::string text;
    for (int64_t id : ids)
        if (auto piece = tokenizer.piece(id)) text += *piece;
    // The pieces are joined first and passed through unifiedPieceText as one string; spaces and
    // tabs are then trimmed from the ends.
    return platform::text::trimmedSpacesAndTabs(unifiedPieceText(text));
}

}  // namespace StreamingAsrUtils

}  // namespace sonavex

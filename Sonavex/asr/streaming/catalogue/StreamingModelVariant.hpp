#pragma once
// The catalogue of streaming recognizer variants: a stable identifier and display name per variant, its engine
// family, model repository and chunk geometry, and the ready-to-load engine it builds. Also a few stateless helpers
// for streaming engines.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/nemotron/NemotronStreamingConfig.hpp"
#include "Sonavex/asr/streaming/StreamingAsrManager.hpp"
#include "Sonavex/asr/streaming/eou/StreamingChunkSize.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedConfig.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/RawValueCases.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

class StreamingEngineFamily : public RawValueCases<StreamingEngineFamily> {
public:
    enum Case : std::uint8_t { parakeetEou, nemotron, parakeetUnified };
    constexpr StreamingEngineFamily(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }
    static constexpr std::array<std::pair<Case, std::string_view>, 3> rawValues{{
        {parakeetEou, "parakeet-eou"},
        {nemotron, "nemotron"},
        {parakeetUnified, "parakeet-unified"},
    }};

private:
    Case value_;
};

class StreamingModelVariant : public RawValueCases<StreamingModelVariant> {
public:
    using EngineFamily = StreamingEngineFamily;
    enum Case : std::uint8_t {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };
    constexpr StreamingModelVariant(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }
    static constexpr std::array<std::pair<Case, std::string_view>, 11> rawValues{{
        {parakeetEou160ms, "parakeet-eou-160ms"},
        {parakeetEou320ms, "parakeet-eou-320ms"},
        {parakeetEou1280ms, "parakeet-eou-1280ms"},
        {nemotron2240ms, "nemotron-2240ms"},
        {nemotron1120ms, "nemotron-1120ms"},
        {nemotron560ms, "nemotron-560ms"},
        {parakeetUnified2080ms, "parakeet-unified-2080ms"},
        {parakeetUnified1120ms, "parakeet-unified-1120ms"},
        {parakeetUnified320ms, "parakeet-unified-320ms"},
        {parakeetUnified640ms, "parakeet-unified-640ms"},
        {parakeetUnifiedOffline15s, "parakeet-unified-offline-15s"},
    }};

    std::string displayName() const;
    Repo repo() const;
    EngineFamily engineFamily() const;
    std::optional<UnifiedConfig> unifiedConfig() const;
    std::optional<StreamingChunkSize> eouChunkSize() const;
    std::optional<NemotronChunkSize> nemotronChunkSize() const;

    // A new engine for the variant, nothing loaded. Without a configuration the engine gets a default one.
    std::unique_ptr<StreamingAsrManager> createManager(
        std::optional<platform::MLModelConfiguration> configuration = std::nullopt) const;

private:
    Case value_;
};

namespace StreamingAsrUtils {

// Appends the 16 kHz mono conversion of `buffer`; on failure `samples` is unchanged.
void appendAudio(const platform::audio::AudioPcmBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& samples);
void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks);
// Processes every remaining chunk, the last padded with zeros, and empties the buffer; false when it was empty.
// A failing chunk passes its error on and leaves the chunks from it onwards in the buffer.
bool processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                           const std::function<void(const std::vector<float>&)>& processChunk);
std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils

}  // namespace sonavex

template <>
struct std::hash<sonavex::StreamingModelVariant> : sonavex::CaseHash<sonavex::StreamingModelVariant> {};
template <>
struct std::hash<sonavex::StreamingEngineFamily> : sonavex::CaseHash<sonavex::StreamingEngineFamily> {};

#pragma once
// Streaming and one-shot synthesis. Everything that can fail before the first frame is thrown by the call; generation
// then runs on a thread of its own and ends the stream (normally, or with its error). Dropping the stream stops it.
// Both need the store context (PocketTtsSynthesizer::withModelStore).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/tts/pocket/PocketTtsFrameStream.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"

namespace sonavex::PocketTtsSynthesizer {

struct SynthesisRequest {
    float temperature = PocketTtsConstants::temperature;
    std::optional<uint64_t> seed;  // absent: drawn from the system's random source
    int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    bool deEss = false;  // one-shot only
};

PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         const SynthesisRequest& request);
PocketTtsFrameStream synthesizeStreaming(const std::string& text, const std::string& voice,
                                         const SynthesisRequest& request);

struct SynthesisResult {
    std::vector<std::uint8_t> audio;  // 16-bit mono WAV at 24 kHz, peak-normalised
    std::vector<float> samples;       // after the optional post-processing, not normalised
    int64_t frameCount = 0;
    std::optional<int64_t> eosStep;   // never reported by the one-shot path
};

SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, const SynthesisRequest& request);
SynthesisResult synthesize(const std::string& text, const std::string& voice, const SynthesisRequest& request);

}  // namespace sonavex::PocketTtsSynthesizer

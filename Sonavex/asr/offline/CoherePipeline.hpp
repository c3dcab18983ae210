#pragma once
// The Cohere encoder-decoder recognizer: loading the encoder, a cache-external decoder and the vocabulary from the
// caller's folders, one 35 s window or overlapping windows with merged token streams, the greedy decoding loop with
// caller-held key/value caches, and tokens to text with byte fallback.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Clock.hpp"
#include "Sonavex/asr/offline/CohereAsrConfig.hpp"
#include "Sonavex/asr/offline/CohereMelSpectrogram.hpp"

namespace sonavex {

class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    static std::string_view compiledFileName(DecoderVariant variant);
    static bool usesStaticSelfMask(DecoderVariant variant);
    static std::string_view caseName(DecoderVariant variant);

    struct LoadedModels {
        std::shared_ptr<platform::MLModel> encoder;
        std::shared_ptr<platform::MLModel> decoder;
        std::map<int64_t, std::string> vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int64_t> tokenIds;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    // The three decoding settings, passed unchanged to the decoding loop.
    struct DecodingSettings {
        int64_t maxNewTokens = 0;      // at least 0
        float repetitionPenalty = 1;   // 1: none
        int64_t noRepeatNgram = 0;     // below 1: none
    };

    explicit CoherePipeline(std::shared_ptr<CohereMelSpectrogram> mel,
                            std::shared_ptr<platform::Clock> clock = platform::systemClockPtr());

    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   platform::MLComputeUnits computeUnits);

    // One window of at most 35 s (longer audio is cut to its first 3500 feature frames).
    TranscriptionResult transcribe(const std::vector<float>& audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, const DecodingSettings& settings);
    // Any length: 35 s windows every 30 s, token streams merged at the overlaps.
    TranscriptionResult transcribeLong(const std::vector<float>& audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, const DecodingSettings& settings);

    static int64_t encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrames,
                                      int64_t encoderFrames);
    static std::string convertTokensToText(const std::vector<int64_t>& tokens,
                                           const std::map<int64_t, std::string>& vocabulary);
    static std::optional<uint8_t> parseByteFallback(std::string_view piece);
    static std::vector<int64_t> mergeTokenStreams(const std::vector<int64_t>& prefix,
                                                  const std::vector<int64_t>& suffix, int64_t windowTokens,
                                                  int64_t minMatch);

    // Generated token ids (no prompt, no end token). maxNewTokens below 0 is CohereAsrError::invalidInput.
    std::vector<int64_t> decodeCacheExternal(const std::shared_ptr<platform::MLMultiArray>& encoderHidden,
                                             int64_t encoderValidFrames, CohereAsrConfig::Language language,
                                             const DecodingSettings& settings, const platform::MLModel& decoder,
                                             bool useStaticSelfMask) const;
    static std::shared_ptr<platform::MLMultiArray> buildCrossAttentionMask(int64_t encoderSeqLen, int64_t encoderValid,
                                                                           platform::MLMultiArrayDataType dtype);
    static std::shared_ptr<platform::MLMultiArray> buildSelfAttentionMask(int64_t step, bool useStatic,
                                                                          platform::MLMultiArrayDataType dtype);
    static void zeroFill(platform::MLMultiArray& array);
    static std::vector<float> copyLogitsFloat32(const platform::MLMultiArray& array);
    static void applyRepetitionPenalty(std::vector<float>& logits, const std::vector<int64_t>& history, float penalty);
    static void applyNoRepeatNgram(std::vector<float>& logits, const std::vector<int64_t>& history, int64_t n);

private:
    struct Window {
        std::vector<int64_t> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
    };
    Window runWindow(const std::vector<float>& audio, const LoadedModels& models, CohereAsrConfig::Language language,
                     const DecodingSettings& settings) const;
    // One window of all the audio, or (sliding) windows every windowHop samples with their token streams merged.
    TranscriptionResult transcribeWindows(const std::vector<float>& audio, const LoadedModels& models,
                                          CohereAsrConfig::Language language, const DecodingSettings& settings,
                                          bool sliding);
    std::pair<std::shared_ptr<platform::MLMultiArray>, int64_t> runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                                           int64_t featureLength,
                                                                           const platform::MLModel& encoder) const;
    static std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& vocabDir);

    std::shared_ptr<CohereMelSpectrogram> mel_;
    std::shared_ptr<platform::Clock> clock_;
    std::mutex mutex_;
};

}  // namespace sonavex

#pragma once
// The English grapheme-to-phoneme model: a character vocabulary and an encoder/decoder pair ("g2p_vocab.json",
// "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc" in `<cache root>/Models/kokoro`), decoding one word at a time
// greedily. One process-wide instance; its operations are blocking and serialised by its own mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class G2PModel {
public:
    class G2PModelError : public Error {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        static G2PModelError vocabLoadFailed(std::string message);
        static G2PModelError modelLoadFailed(std::string message);
        static G2PModelError encoderPredictionFailed();
        static G2PModelError decoderPredictionFailed();
        Kind kind() const { return kind_; }
        const std::string& message() const { return message_; }

    private:
        G2PModelError(Kind kind, std::string description, std::string message);
        Kind kind_;
        std::string message_;
    };

    static constexpr const char* vocabFile = "g2p_vocab.json";
    static constexpr const char* encoderFile = "G2PEncoder.mlmodelc";
    static constexpr const char* decoderFile = "G2PDecoder.mlmodelc";
    static constexpr int maxDecodeSteps = 64;

    static G2PModel& shared();
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // Loads the vocabulary and both models unless loaded. Fails even where "CI" is set.
    void ensureModelsAvailable();
    // The word's phoneme tokens, or absent when the model gives only special or unmapped ids. Where "CI" is set, a
    // failed load gives absent instead of an error.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

private:
    G2PModel();
    void loadIfNeeded();

    std::mutex mutex_;
    AppLogger logger_;
    std::optional<std::map<std::string, int64_t>> graphemeToId_;
    std::optional<std::map<int64_t, std::string>> idToPhoneme_;
    int64_t bosTokenId_ = 1;
    int64_t eosTokenId_ = 2;
    int64_t unkTokenId_ = 3;
    std::shared_ptr<platform::MLModel> encoder_;
    std::shared_ptr<platform::MLModel> decoder_;
};

}  // namespace sonavex

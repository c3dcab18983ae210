#pragma once
// A language-independent word-to-phoneme converter: a byte-level encoder/decoder pair
// ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc" in `<cache root>/Models/kokoro`) that reads
// "<code>: " + word as UTF-8 bytes and writes IPA text as UTF-8 bytes. One process-wide instance; its operations are
// blocking and serialised by its own mutex. It downloads nothing itself.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class MultilingualG2PLanguage {
public:
    enum Case : std::uint8_t {
        americanEnglish,
        britishEnglish,
        spanish,
        french,
        hindi,
        italian,
        japanese,
        brazilianPortuguese,
        mandarinChinese,
    };
    constexpr MultilingualG2PLanguage(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<MultilingualG2PLanguage, 9> allCases() noexcept {
        return {americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese,
                mandarinChinese};
    }
    // Exact and case-sensitive against the codes.
    static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view raw) noexcept;
    // The language of a Kokoro voice by its first two characters ("af_heart": americanEnglish); case-sensitive.
    static std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

    std::string_view rawValue() const noexcept;  // the language code, e.g. "eng-us"
    std::string_view charsiuCode() const noexcept { return rawValue(); }
    // "<" + code + ">: "
    std::string prefix() const;

private:
    Case value_;
};

class MultilingualG2PError : public Error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(std::string message);
    static MultilingualG2PError encoderPredictionFailed();
    static MultilingualG2PError decoderPredictionFailed();
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    MultilingualG2PError(Kind kind, std::string description, std::string message);
    Kind kind_;
    std::string message_;
};

class MultilingualG2PModel {
public:
    static constexpr const char* encoderFile = "MultilingualG2PEncoder.mlmodelc";
    static constexpr const char* decoderFile = "MultilingualG2PDecoder.mlmodelc";
    static constexpr int32_t padTokenId = 0;  // also the decoder's start token
    static constexpr int32_t eosTokenId = 1;
    static constexpr int32_t byteOffset = 3;  // token id = byte value + 3
    static constexpr int maxDecodeSteps = 128;

    static MultilingualG2PModel& shared();
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    // Loads both models unless loaded. Fails even where "CI" is set.
    void ensureModelsAvailable();
    // One-character texts of the decoded IPA (blanks and tabs dropped); absent for an empty or invalid UTF-8
    // answer. Where "CI" is set, a failed load gives absent instead of an error.
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

private:
    MultilingualG2PModel();
    void loadIfNeeded();

    std::mutex mutex_;
    AppLogger logger_;
    std::shared_ptr<platform::MLModel> encoder_;
    std::shared_ptr<platform::MLModel> decoder_;
};

}  // namespace sonavex

template <>
struct std::hash<sonavex::MultilingualG2PLanguage> : sonavex::CaseHash<sonavex::MultilingualG2PLanguage> {};

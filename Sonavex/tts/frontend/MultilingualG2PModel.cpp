/*
 * Maps language codes and Kokoro voice prefixes to languages through one shared table, and runs
 * the process-wide word-to-phoneme model. Under the instance mutex it loads the encoder and
 * decoder once, encodes the language prefix plus the word as byte tokens, then decodes greedily
 * one token per step, feeding back every token generated so far. The generated ids are mapped back
 * to bytes, checked as UTF-8 and split into characters. Cancellation always propagates; other
 * prediction failures become MultilingualG2PError.
 */
#include "Sonavex/tts/frontend/MultilingualG2PModel.hpp"

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/FeatureArrays.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/G2PDecoding.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"

namespace sonavex {

namespace {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;

// One language's code and the two voice prefixes that select it.
struct LanguageRow {
    MultilingualG2PLanguage::Case language;
    std::string_view code;
    std::string_view voicePrefixes[2];
};

// Every Case has exactly one row; each lookup scans the table in order and takes the first match.
constexpr LanguageRow languageRows[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};

}  // namespace

std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromRawValue(std::string_view raw) noexcept {
    for (const auto& row : languageRows) {
        if (row.code == raw) return MultilingualG2PLanguage(row.language);
    }
    return std::nullopt;
}

// Compares the first two grapheme clusters, not bytes, so a voice starting with a multi-byte
// character is compared whole; fewer than two characters gives absent.
std::optional<MultilingualG2PLanguage> MultilingualG2PLanguage::fromKokoroVoice(std::string_view voice) {
    auto characters = platform::text::graphemes(voice);
    if (characters.size() < 2) return std::nullopt;
    const std::string head = characters[0] + characters[1];
    for (const auto& row : languageRows) {
        for (auto prefix : row.voicePrefixes) {
            if (prefix == head) return MultilingualG2PLanguage(row.language);
        }
    }
    return std::nullopt;
}

std::string_view MultilingualG2PLanguage::rawValue() const noexcept {
    for (const auto& row : languageRows) {
        if (row.language == value_) return row.code;
    }
    // Reached only for a Case with no row.
    return "";
}

// For americanEnglish this is "<eng-us>: ".
std::string MultilingualG2PLanguage::prefix() const { return "<" + std::string(rawValue()) + ">: "; }

// Passes the description, the domain string and the Kind's numeric value to the base Error;
// message_ keeps the bare detail for load failures and is empty for prediction failures.
MultilingualG2PError::MultilingualG2PError(Kind kind, std::string description, std::string message)
    : Error(std::move(description), "Sonavex.MultilingualG2PError", static_cast<long>(kind)), kind_(kind),
      message_(std::move(message)) {}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(std::string message) {
    return {Kind::modelLoadFailed, "Failed to load multilingual G2P model: " + message, message};
}
MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "Multilingual G2P encoder prediction failed.", ""};
}
MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "Multilingual G2P decoder prediction failed.", ""};
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.sonavex.tts", "MultilingualG2PModel") {}

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
}

// Caller must hold mutex_. The early return needs both models, so if the decoder load throws after
// the encoder loaded, the next call loads both again.
void MultilingualG2PModel::loadIfNeeded() {
    if (encoder_ && decoder_) return;
    const auto folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";
    // Both files are checked before either is loaded, so a missing file fails before any load
    // starts.
    for (const char* name : {encoderFile, decoderFile}) {
        if (!platform::fs::exists(folder / name)) {
            throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
        }
    }
    encoder_ = g2p::loadCpuOnly(folder / encoderFile);
    decoder_ = g2p::loadCpuOnly(folder / decoderFile);
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (...) {
        // Cancellation, and any load failure outside CI, is rethrown; only under CI does a failed
        // load log a warning and give absent.
        if (isCancellation(std::current_exception()) || !g2p::isContinuousIntegration()) throw;
        logger_.warning("Multilingual G2P models unavailable; answering no phonemes");
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string text = language.prefix() + std::string(word);
    std::vector<int64_t> inputIds;
    inputIds.reserve(text.size());
    // Every UTF-8 byte of prefix and word becomes one token, e.g. 'a' (97) becomes 100; the
    // attention mask is all ones at the same length.
    for (unsigned char byte : text) inputIds.push_back(static_cast<int64_t>(byte) + byteOffset);
    const std::vector<int64_t> ones(inputIds.size(), 1);
    auto ids = g2p::idRow(inputIds);
    auto attentionMask = g2p::idRow(ones);

    std::shared_ptr<MLMultiArray> hidden;
    try {
        auto out = encoder_->prediction(MLDictionaryFeatureProvider(
            {{"input_ids", MLFeatureValue(ids)}, {"attention_mask", MLFeatureValue(attentionMask)}}));
        hidden = platform::multiArrayFeature(*out, "last_hidden_state");
    } catch (...) {
        if (isCancellation(std::current_exception())) throw;
        throw MultilingualG2PError::encoderPredictionFailed();
    }
    if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

    std::vector<int64_t> generated;
    // No cache: each step sends the pad start token plus all tokens so far, so step n sends n+1
    // ids, and row t-1 of the logits is the newest position; at most 128 tokens are generated.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        std::vector<int64_t> decoderIds{padTokenId};
        decoderIds.insert(decoderIds.end(), generated.begin(), generated.end());
        const int64_t t = static_cast<int64_t>(decoderIds.size());
        int64_t next = 0;
        try {
            auto out = decoder_->prediction(MLDictionaryFeatureProvider({
                {"decoder_input_ids", MLFeatureValue(g2p::idRow(decoderIds))},
                {"encoder_hidden_states", MLFeatureValue(hidden)},
                {"encoder_attention_mask", MLFeatureValue(attentionMask)},
            }));
            auto logits = platform::multiArrayFeature(*out, "logits");
            if (!logits) throw MultilingualG2PError::decoderPredictionFailed();
            next = g2p::greedyIndex(*logits, t - 1);
        } catch (...) {
            if (isCancellation(std::current_exception())) throw;
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        // The end token is never kept.
        if (next == eosTokenId) break;
        generated.push_back(next);
    }

    std::string bytes;
    for (int64_t id : generated) {
        // Ids 3 to 258 map back to bytes 0 to 255; pad, end, id 2 and ids above 258 are dropped.
        if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
    }
    // Absent when nothing decoded or the bytes are not valid UTF-8, e.g. a multi-byte character
    // cut off by the step limit.
    if (bytes.empty() || !platform::text::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> phonemes;
    for (auto& character : platform::text::graphemes(bytes)) {
        // Characters that trim to empty, such as blanks and tabs, are dropped.
        if (!ttstext::trimmed(character).empty()) phonemes.push_back(std::move(character));
    }
    return phonemes;
}

}  // namespace sonavex

/*
 * Lazily loads the vocabulary and the encoder/decoder pair from the kokoro cache folder, then
 * turns one word into phoneme strings. phonemize maps the word's graphemes to ids and encodes them
 * once. It then runs the decoder repeatedly over the growing prefix, appending the greedy pick
 * each time. Finally it maps the ids back through idToPhoneme_. The vocabulary maps, the special
 * token ids and both models are shared state, guarded by mutex_. loadIfNeeded must therefore run
 * with that lock held, as both public entry points do.
 */
#include "Sonavex/tts/frontend/G2PModel.hpp"

#include <limits>

#include "Platform/ml/Feature.hpp"
#include "Platform/ml/FeatureArrays.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/G2PDecoding.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"

namespace sonavex {

namespace {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::json::Json;

// True when v survives the narrowing to int32 that idRow performs.
bool fitsInt32(int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

G2PModel::G2PModelError::G2PModelError(Kind kind, std::string description, std::string message)
    : Error(std::move(description), "Sonavex.G2PModelError", static_cast<long>(kind)), kind_(kind),
      message_(std::move(message)) {}

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(std::string message) {
    return {Kind::vocabLoadFailed, "Failed to load G2P " + std::string(vocabFile) + ": " + message, message};
}
G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(std::string message) {
    return {Kind::modelLoadFailed, "Failed to load G2P model: " + message, message};
}
G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
    return {Kind::encoderPredictionFailed, "G2P encoder prediction failed.", ""};
}
G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
    return {Kind::decoderPredictionFailed, "G2P decoder prediction failed.", ""};
}

G2PModel::G2PModel() : logger_("com.sonavex.tts", "G2PModel") {}

// A function-local static, built on the first call; C++ guarantees its initialisation happens once
// even with concurrent callers.
G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

void G2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadIfNeeded();
}

void G2PModel::loadIfNeeded() {
    // All three must be present to skip loading. If the vocabulary loaded but a model did not, the
    // next call reads the vocabulary again.
    if (graphemeToId_ && encoder_ && decoder_) return;
    const auto folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";

    const auto vocabPath = folder / vocabFile;
    if (!platform::fs::exists(vocabPath)) {
        throw G2PModelError::vocabLoadFailed(std::string(vocabFile) + " not found at " + vocabPath.string());
    }
    const Json vocab = platform::json::parse(platform::fs::readFile(vocabPath));
    auto invalid = [] { return G2PModelError::vocabLoadFailed("invalid JSON structure"); };
    if (!vocab.is_object()) throw invalid();
    const Json* graphemes = platform::json::member(vocab, "grapheme_to_id");
    const Json* phonemes = platform::json::member(vocab, "id_to_phoneme");
    if (!graphemes || !graphemes->is_object() || !phonemes || !phonemes->is_object()) throw invalid();

    // Ids travel to the models as 32-bit integers, so an id outside that range refuses the whole vocabulary.
    std::map<std::string, int64_t> graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        auto id = platform::json::asInt(value);
        if (!id || !fitsInt32(*id)) throw invalid();
        // Keys of more than one character are still validated but dropped, because phonemize looks
        // up one grapheme at a time.
        if (platform::text::characterCount(key) == 1) graphemeToId[key] = *id;
    }
    std::map<int64_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalid();
        auto id = ttstext::parseInteger(key);
        // A key that is not an integer is skipped silently, but a non-string value under any key
        // rejects the vocabulary.
        if (!id) continue;
        if (!fitsInt32(*id)) throw invalid();
        idToPhoneme[*id] = value.get<std::string>();
    }
    // The special ids start from their current values (1, 2, 3 before any load) and are staged in
    // locals. An out-of-range id then leaves the members untouched.
    int64_t bos = bosTokenId_, eos = eosTokenId_, unk = unkTokenId_;
    for (auto [key, slot] : {std::pair{"bos_token_id", &bos}, {"eos_token_id", &eos}, {"unk_token_id", &unk}}) {
        if (auto id = platform::json::getInt(vocab, key)) {
            if (!fitsInt32(*id)) throw invalid();
            *slot = *id;
        }
    }
    // Committed only after every check above has passed.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    bosTokenId_ = bos;
    eosTokenId_ = eos;
    unkTokenId_ = unk;

    // Both files are checked before either is loaded, so a missing decoder is reported without
    // loading the encoder first.
    for (const char* name : {encoderFile, decoderFile}) {
        if (!platform::fs::exists(folder / name)) {
            throw G2PModelError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
        }
    }
    encoder_ = g2p::loadCpuOnly(folder / encoderFile);
    decoder_ = g2p::loadCpuOnly(folder / decoderFile);
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    try {
        loadIfNeeded();
    } catch (...) {
        // Cancellation always propagates, and outside CI so does every load error. Only in CI does
        // a failed load become an absent answer.
        if (isCancellation(std::current_exception()) || !g2p::isContinuousIntegration()) throw;
        logger_.warning("G2P assets unavailable; answering no phonemes");
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // The encoder input is bos, one id per grapheme (unk when unmapped), then eos. With the
    // default ids, "cat" becomes [1, id(c), id(a), id(t), 2].
    std::vector<int64_t> inputIds{bosTokenId_};
    for (const auto& character : platform::text::graphemes(word)) {
        auto it = graphemeToId_->find(character);
        inputIds.push_back(it != graphemeToId_->end() ? it->second : unkTokenId_);
    }
    inputIds.push_back(eosTokenId_);

    std::shared_ptr<MLMultiArray> hidden;
    try {
        auto out = encoder_->prediction(MLDictionaryFeatureProvider({{"input_ids", MLFeatureValue(g2p::idRow(inputIds))}}));
        hidden = platform::multiArrayFeature(*out, "encoder_hidden_states");
    } catch (...) {
        if (isCancellation(std::current_exception())) throw;
        throw G2PModelError::encoderPredictionFailed();
    }
    // A missing "encoder_hidden_states" output is reported as an encoder failure.
    if (!hidden) throw G2PModelError::encoderPredictionFailed();

    // Decoding starts from bos alone. Each step feeds the whole prefix again, with fresh positions
    // and mask.
    std::vector<int64_t> sequence{bosTokenId_};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const int64_t t = static_cast<int64_t>(sequence.size());
        std::vector<int64_t> positions(sequence.size());
        // Positions count from 2: a prefix of length 3 gets [2, 3, 4].
        for (int64_t i = 0; i < t; ++i) positions[static_cast<size_t>(i)] = i + 2;
        auto mask = MLMultiArray::make({1, t, t}, MLMultiArrayDataType::float32);
        float* m = mask->data<float>();
        for (int64_t i = 0; i < t; ++i) {
            // A causal mask, where each row i sees columns j ≤ i. For t = 2 it is [[0, -10000],
            // [0, 0]].
            for (int64_t j = 0; j < t; ++j) m[i * t + j] = j <= i ? 0.0f : -10000.0f;
        }
        int64_t next = 0;
        try {
            auto out = decoder_->prediction(MLDictionaryFeatureProvider({
                {"decoder_input_ids", MLFeatureValue(g2p::idRow(sequence))},
                {"encoder_hidden_states", MLFeatureValue(hidden)},
                {"position_ids", MLFeatureValue(g2p::idRow(positions))},
                {"causal_mask", MLFeatureValue(mask)},
            }));
            auto logits = platform::multiArrayFeature(*out, "logits");
            if (!logits) throw G2PModelError::decoderPredictionFailed();
            // Only the scores at the last prefix position choose the next id.
            next = g2p::greedyIndex(*logits, t - 1);
        } catch (...) {
            // Every other failure inside the step, including a missing "logits" output or an
            // out_of_range from greedyIndex, becomes decoderPredictionFailed.
            if (isCancellation(std::current_exception())) throw;
            throw G2PModelError::decoderPredictionFailed();
        }
        // An index that cannot travel back as a 32-bit id ends the word.
        if (next == eosTokenId_ || !fitsInt32(next)) break;
        sequence.push_back(next);
    }

    std::vector<std::string> tokens;
    for (int64_t id : sequence) {
        // Id 0 and the three special ids produce no phoneme; ids missing from idToPhoneme_ are
        // dropped silently.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        if (auto it = idToPhoneme_->find(id); it != idToPhoneme_->end()) tokens.push_back(it->second);
    }
    // A word whose decode yields no mapped phoneme answers absent rather than an empty list.
    if (tokens.empty()) return std::nullopt;
    return tokens;
}

}  // namespace sonavex

/*
 * Turns audio into text with an encoder and a cache-external decoder. transcribeWindows holds the
 * pipeline mutex and calls runWindow once, or once per sliding window. runWindow computes mel
 * features, fits them to 3500 frames, runs the encoder and passes its hidden states and
 * valid-frame count to decodeCacheExternal. In sliding mode each window's tokens are joined to the
 * running stream by mergeTokenStreams. The merged ids then become text through the vocabulary from
 * loadModels, with byte-fallback pieces joined into UTF-8. All timings come from the injected
 * clock.
 */
#include "Sonavex/asr/offline/CoherePipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/offline/OfflineArrays.hpp"
#include "Sonavex/asr/offline/OfflineText.hpp"
#include "Sonavex/asr/offline/OfflineVocabulary.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Every window's mel rows are fitted to this width, and the encoder input is [1, numMelBins,
// 3500]; runEncoder copies exactly this many values per row.
constexpr int64_t fixedMelFrames = 3500;
// The encoder frame count taken to cover all 3500 mel frames when encoderValidFrames scales a
// feature length.
constexpr int64_t encoderFramesPerWindow = 438;
constexpr int64_t windowSamples = CohereAsrConfig::maxSamples;
// Distance from one sliding window's start to the next; windows overlap by windowSamples minus
// this when it is the smaller.
constexpr int64_t windowHop = 480000;

// Function-local static, built on first use; C++ makes that initialisation thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

// Only maxNewTokens is checked here; the other two settings go to the decoding loop unchanged.
void checkSettings(const CoherePipeline::DecodingSettings& settings) {
    if (settings.maxNewTokens < 0) {
        throw CohereAsrError::invalidInput("maxNewTokens must not be negative, got " +
                                           std::to_string(settings.maxNewTokens));
    }
}

}  // namespace

// Any variant other than v2 maps to the v1 file name; caseName and usesStaticSelfMask split the
// variants the same way.
std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
    return variant == DecoderVariant::v2 ? "cohere_decoder_cache_external_v2.mlmodelc"
                                         : "cohere_decoder_cache_external.mlmodelc";
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string_view CoherePipeline::caseName(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(std::shared_ptr<CohereMelSpectrogram> mel, std::shared_ptr<platform::Clock> clock)
    : mel_(std::move(mel)), clock_(std::move(clock)) {}

// Values must all be strings and the document an object, so an empty object passes and yields an
// empty vocabulary.
std::map<int64_t, std::string> CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
    const std::string bytes = platform::fs::readFile(vocabDir / "vocab.json");
    // Syntax errors pass on as the reader's; a later key naming the same id wins, so read in file order.
    const auto document = nlohmann::ordered_json::parse(bytes);
    if (!document.is_object() ||
        !std::all_of(document.begin(), document.end(), [](const auto& v) { return v.is_string(); })) {
        throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    }
    std::map<int64_t, std::string> vocabulary;
    for (const auto& [key, piece] : document.items()) {
        // Keys for which parseDecimalKey gives nothing are skipped without error.
        if (const auto id = offline::parseDecimalKey(key)) vocabulary[*id] = piece.template get<std::string>();
    }
    return vocabulary;
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        platform::MLComputeUnits computeUnits) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    // Only the decoder path is checked up front, so a missing variant is reported with its name;
    // encoder failures are left to MLModel::load.
    if (!platform::fs::exists(decoderPath)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() + " (variant: " +
                                            std::string(caseName(decoderVariant)) + ").");
    }
    LoadedModels models;
    models.encoder = platform::MLModel::load(encoderPath, configuration);
    models.decoder = platform::MLModel::load(decoderPath, configuration);
    // A cache-external decoder takes its key/value caches as inputs, and k_cache_0 is the test for
    // that; it runs before the vocabulary is read.
    if (!models.decoder->modelDescription().inputDescriptionsByName.contains("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    models.vocabulary = loadVocabulary(vocabDir);
    models.decoderVariant = decoderVariant;
    return models;
}

// Scales featureLength by encoderFrames / melFrames, rounds up and caps at the real sequence
// length. Example: 1000 mel frames give ceil(1000 × 438 / 3500) = ceil(125.14) = 126; all 3500
// give 438 unless encoderSeqLen is smaller.
int64_t CoherePipeline::encoderValidFrames(int64_t featureLength, int64_t encoderSeqLen, int64_t melFrames,
                                           int64_t encoderFrames) {
    const double exact = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                   static_cast<double>(melFrames));
    double capped = std::min(exact, static_cast<double>(encoderSeqLen));
    // Written as a negated comparison so NaN (0 / 0 when melFrames and featureLength are both 0)
    // also falls to 1, as do 0 and negative results.
    if (!(capped >= 2)) capped = 1;
    return static_cast<int64_t>(capped);
}

std::pair<std::shared_ptr<MLMultiArray>, int64_t> CoherePipeline::runEncoder(
    const std::vector<std::vector<float>>& paddedMel, int64_t featureLength, const platform::MLModel& encoder) const {
    if (static_cast<int64_t>(paddedMel.size()) != CohereAsrConfig::numMelBins) {
        throw CohereAsrError::invalidInput("The encoder takes 128 mel rows, the front end gave " +
                                           std::to_string(paddedMel.size()));
    }
    auto features = MLMultiArray::make({1, CohereAsrConfig::numMelBins, fixedMelFrames}, MLMultiArrayDataType::float32);
    float* out = features->data<float>();
    for (size_t r = 0; r < paddedMel.size(); ++r) {
        // Shorter rows are rejected; a longer row has only its first 3500 values copied.
        if (static_cast<int64_t>(paddedMel[r].size()) < fixedMelFrames) {
            throw CohereAsrError::invalidInput("Mel row " + std::to_string(r) + " holds fewer than 3500 frames");
        }
        // Row r starts at r × 3500 in the contiguous input, so rows stay in mel-band order.
        std::memcpy(out + static_cast<int64_t>(r) * fixedMelFrames, paddedMel[r].data(), fixedMelFrames * sizeof(float));
    }
    // feature_length carries the unpadded frame count, so the encoder is told how much of the 3500
    // frames is audio.
    const auto outputs = encoder.prediction(*offline::provider({
        {"input_features", features},
        {"feature_length", offline::int32Scalar(static_cast<int32_t>(featureLength))},
    }));
    auto hidden = offline::outputArray(*outputs, "hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    if (hidden->rank() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' " + platform::formatShape(hidden->shape()) +
                                             " has no sequence dimension");
    }
    // Dimension 1 of the hidden states is the encoder's sequence length, which caps the scaled
    // count.
    const int64_t valid = encoderValidFrames(featureLength, hidden->shape()[1], fixedMelFrames, encoderFramesPerWindow);
    return {hidden, valid};
}

CoherePipeline::Window CoherePipeline::runWindow(const std::vector<float>& audio, const LoadedModels& models,
                                                 CohereAsrConfig::Language language,
                                                 const DecodingSettings& settings) const {
    auto features = mel_->compute(audio);
    auto [mel, featureLength] =
        CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, fixedMelFrames);
    // featureLength is min(3500, validFrames), so below 1 means no frame carries audio.
    if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    Window window;
    // encoderSeconds covers runEncoder only; the mel computation above counts in neither split,
    // only in the caller's totalSeconds.
    const double encoderStart = clock_->monotonicSeconds();
    const auto [hidden, valid] = runEncoder(mel, featureLength, *models.encoder);
    const double decoderStart = clock_->monotonicSeconds();
    window.encoderSeconds = decoderStart - encoderStart;
    // The self-attention mask style follows the decoder variant the models were loaded with.
    window.tokens = decodeCacheExternal(hidden, valid, language, settings, *models.decoder,
                                        usesStaticSelfMask(models.decoderVariant));
    window.decoderSeconds = clock_->monotonicSeconds() - decoderStart;
    logger().debug("Window decoded: " + std::to_string(window.tokens.size()) + " tokens");
    return window;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(const std::vector<float>& audio,
                                                               const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               const DecodingSettings& settings) {
    return transcribeWindows(audio, models, language, settings, /*sliding=*/false);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(const std::vector<float>& audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   const DecodingSettings& settings) {
    return transcribeWindows(audio, models, language, settings, /*sliding=*/true);
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeWindows(const std::vector<float>& audio,
                                                                      const LoadedModels& models,
                                                                      CohereAsrConfig::Language language,
                                                                      const DecodingSettings& settings, bool sliding) {
    // One transcription at a time per pipeline; a second caller blocks until the first returns.
    std::lock_guard lock(mutex_);
    // Bad settings throw before any audio is processed.
    checkSettings(settings);
    const double start = clock_->monotonicSeconds();
    TranscriptionResult result;
    if (!sliding) {
        const Window window = runWindow(audio, models, language, settings);
        result.tokenIds = window.tokens;
        result.encoderSeconds = window.encoderSeconds;
        result.decoderSeconds = window.decoderSeconds;
    } else {
        // Windows start at 0, windowHop, 2 × windowHop, and so on; the last is cut at the end of
        // the audio and may be shorter.
        const auto count = static_cast<int64_t>(audio.size());
        int64_t windowStart = 0;
        while (true) {
            const int64_t windowEnd = std::min(windowStart + windowSamples, count);
            const std::vector<float> samples(audio.begin() + windowStart, audio.begin() + windowEnd);
            const Window window = runWindow(samples, models, language, settings);
            // For the first window the running stream is empty and mergeTokenStreams returns the
            // window's tokens as they are; later windows compare 32 tokens each side and need a
            // run of 4 to drop overlap.
            result.tokenIds = mergeTokenStreams(result.tokenIds, window.tokens, 32, 4);
            result.encoderSeconds += window.encoderSeconds;
            result.decoderSeconds += window.decoderSeconds;
            // Stopping after the window that reaches the end means no window starts past the
            // audio, and the loop always runs at least once.
            if (windowEnd >= count) break;
            windowStart += windowHop;
        }
    }
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = clock_->monotonicSeconds() - start;
    return result;
}

// Finds the longest contiguous run shared by the last windowTokens ids of prefix and the first
// windowTokens of suffix, keeps prefix whole and appends suffix from just after that run. Example:
// prefix …7 8 9 10 and suffix 8 9 10 11 12 with minMatch 3 share 8 9 10 (bestEnd 3), giving …7 8 9
// 10 11 12; with minMatch 4 all five suffix tokens are appended.
std::vector<int64_t> CoherePipeline::mergeTokenStreams(const std::vector<int64_t>& prefix,
                                                       const std::vector<int64_t>& suffix, int64_t windowTokens,
                                                       int64_t minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    // A negative windowTokens counts as 0: both slices are empty and no run is found.
    const auto take = static_cast<size_t>(std::max<int64_t>(windowTokens, 0));
    const std::vector<int64_t> tail(prefix.end() - static_cast<std::ptrdiff_t>(std::min(take, prefix.size())),
                                    prefix.end());
    const std::vector<int64_t> head(suffix.begin(), suffix.begin() + static_cast<std::ptrdiff_t>(std::min(take, suffix.size())));
    // Two rolling rows of the longest-common-substring table; index 0 stays 0 in both as the
    // boundary column.
    std::vector<int64_t> previous(head.size() + 1, 0), current(head.size() + 1, 0);
    int64_t bestLength = 0;
    size_t bestEnd = 0;  // position in head just after the run
    for (size_t i = 1; i <= tail.size(); ++i) {
        for (size_t j = 1; j <= head.size(); ++j) {
            current[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            // Strict comparison keeps the first run found of the greatest length.
            if (current[j] > bestLength) {
                bestLength = current[j];
                bestEnd = j;
            }
        }
        std::swap(previous, current);
    }
    std::vector<int64_t> merged = prefix;
    // A run shorter than minMatch is ignored and the whole suffix is appended.
    const size_t skip = bestLength < minMatch ? 0 : bestEnd;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(skip), suffix.end());
    return merged;
}

// Accepts exactly six characters of the form "<0xHH>" with hex digits in either case. Example:
// "<0x2F>" gives 2 × 16 + 15 = 47.
std::optional<uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = hex(piece[3]), low = hex(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(const std::vector<int64_t>& tokens,
                                                const std::map<int64_t, std::string>& vocabulary) {
    if (tokens.empty()) return "";
    std::string text;
    std::string pending;
    const auto flush = [&] {
        if (pending.empty()) return;
        text += platform::text::fromScalars(platform::text::scalars(pending));
        pending.clear();
    };
    for (int64_t id : tokens) {
        // Every id from unkToken through startToken inclusive is dropped; skipped ids do not flush
        // pending bytes, so bytes on both sides join.
        if (id >= CohereAsrConfig::SpecialTokens::unkToken && id <= CohereAsrConfig::SpecialTokens::startToken) continue;
        const auto it = vocabulary.find(id);
        // Unknown ids, empty pieces and pieces starting "<|" add nothing.
        if (it == vocabulary.end() || it->second.empty() || it->second.starts_with("<|")) continue;
        // Consecutive byte pieces are gathered in pending so a multi-byte UTF-8 character split
        // across tokens is decoded as one.
        if (const auto byte = parseByteFallback(it->second)) {
            pending += static_cast<char>(*byte);
            continue;
        }
        flush();
        text += it->second;
    }
    flush();
    // Word-boundary marks become spaces only after all pieces are joined, then the ends are
    // trimmed.
    return offline::wordBoundariesToSpaces(text);
}

}  // namespace sonavex

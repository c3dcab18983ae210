/*
 * Runs the Canary recognizer on one manager's models and prompt. transcribe() splits the audio
 * into overlapping windows. Each window passes through the preprocessor and the encoder, then a
 * transposition of the encoder output into frame-major decoder embeddings with a validity mask,
 * then a greedy token loop that alternates the decoder and the projection model. The windows' id
 * streams are joined by mergeTokenStreams and detokenized once at the end. The mutex serializes
 * the span overload, and every model output is checked for presence and minimum shape before any
 * strided read.
 */
#include "Sonavex/asr/canary/CanaryManager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/ml/Model.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"

namespace sonavex {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Every failure in this file surfaces as ASRError::processingFailed carrying the given text.
[[noreturn]] void fail(std::string detail) { throw ASRError::processingFailed(std::move(detail)); }

std::shared_ptr<MLMultiArray> requireOutput(const MLFeatureProvider& output, const std::string& key,
                                            const std::string& missingDetail) {
    auto value = output.featureValue(key);
    // A missing key and a value that is not a multi-array both fail with the same caller-supplied
    // detail.
    if (!value || !value->multiArrayValue()) fail(missingDetail);
    return value->multiArrayValue();
}

// Reads one element at a storage offset (in elements from the data pointer) as a 32-bit float.
class FloatReader {
public:
    explicit FloatReader(const MLMultiArray& array) : type_(array.dataType()), data_(array.dataPointer()) {}
    // The offset is used as given, so callers pass storage offsets already worked out from
    // strides; a data type not listed yields 0.
    float operator()(int64_t offset) const {
        switch (type_) {
            case MLMultiArrayDataType::float16:
                return platform::halfBitsToFloat(static_cast<const uint16_t*>(data_)[offset]);
            case MLMultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
            case MLMultiArrayDataType::float64: return static_cast<float>(static_cast<const double*>(data_)[offset]);
            case MLMultiArrayDataType::int32: return static_cast<float>(static_cast<const int32_t*>(data_)[offset]);
        }
        return 0;
    }

private:
    MLMultiArrayDataType type_;
    const void* data_;
};

// The first element of a length output as an integer; an empty or non-integral length is refused.
int64_t firstLength(const MLMultiArray& array, const std::string& what) {
    if (array.count() < 1) fail("Canary " + what + " is empty");
    double value = array.get(int64_t{0});
    // The value must be finite and no larger in magnitude than the int32 maximum. The cast then
    // truncates toward zero, so 187.9 becomes 187, and a negative value passes through.
    if (!std::isfinite(value) || std::fabs(value) > 2147483647.0) fail("Canary " + what + " is not a valid length");
    return static_cast<int64_t>(value);
}

void requireShapeAtLeast(const MLMultiArray& array, const std::vector<int64_t>& minimum, const std::string& what) {
    const auto& shape = array.shape();
    bool ok = shape.size() == minimum.size();
    // Rank must match exactly and each dimension must reach its minimum, while larger dimensions
    // are allowed. An encoder output of [1, 1024, 200] passes, and only its first 188 frames are
    // read later.
    for (size_t i = 0; ok && i < shape.size(); ++i) ok = shape[i] >= minimum[i];
    if (!ok) {
        fail("Canary " + what + " has shape " + platform::formatShape(shape) + ", expected at least " +
             platform::formatShape(minimum));
    }
}

std::shared_ptr<MLMultiArray> int32Scalar(int64_t value) {
    auto array = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    array->set(int64_t{0}, static_cast<double>(value));
    return array;
}

// Removes every special token "<|...|>" (no bar inside), scanning left to right as a regular expression would.
std::string removeSpecialTokens(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 2, "<|") == 0) {
            // Only the first bar after "<|" is checked. In "<|en|>" that bar is followed by '>'
            // and all six characters are skipped. In "<|a|b|>" the first bar is followed by 'b',
            // so '<' is kept, and the rest, having no further "<|", is copied unchanged.
            size_t bar = text.find('|', i + 2);
            if (bar != std::string::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
                i = bar + 2;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<int32_t> prompt)
    : logger_("CanaryManager"), models_(std::move(models)), prompt_(std::move(prompt)) {}

CanaryManager::~CanaryManager() = default;

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    AudioConverter converter(static_cast<double>(CanaryConfig::sampleRate));
    std::vector<float> samples = converter.resampleAudioFile(audioURL);
    // The file is converted before the span overload takes the lock, so only recognition itself is
    // serialized.
    return transcribe(std::span<const float>(samples));
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<int64_t>(audio.size());
    // Audio of at most 240000 samples is decoded as one window, with no merging.
    if (n <= CanaryConfig::maxSamples) return detokenize(transcribeWindow(audio));

    // Windows start every 192000 samples, which is 240000 minus the 48000 overlap. For 500000
    // samples the windows are [0, 240000), [192000, 432000) and [384000, 500000), and the loop
    // stops once a window's full 240000-sample span reaches the end.
    const int64_t advance = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
    std::vector<int32_t> merged;
    for (int64_t start = 0;; start += advance) {
        const int64_t end = std::min(n, start + CanaryConfig::maxSamples);
        auto ids = transcribeWindow(audio.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)));
        // Each window's ids are merged into the running stream by comparing the last and first 32
        // ids and requiring a common run of at least 4.
        merged = mergeTokenStreams(merged, ids, 32, 4);
        if (start + CanaryConfig::maxSamples >= n) break;
    }
    return detokenize(merged);
}

std::vector<int32_t> CanaryManager::transcribeWindow(std::span<const float> audio) {
    auto mel = runPreprocessor(audio);
    auto [encoder, encoderLength] = runEncoder(mel.processed, *mel.processedLength);
    return greedyDecode(makeDecoderContext(*encoder, encoderLength));
}

CanaryManager::PreprocessorOutput CanaryManager::runPreprocessor(std::span<const float> audio) {
    // A longer window is truncated with a warning rather than refused, because the signal input
    // has a fixed 240000-sample width.
    if (static_cast<int64_t>(audio.size()) > CanaryConfig::maxSamples) {
        logger_.warning("Canary window longer than 15 s; only the first 240000 samples are used");
        audio = audio.first(static_cast<size_t>(CanaryConfig::maxSamples));
    }
    // The signal always has the full fixed width, and audio_length carries the count of samples
    // actually copied into its start.
    auto signal = MLMultiArray::make({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
    std::copy(audio.begin(), audio.end(), signal->data<float>());
    auto length = int32Scalar(static_cast<int64_t>(audio.size()));
    MLDictionaryFeatureProvider input({{"audio_signal", signal}, {"audio_length", length}});
    auto output = models_.preprocessor->prediction(input);
    const std::string missing = "Canary preprocessor produced no `processed`";
    PreprocessorOutput result{requireOutput(*output, "processed", missing),
                              requireOutput(*output, "processed_length", missing)};
    return result;
}

std::pair<std::shared_ptr<MLMultiArray>, int64_t> CanaryManager::runEncoder(const std::shared_ptr<MLMultiArray>& mel,
                                                                            const MLMultiArray& melLength) {
    auto featuresLength = int32Scalar(firstLength(melLength, "preprocessor output `processed_length`"));
    MLDictionaryFeatureProvider input({{"features", mel}, {"features_length", featuresLength}});
    auto output = models_.encoder->prediction(input);
    auto encoder = requireOutput(*output, "encoder", "Canary encoder produced no `encoder`");
    // encoder_length is optional; without it, all 188 frames count as valid.
    int64_t encoderLength = CanaryConfig::encoderFrames;
    if (auto value = output->featureValue("encoder_length"); value && value->multiArrayValue()) {
        encoderLength = firstLength(*value->multiArrayValue(), "encoder output `encoder_length`");
    }
    return {encoder, encoderLength};
}

CanaryManager::DecoderContext CanaryManager::makeDecoderContext(const MLMultiArray& encoder,
                                                                int64_t encoderLength) const {
    constexpr int64_t frames = CanaryConfig::encoderFrames;
    constexpr int64_t hidden = CanaryConfig::encoderHidden;
    requireShapeAtLeast(encoder, {1, hidden, frames}, "encoder output `encoder`");
    // Only the strides of axes 1 and 2 are used because the batch index is always 0, which lets a
    // non-contiguous or transposed output be read in logical order.
    const int64_t stride1 = encoder.strides()[1];
    const int64_t stride2 = encoder.strides()[2];
    FloatReader read(encoder);
    DecoderContext context;
    context.embeddings = MLMultiArray::make({1, frames, hidden}, MLMultiArrayDataType::float32);
    float* embeddings = context.embeddings->data<float>();
    for (int64_t t = 0; t < frames; ++t) {
        // Transposes hidden-major [1, 1024, T] into frame-major [1, 188, 1024]: embedding (t, h)
        // is read from storage offset h × stride1 + t × stride2.
        for (int64_t h = 0; h < hidden; ++h) embeddings[t * hidden + h] = read(h * stride1 + t * stride2);
    }
    // The first `valid` frames are marked with 1. The clamp keeps at least one frame and at most
    // 188, so a length of 0 marks frame 0 and a length of 300 marks all 188.
    const int64_t valid = std::clamp<int64_t>(encoderLength, 1, frames);
    context.encoderMask = MLMultiArray::make({1, frames}, MLMultiArrayDataType::float32);
    std::fill_n(context.encoderMask->data<float>(), valid, 1.0f);
    return context;
}

std::vector<int32_t> CanaryManager::greedyDecode(const DecoderContext& context) {
    // L is the last dimension of the decoder's declared input_ids shape when the model states one,
    // and 128 otherwise.
    int64_t L = CanaryConfig::maxDecoderSteps;
    const auto& inputs = models_.decoder->modelDescription().inputDescriptionsByName;
    if (auto it = inputs.find("input_ids"); it != inputs.end() && it->second.multiArrayConstraint &&
                                            !it->second.multiArrayConstraint->shape.empty()) {
        L = it->second.multiArrayConstraint->shape.back();
    }
    const auto promptLength = static_cast<int64_t>(prompt_.size());
    // A prompt that fills the whole sequence leaves no position to write into, so the window
    // yields no ids.
    if (promptLength >= L) return {};
    // Each step reads the decoder state at the last filled position; without a prompt there is none.
    if (promptLength == 0) fail("Canary decoder prompt is empty");

    // input_ids and decoder_mask hold the growing sequence, the prompt first and then each
    // accepted id with its mask set to 1, so every decoder call sees all ids decided so far.
    auto inputIds = MLMultiArray::make({1, L}, MLMultiArrayDataType::int32);
    auto decoderMask = MLMultiArray::make({1, L}, MLMultiArrayDataType::float32);
    int32_t* ids = inputIds->data<int32_t>();
    float* mask = decoderMask->data<float>();
    for (int64_t i = 0; i < promptLength; ++i) {
        ids[i] = prompt_[static_cast<size_t>(i)];
        mask[i] = 1.0f;
    }
    auto hiddenInput = MLMultiArray::make({1, CanaryConfig::encoderHidden}, MLMultiArrayDataType::float32);
    float* hidden = hiddenInput->data<float>();

    std::vector<int32_t> out;
    // Each step reruns the decoder over the whole L-length sequence and projects the hidden vector
    // at position p - 1, the last filled one. With a 10-id prompt and L = 128, at most 118 ids are
    // produced.
    for (int64_t p = promptLength; p < L; ++p) {
        MLDictionaryFeatureProvider decoderInput({{"input_ids", inputIds},
                                                  {"decoder_mask", decoderMask},
                                                  {"encoder_embeddings", context.embeddings},
                                                  {"encoder_mask", context.encoderMask}});
        auto decoded = requireOutput(*models_.decoder->prediction(decoderInput), "decoder",
                                     "Canary decoder produced no `decoder`");
        requireShapeAtLeast(*decoded, {1, L, CanaryConfig::encoderHidden}, "decoder output `decoder`");
        FloatReader read(*decoded);
        const int64_t stride1 = decoded->strides()[1];
        const int64_t stride2 = decoded->strides()[2];
        for (int64_t k = 0; k < CanaryConfig::encoderHidden; ++k) hidden[k] = read((p - 1) * stride1 + k * stride2);

        MLDictionaryFeatureProvider projectionInput({{"hidden", hiddenInput}});
        auto logits = requireOutput(*models_.projection->prediction(projectionInput), "logits",
                                    "Canary projection produced no `logits`");
        if (logits->count() < 1) fail("Canary projection output `logits` is empty");
        const int64_t next = argmax(*logits);
        // EOS ends the window and is not emitted; reaching L without EOS returns whatever was
        // decoded.
        if (next == CanaryConfig::eosId) break;
        out.push_back(static_cast<int32_t>(next));
        ids[p] = static_cast<int32_t>(next);
        mask[p] = 1.0f;
    }
    return out;
}

int64_t CanaryManager::argmax(const MLMultiArray& array) {
    FloatReader read(array);
    // Starting below every finite float and comparing with strict > means NaN never wins and equal
    // maxima keep the first index. An array holding only NaN or -infinity returns 0.
    float best = -3.4028235e38f;
    int64_t bestIndex = 0;
    const bool contiguous = array.isContiguous();
    for (int64_t i = 0; i < array.count(); ++i) {
        // For a contiguous array the logical index is the storage offset; otherwise offset() maps
        // it through the strides.
        float v = read(contiguous ? i : array.offset(i));
        if (v > best) {
            best = v;
            bestIndex = i;
        }
    }
    return bestIndex;
}

std::string CanaryManager::detokenize(const std::vector<int32_t>& ids) const {
    // Pieces joined, unknown ids skipped, word marks to blanks, spaces and tabs trimmed.
    std::string text = models_.tokenizer->decode(std::span<const int>(ids.data(), ids.size()));
    // Special tokens are removed after decoding, and only then are leading and trailing spaces and
    // tabs trimmed.
    return platform::text::trimmedSpacesAndTabs(removeSpecialTokens(text));
}

std::vector<int32_t> CanaryManager::mergeTokenStreams(const std::vector<int32_t>& prefix,
                                                      const std::vector<int32_t>& suffix, int64_t windowTokens,
                                                      int64_t minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    // Only the last `window` ids of the prefix and the first `window` ids of the suffix are
    // compared; a negative window becomes 0, which compares nothing.
    const size_t window = static_cast<size_t>(std::max<int64_t>(0, windowTokens));
    const size_t tailStart = prefix.size() > window ? prefix.size() - window : 0;
    const size_t tailLength = prefix.size() - tailStart;
    const size_t headLength = std::min(window, suffix.size());

    // run[j + 1]: length of the common run ending at tail position i and head position j.
    std::vector<size_t> previous(headLength + 1, 0), current(headLength + 1, 0);
    size_t bestLength = 0, bestEnd = 0;
    for (size_t i = 0; i < tailLength; ++i) {
        for (size_t j = 0; j < headLength; ++j) {
            if (prefix[tailStart + i] == suffix[j]) {
                current[j + 1] = previous[j] + 1;
                if (current[j + 1] > bestLength) {
                    bestLength = current[j + 1];
                    bestEnd = j + 1;
                }
            } else {
                current[j + 1] = 0;
            }
        }
        std::swap(previous, current);
    }
    std::vector<int32_t> merged = prefix;
    // When the run is long enough, the suffix ids up to and including its end are dropped and the
    // rest appended. For a tail ending 10, 11, 12, 13 and a suffix 11, 12, 13, 14, 15, the run has
    // length 3 and ends at head position 3. With minMatch 3 only 14, 15 are appended; with
    // minMatch 4 the whole suffix is appended.
    const size_t dropped = static_cast<int64_t>(bestLength) >= minMatch ? bestEnd : 0;
    merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(dropped), suffix.end());
    return merged;
}

}  // namespace sonavex

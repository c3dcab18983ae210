// The single-window inference pipeline: preprocessor, encoder (unless fused), the TDT decoder, and the empty-decode
// recovery that retries a window of clear speech that decoded to nothing.
#include <cmath>
#include <cstring>

#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureProvider;
using platform::MLFeatureValue;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {
// Joins the names with ", " in the set's sorted order; it is used only to build the missing-input
// error message.
std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// Returns null when the provider has no feature of that name, so callers check one pointer to
// detect absence.
std::shared_ptr<MLMultiArray> multiArrayFeature(const MLFeatureProvider& provider, const std::string& name) {
    auto value = provider.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

// Hands the pooled input array back however the run ends.
struct PooledArray {
    std::shared_ptr<MLMultiArray> array;
    ~PooledArray() {
        if (array) sharedMLArrayCache().returnArray(std::move(array));
    }
};

// Divides by the count with no guard, so callers must pass a non-empty vector; recoveryIsCredible
// checks for emptiness before calling it.
float meanConfidence(const std::vector<float>& confidences) {
    float sum = 0;
    for (float c : confidences) sum += c;
    return sum / static_cast<float>(confidences.size());
}
}  // namespace

// Names the set bits joined by "+", always in the order encoderFull, preprocessorFull,
// trimmedTail, whatever order they were combined in. For example, encoderFull() | trimmedTail()
// prints "encoderFull+trimmedTail", and the zero policy prints "actual".
std::string InferenceLengthPolicy::description() const {
    if (rawValue == 0) return "actual";
    std::string out;
    auto add = [&](int bit, const char* name) {
        if (rawValue & bit) {
            if (!out.empty()) out += "+";
            out += name;
        }
    };
    add(encoderFullBit, "encoderFull");
    add(preprocessorFullBit, "preprocessorFull");
    add(trimmedTailBit, "trimmedTail");
    return out;
}

// Retries are tried in this order after an empty decode, and executeWith keeps the first credible
// one, so single changes are tried before their combinations with trimmedTail. The list is built
// once, on the first call.
const std::vector<InferenceLengthPolicy>& InferenceLengthPolicy::emptyDecodeRecoveryPolicies() {
    static const std::vector<InferenceLengthPolicy> policies{
        encoderFull(), preprocessorFull(), trimmedTail(), encoderFull() | trimmedTail(),
        preprocessorFull() | trimmedTail()};
    return policies;
}

// Returns the samples to feed and the length to declare. When alignment is allowed and n is not a
// whole number of encoder frames, the copy is resized to exactly k frames' worth of samples,
// filled with zeros, and that size becomes the declared length. Otherwise, or once k reaches 188,
// the input is returned with its own length.
std::pair<std::vector<float>, int64_t> AsrManager::frameAlignedAudio(const std::vector<float>& samples,
                                                                     bool allowAlignment) {
    const auto n = static_cast<int64_t>(samples.size());
    if (allowAlignment) {
        const int64_t k = ASRConstants::calculateEncoderFrames(n);
        if (n != k * ASRConstants::samplesPerEncoderFrame && k < 188) {
            std::vector<float> aligned(samples);
            aligned.resize(static_cast<size_t>(k * ASRConstants::samplesPerEncoderFrame), 0.0f);
            return {std::move(aligned), k * ASRConstants::samplesPerEncoderFrame};
        }
    }
    return {samples, n};
}

// Only the first min(size, actualLength) samples count, so zero padding past the declared length
// does not dilute the level. Fewer than 32000 such samples never qualify; otherwise the root mean
// square must reach 0.003. For example, 40000 samples all at amplitude 0.002 give an RMS of 0.002,
// so the result is false.
bool AsrManager::shouldRecoverEmptyDecode(const std::vector<float>& samples, int64_t actualLength) {
    const int64_t n = std::min(static_cast<int64_t>(samples.size()), actualLength);
    if (n < 32000) return false;
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float x = samples[static_cast<size_t>(i)];
        const float square = x * x;
        sum += static_cast<double>(square);
    }
    return std::sqrt(sum / static_cast<double>(n)) >= static_cast<double>(0.003f);
}

// A retry is accepted only with more than one token and a mean token confidence of at least 0.7. A
// single token or an empty confidence list is rejected, which also keeps meanConfidence away from
// an empty vector.
bool AsrManager::recoveryIsCredible(const TdtHypothesis& hypothesis) {
    if (hypothesis.ySequence.size() <= 1 || hypothesis.tokenConfidences.empty()) return false;
    return meanConfidence(hypothesis.tokenConfidences) >= 0.7f;
}

// Rewrites mel_length to the mel tensor's full time dimension (shape[2]). Returns the provider
// unchanged if either feature is missing or mel is not rank 3. The new length array keeps
// mel_length's shape and type. Every other feature is copied into a fresh dictionary provider,
// leaving the original untouched.
std::shared_ptr<MLFeatureProvider> AsrManager::declaringFullMelLength(const std::shared_ptr<MLFeatureProvider>& provider) {
    auto mel = multiArrayFeature(*provider, "mel");
    auto melLength = multiArrayFeature(*provider, "mel_length");
    if (!mel || !melLength || mel->rank() != 3) return provider;
    auto full = MLMultiArray::make(melLength->shape(), melLength->dataType());
    if (full->count() > 0) full->set(int64_t{0}, static_cast<double>(mel->shape()[2]));
    std::map<std::string, MLFeatureValue> features;
    for (const auto& name : provider->featureNames()) {
        if (auto value = provider->featureValue(name)) features.emplace(name, *value);
    }
    features["mel_length"] = MLFeatureValue(full);
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

// If the preprocessor output already holds every input the encoder declares, it is passed through
// as is. Otherwise each declared input is taken from the preprocessor output first and from the
// preprocessor's own input second. Outputs the encoder does not declare are dropped. A name found
// in neither throws processingFailed, listing both sets of available names.
std::shared_ptr<MLFeatureProvider> AsrManager::prepareEncoderInput(
    const MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
    const std::shared_ptr<MLFeatureProvider>& originalInput) {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    bool allPresent = true;
    for (const auto& [name, description] : inputs) {
        if (!preprocessorOutput->featureValue(name)) {
            allPresent = false;
            break;
        }
    }
    if (allPresent) return preprocessorOutput;
    std::map<std::string, MLFeatureValue> features;
    for (const auto& [name, description] : inputs) {
        if (auto value = preprocessorOutput->featureValue(name)) {
            features.emplace(name, *value);
        } else if (auto fallback = originalInput->featureValue(name)) {
            features.emplace(name, *fallback);
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             joined(preprocessorOutput->featureNames()) + ", " +
                                             "fallback inputs: " + joined(originalInput->featureNames()));
        }
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(features));
}

ChunkInference AsrManager::runInference(const std::vector<float>& samples, InferenceLengthPolicy lengthPolicy,
                                        TdtDecoderState& decoderState, const InferenceRequest& request) {
    // Takes one snapshot of the installed models under the lock, so a concurrent loadModels or
    // cleanup cannot swap models partway through a run.
    return runInferenceWith(installed(), samples, lengthPolicy, decoderState, request);
}

ChunkInference AsrManager::runInferenceWith(const Installed& s, const std::vector<float>& samples,
                                            InferenceLengthPolicy lengthPolicy, TdtDecoderState& decoderState,
                                            const InferenceRequest& request) {
    const auto bufferLength = static_cast<int64_t>(samples.size());
    // L is the audio length that counts; the buffer can be longer because of zero padding to the
    // model size.
    const int64_t L = request.originalLength.value_or(bufferLength);
    const bool trimmed = lengthPolicy.contains(InferenceLengthPolicy::trimmedTail());
    int64_t runLength = L;
    const float* audio = samples.data();
    std::vector<float> trimmedCopy;
    if (trimmed) {
        const int64_t frame = ASRConstants::samplesPerEncoderFrame;
        // The tail is cut by 3200 samples but never below 32000, then rounded down to whole
        // frames; e.g. L = 100000 gives max(96800, 32000) = 96800 before rounding. The samples
        // from runLength up to L are zeroed in a private copy, so the caller's samples stay
        // untouched. If runLength is not below the buffer length, no copy is made and only the
        // declared length changes.
        runLength = std::max<int64_t>(L - 3200, 32000) / frame * frame;
        if (runLength < bufferLength) {
            trimmedCopy = samples;
            const int64_t end = std::min(L, bufferLength);
            for (int64_t i = runLength; i < end; ++i) trimmedCopy[static_cast<size_t>(i)] = 0.0f;
            audio = trimmedCopy.data();
        }
    }

    // Preprocessor input: the pooled audio array and a fresh length scalar.
    PooledArray pooled{sharedMLArrayCache().getArray({1, bufferLength}, MLMultiArrayDataType::float32)};
    {
        MLMultiArray& signal = *pooled.array;
        float* data = signal.data<float>();
        // The pooled array may use a non-unit stride on its last axis. The contiguous case is one
        // memcpy; otherwise each sample is written at its strided position.
        const int64_t stride = signal.strides().back();
        if (stride == 1) {
            std::memcpy(data, audio, static_cast<size_t>(bufferLength) * sizeof(float));
        } else {
            for (int64_t i = 0; i < bufferLength; ++i) data[i * stride] = audio[i];
        }
    }
    const bool preprocessorFull = lengthPolicy.contains(InferenceLengthPolicy::preprocessorFull());
    auto audioLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // Under preprocessorFull the whole buffer is declared; otherwise runLength is declared, which
    // equals L when the tail is not trimmed.
    audioLength->set(int64_t{0}, static_cast<double>(preprocessorFull ? bufferLength : runLength));
    auto preprocessorInput = std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"audio_signal", pooled.array}, {"audio_length", audioLength}});

    if (!s.preprocessor) throw ASRError::notInitialized();
    // Cancellation is checked before each model call, so a cancelled run stops between the
    // preprocessor and the encoder.
    checkCancellation();
    std::shared_ptr<MLFeatureProvider> output = s.preprocessor->prediction(*preprocessorInput, predictionOptions_);

    // With no encoder installed, the preprocessor's own output must already carry "encoder" and
    // "encoder_length", or the checks below throw.
    if (s.encoder) {
        auto encoderInput = prepareEncoderInput(*s.encoder, output, preprocessorInput);
        if (lengthPolicy.contains(InferenceLengthPolicy::encoderFull())) {
            encoderInput = declaringFullMelLength(encoderInput);
        }
        checkCancellation();
        output = s.encoder->prediction(*encoderInput, predictionOptions_);
    }

    auto encoderOutput = multiArrayFeature(*output, "encoder");
    if (!encoderOutput) throw ASRError::processingFailed("Invalid encoder output");
    auto encoderLength = multiArrayFeature(*output, "encoder_length");
    if (!encoderLength || encoderLength->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const auto encoderSequenceLength = static_cast<int64_t>(encoderLength->get(int64_t{0}));

    // frames bounds how far the decoder walks. When trimmed it comes from runLength; otherwise it
    // is the caller's actualAudioFrames, or is computed from L, so frames made only from padding
    // beyond L are not counted.
    int64_t frames;
    if (trimmed) {
        frames = ASRConstants::calculateEncoderFrames(runLength);
    } else {
        frames = request.actualAudioFrames.value_or(ASRConstants::calculateEncoderFrames(L));
    }

    if (!s.models || !s.decoder || !s.joint) throw ASRError::notInitialized();
    const AsrModelVersion version = s.models->version;
    // A copy of the configuration gets the blank id and hidden size of the installed version, so
    // config_ itself is never changed.
    ASRConfig settings = config_;
    settings.tdtConfig.blankId = AsrModelVersions::blankId(version);
    settings.encoderHiddenSize = AsrModelVersions::encoderHiddenSize(version);

    TdtDecodeOptions options;
    options.contextFrameAdjustment = request.contextFrameAdjustment;
    options.isLastChunk = request.isLastChunk;
    options.globalFrameOffset = request.globalFrameOffset;
    options.punctuationTokenIds = *s.punctuation;
    options.emitTokensAfterGlobalFrame = request.emitTokensAfterGlobalFrame;
    options.initialTimeIndexOverride = request.initialTimeIndexOverride;

    ChunkInference result;
    result.encoderSequenceLength = encoderSequenceLength;
    // v3 and tdtJa both use TdtDecoderV3, but only v3 passes the language and vocabulary; v2 and
    // tdtCtc110m use TdtDecoderV2.
    switch (version) {
        case AsrModelVersion::v3: {
            options.language = request.language;
            options.vocabulary = s.vocabulary.get();
            TdtDecoderV3 decoder(settings);
            result.hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, frames, *s.decoder,
                                                          *s.joint, decoderState, options);
            break;
        }
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m: {
            TdtDecoderV2 decoder(settings);
            result.hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, frames, *s.decoder,
                                                          *s.joint, decoderState, options);
            break;
        }
        case AsrModelVersion::tdtJa: {
            TdtDecoderV3 decoder(settings);
            result.hypothesis = decoder.decodeWithTimings(encoderOutput, encoderSequenceLength, frames, *s.decoder,
                                                          *s.joint, decoderState, options);
            break;
        }
    }
    return result;
}

ChunkInference AsrManager::executeMLInferenceWithTimings(const std::vector<float>& samples,
                                                         TdtDecoderState& decoderState,
                                                         const InferenceRequest& request) {
    return executeWith(installed(), samples, decoderState, request);
}

ChunkInference AsrManager::executeWith(const Installed& s, const std::vector<float>& samples,
                                       TdtDecoderState& decoderState, const InferenceRequest& request) {
    const int64_t L = request.originalLength.value_or(static_cast<int64_t>(samples.size()));
    std::optional<TdtDecoderState> snapshot;
    // A pre-run snapshot of the decoder state is taken only for v3 models on windows that pass
    // shouldRecoverEmptyDecode. Without a snapshot, no retry is ever made.
    if (s.models && s.models->version == AsrModelVersion::v3 && shouldRecoverEmptyDecode(samples, L)) {
        snapshot = decoderState.clone();
    }
    auto run = [&](InferenceLengthPolicy policy, TdtDecoderState& state) {
        return runInferenceWith(s, samples, policy, state, request);
    };
    ChunkInference first = run(InferenceLengthPolicy::actual(), decoderState);
    // A run that produced suppressed tokens counts as non-empty, because tokens were decoded even
    // though they were withheld.
    if (!first.hypothesis.ySequence.empty() || !first.hypothesis.suppressedTokens.empty() || !snapshot) return first;

    for (InferenceLengthPolicy policy : InferenceLengthPolicy::emptyDecodeRecoveryPolicies()) {
        // Each attempt starts from a fresh clone of the pre-run snapshot, so neither the first run
        // nor a failed retry carries over into it.
        TdtDecoderState attempt = snapshot->clone();
        ChunkInference retry = run(policy, attempt);
        if (recoveryIsCredible(retry.hypothesis)) {
            logger_.info("Empty decode recovered with length policy " + policy.description());
            // Only a credible retry's state is committed. If none succeeds, decoderState keeps
            // whatever the first empty run left, and the first result is returned.
            decoderState = attempt;
            return retry;
        }
    }
    return first;
}

}  // namespace sonavex

// Streaming of the multilingual engine: the driver, the chunk pipeline with its energy gate and next-chunk encoder
// run, the per-frame greedy decoding paths, the chunk buffers and the language controls.
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <locale.h>

#include "Platform/dsp/Vector.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

using Lock = std::lock_guard<std::mutex>;
using platform::MLDictionaryFeatureProvider;
using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
namespace arr = nemotron_arrays;

namespace {

// One encoder frame covers 1280 samples, which at the 16 kHz rate the rescue log divides by is the
// 0.08 s frame below; together they turn frame indices into seconds and chunk lengths into frame
// counts.
constexpr int64_t kSamplesPerEncoderFrame = 1280;
constexpr double kMultilingualFrameSeconds = 0.08;
// Cap on the symbols one encoder frame may emit before decoding moves on, on every decode path.
constexpr int kMultilingualMaxSymbolsPerFrame = 10;

// Monotonic nanoseconds, used only for the prep, encoder and decode timing counters.
uint64_t nowNanos() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Writes element i of a [1, n, 1] or [1, 1, n] destination through its strides.
void writeStep(MLMultiArray& into, int axis, int64_t i, float value) {
    // The offset is i times the stride of the given axis, so only the position along that axis
    // matters; the value is converted to the destination's element type, and int32 truncates
    // toward zero.
    const int64_t offset = i * into.strides()[static_cast<size_t>(axis)];
    switch (into.dataType()) {
        case MLMultiArrayDataType::float32: into.data<float>()[offset] = value; return;
        case MLMultiArrayDataType::float16: into.data<uint16_t>()[offset] = platform::floatToHalfBits(value); return;
        case MLMultiArrayDataType::float64: into.data<double>()[offset] = value; return;
        case MLMultiArrayDataType::int32: into.data<int32_t>()[offset] = static_cast<int32_t>(value); return;
    }
}

// Root mean square summed in double; an empty vector gives 0, which is below any positive
// threshold.
float rms(const std::vector<float>& samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Speculative decoding is on by default; only SONAVEX_ENABLE_SMART_SPECULATIVE set to 0, false or
// no, in any case, switches it off.
bool speculativeSwitchedOff() {
    const auto value = platform::env::get("SONAVEX_ENABLE_SMART_SPECULATIVE");
    if (!value) return false;
    const std::string lower = platform::text::lowercased(*value);
    return lower == "0" || lower == "false" || lower == "no";
}

// The whole value as a C-locale float; leading blanks, trailing characters and the empty string read as nothing.
std::optional<float> parseWholeFloat(const std::string& text) {
    // strtof_l with a C locale reads a point as the decimal separator whatever the process locale;
    // the locale object is made once for the process. The end-pointer test rejects trailing text,
    // so "0.01x" gives nullopt.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const float value = strtof_l(text.c_str(), &end, c);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// Accepts an optional sign and at least one digit with overflow checks: "+12" gives 12, while "",
// "-" and "1e3" give nullopt, and a value beyond int64 gives nullopt instead of wrapping.
std::optional<int64_t> parseWholeInteger(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text[i] - '0', &value))
            return std::nullopt;
    }
    return negative ? -value : value;
}

// Process-wide cache of the environment-tuned values, shared by every manager; each value is read
// from the environment once, on first use under the mutex, and kept until
// resetProcessSettingsForTesting clears it.
struct ProcessSettings {
    std::mutex mutex;
    std::optional<float> vadRms;
    std::optional<int64_t> hangover;
    std::optional<float> rescueRms;
    std::optional<bool> rescueOn;
};
ProcessSettings& processSettings() {
    static ProcessSettings settings;
    return settings;
}

// The next chunk's encoder results.
struct Prefetched {
    // The caches and the mel cache are what the chunk after the next must start from; they replace
    // the carried state only when the chunk that started the run finishes.
    std::shared_ptr<MLMultiArray> encoded, encoderProj, cacheChannel, cacheTime, cacheLen, newMelCache;
};

// Cancels and joins the next-chunk encoder run on every way out of a chunk.
struct PrefetchRun {
    platform::CancellationLink link = platform::CancellationLink::toCurrent();
    std::future<std::optional<Prefetched>> result;
    // Runs on normal return and on a throw: a result still pending is cancelled and waited for, so
    // the task never outlives the chunk that started it; a result already taken by get() is no
    // longer valid and is skipped.
    ~PrefetchRun() {
        if (result.valid()) {
            link.cancel();
            result.wait();
        }
    }
};

}  // namespace

// The energy gate is off by default (0); only a value strictly between 0 and 1 replaces it, so
// "1.5" or "-0.1" also leave it off.
float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
    auto& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.vadRms) {
        float value = 0;
        if (auto text = platform::env::get("SONAVEX_VAD_RMS_THRESHOLD")) {
            auto parsed = parseWholeFloat(*text);
            if (parsed && *parsed > 0 && *parsed < 1) value = *parsed;
        }
        s.vadRms = value;
    }
    return *s.vadRms;
}

// Consecutive quiet chunks needed before a chunk is skipped; default 2, and only an integer of at
// least 1 replaces it.
int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
    auto& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.hangover) {
        int64_t value = 2;
        if (auto text = platform::env::get("SONAVEX_VAD_HANGOVER_CHUNKS")) {
            auto parsed = parseWholeInteger(*text);
            if (parsed && *parsed >= 1) value = *parsed;
        }
        s.hangover = value;
    }
    return *s.hangover;
}

void StreamingNemotronMultilingualAsrManager::resetProcessSettingsForTesting() {
    auto& s = processSettings();
    std::lock_guard lock(s.mutex);
    s.vadRms.reset();
    s.hangover.reset();
    s.rescueRms.reset();
    s.rescueOn.reset();
}

// Defaults to 0.0025; unlike the gate threshold any parsed value is kept, and 0 or below turns
// rescue tracking off through rescueTrackingOnLocked.
float StreamingNemotronMultilingualAsrManager::rescueRmsThreshold() {
    auto& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.rescueRms) {
        float value = 0.0025f;
        if (auto text = platform::env::get("SONAVEX_RESCUE_RMS_THRESHOLD"))
            if (auto parsed = parseWholeFloat(*text)) value = *parsed;
        s.rescueRms = value;
    }
    return *s.rescueRms;
}

// Rescue is on unless SONAVEX_DISABLE_BLANK_RESCUE is set; when set, 0, false or no, in any case,
// keep it on and any other value, such as 1, turns it off.
bool StreamingNemotronMultilingualAsrManager::blankRescueEnabled() {
    auto& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.rescueOn) {
        bool on = true;
        if (auto text = platform::env::get("SONAVEX_DISABLE_BLANK_RESCUE")) {
            const std::string lower = platform::text::lowercased(*text);
            on = lower == "0" || lower == "false" || lower == "no";
        }
        s.rescueOn = on;
    }
    return *s.rescueOn;
}

// Builds the encoder's mel input [1, bands, totalMelFrames]: the carried cache fills the first
// columns and the chunk's mel starts at column preEncodeCache. With preEncodeCache 9 and
// totalMelFrames 65, cache frames go to columns 0 to 8 and up to 56 chunk frames to columns 9 to
// 64. The min bounds drop extra frames and bands, and with no cache only the chunk columns are
// written.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::prependMelCachePure(
    const ArrayPtr& melCache, const MLMultiArray& chunkMel, int64_t totalMelFrames, int64_t melFeatures,
    int64_t preEncodeCache) {
    auto out = MLMultiArray::make({1, melFeatures, totalMelFrames}, MLMultiArrayDataType::float32);
    float* dst = out->data<float>();
    const int64_t d1 = out->strides()[1], d2 = out->strides()[2];
    if (melCache) {
        const int64_t k = std::min(melCache->shape()[2], totalMelFrames);
        const int64_t rows = std::min(melCache->shape()[1], melFeatures);
        for (int64_t m = 0; m < rows; ++m)
            for (int64_t j = 0; j < k; ++j) dst[m * d1 + j * d2] = arr::element3(*melCache, m, j);
    }
    const int64_t n = std::min(totalMelFrames - preEncodeCache, chunkMel.shape()[2]);
    const int64_t rows = std::min(chunkMel.shape()[1], melFeatures);
    for (int64_t m = 0; m < rows; ++m)
        for (int64_t j = 0; j < n; ++j) dst[m * d1 + (preEncodeCache + j) * d2] = arr::element3(chunkMel, m, j);
    return out;
}

// Keeps the last min(F, preEncodeCache) frames of the chunk's mel as the next chunk's context:
// with 56 frames and preEncodeCache 9 those are frames 47 to 55.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractMelCachePure(
    const MLMultiArray& chunkMel, int64_t melFeatures, int64_t preEncodeCache) {
    const int64_t F = chunkMel.shape()[2];
    const int64_t k = std::min(F, preEncodeCache);
    const int64_t rows = std::min(chunkMel.shape()[1], melFeatures);
    auto out = MLMultiArray::make({1, melFeatures, k}, MLMultiArrayDataType::float32);
    float* dst = out->data<float>();
    const int64_t d1 = out->strides()[1], d2 = out->strides()[2];
    for (int64_t m = 0; m < rows; ++m)
        for (int64_t j = 0; j < k; ++j) dst[m * d1 + j * d2] = arr::element3(chunkMel, m, F - k + j);
    return out;
}

// Locked wrappers over the pure forms; processChunkLocked and the prefetch task call the pure
// forms directly, the task holding no lock.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::prependMelCache(
    const MLMultiArray& chunkMel) const {
    Lock lock(engineMutex_);
    return prependMelCachePure(stream_.carried.melCache, chunkMel, model_.config.totalMelFrames,
                               model_.config.melFeatures, model_.config.preEncodeCache);
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractMelCache(
    const MLMultiArray& chunkMel) const {
    Lock lock(engineMutex_);
    return extractMelCachePure(chunkMel, model_.config.melFeatures, model_.config.preEncodeCache);
}

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MLMultiArray& into, const MLMultiArray& encoded,
                                                              int64_t t) {
    // Copies frame t of encoded, read as [1, D, T] at batch 0, along axis 1 of the destination;
    // the width is the smaller of the two, and destination elements past it are not written.
    const int64_t D = std::min(encoded.shape()[1], into.shape()[1]);
    const auto& s = encoded.strides();
    for (int64_t d = 0; d < D; ++d) writeStep(into, 1, d, arr::elementAt(encoded, d * s[1] + t * s[2]));
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractEncoderStep(
    const MLMultiArray& encoded, int64_t t) {
    auto out = MLMultiArray::make({1, encoded.shape()[1], 1}, MLMultiArrayDataType::float32);
    fillEncoderStep(*out, encoded, t);
    return out;
}

void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MLMultiArray& into, const MLMultiArray& encoderProj,
                                                                  int64_t t) {
    // Same for encoder_proj read as [1, T, P]: row t goes along axis 2 of a [1, 1, P] destination.
    const int64_t P = std::min(encoderProj.shape()[2], into.shape()[2]);
    const auto& s = encoderProj.strides();
    for (int64_t p = 0; p < P; ++p) writeStep(into, 2, p, arr::elementAt(encoderProj, t * s[1] + p * s[2]));
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(
    const MLMultiArray& encoderProj, int64_t t) {
    auto out = MLMultiArray::make({1, 1, encoderProj.shape()[2]}, MLMultiArrayDataType::float32);
    fillEncoderProjStep(*out, encoderProj, t);
    return out;
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(
    const MLMultiArray& decoderOut) {
    return arr::column(decoderOut, 0);
}

namespace {
// The encoder takes the prompt as a 32-bit integer; a wider id would reach it as another prompt.
int32_t checkedPromptId(int64_t id) {
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
        throw ASRError::processingFailed("Prompt id " + std::to_string(id) + " does not fit a 32-bit integer");
    return static_cast<int32_t>(id);
}
}  // namespace

// The prompt is resolved before anything is stored, so an id that does not fit leaves both prompt
// and language unchanged. The decoder is then reseeded with the language tag, and a seeding
// failure is only logged.
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& code) {
    Lock lock(engineMutex_);
    currentPromptId_ = checkedPromptId(model_.config.promptId(code));
    currentLanguageCode_ = code;
    logger_.info("Prompt id set to " + std::to_string(currentPromptId_) + " for language " + code.value_or("auto"));
    seedForcedPrefixLocked();
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    Lock lock(engineMutex_);
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    seedForcedPrefixLocked();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    Lock lock(engineMutex_);
    return useForcedPrefix_;
}

// Sets the prompt alone; the stored language code and the forced-prefix seed stay as they were.
void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t id) {
    Lock lock(engineMutex_);
    currentPromptId_ = checkedPromptId(id);
}

int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    Lock lock(engineMutex_);
    return currentPromptId_;
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    Lock lock(engineMutex_);
    applyForcedPrefixLocked();
}

// Setters and reset call this form so a failed decoder run never escapes them;
// applyForcedPrefixIfNeeded calls the throwing form directly.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefixLocked() {
    try {
        applyForcedPrefixLocked();
    } catch (...) {
        logger_.warning("Forced prefix seeding failed: " + describe(std::current_exception()));
    }
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
    // Seeding needs the bare decoder and carried h and c: with only fused decoder models, or
    // before states exist, it returns without doing anything.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !model_.tokenizer || !model_.decoder || !stream_.carried.h ||
        !stream_.carried.c)
        return;
    const std::string& code = *currentLanguageCode_;
    const auto tag = model_.tokenizer->langTagTokenId(code);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
        return;
    }
    // Runs the tag through the decoder once so decoding continues as if the tag had been emitted;
    // the tag becomes the last token, but no token is added to the transcript.
    auto out =
        model_.decoder->prediction(MLDictionaryFeatureProvider({{"token", arr::tokenArray(static_cast<int32_t>(*tag))},
                                                                {"token_length", arr::tokenLengthArray()},
                                                                {"h_in", stream_.carried.h},
                                                                {"c_in", stream_.carried.c}}));
    auto h = arr::output(*out, "h_out");
    auto c = arr::output(*out, "c_out");
    // Missing outputs leave the state untouched instead of half updated.
    if (!h || !c) return;
    stream_.carried.h = h;
    stream_.carried.c = c;
    stream_.lastToken = static_cast<int32_t>(*tag);
    {
        std::lock_guard data(dataMutex_);
        // The forced language counts as detected only when nothing was detected before.
        if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
    }
    logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::audio::AudioPcmBuffer& buffer) {
    // Resampling runs before the lock is taken; the samples are only buffered and get decoded by
    // the next process or finish call.
    auto samples = audioConverter_.resampleBuffer(buffer);
    Lock lock(engineMutex_);
    stream_.audioBuffer.insert(stream_.audioBuffer.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::audio::AudioPcmBuffer& buffer) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    return process(samples);
}

// Runs an operation under the engine lock, then delivers the partials it queued with the lock
// released, so a callback never runs while the engine is held. The callback is copied under the
// data lock, partials are delivered even when the operation failed, and the failure is rethrown
// afterwards.
void StreamingNemotronMultilingualAsrManager::runDelivering(const std::function<void()>& operation) {
    std::unique_lock lock(engineMutex_);
    std::exception_ptr failure;
    try {
        operation();
    } catch (...) {
        failure = std::current_exception();
    }
    std::vector<std::string> partials;
    partials.swap(pendingPartials_);
    lock.unlock();
    if (!partials.empty()) {
        PartialCallback callback;
        {
            std::lock_guard data(dataMutex_);
            callback = partialCallback_;
        }
        if (callback)
            for (const auto& text : partials) callback(text);
    }
    if (failure) std::rethrow_exception(failure);
}

// Always returns an empty string: text reaches the caller through the partial callback,
// getPartialTranscript or finish.
std::string StreamingNemotronMultilingualAsrManager::process(const std::vector<float>& samples) {
    runDelivering([&] {
        // Checked before the audio is appended, so a call on an unready engine buffers nothing.
        if (!buffers_.melExtractor || !model_.encoder || !model_.hasDecodePath()) throw ASRError::notInitialized();
        stream_.audioBuffer.insert(stream_.audioBuffer.end(), samples.begin(), samples.end());
        drainLocked();
    });
    return "";
}

void StreamingNemotronMultilingualAsrManager::drainLocked() {
    // Decodes each whole chunk of chunkSamples() samples from audioBufferOffset on; a shorter
    // remainder waits for more audio or for finish.
    const int64_t L = model_.config.chunkSamples();
    const auto length = static_cast<size_t>(L);
    while (static_cast<int64_t>(stream_.audioBuffer.size()) - stream_.audioBufferOffset >= L) {
        const auto start = stream_.audioBuffer.begin() + stream_.audioBufferOffset;
        std::vector<float> chunk(start, start + L);
        std::optional<std::vector<float>> next;
        // The following chunk is passed along only when it is fully buffered, which lets
        // processChunkLocked start its encoder run early.
        if (static_cast<int64_t>(stream_.audioBuffer.size()) - (stream_.audioBufferOffset + L) >= L)
            next.emplace(start + L, start + 2 * L);
        const bool tracking = rescueTrackingOnLocked();
        const int64_t chunkStartFrame = stream_.rescue.frameCursor;
        processChunkLocked(chunk, next);
        // The rescue cursor moves by the chunk's whole frames, L / 1280, whether the chunk was
        // decoded or skipped by the energy gate.
        if (tracking) stream_.rescue.frameCursor += L / kSamplesPerEncoderFrame;
        // The chunk is consumed once its pipeline returned; the rescue tracker runs after, so a failing rescue never
        // makes the next call decode this chunk again over advanced state.
        stream_.audioBufferOffset += L;
        // Consumed samples are erased only once more than 16 chunks lie before the offset, so
        // erasing stays rare while the consumed prefix stays bounded.
        if (stream_.audioBufferOffset > 16 * L) {
            stream_.audioBuffer.erase(stream_.audioBuffer.begin(),
                                      stream_.audioBuffer.begin() + stream_.audioBufferOffset);
            stream_.audioBufferOffset = 0;
        }
        if (tracking) updateRescueSpansLocked(chunk, chunkStartFrame);
        (void)length;
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
    std::string text;
    runDelivering([&] { text = finishLocked(); });
    return text;
}

// The tokenizer is required here too, unlike process, since the final text is decoded from it.
std::string StreamingNemotronMultilingualAsrManager::finishLocked() {
    if (!model_.tokenizer || !buffers_.melExtractor || !model_.encoder || !model_.hasDecodePath())
        throw ASRError::notInitialized();
    // Every whole chunk first, as process() decodes them, then the rest padded with zeros: nothing is dropped.
    drainLocked();
    const int64_t L = model_.config.chunkSamples();
    const int64_t rest = static_cast<int64_t>(stream_.audioBuffer.size()) - stream_.audioBufferOffset;
    // After draining, fewer than L samples remain; with L = 8960 and 3000 left, the copy is padded
    // with 5960 zeros to one full chunk.
    if (rest > 0) {
        // The zeros go into a copy: a failed chunk leaves the buffer as it was, unpadded.
        std::vector<float> last(stream_.audioBuffer.begin() + stream_.audioBufferOffset, stream_.audioBuffer.end());
        last.resize(static_cast<size_t>(L), 0.0f);
        const bool tracking = rescueTrackingOnLocked();
        const int64_t chunkStartFrame = stream_.rescue.frameCursor;
        processChunkLocked(last, std::nullopt);
        if (tracking) stream_.rescue.frameCursor += L / kSamplesPerEncoderFrame;
        stream_.audioBuffer.clear();
        stream_.audioBufferOffset = 0;
        if (tracking) updateRescueSpansLocked(last, chunkStartFrame);
    }
    // A speech span still open at the end of the audio is closed here so its rescue check still
    // runs.
    if (blankRescueEnabled() && rescueRmsThreshold() > 0 && stream_.rescue.spanOpen) closeSpanAndMaybeRescueLocked();
    std::lock_guard data(dataMutex_);
    // The token lists are decoded and then cleared for the next utterance; decoder state, encoder
    // caches and the detected language are not reset here.
    const auto decoded = model_.tokenizer->decode(std::span<const int64_t>(accumulatedTokenIds_));
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    lastFinishStats_.tokenCount = static_cast<int64_t>(accumulatedTokenIds_.size());
    lastFinishStats_.detectedLanguage = firstDetectedLanguage_;
    lastFinishStats_.processedChunks = stream_.processedChunks;
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    // When tidying is on, the detected language chooses the closing mark.
    return appendTerminalPunctuation_ ? tidyTerminalPunctuation(decoded.text, lastFinishStats_.detectedLanguage)
                                      : decoded.text;
}

std::pair<std::string, std::vector<TokenTiming>> StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
    std::pair<std::string, std::vector<TokenTiming>> result;
    runDelivering([&] {
        result.first = finishLocked();
        std::lock_guard data(dataMutex_);
        result.second = lastFinishTokenTimings_;
    });
    return result;
}

// Takes only the data lock, so it can run while a chunk decodes under the engine lock; it reads
// publishedTokenizer_ rather than model_.tokenizer for that reason.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard data(dataMutex_);
    if (!publishedTokenizer_) return "";
    const auto decoded = publishedTokenizer_->decode(std::span<const int64_t>(accumulatedTokenIds_));
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return decoded.text;
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard data(dataMutex_);
    return accumulatedTokenTimings_;
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
    Lock lock(engineMutex_);
    return lastFinishStats_;
}

// Clears audio, counters and token lists, resets model states and reseeds the prefix; models,
// language and prompt are kept.
void StreamingNemotronMultilingualAsrManager::reset() noexcept {
    Lock lock(engineMutex_);
    resetLocked();
}

void StreamingNemotronMultilingualAsrManager::resetLocked() noexcept {
    stream_.audioBuffer.clear();
    stream_.audioBufferOffset = 0;
    stream_.processedChunks = 0;
    stream_.absoluteFrameBase = 0;
    {
        std::lock_guard data(dataMutex_);
        accumulatedTokenIds_.clear();
        accumulatedTokenTimings_.clear();
        lastFinishTokenTimings_.clear();
        firstDetectedLanguage_.reset();
    }
    if (vocabularyBias_) vocabularyBias_->resetMatchState();
    try {
        // State-reset and seeding failures are logged, not thrown, so reset stays noexcept.
        resetStatesLocked();
    } catch (...) {
        logger_.error("Failed to reset states: " + describe(std::current_exception()));
    }
    seedForcedPrefixLocked();
}

// Afterwards extractors, models and tokenizer are gone, so process and finish throw notInitialized
// until models are loaded again.
void StreamingNemotronMultilingualAsrManager::cleanup() noexcept {
    Lock lock(engineMutex_);
    resetLocked();
    buffers_.melExtractor.reset();
    buffers_.prefetchMelExtractor.reset();
    releaseModelsLocked();
    model_.tokenizer.reset();
    stream_.carried = {};
    std::lock_guard data(dataMutex_);
    publishedTokenizer_.reset();
}

// Trims the text, uppercases its first grapheme and appends a closing mark when the last grapheme
// is not one of the listed terminals; languages starting with zh or ja get the list's fourth
// entry, others a period. Text that is empty after trimming comes back unchanged and untrimmed.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                             const std::optional<std::string>& language) {
    const std::string trimmed = platform::text::trimmedWhitespace(text);
    if (trimmed.empty()) return text;
    const auto characters = platform::text::graphemes(trimmed);
    std::string out = platform::text::uppercased(characters.front()) + trimmed.substr(characters.front().size());
    static const char* const terminals[] = {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xE2\x80\xA6"};
    const std::string& last = characters.back();
    const bool ended = std::any_of(std::begin(terminals), std::end(terminals), [&](const char* t) { return last == t; });
    if (!ended) {
        const bool cjk = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
        out += cjk ? "\xE3\x80\x82" : ".";
    }
    return out;
}

int64_t StreamingNemotronMultilingualAsrManager::processedChunks() const {
    Lock lock(engineMutex_);
    return stream_.processedChunks;
}
int64_t StreamingNemotronMultilingualAsrManager::absoluteFrameBase() const {
    Lock lock(engineMutex_);
    return stream_.absoluteFrameBase;
}
int64_t StreamingNemotronMultilingualAsrManager::audioBufferOffset() const {
    Lock lock(engineMutex_);
    return stream_.audioBufferOffset;
}
size_t StreamingNemotronMultilingualAsrManager::bufferedSampleCount() const {
    Lock lock(engineMutex_);
    return stream_.audioBuffer.size();
}
bool StreamingNemotronMultilingualAsrManager::hasPrefetchedEncoderOutput() const {
    Lock lock(engineMutex_);
    return stream_.prefetchedEncoded != nullptr;
}

// Per-chunk decoder state: token, h and c start from the carried values and are written back only
// after the chunk's decode returns, so a throwing decode leaves the carried token, h and c as they
// were.
struct StreamingNemotronMultilingualAsrManager::ChunkWork {
    int32_t token = 0;
    ArrayPtr h, c;
    std::vector<int64_t> newTokens;
    ArrayPtr encoded, encoderProj;
    int64_t frames = 0;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
};

void StreamingNemotronMultilingualAsrManager::processChunk(const std::vector<float>& samples,
                                                           const std::optional<std::vector<float>>& nextChunkSamples) {
    runDelivering([&] { processChunkLocked(samples, nextChunkSamples); });
}

void StreamingNemotronMultilingualAsrManager::processChunkLocked(
    const std::vector<float>& samples, const std::optional<std::vector<float>>& nextChunkSamples) {
    // Every carried cache must exist even for a stateful encoder, which is passed only cache_len.
    if (!buffers_.melExtractor || !model_.encoder || !stream_.carried.cacheChannel || !stream_.carried.cacheTime ||
        !stream_.carried.cacheLen || !stream_.carried.h || !stream_.carried.c || !model_.tokenizer)
        throw ASRError::notInitialized();
    ChunkWork work;
    work.token = stream_.lastToken;
    work.h = stream_.carried.h;
    work.c = stream_.carried.c;
    work.tokenizer = model_.tokenizer;
    ++stats_.chunkCount;

    // When the threshold is above 0, quiet chunks count up and, once the count reaches the
    // hangover, each further quiet chunk is skipped. With the default hangover 2 the first quiet
    // chunk after speech is still decoded and the second is skipped. A skipped chunk moves the
    // frame base by samples / 1280 but leaves caches, decoder state and processedChunks unchanged.
    const float threshold = vadRmsThreshold();
    if (threshold > 0) {
        if (samples.empty() || rms(samples) < threshold) {
            ++stream_.vadConsecutiveLowChunks;
            if (stream_.vadConsecutiveLowChunks >= vadHangoverChunks()) {
                ++stats_.vadSkipCount;
                stream_.absoluteFrameBase += static_cast<int64_t>(samples.size()) / kSamplesPerEncoderFrame;
                return;
            }
        } else {
            stream_.vadConsecutiveLowChunks = 0;
        }
    }

    const uint64_t prepStart = nowNanos();
    const bool stateful = platform::process::isOperatingSystemAtLeast({15, 0}) && stream_.encoderState != nullptr;
    // A result prefetched by the previous chunk replaces the mel and encoder work; the caches it
    // produced were adopted when that chunk ended.
    if (stream_.prefetchedEncoded) {
        work.encoded = std::move(stream_.prefetchedEncoded);
        work.encoderProj = std::move(stream_.prefetchedEncoderProj);
        stream_.prefetchedEncoded.reset();
        stream_.prefetchedEncoderProj.reset();
        stats_.prepNanos += nowNanos() - prepStart;
    } else {
        auto mel = buffers_.melExtractor->melSpectrogram(samples);
        stats_.prepNanos += nowNanos() - prepStart;
        const uint64_t encoderStart = nowNanos();
        // The carried mel cache is prepended so the encoder sees preEncodeCache frames of context
        // before this chunk.
        auto input = prependMelCachePure(stream_.carried.melCache, *mel, model_.config.totalMelFrames,
                                         model_.config.melFeatures, model_.config.preEncodeCache);
        auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        melLength->data<int32_t>()[0] = static_cast<int32_t>(model_.config.totalMelFrames);
        auto prompt = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        // The prompt in force now sets this chunk's language; a prefetched chunk used the prompt
        // in force when its run started.
        prompt->data<int32_t>()[0] = currentPromptId_;
        const platform::MLPredictionOptions options = buffers_.encoderOptions.value_or(platform::MLPredictionOptions{});
        std::shared_ptr<platform::MLFeatureProvider> output;
        // A stateful encoder keeps the channel and time caches in its state object, so only
        // cache_len is passed and updated.
        if (stateful) {
            output = model_.encoder->prediction(MLDictionaryFeatureProvider({{"mel", input},
                                                                             {"mel_length", melLength},
                                                                             {"cache_len", stream_.carried.cacheLen},
                                                                             {"prompt_id", prompt}}),
                                                *stream_.encoderState, options);
            if (auto next = arr::output(*output, "cache_len_out")) stream_.carried.cacheLen = next;
        } else {
            output =
                model_.encoder->prediction(MLDictionaryFeatureProvider({{"mel", input},
                                                                        {"mel_length", melLength},
                                                                        {"cache_channel", stream_.carried.cacheChannel},
                                                                        {"cache_time", stream_.carried.cacheTime},
                                                                        {"cache_len", stream_.carried.cacheLen},
                                                                        {"prompt_id", prompt}}),
                                           options);
            // Each cache is replaced only when the encoder returned it; a missing output keeps the
            // previous cache.
            if (auto next = arr::output(*output, "cache_channel_out")) stream_.carried.cacheChannel = next;
            if (auto next = arr::output(*output, "cache_time_out")) stream_.carried.cacheTime = next;
            if (auto next = arr::output(*output, "cache_len_out")) stream_.carried.cacheLen = next;
        }
        work.encoded = arr::output(*output, "encoded");
        if (!work.encoded) throw ASRError::processingFailed("Encoder failed to produce output");
        // Backed outputs come back in the same arrays at every run: keep copies for this chunk.
        if (buffers_.encoderOptions) {
            work.encoded = work.encoded->clone();
            if (auto proj = arr::output(*output, "encoder_proj")) work.encoderProj = proj->clone();
        } else {
            work.encoderProj = arr::output(*output, "encoder_proj");
        }
        stats_.encNanos += nowNanos() - encoderStart;
        // The mel cache is taken from this chunk only after the encoder ran, so the next chunk's
        // context is this chunk's tail.
        stream_.carried.melCache = extractMelCachePure(*mel, model_.config.melFeatures, model_.config.preEncodeCache);
    }

    // The next chunk's encoder run: a pool task under a child token, given copies of what it reads. It is joined
    // (after cancelling it) on every way out of this chunk.
    PrefetchRun prefetch;
    {
        const bool disabled = platform::env::isSet("SONAVEX_DISABLE_TRIPLE_STAGE");
        // A quiet next chunk gets no prefetch, so a prefetched result never belongs to a chunk the
        // energy gate could skip; an empty next chunk counts as quiet.
        const bool quiet = threshold > 0 && nextChunkSamples && (nextChunkSamples->empty() || rms(*nextChunkSamples) < threshold);
        if (nextChunkSamples && !stateful && !disabled && buffers_.prefetchMelExtractor && !quiet) {
            // The task captures values and shared pointers, not this, so it reads nothing the
            // decode below may change.
            auto job = [next = *nextChunkSamples, channel = stream_.carried.cacheChannel,
                        time = stream_.carried.cacheTime, len = stream_.carried.cacheLen,
                        melCache = stream_.carried.melCache, extractor = buffers_.prefetchMelExtractor,
                        prompt = currentPromptId_, total = model_.config.totalMelFrames,
                        bands = model_.config.melFeatures, pre = model_.config.preEncodeCache, encoder = model_.encoder,
                        token = prefetch.link.token()]() -> std::optional<Prefetched> {
                platform::CancellationScope scope(token);
                auto mel = extractor->melSpectrogram(next);
                auto input = prependMelCachePure(melCache, *mel, total, bands, pre);
                auto melLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
                melLength->data<int32_t>()[0] = static_cast<int32_t>(total);
                auto promptId = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
                promptId->data<int32_t>()[0] = prompt;
                auto out = encoder->prediction(MLDictionaryFeatureProvider({{"mel", input},
                                                                            {"mel_length", melLength},
                                                                            {"cache_channel", channel},
                                                                            {"cache_time", time},
                                                                            {"cache_len", len},
                                                                            {"prompt_id", promptId}}));
                Prefetched result;
                result.encoded = arr::output(*out, "encoded");
                result.cacheChannel = arr::output(*out, "cache_channel_out");
                result.cacheTime = arr::output(*out, "cache_time_out");
                result.cacheLen = arr::output(*out, "cache_len_out");
                // A missing core output gives nullopt, and the next chunk then runs its own
                // encoder on the caches this chunk left.
                if (!result.encoded || !result.cacheChannel || !result.cacheTime || !result.cacheLen)
                    return std::nullopt;
                result.encoderProj = arr::output(*out, "encoder_proj");
                result.newMelCache = extractMelCachePure(*mel, bands, pre);
                return result;
            };
            prefetch.result = platform::ThreadPool::shared().submit(std::move(job));
        }
    }

    const uint64_t decodeStart = nowNanos();
    // encoded is read as [1, D, T]; its T sets the frame count for every decode path.
    arr::requireRank3(*work.encoded, "Encoder output \"encoded\"");
    work.frames = work.encoded->shape()[2];
    if (work.encoderProj) {
        const auto& shape = work.encoderProj->shape();
        // encoder_proj must cover at least as many frames as encoded and have exactly
        // encoderProjWidth columns, since both paths index it by frame at that fixed width.
        if (shape.size() != 3 || shape[0] < 1 || shape[1] < work.frames || shape[2] != encoderProjWidth)
            throw ASRError::processingFailed("Encoder output \"encoder_proj\" has shape " + platform::formatShape(shape) +
                                             "; expected [1, " + std::to_string(work.frames) + ", " +
                                             std::to_string(encoderProjWidth) + "]");
    }
    // The speculative path needs the batched joint, the bare decoder and encoder_proj; any of them
    // missing, or the switch-off variable, falls back to frame-by-frame decoding.
    if (!speculativeSwitchedOff() && model_.jointNoEncProjBatched && model_.decoder && work.encoderProj) {
        runSpeculativeBlankDecodeLocked(work);
    } else {
        decodeFramesLocked(work);
    }
    stats_.decNanos += nowNanos() - decodeStart;

    stream_.lastToken = work.token;
    stream_.carried.h = work.h;
    stream_.carried.c = work.c;
    if (!work.newTokens.empty()) {
        std::lock_guard data(dataMutex_);
        // A rescue's tokens are not in the transcript yet: it reports its splice once, when it is done.
        if (partialCallback_ && !stream_.rescue.inRescue)
            pendingPartials_.push_back(work.tokenizer->decode(std::span<const int64_t>(accumulatedTokenIds_)).text);
    }
    // The prefetched caches replace the carried ones only now, after this chunk's encoder output
    // was used; get() rethrows a failure of the task.
    if (prefetch.result.valid()) {
        std::optional<Prefetched> next = prefetch.result.get();
        if (next) {
            stream_.prefetchedEncoded = next->encoded;
            stream_.prefetchedEncoderProj = next->encoderProj;
            stream_.carried.cacheChannel = next->cacheChannel;
            stream_.carried.cacheTime = next->cacheTime;
            stream_.carried.cacheLen = next->cacheLen;
            stream_.carried.melCache = next->newMelCache;
        }
    }
    // Token timings are measured from this base, which counts frames of decoded chunks and of
    // skipped ones.
    stream_.absoluteFrameBase += work.frames;
    ++stream_.processedChunks;
}

// A language tag decodes to a detected language and comes back as "<code>"; other ids give their
// text, and an id that decodes to nothing gives nullopt.
std::optional<std::string> StreamingNemotronMultilingualAsrManager::tokenizerPiece(
    int64_t id, const NemotronMultilingualTokenizer& tokenizer) {
    const int64_t ids[] = {id};
    const auto decoded = tokenizer.decode(ids);
    if (decoded.detectedLanguage) return "<" + *decoded.detectedLanguage + ">";
    if (!decoded.text.empty()) return decoded.text;
    return std::nullopt;
}

// The bias matcher sees every token, tags included, but tags get no timing. Start time is
// (absoluteFrameBase + frame) * 0.08 s: frame 3 of a chunk at base 140 starts at 11.44 s and ends
// at 11.52 s. Confidence is fixed at 1, and during a rescue the timing goes to the rescue's own
// list.
void StreamingNemotronMultilingualAsrManager::appendTokenTimingLocked(int64_t token, int64_t frameInChunk,
                                                                      const NemotronMultilingualTokenizer& tokenizer) {
    if (vocabularyBias_) vocabularyBias_->observe(token);
    if (model_.config.langTagTokenIds.count(token)) return;
    TokenTiming timing;
    timing.token = tokenizer.rawToken(token).value_or("");
    timing.tokenId = token;
    timing.startTime = static_cast<double>(stream_.absoluteFrameBase + frameInChunk) * kMultilingualFrameSeconds;
    timing.endTime = timing.startTime + kMultilingualFrameSeconds;
    timing.confidence = 1.0f;
    if (stream_.rescue.inRescue) {
        stream_.rescue.timings.push_back(std::move(timing));
        return;
    }
    std::lock_guard data(dataMutex_);
    accumulatedTokenTimings_.push_back(std::move(timing));
}

// Records a non-blank token and advances the decoder: the id goes to the transcript or, during a
// rescue, to the rescue list, and h, c and the last token become the step's outputs so the next
// step is conditioned on it. Blank steps never come here, so decoder state moves only on emitted
// tokens.
void StreamingNemotronMultilingualAsrManager::emitTokenLocked(ChunkWork& work, int64_t token, int64_t frame,
                                                              const ArrayPtr& hOut, const ArrayPtr& cOut) {
    work.newTokens.push_back(token);
    if (stream_.rescue.inRescue) {
        stream_.rescue.ids.push_back(token);
    } else {
        std::lock_guard data(dataMutex_);
        accumulatedTokenIds_.push_back(token);
    }
    appendTokenTimingLocked(token, frame, *work.tokenizer);
    work.h = hOut;
    work.c = cOut;
    work.token = static_cast<int32_t>(token);
    // A language tag also sets the detected language, only when none was set yet.
    if (model_.config.langTagTokenIds.count(token)) {
        if (auto piece = tokenizerPiece(token, *work.tokenizer)) {
            std::lock_guard data(dataMutex_);
            if (!firstDetectedLanguage_) firstDetectedLanguage_ = NemotronMultilingualTokenizer::stripAngleBrackets(*piece);
        }
    }
}

namespace {
// What a failed decoder step says, by model path; a drained frame names itself.
struct NemotronStepFailures {
    // One message per model path; decoderStepLocked picks the frame or the drain set by its
    // draining flag.
    const char* noEncProj;
    const char* argmax;
    const char* fused;
    const char* decoder;
    const char* joint;
};
constexpr NemotronStepFailures kFrameStepFailures{"B3+B1 fused decoder_joint_noencproj failed",
                                                  "Triple-fused decoder_joint_argmax failed",
                                                  "Fused decoder_joint failed", "Decoder failed", "Joint failed"};
constexpr NemotronStepFailures kDrainStepFailures{"Drain B3+B1 failed", "Drain B2 failed", "Drain B1 failed",
                                                  "Drain decoder failed", "Drain joint failed"};

// The stored options when present, default options otherwise.
platform::MLPredictionOptions nemotronOptions(const std::optional<platform::MLPredictionOptions>& stored) {
    return stored.value_or(platform::MLPredictionOptions{});
}
}  // namespace

// Gets frame t as a [1, D, 1] encoder step and, when the no-encoder-projection fused model is
// loaded, as a [1, 1, P] projection step. Preallocated buffers are refilled in place (the encoder
// buffer only when its width matches), so returned steps hold only until the next call.
StreamingNemotronMultilingualAsrManager::EncoderStep StreamingNemotronMultilingualAsrManager::encoderStepLocked(
    const ChunkWork& work, int64_t frame) {
    const MLMultiArray& encoded = *work.encoded;
    EncoderStep out;
    if (buffers_.encoderStep && buffers_.encoderStep->shape()[1] == encoded.shape()[1]) {
        fillEncoderStep(*buffers_.encoderStep, encoded, frame);
        out.step = buffers_.encoderStep;
    } else {
        out.step = extractEncoderStep(encoded, frame);
    }
    if (work.encoderProj && model_.decoderJointNoEncProj) {
        if (buffers_.encoderProjStep) {
            fillEncoderProjStep(*buffers_.encoderProjStep, *work.encoderProj, frame);
            out.projStep = buffers_.encoderProjStep;
        } else {
            out.projStep = extractEncoderProjStep(*work.encoderProj, frame);
        }
    }
    return out;
}

// With preallocation the shared token buffer is overwritten with the current token; without it
// fresh arrays are made for each step.
std::map<std::string, MLFeatureValue> StreamingNemotronMultilingualAsrManager::decoderInputsLocked(
    const ChunkWork& work, bool preallocated) {
    ArrayPtr tokenInput;
    if (preallocated && buffers_.tokenInput) {
        buffers_.tokenInput->data<int32_t>()[0] = work.token;
        tokenInput = buffers_.tokenInput;
    } else {
        tokenInput = arr::tokenArray(work.token);
    }
    ArrayPtr tokenLength = preallocated && buffers_.tokenLength ? buffers_.tokenLength : arr::tokenLengthArray();
    return {{"token", tokenInput}, {"token_length", tokenLength}, {"h_in", work.h}, {"c_in", work.c}};
}

// Runs one decoder step by the first available path in this order: no-encoder-projection fused
// (needs a projection step), argmax fused, decoder_joint fused, then bare decoder followed by
// joint. Each path yields h and c and a token id; a missing output throws with the message set
// chosen by draining.
StreamingNemotronMultilingualAsrManager::DecoderStep StreamingNemotronMultilingualAsrManager::decoderStepLocked(
    const ChunkWork& work, const EncoderStep& at, bool preallocated, bool draining) {
    const NemotronStepFailures& fails = draining ? kDrainStepFailures : kFrameStepFailures;
    const auto state = decoderInputsLocked(work, preallocated);
    DecoderStep out;
    if (model_.decoderJointNoEncProj && at.projStep) {
        auto inputs = state;
        inputs.emplace("encoder_proj", at.projStep);
        auto result = model_.decoderJointNoEncProj->prediction(MLDictionaryFeatureProvider(inputs),
                                                               nemotronOptions(buffers_.decoderJointNoEncProjOptions));
        auto logits = arr::output(*result, "logits");
        out.h = arr::output(*result, "h_out");
        out.c = arr::output(*result, "c_out");
        if (!logits || !out.h || !out.c) throw ASRError::processingFailed(fails.noEncProj);
        out.token = selectTokenLocked(*logits);
    } else if (model_.decoderJointArgmax &&
               !(vocabularyBias_ && (model_.decoderJoint || (model_.decoder && model_.joint)))) {
        // Reached only when no vocabulary bias is set or no logits-giving path is loaded, since
        // this model returns just an id that a bias cannot rescore.
        auto inputs = state;
        inputs.emplace("encoder", at.step);
        auto result = model_.decoderJointArgmax->prediction(MLDictionaryFeatureProvider(inputs),
                                                            nemotronOptions(buffers_.decoderJointArgmaxOptions));
        auto id = arr::output(*result, "token_id");
        out.h = arr::output(*result, "h_out");
        out.c = arr::output(*result, "c_out");
        if (!id || !out.h || !out.c) throw ASRError::processingFailed(fails.argmax);
        if (id->count() < 1) throw ASRError::processingFailed("decoder_joint_argmax returned an empty token_id");
        out.token = static_cast<int32_t>(id->get(int64_t{0}));
    } else if (model_.decoderJoint) {
        auto inputs = state;
        inputs.emplace("encoder", at.step);
        auto result = model_.decoderJoint->prediction(MLDictionaryFeatureProvider(inputs),
                                                      nemotronOptions(buffers_.decoderJointOptions));
        auto logits = arr::output(*result, "logits");
        out.h = arr::output(*result, "h_out");
        out.c = arr::output(*result, "c_out");
        if (!logits || !out.h || !out.c) throw ASRError::processingFailed(fails.fused);
        out.token = selectTokenLocked(*logits);
    } else if (model_.decoder && model_.joint) {
        auto result =
            model_.decoder->prediction(MLDictionaryFeatureProvider(state), nemotronOptions(buffers_.decoderOptions));
        auto decoderOut = arr::output(*result, "decoder_out");
        out.h = arr::output(*result, "h_out");
        out.c = arr::output(*result, "c_out");
        if (!decoderOut || !out.h || !out.c) throw ASRError::processingFailed(fails.decoder);
        arr::requireDecoderStep(*decoderOut);
        auto joint = model_.joint->prediction(
            MLDictionaryFeatureProvider({{"encoder", at.step}, {"decoder", sliceDecoderOutput(*decoderOut)}}),
            nemotronOptions(buffers_.jointOptions));
        auto logits = arr::output(*joint, "logits");
        if (!logits) throw ASRError::processingFailed(fails.joint);
        out.token = selectTokenLocked(*logits);
    } else {
        throw ASRError::processingFailed("No decode path: need a fused decoder_joint (B1/B3/B2) or bare decoder+joint");
    }
    return out;
}

// Greedy frame loop: on each frame the decoder steps until it returns blank or ten symbols were
// emitted, then moves to the next frame even without a blank; a blank changes no state.
void StreamingNemotronMultilingualAsrManager::decodeFramesLocked(ChunkWork& work) {
    for (int64_t t = 0; t < work.frames; ++t) {
        const EncoderStep at = encoderStepLocked(work, t);
        const bool preallocated = !platform::env::isSet("SONAVEX_DISABLE_TOKEN_PREALLOC");
        for (int symbols = 0; symbols < kMultilingualMaxSymbolsPerFrame;) {
            const DecoderStep next = decoderStepLocked(work, at, preallocated, false);
            if (next.token == model_.config.blankIdx) break;
            emitTokenLocked(work, next.token, t, next.h, next.c);
            ++symbols;
        }
    }
}

namespace {
// Pre-roll keeps 3840 samples, three 1280-sample windows of the silence before speech; a span
// growing past 240000 samples, 15 s at 16 kHz, is given up.
constexpr size_t kPreRollSamples = 3840;
constexpr size_t kSpanCap = 240000;
}  // namespace

// Tracking is off during a rescue, so it never runs on the rescue's own audio.
bool StreamingNemotronMultilingualAsrManager::rescueTrackingOnLocked() const {
    return blankRescueEnabled() && rescueRmsThreshold() > 0 && !stream_.rescue.inRescue;
}

// True when any Unicode scalar is a letter, mark or number; text of only spaces, punctuation or
// symbols counts as empty.
bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(const std::string& text) {
    for (char32_t c : platform::text::scalars(text))
        if (platform::text::isLetter(c) || platform::text::isMark(c) || platform::text::isNumber(c)) return true;
    return false;
}

void StreamingNemotronMultilingualAsrManager::updateRescueSpans(const std::vector<float>& chunk,
                                                                int64_t chunkStartFrame) {
    runDelivering([&] { updateRescueSpansLocked(chunk, chunkStartFrame); });
}

// Scans the chunk in 80 ms windows of 1280 samples, ignoring a trailing partial window. Outside a
// span, silent windows feed the pre-roll tail and the first loud window opens a span seeded with
// it. Inside a span, loud windows are counted and reset the silence run, every window's audio is
// appended, and the second silent window in a row closes the span.
void StreamingNemotronMultilingualAsrManager::updateRescueSpansLocked(const std::vector<float>& chunk,
                                                                      int64_t chunkStartFrame) {
    BlankRescue& rescue = stream_.rescue;
    const int64_t windows = static_cast<int64_t>(chunk.size()) / kSamplesPerEncoderFrame;
    const float threshold = rescueRmsThreshold();
    for (int64_t w = 0; w < windows; ++w) {
        const auto begin = chunk.begin() + w * kSamplesPerEncoderFrame;
        const std::vector<float> window(begin, begin + kSamplesPerEncoderFrame);
        const int64_t f = chunkStartFrame + w;
        const bool silent = rms(window) < threshold;
        if (rescue.spanOpen) {
            if (silent) {
                ++rescue.silentWindowRun;
            } else {
                rescue.silentWindowRun = 0;
                rescue.spanLastSpeechFrame = f;
                ++rescue.spanSpeechWindows;
            }
        } else if (silent) {
            // Only the last 3840 samples of silence are kept, so the pre-roll is at most three
            // windows.
            rescue.preRollTail.insert(rescue.preRollTail.end(), window.begin(), window.end());
            if (rescue.preRollTail.size() > kPreRollSamples)
                rescue.preRollTail.erase(rescue.preRollTail.begin(),
                                         rescue.preRollTail.end() - static_cast<std::ptrdiff_t>(kPreRollSamples));
        } else {
            rescue.spanOpen = true;
            rescue.spanStartFrame = f;
            rescue.spanLastSpeechFrame = f;
            rescue.spanSpeechWindows = 1;
            rescue.silentWindowRun = 0;
            rescue.spanAudio = rescue.preRollTail;
            // Pre-roll frames are counted so the rescue's timing can start that many frames before
            // the first loud window.
            rescue.spanPreRollFrames = static_cast<int64_t>(rescue.preRollTail.size()) / kSamplesPerEncoderFrame;
            rescue.spanOverflowed = false;
        }
        if (rescue.spanOpen && !rescue.spanOverflowed) {
            rescue.spanAudio.insert(rescue.spanAudio.end(), window.begin(), window.end());
            // Past the cap the audio is dropped and the span marked overflowed; tracking goes on
            // so the span still closes, but no rescue runs for it.
            if (rescue.spanAudio.size() > kSpanCap) {
                rescue.spanOverflowed = true;
                rescue.spanAudio.clear();
            }
        }
        if (rescue.spanOpen && rescue.silentWindowRun > 1) closeSpanAndMaybeRescueLocked();
    }
}

void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue() {
    runDelivering([&] { closeSpanAndMaybeRescueLocked(); });
}

// Resets the tracker, pre-roll included, before deciding, so a skipped or failed rescue leaves
// tracking ready for the next span. No rescue runs for an overflowed span, a span with fewer than
// two loud windows, or one where the transcript already has a lexical token starting from one
// frame before the span to five frames after its last speech.
void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescueLocked() {
    BlankRescue& rescue = stream_.rescue;
    std::vector<float> audio = std::move(rescue.spanAudio);
    const int64_t s = rescue.spanStartFrame, e = rescue.spanLastSpeechFrame;
    const int64_t loud = rescue.spanSpeechWindows, preRoll = rescue.spanPreRollFrames;
    const bool overflowed = rescue.spanOverflowed;
    rescue.spanOpen = false;
    rescue.spanAudio.clear();
    rescue.spanSpeechWindows = 0;
    rescue.silentWindowRun = 0;
    rescue.spanOverflowed = false;
    rescue.preRollTail.clear();
    if (overflowed || loud < 2) return;
    // A span from frame 100 with last speech at frame 110 is searched from 7.92 s to 9.2 s.
    const double from = static_cast<double>(s - 1) * kMultilingualFrameSeconds;
    const double to = static_cast<double>(e + 5) * kMultilingualFrameSeconds;
    {
        std::lock_guard data(dataMutex_);
        for (const auto& timing : accumulatedTokenTimings_)
            if (timing.startTime >= from && timing.startTime <= to && containsLexicalContent(timing.token)) return;
    }
    ++rescue.detectedSpanCount;
    // The rescue timing starts at the pre-roll's first frame, and its end is the frame after the
    // last speech window.
    rescueDecodeLocked(audio, s - preRoll, e + 1);
}

void StreamingNemotronMultilingualAsrManager::rescueDecode(const std::vector<float>& span, int64_t spanStartFrame,
                                                           int64_t spanEndFrame) {
    runDelivering([&] { rescueDecodeLocked(span, spanStartFrame, spanEndFrame); });
}

// Decodes the span again from fresh encoder and decoder state and splices any lexical tokens it
// finds into the transcript at their time. The live decoding state and chunk count come back
// afterwards whether the rescue finds text, finds none or throws.
void StreamingNemotronMultilingualAsrManager::rescueDecodeLocked(const std::vector<float>& span,
                                                                 int64_t spanStartFrame, int64_t spanEndFrame) {
    const int64_t C = model_.config.chunkSamples();
    // A missing encoder or tokenizer, or a chunk size below 1, makes this return without doing
    // anything.
    if (!model_.encoder || C < 1 || !model_.tokenizer) return;

    // The live stream's decoding state comes back after the rescue, whole; its buffered audio and rescue tracker
    // are left alone, and so is the partial callback: a rescue delivers no partial of its own (processChunkLocked
    // holds them back while it runs), so a callback set or cleared meanwhile always stands.
    const Decoding saved = stream_;
    const int64_t savedChunkCount = stats_.chunkCount;
    // The rescue decodes into its own lists: the transcript readers see only what is spliced in at the end.
    stream_.rescue.inRescue = true;
    stream_.rescue.ids.clear();
    stream_.rescue.timings.clear();
    auto restore = [&] {
        static_cast<Decoding&>(stream_) = saved;
        // Of the statistics only chunkCount is put back; the timing and skip counters keep what
        // the rescue added.
        stats_.chunkCount = savedChunkCount;
        stream_.rescue.inRescue = false;
        stream_.rescue.ids.clear();
        stream_.rescue.timings.clear();
    };
    try {
        resetEncoderAndDecoderStateLocked();
        // The forced prefix is reseeded on the fresh state, so a forced language applies inside
        // the rescue too.
        applyForcedPrefixLocked();
        stream_.absoluteFrameBase = std::max<int64_t>(spanStartFrame, 0);
        std::vector<float> padded = span;
        const size_t chunk = static_cast<size_t>(C);
        // The span is padded with zeros to whole chunks and then one more chunk of zeros: with
        // chunks of 8960 samples a 20000-sample span becomes 26880 and then 35840 samples, four
        // chunks.
        if (padded.size() % chunk != 0) padded.resize((padded.size() / chunk + 1) * chunk, 0.0f);
        padded.resize(padded.size() + chunk, 0.0f);
        // Each chunk goes through the normal pipeline with no next chunk, so no prefetch starts;
        // tokens land in the rescue lists because inRescue is set.
        for (size_t at = 0; at < padded.size(); at += chunk)
            processChunkLocked(std::vector<float>(padded.begin() + static_cast<std::ptrdiff_t>(at),
                                                  padded.begin() + static_cast<std::ptrdiff_t>(at + chunk)),
                               std::nullopt);
    } catch (...) {
        restore();
        throw;
    }
    std::vector<int64_t> ids = std::move(stream_.rescue.ids);
    std::vector<TokenTiming> timings = std::move(stream_.rescue.timings);
    // Tags are dropped from the spliced ids; their timings were never recorded, so the ids left
    // still match the timings.
    std::erase_if(ids, [&](int64_t id) { return model_.config.langTagTokenIds.count(id) > 0; });
    const double end = static_cast<double>(spanEndFrame) * kMultilingualFrameSeconds;
    for (auto& timing : timings) {
        // Timings past the span's end are pulled back to it: with spanEndFrame 111 any later start
        // becomes 8.88 s, ending at 8.96 s.
        if (timing.startTime > end) {
            timing.startTime = end;
            timing.endTime = end + kMultilingualFrameSeconds;
        }
    }
    const bool lexical = std::any_of(ids.begin(), ids.end(), [&](int64_t id) {
        return containsLexicalContent(model_.tokenizer->rawToken(id).value_or(""));
    });
    const std::string seconds = platform::text::formatFixed(static_cast<double>(span.size()) / 16000.0, 2);
    if (!lexical) {
        logger_.info("Blank-span rescue found no lexical token in a " + seconds + "s span at frame " +
                     std::to_string(spanStartFrame));
        restore();
        return;
    }
    // The splice point is the first rescued token's start, or the span start when no timing came
    // back.
    const double a = timings.empty() ? static_cast<double>(std::max<int64_t>(spanStartFrame, 0)) * kMultilingualFrameSeconds
                                     : timings.front().startTime;
    std::optional<std::string> text;
    {
        std::lock_guard data(dataMutex_);
        // j counts the existing timings from the front up to the first one that starts after the
        // splice point.
        size_t j = 0;
        while (j < accumulatedTokenTimings_.size() && !(accumulatedTokenTimings_[j].startTime > a)) ++j;
        // Timings exist only for non-tag tokens, so the id position is found by counting j non-tag
        // ids, and tags before the next non-tag id stay in front of the insert. With ids [tag, x,
        // y] and j = 1 the rescued ids go between x and y.
        size_t i = 0, counted = 0;
        for (; i < accumulatedTokenIds_.size(); ++i) {
            const bool tag = model_.config.langTagTokenIds.count(accumulatedTokenIds_[i]) > 0;
            if (counted == j && !tag) break;
            if (!tag) ++counted;
        }
        accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(i), ids.begin(),
                                    ids.end());
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(j),
                                        timings.begin(), timings.end());
        // The partial text is decoded under the data lock but queued only after restore, and
        // runDelivering delivers it once the engine lock is released.
        if (partialCallback_) text = model_.tokenizer->decode(std::span<const int64_t>(accumulatedTokenIds_)).text;
    }
    ++stream_.rescue.rescueCount;
    logger_.info("Blank-span rescue recovered " + std::to_string(ids.size()) + " token(s) from a " + seconds +
                 "s span at frame " + std::to_string(spanStartFrame));
    restore();
    if (text) pendingPartials_.push_back(std::move(*text));
}

// Picks the token for one row of logits read as [1, K, 1, V]. A contiguous float32 row uses the
// library maximum with its index; otherwise a scan keeps the first highest score above the most
// negative finite float, and blank stays when none beats it. With a vocabulary bias, a candidate
// inside V scores its logit plus its boost and wins only when strictly higher: argmax 5.0 against
// a candidate at 3.2 with boost 2.0 gives 5.2, so the candidate is returned and the flip logged.
int64_t StreamingNemotronMultilingualAsrManager::scoreWindowRowLocked(const MLMultiArray& logits, int64_t row) {
    const int64_t V = logits.shape()[3];
    const auto& strides = logits.strides();
    const int64_t base = row * strides[1];
    auto score = [&](int64_t v) { return arr::elementAt(logits, base + v * strides[3]); };
    int64_t a = model_.config.blankIdx;
    if (logits.dataType() == MLMultiArrayDataType::float32 && strides[3] == 1) {
        a = static_cast<int64_t>(
            platform::dsp::maximumWithIndex(logits.data<float>() + base, static_cast<size_t>(V)).index);
    } else {
        float best = -3.4028235e38f;
        for (int64_t v = 0; v < V; ++v) {
            const float value = score(v);
            if (value > best) {
                best = value;
                a = v;
            }
        }
    }
    if (!vocabularyBias_) return a;
    const auto& candidates = vocabularyBias_->candidates();
    if (candidates.empty()) return a;
    const float raw = a >= 0 && a < V ? score(a) : -3.4028235e38f;
    int64_t k = a;
    float s = raw;
    for (const auto& candidate : candidates) {
        if (candidate.tokenId < 0 || candidate.tokenId >= V) continue;
        const float boosted = candidate.boost + score(candidate.tokenId);
        if (s < boosted) {
            k = candidate.tokenId;
            s = boosted;
        }
    }
    if (k != a) logBiasFlip(a, raw, k, score(k));
    return k;
}

// The decoder output changes only when a token is emitted, so one decoder run serves up to K
// frames: the batched joint scores K frames of encoder_proj against it in one call. The first
// non-blank row is emitted with that run's h and c, its frame is drained through the normal step,
// and the next window starts after it; an all-blank window passes over all its frames.
void StreamingNemotronMultilingualAsrManager::runSpeculativeBlankDecodeLocked(ChunkWork& work) {
    const int64_t K = std::max<int64_t>(model_.jointNoEncProjBatchedK, 1);
    const int64_t blank = model_.config.blankIdx;
    const int64_t T = work.frames;
    // The window buffer is kept across chunks and made again only when K changes.
    if (!buffers_.encoderProjWindow || buffers_.encoderProjWindow->shape()[1] != K)
        buffers_.encoderProjWindow = MLMultiArray::make({1, K, encoderProjWidth}, MLMultiArrayDataType::float32);
    const MLMultiArray& proj = *work.encoderProj;
    const int64_t ps1 = proj.strides()[1], ps2 = proj.strides()[2];
    if (T < 1) return;
    int64_t t = 0;
    // With T = 7 and K = 4 the first window covers frames 0 to 3; if all are blank the next covers
    // 4 to 6 with row 3 zeroed, while a hit at row 2 emits on frame 2 and restarts at frame 3 with
    // a full window.
    int64_t n = std::min(T, K);
    for (;;) {
        auto decoded = model_.decoder->prediction(MLDictionaryFeatureProvider(decoderInputsLocked(work, true)),
                                                  nemotronOptions(buffers_.decoderOptions));
        auto decoderOut = arr::output(*decoded, "decoder_out");
        auto hOut = arr::output(*decoded, "h_out");
        auto cOut = arr::output(*decoded, "c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Speculative decoder failed");
        arr::requireDecoderStep(*decoderOut);
        auto decoderStep = sliceDecoderOutput(*decoderOut);

        float* window = buffers_.encoderProjWindow->data<float>();
        for (int64_t i = 0; i < K; ++i) {
            float* row = window + i * encoderProjWidth;
            // Rows past the remaining frames are zero-filled and never scored, since only the
            // first n rows are read.
            if (i < n) {
                for (int64_t c = 0; c < encoderProjWidth; ++c) row[c] = arr::elementAt(proj, (t + i) * ps1 + c * ps2);
            } else {
                std::fill(row, row + encoderProjWidth, 0.0f);
            }
        }
        auto joint = model_.jointNoEncProjBatched->prediction(
            MLDictionaryFeatureProvider({{"encoder_proj", buffers_.encoderProjWindow}, {"decoder", decoderStep}}),
            nemotronOptions(buffers_.jointNoEncProjBatchedOptions));
        auto logits = arr::output(*joint, "logits");
        if (!logits) throw ASRError::processingFailed("Speculative joint_noencproj_batched failed");
        const auto& shape = logits->shape();
        // Logits must be at least [1, n, 1, V], and the blank index is checked against the
        // vocabulary width V.
        if (shape.size() != 4 || shape[0] < 1 || shape[1] < n || shape[2] < 1 || shape[3] < 1)
            throw ASRError::processingFailed("Speculative joint logits have shape " + platform::formatShape(shape) +
                                             "; expected [1, " + std::to_string(K) + ", 1, vocabulary]");
        arr::requireBlankScored(shape[3], blank);

        int64_t hitRow = -1, hitToken = blank;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t token = scoreWindowRowLocked(*logits, i);
            if (token != blank) {
                hitRow = i;
                hitToken = token;
                break;
            }
        }
        ++stats_.specWindowsTotal;
        if (hitRow < 0) {
            ++stats_.specWindowsAllBlank;
            t += n;
        } else {
            ++stats_.specWindowsHitNonBlank;
            const int64_t f = t + hitRow;
            // The token takes the h and c this window's decoder run produced from the previous
            // token, as a per-frame step would.
            emitTokenLocked(work, hitToken, f, hOut, cOut);
            drainFrameLocked(work, f);
            t = f + 1;
        }
        if (t >= T) return;
        n = std::min(T - t, K);
    }
}

// After the window's token, runs up to nine more decoder steps on the same frame and stops at the
// first blank; decoderStepLocked picks the model path, so a fused model is used here when one is
// loaded.
void StreamingNemotronMultilingualAsrManager::drainFrameLocked(ChunkWork& work, int64_t frame) {
    const EncoderStep at = encoderStepLocked(work, frame);
    // Together with the window's token a frame yields at most ten.
    for (int drained = 0; drained < kMultilingualMaxSymbolsPerFrame - 1;) {
        const DecoderStep next = decoderStepLocked(work, at, true, true);
        if (next.token == model_.config.blankIdx) return;
        emitTokenLocked(work, next.token, frame, next.h, next.c);
        ++drained;
    }
}

}  // namespace sonavex

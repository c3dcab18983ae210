/*
 * Provides the kernels that stand in for model computation in the offline fixture sets, the
 * writers that emit bundles naming those kernels, and the tone-slot audio helpers. A set's write()
 * registers every kernel once, writes each bundle with its input and output specs and kernel
 * parameters, then writes vocab.json. When a loaded bundle runs, its kernel reads the inputs,
 * refuses inputs that break the wiring by throwing, records what it saw in the shared log, and
 * fills its outputs. The log is guarded by one mutex; tests read a copy through offlineKernelLog()
 * and reset it with clearOfflineKernelLog().
 */
#include "tests/support/offline/OfflineFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::MLMultiArrayShapeConstraint;

namespace {

// Guards kernelLog, since kernels from several bundles may run while a test reads or clears the
// log.
std::mutex logMutex;
OfflineKernelLog kernelLog;

// Runs the body with the lock held, so one kernel call's pushes into several vectors land
// together.
template <class F>
void record(F&& body) {
    std::lock_guard lock(logMutex);
    body(kernelLog);
}

// Converts slot frequencies to radians per sample in frameSlot and toneSlotAudio.
constexpr double sampleRate = 16000.0;
// Feature layout: columns 0 … 15 hold the slot one-hot and column 559 marks a frame the
// preprocessor produced.
constexpr int64_t featureWidth = 560;
constexpr int64_t markerFeature = 559;
// Column 511 of every valid encoder row is set to 1, which the decoder checks to tell encoder rows
// from padding.
constexpr int64_t encoderWidth = 512;
// Scaled tone amplitude estimates are in the thousands; unscaled ones stay below 1.
constexpr double toneThreshold = 1000.0;

// Every wiring check ends here, so a mismatch surfaces as an exception from the kernel call rather
// than as wrong output.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error("fixture: " + message); }

std::vector<float> floats(const MLMultiArray& array) { return array.toFloatVector(); }

// Reads element 0 of a one-element input such as speech_lengths or elen and casts it to int64.
int64_t scalar(const MLKernelInvocation& call, const std::string& name) {
    return static_cast<int64_t>(call.inputArray(name).get(int64_t{0}));
}

// The slot of one frame, or -1 when no slot tone is loud enough.
int frameSlot(const float* frame) {
    // Worked numbers: unscaled amplitude 0.5 gives a mean square of 0.125, far below 1000²/8 =
    // 125000, so the frame is silent; scaled by 32768 the same tone gives about 1.3e8 and goes on
    // to the correlations.
    double energy = 0;
    for (int64_t n = 0; n < toneFrameSamples; ++n) energy += double(frame[n]) * frame[n];
    // A tone of amplitude A has a mean square of A²/2; skip the correlations for frames far below the threshold.
    if (energy / static_cast<double>(toneFrameSamples) < toneThreshold * toneThreshold / 8.0) return -1;
    // Starting bestAmplitude at the threshold means a slot wins only with an estimated amplitude
    // strictly above 1000.
    int best = -1;
    double bestAmplitude = toneThreshold;
    for (int s = 0; s < toneSlotCount; ++s) {
        // Slot 0 at 500 Hz gives w = 2π·500/16000 ≈ 0.196 rad per sample; a 960-sample frame holds
        // 30 + 15·s whole cycles of slot s, so the slots fall on separate DFT bins and barely leak
        // into each other.
        const double w = 2.0 * std::numbers::pi * toneSlotFrequency(s) / sampleRate;
        double re = 0, im = 0;
        for (int64_t n = 0; n < toneFrameSamples; ++n) {
            re += frame[n] * std::cos(w * static_cast<double>(n));
            im += frame[n] * std::sin(w * static_cast<double>(n));
        }
        // Twice the DFT magnitude over N recovers the sine's amplitude: a whole-cycle sine of
        // amplitude A gives |re + i·im| = A·N/2.
        const double amplitude = 2.0 * std::hypot(re, im) / static_cast<double>(toneFrameSamples);
        // The strict comparison keeps the earlier slot on a tie.
        if (amplitude > bestAmplitude) {
            bestAmplitude = amplitude;
            best = s;
        }
    }
    return best;
}

// The peak tells tests whether the engine scaled the samples, since unscaled audio stays at or
// below 1.
void recordWaveform(const MLMultiArray& waveform) {
    const auto samples = floats(waveform);
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    record([&](OfflineKernelLog& log) {
        log.waveformLengths.push_back(waveform.shape()[1]);
        log.waveformPeaks.push_back(peak);
    });
}

// Frame count is floor(samples / 960): 2000 samples give 2 frames and the last 80 samples are
// dropped.
void toneKernel(MLKernelInvocation& call) {
    const MLMultiArray& waveform = call.inputArray("waveform");
    recordWaveform(waveform);
    const auto samples = floats(waveform);
    const int64_t frames = static_cast<int64_t>(samples.size()) / toneFrameSamples;
    // The shape is [1, frames, 560], one row per whole frame.
    MLMultiArray& out = call.output("features", {1, frames, featureWidth});
    for (int64_t t = 0; t < frames; ++t) {
        const int slot = frameSlot(samples.data() + t * toneFrameSamples);
        if (slot >= 0) out.set({0, t, slot}, 1.0);
        // The marker is set on quiet frames too, so every produced frame is recognisable even
        // without a slot.
        out.set({0, t, markerFeature}, 1.0);
    }
}

// Checks the [1, B, 560] speech input against speech_lengths and returns (bucket, length, slot per valid frame).
std::vector<int> checkedSpeech(const MLKernelInvocation& call) {
    // Bucket is dimension 1 of the [1, B, 560] speech input.
    const MLMultiArray& speech = call.inputArray("speech");
    const int64_t bucket = speech.shape()[1];
    const int64_t length = scalar(call, "speech_lengths");
    // A length of 0 is accepted and yields no slots; a length above the bucket is refused.
    if (length < 0 || length > bucket) fail("speech_lengths " + std::to_string(length) + " outside the bucket");
    const auto values = floats(speech);
    std::vector<int> slots;
    for (int64_t t = 0; t < bucket; ++t) {
        const float* row = values.data() + t * featureWidth;
        // The exact comparison with 1.0 holds because the preprocessor writes exactly 1.0 into the
        // marker.
        const bool marked = row[markerFeature] == 1.0f;
        if (t < length && !marked) fail("frame " + std::to_string(t) + " before speech_lengths is not a feature frame");
        // Every row at or past speech_lengths must be all zeros, marker included.
        if (t >= length && std::any_of(row, row + featureWidth, [](float v) { return v != 0.0f; })) {
            fail("frame " + std::to_string(t) + " past speech_lengths is not zero");
        }
        if (t < length) {
            // max_element returns the first maximum among features 0 … 15; a positive value gives
            // that slot, and an all-zero row gives -1, so a one-hot at feature 3 yields slot 3.
            const auto top = std::max_element(row, row + toneSlotCount);
            slots.push_back(*top > 0.0f ? static_cast<int>(top - row) : -1);
        }
    }
    // Logging comes after all checks, so a refused call leaves no bucket or length entry.
    record([&](OfflineKernelLog& log) {
        log.encoderBuckets.push_back(bucket);
        log.encoderLengths.push_back(length);
    });
    return slots;
}

// Returns one slot per valid frame, so slots.size() equals speech_lengths.
void paraformerEncoderKernel(MLKernelInvocation& call) {
    const auto slots = checkedSpeech(call);
    const int64_t bucket = call.inputArray("speech").shape()[1];
    MLMultiArray& out = call.output("enc_out", {1, bucket, encoderWidth});
    // Only rows below speech_lengths are written; a valid row carries its slot one-hot and the
    // marker in column 511.
    for (size_t t = 0; t < slots.size(); ++t) {
        if (slots[t] >= 0) out.set({0, static_cast<int64_t>(t), slots[t]}, 1.0);
        out.set({0, static_cast<int64_t>(t), encoderWidth - 1}, 1.0);
    }
}

// Same rule as checkedSpeech: first positive maximum of columns 0 … 15, or -1 for a row without a
// slot.
int rowSlot(const std::vector<float>& values, int64_t row, int64_t width) {
    const float* r = values.data() + row * width;
    const auto top = std::max_element(r, r + toneSlotCount);
    return *top > 0.0f ? static_cast<int>(top - r) : -1;
}

// Splits the rows into runs of equal slot and gives each row of a sounding run 1 / run length, so
// each tone fires once: slots 3,3,3,3,-1,5,5 give alphas 0.25 four times, nothing, then 0.5, 0.5.
void cifAlphasKernel(MLKernelInvocation& call) {
    const MLMultiArray& encOut = call.inputArray("enc_out");
    const int64_t rows = encOut.shape()[1];
    const auto values = floats(encOut);
    MLMultiArray& alphas = call.output("alphas", {1, rows});
    // Two tones of the same slot with no quiet row between them form one run and fire once; silent
    // and padding rows form -1 runs and get no alpha.
    int64_t t = 0;
    while (t < rows) {
        const int slot = rowSlot(values, t, encoderWidth);
        int64_t end = t + 1;
        while (end < rows && rowSlot(values, end, encoderWidth) == slot) ++end;
        if (slot >= 0) {
            for (int64_t k = t; k < end; ++k) alphas.set({0, k}, 1.0 / static_cast<double>(end - t));
        }
        t = end;
    }
}

// elen counts the valid encoder rows and tn the valid acoustic embeddings; the rest of each input
// must be zero.
void paraformerDecoderKernel(MLKernelInvocation& call, int64_t vocabularySize) {
    const int64_t validLen = scalar(call, "elen");
    const int64_t tokens = scalar(call, "tn");
    const auto enc = floats(call.inputArray("enc"));
    const auto ac = floats(call.inputArray("ac"));
    const int64_t encRows = call.inputArray("enc").shape()[1];
    const int64_t acRows = call.inputArray("ac").shape()[1];
    for (int64_t r = 0; r < encRows; ++r) {
        const float* row = enc.data() + r * encoderWidth;
        const bool zero = std::all_of(row, row + encoderWidth, [](float v) { return v == 0.0f; });
        // Rows below elen must carry the encoder marker in column 511.
        if (r < validLen && row[encoderWidth - 1] != 1.0f) fail("enc row " + std::to_string(r) + " is not an encoder row");
        if (r >= validLen && !zero) fail("enc row " + std::to_string(r) + " past elen is not zero");
    }
    // Only rows at or past tn are checked; rows below tn are read for their slot without a check.
    for (int64_t r = tokens; r < acRows; ++r) {
        const float* row = ac.data() + r * encoderWidth;
        if (std::any_of(row, row + encoderWidth, [](float v) { return v != 0.0f; })) {
            fail("ac row " + std::to_string(r) + " past tn is not zero");
        }
    }
    // Logged after the checks, so only accepted calls leave a token count.
    record([&](OfflineKernelLog& log) { log.decoderTokenCounts.push_back(tokens); });
    // There is one logits row per ac row, including padding rows past tn.
    MLMultiArray& logits = call.output("logits", {1, acRows, vocabularySize});
    for (int64_t k = 0; k < acRows; ++k) {
        const int slot = k < tokens ? rowSlot(ac, k, encoderWidth) : -1;
        // Row k gets a 1 at token id slot + 3 (slot 2 gives id 5); rows past tn and rows without a
        // slot get id 0, the blank.
        logits.set({0, k, slot >= 0 ? slot + 3 : 0}, 1.0);
    }
}

// checkedSpeech logs the bucket and length first; language and textnorm are logged afterwards.
void senseVoiceEncoderKernel(MLKernelInvocation& call) {
    const auto slots = checkedSpeech(call);
    const int64_t bucket = call.inputArray("speech").shape()[1];
    const auto language = static_cast<int32_t>(scalar(call, "language"));
    const auto textNorm = static_cast<int32_t>(scalar(call, "textnorm"));
    record([&](OfflineKernelLog& log) {
        log.languages.push_back(language);
        log.textNorms.push_back(textNorm);
    });
    // Four tag rows come before the frame rows, so a 128-frame bucket yields 132 rows.
    MLMultiArray& logits = call.output("ctc_logits", {1, bucket + 4, SyntheticSenseVoiceSet::vocabularySize});
    // Worked tags: language 2 gives id 42 in row 0 and textnorm 1 gives id 71 in row 3; rows 1 and
    // 2 are always 60 and 61.
    const int64_t tags[4] = {SyntheticSenseVoiceSet::languageTag(language), SyntheticSenseVoiceSet::emotionTag,
                             SyntheticSenseVoiceSet::eventTag, SyntheticSenseVoiceSet::textNormTag(textNorm)};
    for (int64_t q = 0; q < 4; ++q) logits.set({0, q, tags[q]}, 1.0);
    for (int64_t t = 0; t < bucket; ++t) {
        const int slot = t < static_cast<int64_t>(slots.size()) ? slots[static_cast<size_t>(t)] : -1;
        // Frame t goes to row t + 4 as id slot + 3, and frames past speech_lengths or without a
        // slot get the blank, 0.
        logits.set({0, t + 4, slot >= 0 ? slot + 3 : 0}, 1.0);
    }
}

// Frame count is floor(samples / hop); the remainder is dropped.
void fsmnPreprocessorKernel(MLKernelInvocation& call, int64_t hop) {
    const MLMultiArray& waveform = call.inputArray("waveform");
    recordWaveform(waveform);
    const auto samples = floats(waveform);
    const int64_t frames = static_cast<int64_t>(samples.size()) / hop;
    MLMultiArray& out = call.output("features", {1, frames, 400});
    for (int64_t t = 0; t < frames; ++t) {
        double sum = 0;
        for (int64_t k = 0; k < hop; ++k) sum += double(samples[t * hop + k]) * samples[t * hop + k];
        // Feature 0 is the frame's RMS; a scaled sine of amplitude A gives about A/√2, so it
        // passes the scorer's 100 only when A exceeds about 141.
        out.set({0, t, 0}, std::sqrt(sum / static_cast<double>(hop)));
        out.set({0, t, 1}, 1.0);
    }
}

// Scores every row of the feats bucket, marking speech where feature 0 exceeds 100.
void fsmnScorerKernel(MLKernelInvocation& call) {
    const MLMultiArray& feats = call.inputArray("feats");
    const int64_t frames = feats.shape()[1];
    const auto values = floats(feats);
    bool padding = false;
    for (int64_t t = 0; t < frames; ++t) {
        const float* row = values.data() + t * 400;
        // The padding flag latches at the first row without the marker, so from there on every row
        // must be zero, and a real frame after padding is refused too.
        if (row[1] != 1.0f) padding = true;
        if (padding && std::any_of(row, row + 400, [](float v) { return v != 0.0f; })) {
            fail("feats frame " + std::to_string(t) + " after the padding starts is not zero");
        }
    }
    record([&](OfflineKernelLog& log) { log.scorerFrames.push_back(frames); });
    MLMultiArray& scores = call.output("scores", {1, frames, 2});
    for (int64_t t = 0; t < frames; ++t) {
        // Column 0 is the silence probability and column 1 the speech probability, each 0 or 1.
        const bool speech = values[static_cast<size_t>(t * 400)] > 100.0f;
        scores.set({0, t, 0}, speech ? 0.0 : 1.0);
        scores.set({0, t, 1}, speech ? 1.0 : 0.0);
    }
}

// Reduces the whole waveform to one [1, 1, 4] frame: peak, mean, RMS and sample count.
void campPreprocessorKernel(MLKernelInvocation& call) {
    const MLMultiArray& waveform = call.inputArray("waveform");
    recordWaveform(waveform);
    const auto samples = floats(waveform);
    double peak = 0, sum = 0, squares = 0;
    for (float v : samples) {
        peak = std::max(peak, double(std::fabs(v)));
        sum += v;
        squares += double(v) * v;
    }
    // Clamping the divisor to 1 makes an empty waveform give mean and RMS 0 instead of dividing by
    // zero.
    const double n = std::max<double>(1, static_cast<double>(samples.size()));
    MLMultiArray& out = call.output("features", {1, 1, 4});
    out.set({0, 0, 0}, peak);
    out.set({0, 0, 1}, sum / n);
    out.set({0, 0, 2}, std::sqrt(squares / n));
    out.set({0, 0, 3}, static_cast<double>(samples.size()));
}

void campEmbeddingKernel(MLKernelInvocation& call, bool zero) {
    const auto features = floats(call.inputArray("feats"));
    // Refuses any feats that do not hold exactly the preprocessor's four values.
    if (features.size() != 4) fail("feats is not the preprocessor's output");
    MLMultiArray& out = call.output("embedding", {1, 192});
    // With the zero parameter the output is created but no value is written.
    if (zero) return;
    // Copies peak, mean and RMS into values 0 … 2 and writes 1 into the other 189; the sample
    // count is not copied.
    for (int64_t i = 0; i < 192; ++i) out.set({0, i}, i < 3 ? features[static_cast<size_t>(i)] : 1.0);
}

nlohmann::json parameters(const platform::MLKernelLoadContext& context) {
    // A parameters string of "null" becomes an empty object, so value() falls back to each
    // kernel's defaults; any other text is parsed as JSON.
    return context.parametersJson == "null" ? nlohmann::json::object() : nlohmann::json::parse(context.parametersJson);
}

MLFeatureSpec waveformInput() {
    // Default shape [1, 16000]; dimension 0 is fixed at 1 and dimension 1 may be any length from 0
    // up.
    return MLFeatureSpec::ranged("waveform", MLMultiArrayDataType::float32, {1, 16000}, {{1, 1}, {0, std::nullopt}});
}

MLFeatureSpec bucketSpeech() {
    std::vector<std::vector<int64_t>> shapes;
    // Only these five frame buckets are accepted, so the engine must pad each window to one of
    // them.
    for (int64_t b : {128, 256, 512, 1024, 1800}) shapes.push_back({1, b, featureWidth});
    return MLFeatureSpec::enumerated("speech", MLMultiArrayDataType::float32, shapes);
}

MLFeatureSpec int32One(const std::string& name) { return MLFeatureSpec::array(name, MLMultiArrayDataType::int32, {1}); }

fs::path writeBundle(const MLBundleWriter& writer, const fs::path& folder, const std::string& name, bool package) {
    return package ? writer.writePackage(folder, name) : writer.writeCompiled(folder, name);
}

// Array form places each token at its id, filling gaps with empty strings; object form keys
// present ids by their decimal string; {0, 1, 2, 5} gives a 6-entry array with entries 3 and 4
// empty.
void writeVocabulary(const fs::path& folder, const std::map<int64_t, std::string>& vocabulary, bool asObject) {
    nlohmann::json document = asObject ? nlohmann::json::object() : nlohmann::json::array();
    // Size is the largest id + 1; an empty map gives an empty document.
    const int64_t size = vocabulary.empty() ? 0 : vocabulary.rbegin()->first + 1;
    for (int64_t id = 0; id < size; ++id) {
        const auto it = vocabulary.find(id);
        if (asObject) {
            if (it != vocabulary.end()) document[std::to_string(id)] = it->second;
        } else {
            document.push_back(it == vocabulary.end() ? std::string() : it->second);
        }
    }
    platform::fs::writeFile(folder / "vocab.json", document.dump());
}

}  // namespace

// Slot 0 is 500 Hz and slot 15 is 4250 Hz.
float toneSlotFrequency(int slot) { return 500.0f + 250.0f * static_cast<float>(slot); }

std::vector<float> toneSlotAudio(const std::vector<int>& slots, int framesPerToken, int gapFrames, float amplitude) {
    // The audio starts with one silent frame of 960 samples.
    std::vector<float> audio(static_cast<size_t>(toneFrameSamples), 0.0f);
    for (int slot : slots) {
        const double w = 2.0 * std::numbers::pi * toneSlotFrequency(slot) / sampleRate;
        // Each tone starts at phase 0 and spans whole frames, so every tone stays aligned to the
        // preprocessor's 960-sample frames.
        for (int64_t n = 0; n < framesPerToken * toneFrameSamples; ++n) {
            audio.push_back(amplitude * static_cast<float>(std::sin(w * static_cast<double>(n))));
        }
        // With the defaults, two slots give 960·(1 + 2·(4 + 1)) = 10560 samples.
        audio.insert(audio.end(), static_cast<size_t>(gapFrames * toneFrameSamples), 0.0f);
    }
    return audio;
}

std::vector<float> sine(double seconds, double frequency, float amplitude) {
    // The sample count is seconds × 16000, truncated.
    std::vector<float> out(static_cast<size_t>(seconds * sampleRate));
    for (size_t n = 0; n < out.size(); ++n) {
        out[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * double(n) / sampleRate));
    }
    return out;
}

OfflineKernelLog offlineKernelLog() {
    std::lock_guard lock(logMutex);
    // Returns a copy taken under the lock, so the caller can read it while kernels keep logging.
    return kernelLog;
}

void clearOfflineKernelLog() {
    std::lock_guard lock(logMutex);
    kernelLog = {};
}

void registerOfflineKernels() {
    static std::once_flag once;
    // call_once makes repeated write() calls from any thread register the kernels only once.
    std::call_once(once, [] {
        platform::registerMLKernel("offline.tonePreprocessor", toneKernel);
        platform::registerMLKernel("offline.paraformerEncoder", paraformerEncoderKernel);
        platform::registerMLKernel("offline.cifAlphas", cifAlphasKernel);
        // Factories read their parameters for each loaded bundle, so sets with different
        // vocabulary sizes, hops or zero flags can coexist.
        platform::registerMLKernelFactory("offline.paraformerDecoder", [](const platform::MLKernelLoadContext& c) {
            const int64_t vocabularySize = parameters(c).value("vocabularySize", int64_t{32});
            return platform::MLKernel([vocabularySize](MLKernelInvocation& call) {
                paraformerDecoderKernel(call, vocabularySize);
            });
        });
        platform::registerMLKernel("offline.senseVoiceEncoder", senseVoiceEncoderKernel);
        platform::registerMLKernelFactory("offline.fsmnPreprocessor", [](const platform::MLKernelLoadContext& c) {
            const int64_t hop = parameters(c).value("hop", int64_t{160});
            return platform::MLKernel([hop](MLKernelInvocation& call) { fsmnPreprocessorKernel(call, hop); });
        });
        platform::registerMLKernel("offline.fsmnScorer", fsmnScorerKernel);
        platform::registerMLKernel("offline.campPreprocessor", campPreprocessorKernel);
        platform::registerMLKernelFactory("offline.campEmbedding", [](const platform::MLKernelLoadContext& c) {
            const bool zero = parameters(c).value("zero", false);
            return platform::MLKernel([zero](MLKernelInvocation& call) { campEmbeddingKernel(call, zero); });
        });
    });
}

std::map<int64_t, std::string> SyntheticParaformerSet::vocabulary() const {
    // Ids 0, 1 and 2 are the blank, start and end tokens, and slot s maps to id s + 3, matching
    // the decoder's logits.
    std::map<int64_t, std::string> vocabulary = {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}};
    for (const auto& [slot, piece] : slotPieces) vocabulary[slot + 3] = piece;
    return vocabulary;
}

fs::path SyntheticParaformerSet::write(const fs::path& folder) const {
    // Registration must happen before any written bundle is loaded and run.
    registerOfflineKernels();
    platform::fs::createDirectories(folder);
    // halfOutputs changes only the declared types of enc_out and logits; int8 changes only the
    // file names.
    const auto half = halfOutputs ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
    const std::string suffix = int8 ? "_int8" : "";
    writeBundle(MLBundleWriter("offline.tonePreprocessor")
                    .input(waveformInput())
                    .output(MLFeatureSpec::array("features", MLMultiArrayDataType::float32, {1, 1, featureWidth})),
                folder, "ParaformerPreprocessor", packagesOnly);
    writeBundle(MLBundleWriter("offline.paraformerEncoder")
                    .input(bucketSpeech())
                    .input(int32One("speech_lengths"))
                    .output(MLFeatureSpec::array("enc_out", half, {1, 128, encoderWidth})),
                folder, "ParaformerEncoder" + suffix, packagesOnly);
    writeBundle(MLBundleWriter("offline.cifAlphas")
                    .input(MLFeatureSpec::ranged("enc_out", MLMultiArrayDataType::float32, {1, 128, encoderWidth},
                                                 {{1, 1}, {1, 1800}, {encoderWidth, encoderWidth}}))
                    .output(MLFeatureSpec::array("alphas", MLMultiArrayDataType::float32, {1, 128})),
                folder, "ParaformerCifAlphas", packagesOnly);
    // vocabularySize goes into the bundle parameters, so the decoder's logits width follows the
    // set.
    writeBundle(MLBundleWriter("offline.paraformerDecoder")
                    .input(MLFeatureSpec::array("enc", MLMultiArrayDataType::float32, {1, 512, encoderWidth}))
                    .input(int32One("elen"))
                    .input(MLFeatureSpec::array("ac", MLMultiArrayDataType::float32, {1, 128, encoderWidth}))
                    .input(int32One("tn"))
                    .output(MLFeatureSpec::array("logits", half, {1, 128, vocabularySize}))
                    .parameters(nlohmann::json{{"vocabularySize", vocabularySize}}.dump()),
                folder, "ParaformerDecoder" + suffix, packagesOnly);
    writeVocabulary(folder, vocabulary(), objectVocabulary);
    return folder;
}

// Writes a preprocessor and encoder bundle and an object-form vocabulary; ctc_logits is declared
// float16 with 132 rows, four tag rows plus a 128-frame bucket.
fs::path SyntheticSenseVoiceSet::write(const fs::path& folder) const {
    registerOfflineKernels();
    platform::fs::createDirectories(folder);
    writeBundle(MLBundleWriter("offline.tonePreprocessor")
                    .input(waveformInput())
                    .output(MLFeatureSpec::array("features", MLMultiArrayDataType::float32, {1, 1, featureWidth})),
                folder, "SenseVoicePreprocessor", packagesOnly);
    writeBundle(MLBundleWriter("offline.senseVoiceEncoder")
                    .input(bucketSpeech())
                    .input(int32One("speech_lengths"))
                    .input(int32One("language"))
                    .input(int32One("textnorm"))
                    .output(MLFeatureSpec::array("ctc_logits", MLMultiArrayDataType::float16, {1, 132, vocabularySize})),
                folder, encoderName, packagesOnly);
    // Slots take ids 3 … 18, languages 40 … 49, emotion 60, event 61 and normalisation 70 … 89, so
    // the ranges stay apart for the 16 slots.
    std::map<int64_t, std::string> vocabulary = {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}};
    for (const auto& [slot, piece] : slotPieces) vocabulary[slot + 3] = piece;
    for (int32_t l = 0; l < 10; ++l) vocabulary[languageTag(l)] = "<|lang" + std::to_string(l) + "|>";
    vocabulary[emotionTag] = "<|NEUTRAL|>";
    vocabulary[eventTag] = "<|Speech|>";
    for (int32_t n = 0; n < 20; ++n) vocabulary[textNormTag(n)] = "<|tn" + std::to_string(n) + "|>";
    writeVocabulary(folder, vocabulary, true);
    return folder;
}

fs::path SyntheticFsmnSet::write(const fs::path& folder) const {
    registerOfflineKernels();
    platform::fs::createDirectories(folder);
    std::vector<std::vector<int64_t>> shapes;
    // The scorer accepts only these four frame-count buckets of 400-wide rows.
    for (int64_t p : {512, 1024, 2048, 3072}) shapes.push_back({1, p, 400});
    writeBundle(MLBundleWriter("offline.fsmnPreprocessor")
                    .input(waveformInput())
                    .output(MLFeatureSpec::array("features", MLMultiArrayDataType::float32, {1, 1, 400}))
                    .parameters(nlohmann::json{{"hop", hop}}.dump()),
                folder, "FsmnVadPreprocessor", packagesOnly);
    writeBundle(MLBundleWriter("offline.fsmnScorer")
                    .input(MLFeatureSpec::enumerated("feats", MLMultiArrayDataType::float32, shapes))
                    .output(MLFeatureSpec::array("scores",
                                                 halfScores ? MLMultiArrayDataType::float16
                                                            : MLMultiArrayDataType::float32,
                                                 {1, 512, 2})),
                folder, "FsmnVad", packagesOnly);
    return folder;
}

fs::path SyntheticCampPlusSet::write(const fs::path& folder) const {
    registerOfflineKernels();
    platform::fs::createDirectories(folder);
    writeBundle(MLBundleWriter("offline.campPreprocessor")
                    .input(waveformInput())
                    .output(MLFeatureSpec::array("features", MLMultiArrayDataType::float32, {1, 1, 4})),
                folder, "CamPlusPreprocessor", false);
    writeBundle(MLBundleWriter("offline.campEmbedding")
                    .input(MLFeatureSpec::array("feats", MLMultiArrayDataType::float32, {1, 1, 4}))
                    .output(MLFeatureSpec::array("embedding",
                                                 halfEmbedding ? MLMultiArrayDataType::float16
                                                               : MLMultiArrayDataType::float32,
                                                 {1, 192}))
                    .parameters(nlohmann::json{{"zero", zeroEmbedding}}.dump()),
                folder, "CamPlusPlus", modelAsPackage);
    return folder;
}

}  // namespace sonavex::testsupport

/*
 * Builds a synthetic CTC model folder whose two kernels decode tones that the audio helpers
 * produce. audio sums a sine burst per spoken token at 250 + 100 × id Hz, the mel kernel measures
 * each id's tone power in every 1280-sample frame, and the encoder puts a peak score on the
 * loudest id above a threshold, or on the blank. One vocabulary table, built once from the
 * markers, the letters and the merge rules, feeds both vocab.json and tokenizer.json, so the ids
 * in the files match the ids the kernels score. The bundles that writeFolder writes name their
 * kernels by the same ids that registerKernels registers.
 */
#include "tests/support/ctc/SyntheticCtc.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex::testsupport {

namespace {

namespace fs = std::filesystem;
using platform::MLKernelInvocation;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// The kernel ids that the written bundles name and that registerKernels binds to melKernel and
// encoderKernel.
constexpr const char* melKernelId = "test.ctc.mel";
constexpr const char* encoderKernelId = "test.ctc.encoder";
constexpr double sampleRate = 16000;
// tonePower is normalised so a full-frame tone of amplitude a reads a², so this threshold is
// amplitude 0.1; the default SpokenToken amplitude of 0.3 reads 0.09.
constexpr float loudPower = 0.01f;  // a tone of amplitude 0.1 over the whole frame
// The gap of 16 between peak and floor makes log-softmax give the winner about -4.5e-6 (log of 1 +
// 40·e^-16) and every other id about -16.
constexpr float peak = 12.0f;
constexpr float floorScore = -4.0f;

// Id 0 is 250 Hz and id 39 is 4150 Hz, all below the 8000 Hz Nyquist limit at 16 kHz, and 100 Hz
// apart.
double toneFrequency(int64_t id) { return 250.0 + 100.0 * static_cast<double>(id); }

// The merge rules, in rank order; each makes one of the pieces after the letters.
const std::vector<std::pair<std::string, std::string>>& merges() {
    // Order matters: each rule's result gets the next id after the letters, and tokenizer.json
    // lists the rules in this order as merge ranks.
    static const std::vector<std::pair<std::string, std::string>> rules{
        {B, "n"},      {B + "n", "e"}, {B + "ne", "b"}, {"u", "l"},      {"ul", "a"},     {B, "o"},
        {B + "o", "r"}, {"b", "i"},    {"bi", "t"},     {B, "c"},        {B + "c", "a"},  {B + "ca", "t"},
    };
    return rules;
}

struct Table {
    CtcVocabulary byId;
    std::map<std::string, int64_t> byPiece;
};

// Built once on first use; function-local static initialisation happens only once even with
// several threads.
const Table& table() {
    static const Table t = [] {
        Table built;
        auto add = [&](const std::string& piece) {
            // Ids follow insertion order: "<unk>" is 0, B is 1, 'a' to 'z' are 2 to 27, and the
            // twelve merged pieces are 28 to 39.
            const auto id = static_cast<int64_t>(built.byId.size());
            built.byId[id] = piece;
            built.byPiece[piece] = id;
        };
        add("<unk>");
        add(B);
        for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c));
        for (const auto& [first, second] : merges()) add(first + second);
        // 1 + 1 + 26 + 12 = 40 entries must equal tonedIds, since the feature and head shapes and
        // the blank id are all derived from that constant.
        if (static_cast<int64_t>(built.byId.size()) != SyntheticCtc::tonedIds) throw std::logic_error("vocabulary size");
        return built;
    }();
    return t;
}

// Power of one tone over a frame, normalised so that a full-frame tone of amplitude a gives a².
float tonePower(const float* samples, int64_t count, double frequency) {
    // Goertzel recurrence: with coefficient 2·cos(2πf/fs), the final s1 and s2 give the squared
    // magnitude at f as s1² + s2² − c·s1·s2.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sampleRate);
    double s1 = 0, s2 = 0;
    for (int64_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // A full 1280-sample tone of amplitude a has magnitude about a·640, so dividing by 640² gives
    // a²; a shorter count is still divided by the full frame's half, so partial frames read
    // weaker.
    const double half = static_cast<double>(SyntheticCtc::samplesPerFrame) / 2.0;
    return static_cast<float>(power / (half * half));
}

void melKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const std::vector<float> samples = call.inputArray("audio").toFloatVector();
    const double length = call.inputArray("audio_length").get(int64_t{0});
    MLMultiArray& features = call.output("melspectrogram_features");
    const int64_t total = static_cast<int64_t>(samples.size());
    for (int64_t t = 0; t < SyntheticCtc::windowFrames; ++t) {
        const int64_t start = t * SyntheticCtc::samplesPerFrame;
        // Frames past the end of the samples have count ≤ 0 and get power 0; with 240000 samples,
        // frame 187 starts at 239360 and holds only 640 samples.
        const int64_t count = std::min(SyntheticCtc::samplesPerFrame, total - start);
        for (int64_t id = 0; id < SyntheticCtc::tonedIds; ++id) {
            features.set({0, id, t}, count > 0 ? tonePower(samples.data() + start, count, toneFrequency(id)) : 0.0);
        }
    }
    // The frame count rounds up, so 240000 samples give 188 frames and 1281 samples give 2.
    call.output("mel_length").set(int64_t{0}, std::ceil(length / static_cast<double>(SyntheticCtc::samplesPerFrame)));
}

void encoderKernel(MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    // input_1 must be exactly 1; any other value fails the call.
    if (call.inputArray("input_1").get(int64_t{0}) != 1.0) throw std::runtime_error("input_1 must hold 1");
    const MLMultiArray& features = call.inputArray("melspectrogram_features");
    const auto melLength = static_cast<int64_t>(call.inputArray("mel_length").get(int64_t{0}));
    const int64_t T = SyntheticCtc::windowFrames;
    // One column per toned id plus the blank as the last column, index 40.
    const int64_t V = SyntheticCtc::tonedIds + 1;
    std::vector<std::vector<float>> scores(static_cast<size_t>(T), std::vector<float>(static_cast<size_t>(V), floorScore));
    for (int64_t t = 0; t < T; ++t) {
        // Frames at or beyond mel_length always score the blank.
        int64_t winner = SyntheticCtc::blankId();
        if (t < melLength) {
            // Starting best at loudPower lets an id win only above the threshold; because of the
            // strict comparison, equal powers keep the lower id.
            float best = loudPower;
            for (int64_t id = 0; id < SyntheticCtc::tonedIds; ++id) {
                const auto power = static_cast<float>(features.get({0, id, t}));
                if (power > best) {
                    best = power;
                    winner = id;
                }
            }
        }
        scores[static_cast<size_t>(t)][static_cast<size_t>(winner)] = peak;
    }
    const auto& outputs = call.description().outputDescriptionsByName;
    auto write = [&](const std::string& name, bool normalised) {
        // Outputs not declared in the bundle are skipped, so a folder with only the normalised
        // head gets no raw output.
        if (!outputs.count(name)) return;
        MLMultiArray& out = call.output(name);
        // Rank 4 means the [1, V, 1, T] layout; otherwise [1, T, V].
        const bool rank4 = out.rank() == 4;
        for (int64_t t = 0; t < T; ++t) {
            const auto& row = scores[static_cast<size_t>(t)];
            double logSum = 0;
            if (normalised) {
                double sum = 0;
                // Shifting by peak keeps the exponentials small; one 12 and forty -4 give a sum of
                // 1 + 40·e^-16, so logSum is about 12.
                for (float x : row) sum += std::exp(static_cast<double>(x) - peak);
                logSum = peak + std::log(sum);
            }
            for (int64_t v = 0; v < V; ++v) {
                const double value = row[static_cast<size_t>(v)] - logSum;
                if (rank4) {
                    out.set({0, v, 0, t}, value);
                } else {
                    out.set({0, t, v}, value);
                }
            }
        }
    };
    // Raw scores are written unchanged, because logSum stays 0 when not normalised.
    write("ctc_head_raw_output", false);
    write("ctc_head_output", true);
}

bool omitted(const SyntheticCtcOptions& options, const std::string& name) {
    return std::find(options.omit.begin(), options.omit.end(), name) != options.omit.end();
}

}  // namespace

const CtcVocabulary& SyntheticCtc::vocabulary() { return table().byId; }

int64_t SyntheticCtc::tokenId(const std::string& piece) {
    auto it = table().byPiece.find(piece);
    // Pieces missing from the table throw instead of returning an id.
    if (it == table().byPiece.end()) throw std::invalid_argument("no designed piece " + piece);
    return it->second;
}

// vocab.json maps decimal id strings to pieces, for example "0" to "<unk>".
std::string SyntheticCtc::vocabularyJson() {
    platform::json::Json document = platform::json::Json::object();
    for (const auto& [id, piece] : vocabulary()) document[std::to_string(id)] = piece;
    return document.dump();
}

// A BPE tokenizer description: vocab maps each piece to its id, merges holds "first second"
// strings in rank order, and added_tokens is empty.
std::string SyntheticCtc::tokenizerJson() {
    platform::json::Json vocab = platform::json::Json::object();
    for (const auto& [id, piece] : vocabulary()) vocab[piece] = id;
    platform::json::Json rules = platform::json::Json::array();
    for (const auto& [first, second] : merges()) rules.push_back(first + " " + second);
    platform::json::Json document{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", rules}}},
                                  {"added_tokens", platform::json::Json::array()}};
    return document.dump();
}

void SyntheticCtc::registerKernels() {
    // call_once registers both kernels once, even when several tests or threads call this.
    static std::once_flag once;
    std::call_once(once, [] {
        platform::registerMLKernel(melKernelId, melKernel);
        platform::registerMLKernel(encoderKernelId, encoderKernel);
    });
}

void SyntheticCtc::writeFolder(const fs::path& folder, const SyntheticCtcOptions& options) {
    platform::fs::createDirectories(folder);
    const int64_t V = tonedIds + 1;
    if (!omitted(options, "MelSpectrogram.mlmodelc")) {
        // Options change only the declared type and shape of "audio"; the mel kernel reads the
        // samples into one flat float vector either way.
        const auto audioType = options.float16Audio ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        const std::vector<int64_t> audioShape =
            options.twoDimensionalAudio ? std::vector<int64_t>{1, windowSamples} : std::vector<int64_t>{windowSamples};
        MLBundleWriter(melKernelId)
            .input(MLFeatureSpec::array("audio", audioType, audioShape))
            .input(MLFeatureSpec::array("audio_length", MLMultiArrayDataType::int32, {1}))
            .output(MLFeatureSpec::array("melspectrogram_features", MLMultiArrayDataType::float32,
                                         {1, tonedIds, windowFrames}))
            .output(MLFeatureSpec::array("mel_length", MLMultiArrayDataType::int32, {1}))
            .writeCompiled(folder, "MelSpectrogram");
    }
    if (!omitted(options, "AudioEncoder.mlmodelc")) {
        // The declared layout matches the rank check in encoderKernel's write step.
        const std::vector<int64_t> headShape = options.rank4Output ? std::vector<int64_t>{1, V, 1, windowFrames}
                                                                   : std::vector<int64_t>{1, windowFrames, V};
        MLBundleWriter writer(encoderKernelId);
        writer.input(MLFeatureSpec::array("melspectrogram_features", MLMultiArrayDataType::float32,
                                          {1, tonedIds, windowFrames}))
            .input(MLFeatureSpec::array("mel_length", MLMultiArrayDataType::int32, {1}))
            .input(MLFeatureSpec::array("input_1", MLMultiArrayDataType::float16, {1, 1, 1, 1}));
        // Leaving the raw head undeclared makes encoderKernel skip it.
        if (!options.onlyNormalisedHead) {
            writer.output(MLFeatureSpec::array("ctc_head_raw_output", MLMultiArrayDataType::float32, headShape));
        }
        writer.output(MLFeatureSpec::array("ctc_head_output", MLMultiArrayDataType::float32, headShape));
        writer.writeCompiled(folder, "AudioEncoder");
    }
    // Each name in options.omit suppresses the matching file or bundle.
    if (!omitted(options, "vocab.json")) platform::fs::writeFile(folder / "vocab.json", vocabularyJson());
    if (!omitted(options, "tokenizer.json")) platform::fs::writeFile(folder / "tokenizer.json", tokenizerJson());
}

std::vector<float> SyntheticCtc::audio(const std::vector<SpokenToken>& tokens, int64_t minimumSamples) {
    int64_t length = minimumSamples;
    // The buffer reaches the end of the latest burst: say({5, 7}, 0) ends at 5120 samples, and a
    // larger minimumSamples such as 240000 pads it with silence.
    for (const auto& token : tokens) length = std::max(length, token.startSample + token.samples);
    std::vector<float> samples(static_cast<size_t>(length), 0.0f);
    for (const auto& token : tokens) {
        const double step = 2.0 * std::numbers::pi * toneFrequency(token.id) / sampleRate;
        for (int64_t i = 0; i < token.samples; ++i) {
            // Overlapping bursts add together, and each burst's sine starts at phase 0 at its own
            // startSample.
            samples[static_cast<size_t>(token.startSample + i)] +=
                token.amplitude * static_cast<float>(std::sin(step * static_cast<double>(i)));
        }
    }
    return samples;
}

std::vector<SpokenToken> SyntheticCtc::say(const std::vector<int64_t>& ids, int64_t startSample,
                                           int64_t framesPerToken) {
    std::vector<SpokenToken> tokens;
    int64_t at = startSample;
    for (int64_t id : ids) {
        // With the default 2 frames, say({5, 7}, 1280) gives {5, 1280, 2560} and {7, 3840, 2560};
        // the header's frame alignment needs startSample to be a multiple of 1280.
        tokens.push_back({id, at, framesPerToken * samplesPerFrame});
        at += framesPerToken * samplesPerFrame;
    }
    return tokens;
}

}  // namespace sonavex::testsupport

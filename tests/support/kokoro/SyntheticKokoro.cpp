/*
 * Builds a synthetic Kokoro model set without weights: seven kernels registered under
 * "test.kokoro.*" check what the host hands each stage and pass the token ids, style row and voice
 * tag along, so the final audio decodes back into those values. Data flows albert, postAlbert,
 * alignment, prosody, noise, vocoder, tail, with the host converting each output to the element
 * types declared by writeStageBundles before the next kernel reads it. One mutex guards the
 * process-wide records: violations, per-stage call counts, the duration table and an optional
 * stage hook, all reset by clearRecords. writeHubTree lays out the whole served folder and publish
 * hands it to a loopback hub.
 */
#include "tests/support/kokoro/SyntheticKokoro.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/japanese/MecabFixture.hpp"
#include "tests/support/mandarin/MandarinFixtures.hpp"
#include "tests/support/tts/G2PScriptedModels.hpp"

namespace sonavex::testsupport::kokoro {

namespace fs = std::filesystem;
using platform::MLKernelInvocation;
using platform::MLMultiArray;
using Type = platform::MLMultiArrayDataType;
using Range = platform::MLMultiArrayShapeConstraint::SizeRange;
using json = nlohmann::json;

namespace {

// Worked case: id 5 gives 5 + 1/4096 in float32, but half spacing between 4 and 8 is 2^-8, so a
// half copy rounds it back to exactly 5. Float32 keeps the 2^-12 fraction for any id below 4096.
constexpr float f0Fraction = 1.0f / 4096.0f;  // a half cannot hold id + 2^-12 for ids of 1 and above

// Guards every record below; kernels may run on host threads, so all reads and writes of these
// globals go through it.
std::mutex recordsMutex;
std::vector<std::string> violationList;
std::map<std::string, int> callCounts;
// Starts empty; durationOf fills it with the defaults on first use, so lookups work before any
// setDurations or clearRecords call.
std::map<int32_t, float> durationTable;
float defaultFrames = 2.0f;
std::function<void(const std::string&)> stageHook;

// Caller must already hold recordsMutex. Id 0 is the framing token albert requires at both ends,
// so boundaries last one frame.
void resetDurationsLocked() {
    durationTable = {{0, 1.0f},
                     {nanId, std::nanf("")},
                     {hugeId, 5000.0f},
                     {id1998, 1998.0f},
                     {id1999, 1999.0f}};
    defaultFrames = 2.0f;
}

// Records the message before throwing, so a test can still see the failure through violations()
// even when the host swallows the exception.
[[noreturn]] void violation(const std::string& stage, const std::string& what) {
    std::lock_guard l(recordsMutex);
    violationList.push_back(stage + ": " + what);
    throw std::runtime_error("kokoro fixture " + stage + ": " + what);
}

// The hook is copied under the lock and called after releasing it, because std::mutex is not
// recursive: a hook that calls stageCalls or setDurations would otherwise deadlock.
void countCall(const std::string& stage) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard l(recordsMutex);
        ++callCounts[stage];
        hook = stageHook;
    }
    if (hook) hook(stage);
}

// Unlisted ids fall back to defaultFrames; with the defaults, an ordinary id gets 2 frames and id
// 0 gets 1.
float durationOf(int32_t id) {
    std::lock_guard l(recordsMutex);
    if (durationTable.empty()) resetDurationsLocked();
    auto found = durationTable.find(id);
    return found == durationTable.end() ? defaultFrames : found->second;
}

// Round-trips through half precision, giving the value the vocoder should see once the host has
// narrowed F0 to float16.
float halfRound(float v) { return platform::halfBitsToFloat(platform::floatToHalfBits(v)); }

void expectShape(const std::string& stage, const MLMultiArray& a, const std::vector<int64_t>& shape,
                 const char* name) {
    if (a.shape() != shape)
        violation(stage, std::string(name) + " has shape " + platform::formatShape(a.shape()) + ", expected " +
                             platform::formatShape(shape));
}

// The style row carried by a prosody half (every value 1000 + r).
int rowOfStyleS(const std::string& stage, const MLMultiArray& styleS) {
    // Prosody half of a voiceTable row: all 128 values equal 1000 + r. Row 509 gives 1509, an
    // integer a half still holds exactly.
    expectShape(stage, styleS, {1, 128}, "style_s");
    const double first = styleS.get(int64_t{0});
    for (int64_t i = 0; i < 128; ++i)
        if (styleS.get(i) != first) violation(stage, "style_s is not one row's prosody half");
    const int row = static_cast<int>(first) - 1000;
    // Rejects values outside 1000..1509 or with a fraction, i.e. anything that is not one whole
    // voice row.
    if (row < 0 || row > 509 || first != std::floor(first)) violation(stage, "style_s carries no row");
    return row;
}

void albert(MLKernelInvocation& call) {
    const std::string stage = "albert";
    countCall(stage);
    const MLMultiArray& ids = call.inputArray("input_ids");
    const MLMultiArray& mask = call.inputArray("attention_mask");
    const int64_t n = ids.shape().at(1);
    expectShape(stage, mask, {1, n}, "attention_mask");
    for (int64_t i = 0; i < n; ++i)
        if (mask.get(i) != 1) violation(stage, "attention_mask is not all ones");
    // The host must frame the token ids with 0 at both ends; a single-token input passes only if
    // that token is 0.
    if (ids.get(int64_t{0}) != 0 || ids.get(n - 1) != 0) violation(stage, "ids not framed by 0");
    // Padded rows: the host must read through the strides.
    const int64_t rowStride = 8;
    auto* memory = new float[static_cast<size_t>(n * rowStride)];
    for (int64_t k = 0; k < n * rowStride; ++k) memory[k] = -7777.0f;
    // The custom deleter frees the new[] buffer when the array is released; column 0 carries the
    // id and columns 1 to 3 carry 0.25 markers.
    auto out = MLMultiArray::make(memory, {1, n, 4}, Type::float32, {n * rowStride, rowStride, 1},
                                  [](void* p) { delete[] static_cast<float*>(p); });
    for (int64_t i = 0; i < n; ++i) {
        out->set({0, i, 0}, ids.get(i));
        for (int64_t j = 1; j < 4; ++j) out->set({0, i, j}, 0.25);
    }
    call.setOutput("bert_dur", platform::MLFeatureValue(out));
}

void postAlbert(MLKernelInvocation& call) {
    const std::string stage = "postAlbert";
    countCall(stage);
    const MLMultiArray& bert = call.inputArray("bert_dur");
    const MLMultiArray& ids = call.inputArray("input_ids");
    const MLMultiArray& mask = call.inputArray("attention_mask");
    const MLMultiArray& speed = call.inputArray("speed");
    const int64_t n = ids.shape().at(1);
    expectShape(stage, bert, {1, n, 4}, "bert_dur");
    expectShape(stage, mask, {1, n}, "attention_mask");
    const int row = rowOfStyleS(stage, call.inputArray("style_s"));
    const double rate = speed.get(int64_t{0});
    if (!(rate > 0)) violation(stage, "speed is not positive");
    for (int64_t i = 0; i < n; ++i) {
        if (bert.get({0, i, 0}) != ids.get(i)) violation(stage, "bert_dur does not carry the ids");
        // A 0.25 check on column 1 is how padded-stride misreads show up (-7777 instead of 0.25).
        if (bert.get({0, i, 1}) != 0.25) violation(stage, "bert_dur padding read as data");
        if (mask.get(i) != 1) violation(stage, "attention_mask is not all ones");
    }
    auto& duration = call.output("duration", {1, n});
    auto& d = call.output("d", {1, n, 2});
    auto& tEn = call.output("t_en", {1, 2, n});
    for (int64_t i = 0; i < n; ++i) {
        const auto id = static_cast<int32_t>(ids.get(i));
        // Frames divided by speed: at the default 2 frames and speed 0.5 the token gets 4; speed 2
        // gives 1. A NaN or 5000 entry passes straight through so the host's handling can be
        // tested.
        duration.set(i, static_cast<double>(durationOf(id) / static_cast<float>(rate)));
        // d and its transpose t_en both carry (id, row) per token; alignment checks they still
        // match after the host's float16 conversion.
        d.set({0, i, 0}, id);
        d.set({0, i, 1}, row);
        tEn.set({0, 0, i}, id);
        tEn.set({0, 1, i}, row);
    }
}

void alignment(MLKernelInvocation& call) {
    const std::string stage = "alignment";
    countCall(stage);
    const MLMultiArray& pred = call.inputArray("pred_dur");
    const MLMultiArray& d = call.inputArray("d");
    const MLMultiArray& tEn = call.inputArray("t_en");
    const int64_t n = pred.shape().at(1);
    expectShape(stage, d, {1, n, 2}, "d");
    expectShape(stage, tEn, {1, 2, n}, "t_en");
    int64_t frames = 0;
    for (int64_t i = 0; i < n; ++i) {
        // Truncating cast below: 1.9 counts as one frame, while anything under 1 (including 0 or a
        // negative) is a violation.
        if (pred.get(i) < 1) violation(stage, "a duration below one frame");
        if (d.get({0, i, 0}) != tEn.get({0, 0, i})) violation(stage, "d and t_en disagree");
        frames += static_cast<int64_t>(pred.get(i));
    }
    // Total frames is the sum of the truncated durations; ids [0, 5, 0] with 1, 2, 1 frames give 4
    // frames reading 0, 5, 5, 0.
    auto& en = call.output("en", {1, 2, frames});
    auto& asr = call.output("asr", {1, 2, frames});
    int64_t f = 0;
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t k = 0; k < static_cast<int64_t>(pred.get(i)); ++k, ++f) {
            // en and asr are filled identically with (id, row) per frame, so prosody and vocoder
            // can both verify the expansion.
            for (MLMultiArray* a : {&en, &asr}) {
                a->set({0, 0, f}, d.get({0, i, 0}));
                a->set({0, 1, f}, d.get({0, i, 1}));
            }
        }
    }
}

void prosody(MLKernelInvocation& call) {
    const std::string stage = "prosody";
    countCall(stage);
    const MLMultiArray& en = call.inputArray("en");
    const int row = rowOfStyleS(stage, call.inputArray("style_s"));
    const int64_t frames = en.shape().at(2);
    // Two F0 and N samples per frame; N carries the style row for the vocoder to check.
    auto& f0 = call.output("F0", {1, 2 * frames});
    auto& nOut = call.output("N", {1, 2 * frames});
    for (int64_t f = 0; f < frames; ++f) {
        // The frame's row must equal the style_s row, which proves prosody got the same voice row
        // that postAlbert used.
        if (en.get({0, 1, f}) != row) violation(stage, "en carries another row than style_s");
        const float value = static_cast<float>(en.get({0, 0, f})) + f0Fraction;
        for (int64_t k : {2 * f, 2 * f + 1}) {
            f0.set(k, value);
            nOut.set(k, row);
        }
    }
}

void noise(MLKernelInvocation& call) {
    const std::string stage = "noise";
    countCall(stage);
    const MLMultiArray& f0 = call.inputArray("F0_curve");
    const MLMultiArray& timbre = call.inputArray("style_timbre");
    expectShape(stage, timbre, {1, 128}, "style_timbre");
    for (int64_t k = 0; k < f0.count(); ++k) {
        const double v = f0.get(k);
        // The fractional part must be exactly 2^-12; a half-precision copy of any id from 1 upward
        // loses it and leaves 0.
        if (v - std::floor(v) != static_cast<double>(f0Fraction))
            violation(stage, "F0_curve lost single precision (a half copy?)");
    }
    auto& x0 = call.output("x_source_0", {1, 1, f0.count()});
    for (int64_t k = 0; k < f0.count(); ++k) x0.set(k, f0.get(k));
    // Carries timbre columns 0 and 1 (row and tag) so the vocoder can compare them with its own
    // style_timbre.
    auto& x1 = call.output("x_source_1", {1, 2});
    x1.set(int64_t{0}, timbre.get(int64_t{0}));
    x1.set(int64_t{1}, timbre.get(int64_t{1}));
}

void vocoder(MLKernelInvocation& call) {
    const std::string stage = "vocoder";
    countCall(stage);
    const MLMultiArray& asr = call.inputArray("asr");
    const MLMultiArray& f0 = call.inputArray("F0_curve");
    const MLMultiArray& nPred = call.inputArray("N_pred");
    const MLMultiArray& x0 = call.inputArray("x_source_0");
    const MLMultiArray& x1 = call.inputArray("x_source_1");
    const MLMultiArray& timbre = call.inputArray("style_timbre");
    const int64_t frames = asr.shape().at(2);
    expectShape(stage, f0, {1, 2 * frames}, "F0_curve");
    expectShape(stage, nPred, {1, 2 * frames}, "N_pred");
    expectShape(stage, x0, {1, 1, 2 * frames}, "x_source_0");
    expectShape(stage, x1, {1, 2}, "x_source_1");
    const double row = timbre.get(int64_t{0});
    const double tag = timbre.get(int64_t{1});
    // Both sides come from voiceTable columns 0 and 1 after conversion; rows up to 509 and small
    // tags survive float16 exactly, so equality holds only if both came from the same voice row.
    if (x1.get(int64_t{0}) != row || x1.get(int64_t{1}) != tag) violation(stage, "x_source_1 and style_timbre disagree");
    auto& xPre = call.output("x_pre", {1, 3 * frames});
    for (int64_t f = 0; f < frames; ++f) {
        const double id = asr.get({0, 0, f});
        // Vocoder's F0_curve must equal the half-rounded value, e.g. exactly 5 for id 5; an
        // unconverted float32 5.000244 fails.
        const double expectedF0 = halfRound(static_cast<float>(id) + f0Fraction);
        if (f0.get(2 * f) != expectedF0) violation(stage, "F0_curve is not the half-precision copy");
        if (nPred.get(2 * f) != row || asr.get({0, 1, f}) != row) violation(stage, "N_pred or asr carry another row");
        // Three audio samples per frame, in the order decode reads them: id, row, tag.
        xPre.set(3 * f, id);
        xPre.set(3 * f + 1, row);
        xPre.set(3 * f + 2, tag);
    }
}

void tail(MLKernelInvocation& call) {
    countCall("tail");
    const MLMultiArray& xPre = call.inputArray("x_pre");
    // Copies x_pre unchanged, so the audio is 3 × frames samples.
    auto& audio = call.output("audio", {1, xPre.count()});
    for (int64_t k = 0; k < xPre.count(); ++k) audio.set(k, xPre.get(k));
}

// flexibleDims must have at least as many entries as shape. A flexible dimension gets range 1 to
// unbounded; others are pinned to their default size.
MLFeatureSpec flexible(std::string name, Type type, std::vector<int64_t> shape, std::vector<bool> flexibleDims) {
    std::vector<Range> ranges;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (flexibleDims[i]) {
            ranges.push_back({1, std::nullopt});
        } else {
            ranges.push_back({shape[i], shape[i]});
        }
    }
    return MLFeatureSpec::ranged(std::move(name), type, std::move(shape), std::move(ranges));
}

// Current bundles declare a flexible token dimension with the flexible-shape marker; the stale
// text fixes inputs at 16 tokens without it.
std::string milText(bool current) {
    return current ? "program(1.0)\nfunc main<ios17>(tensor<int32, [1, ?]> input_ids) [FlexibleShapeInformation = "
                     "tuple<tuple<string, string>>((\"input_ids\", \"[1, 1...]\"))] {}\n"
                   : "program(1.0)\nfunc main<ios17>(tensor<int32, [1, 16]> input_ids) {}\n";
}

void writeJson(const fs::path& file, const std::string& text) {
    platform::fs::createDirectories(file.parent_path());
    platform::fs::writeFile(file, text);
}

}  // namespace

void registerKernels() {
    static std::once_flag once;
    // Registration runs once per process even when writeStageBundles calls this for every folder.
    std::call_once(once, [] {
        platform::registerMLKernel("test.kokoro.albert", albert);
        platform::registerMLKernel("test.kokoro.postAlbert", postAlbert);
        platform::registerMLKernel("test.kokoro.alignment", alignment);
        platform::registerMLKernel("test.kokoro.prosody", prosody);
        platform::registerMLKernel("test.kokoro.noise", noise);
        platform::registerMLKernel("test.kokoro.vocoder", vocoder);
        platform::registerMLKernel("test.kokoro.tail", tail);
    });
}

void setDurations(std::map<int32_t, float> durations, float defaultDuration) {
    std::lock_guard l(recordsMutex);
    // Starts from the defaults, so the special ids keep their values unless the map overrides
    // them.
    resetDurationsLocked();
    for (auto& [id, value] : durations) durationTable[id] = value;
    defaultFrames = defaultDuration;
}

std::vector<std::string> violations() {
    std::lock_guard l(recordsMutex);
    return violationList;
}

std::map<std::string, int> stageCalls() {
    std::lock_guard l(recordsMutex);
    return callCounts;
}

void clearRecords() {
    std::lock_guard l(recordsMutex);
    violationList.clear();
    callCounts.clear();
    // Also drops the hook and restores the default durations, so no test inherits another's setup.
    stageHook = nullptr;
    resetDurationsLocked();
}

void setStageHook(std::function<void(const std::string& stage)> hook) {
    std::lock_guard l(recordsMutex);
    stageHook = std::move(hook);
}

const std::map<std::string, int32_t>& vocabulary() {
    static const std::map<std::string, int32_t> vocab = [] {
        std::map<std::string, int32_t> v;
        int32_t id = 1;
        // Printable ASCII takes ids 1 to 95; the IPA range 0x250 to 0x2FF follows with 96 to 271,
        // the three Greek and ᵻ letters 272 to 274, and bopomofo 275 to 317.
        for (char32_t c = 0x20; c <= 0x7E; ++c) v[platform::text::fromScalar(c)] = id++;
        for (char32_t c = 0x250; c <= 0x2FF; ++c) v[platform::text::fromScalar(c)] = id++;
        for (char32_t c : {U'\u03B2', U'\u03B8', U'\u1D7B'}) v[platform::text::fromScalar(c)] = id++;
        for (char32_t c = 0x3105; c <= 0x312F; ++c) v[platform::text::fromScalar(c)] = id++;
        // The specials sit at 900 to 903, above every range-assigned id, so they never collide.
        v["\u00BF"] = nanId;
        v["\u00A1"] = hugeId;
        v["\u00A6"] = id1998;
        v["\u00A7"] = id1999;
        return v;
    }();
    return vocab;
}

std::string vocabJson() {
    json j = json::object();
    for (const auto& [c, id] : vocabulary()) j[c] = id;
    return j.dump();
}

std::vector<float> voiceTable(float tag) {
    // 510 rows of 256 floats; columns 0 to 127 form the timbre half and 128 to 255 the prosody
    // half.
    std::vector<float> table(510 * 256);
    for (int r = 0; r < 510; ++r) {
        for (int c = 0; c < 128; ++c) table[static_cast<size_t>(r * 256 + c)] = static_cast<float>(r);
        // Overwrites timbre column 1 after the fill, so column 0 keeps the row and column 1
        // carries the voice's tag.
        table[static_cast<size_t>(r * 256 + 1)] = tag;
        for (int c = 128; c < 256; ++c) table[static_cast<size_t>(r * 256 + c)] = 1000.0f + static_cast<float>(r);
    }
    return table;
}

std::string voicePackBinary(float tag) {
    const auto table = voiceTable(tag);
    // Raw float32 bytes in host byte order: 510 × 256 × 4 = 522240 bytes, rows back to back.
    std::string bytes(table.size() * 4, '\0');
    std::memcpy(bytes.data(), table.data(), bytes.size());
    return bytes;
}

std::string voicePackJson(float tag) {
    const auto table = voiceTable(tag);
    json j = json::object();
    // Keys run "1" to "510" (row r under r + 1), each holding that row's 256 values.
    for (int r = 0; r < 510; ++r)
        j[std::to_string(r + 1)] = std::vector<float>(table.begin() + r * 256, table.begin() + r * 256 + 256);
    return j.dump();
}

void writeStageBundles(const fs::path& folder, bool current) {
    registerKernels();
    const Type i32 = Type::int32, f16 = Type::float16, f32 = Type::float32;
    const std::string mil = milText(current);
    auto write = [&](const char* kernel, const char* name, std::vector<MLFeatureSpec> inputs,
                     std::vector<MLFeatureSpec> outputs) {
        // Each bundle names its kernel, so running the compiled model dispatches to the functions
        // above.
        MLBundleWriter writer(std::string("test.kokoro.") + kernel);
        for (auto& in : inputs) writer.input(std::move(in));
        for (auto& out : outputs) writer.output(std::move(out));
        writer.mil(mil);
        writer.writeCompiled(folder, name);
    };
    // Short names for the per-dimension flags: f marks a flexible dimension, x a fixed one.
    const bool f = true, x = false;
    auto tokens = [&](const char* name, Type type) {
        // Only albert's token inputs become fixed {1, 16} in the stale set; every later stage
        // stays flexible either way.
        return current ? flexible(name, type, {1, 16}, {x, f}) : MLFeatureSpec::array(name, type, {1, 16});
    };
    write("albert", "KokoroAlbert", {tokens("input_ids", i32), tokens("attention_mask", i32)},
          {flexible("bert_dur", f32, {1, 16, 4}, {x, f, x})});
    // Element types differ from the previous stage's outputs on purpose (float32 bert_dur in,
    // float16 here), so the host must convert between stages.
    write("postAlbert", "KokoroPostAlbert",
          {flexible("bert_dur", f16, {1, 16, 4}, {x, f, x}), flexible("input_ids", i32, {1, 16}, {x, f}),
           MLFeatureSpec::array("style_s", f16, {1, 128}), MLFeatureSpec::array("speed", f16, {1}),
           flexible("attention_mask", i32, {1, 16}, {x, f})},
          {flexible("duration", f32, {1, 16}, {x, f}), flexible("d", f32, {1, 16, 2}, {x, f, x}),
           flexible("t_en", f32, {1, 2, 16}, {x, x, f})});
    // pred_dur is int32, so the host must turn postAlbert's float durations into whole frame
    // counts.
    write("alignment", "KokoroAlignment",
          {flexible("pred_dur", i32, {1, 16}, {x, f}), flexible("d", f16, {1, 16, 2}, {x, f, x}),
           flexible("t_en", f16, {1, 2, 16}, {x, x, f})},
          {flexible("en", f32, {1, 2, 32}, {x, x, f}), flexible("asr", f32, {1, 2, 32}, {x, x, f})});
    write("prosody", "KokoroProsody",
          {flexible("en", f16, {1, 2, 32}, {x, x, f}), MLFeatureSpec::array("style_s", f16, {1, 128})},
          {flexible("F0", f32, {1, 64}, {x, f}), flexible("N", f32, {1, 64}, {x, f})});
    // Defaults follow the frame counts: 16 tokens, 32 frames, 64 F0 samples (2 per frame), 96
    // audio samples (3 per frame).
    write("noise", "KokoroNoise_v2",
          {flexible("F0_curve", f32, {1, 64}, {x, f}), MLFeatureSpec::array("style_timbre", f32, {1, 128})},
          {flexible("x_source_0", f32, {1, 1, 64}, {x, x, f}), MLFeatureSpec::array("x_source_1", f32, {1, 2})});
    write("vocoder", "KokoroVocoder",
          {flexible("asr", f16, {1, 2, 32}, {x, x, f}), flexible("F0_curve", f32, {1, 64}, {x, f}),
           flexible("N_pred", f16, {1, 64}, {x, f}), flexible("x_source_0", f16, {1, 1, 64}, {x, x, f}),
           MLFeatureSpec::array("x_source_1", f16, {1, 2}), MLFeatureSpec::array("style_timbre", f16, {1, 128})},
          {flexible("x_pre", f32, {1, 96}, {x, f})});
    write("tail", "KokoroTail_v2", {flexible("x_pre", f32, {1, 96}, {x, f})},
          {flexible("audio", f32, {1, 96}, {x, f})});
}

DecodedAudio decode(const std::vector<float>& samples) {
    DecodedAudio out;
    // Empty input or a length that is not a multiple of 3 returns the default: no runs, row -1,
    // not well formed.
    if (samples.empty() || samples.size() % 3 != 0) return out;
    // Row and tag come from the first frame; every later frame must repeat them for wellFormed to
    // stay true.
    out.row = static_cast<int>(samples[1]);
    out.tag = samples[2];
    out.wellFormed = true;
    for (size_t k = 0; k < samples.size(); k += 3) {
        const auto id = static_cast<int32_t>(samples[k]);
        if (samples[k + 1] != static_cast<float>(out.row) || samples[k + 2] != out.tag) out.wellFormed = false;
        // Adjacent frames with the same id merge into one run: ids 0, 0, 5 give (0, 2), (5, 1).
        // Two neighbouring tokens with equal ids thus show as a single run.
        if (!out.runs.empty() && out.runs.back().first == id) {
            ++out.runs.back().second;
        } else {
            out.runs.emplace_back(id, 1);
        }
    }
    return out;
}

// Triggers the once-per-process compile so it lands in the temporary folder current at that time.
bool prepareJapaneseDictionary() { return sonavex::testing::standardDictionary().has_value(); }

std::string repositoryPath() { return "Tarnwell/kokoro-82m-coreml"; }

bool writeHubTree(const fs::path& root, const HubTreeOptions& options) {
    const std::string vocab = vocabJson();
    // Each language variant gets its own full stage set and the same vocabulary.
    for (const char* variant : {"ANE", "ANE-zh", "ANE-ja"}) {
        const fs::path folder = root / variant;
        writeStageBundles(folder, !options.staleStages);
        writeJson(folder / "vocab.json", vocab);
    }
    writeJson(root / "ANE" / "af_heart.bin", voicePackBinary(1));
    // Tags are shared across the three lists in order: englishVoices {a, b}, jsonOnlyVoices {c}
    // and mandarinVoices {d} get 2, 3, 4 and 5, so every voice decodes to a distinct tag.
    float tag = 2;
    for (const auto& v : options.englishVoices) writeJson(root / "ANE" / (v + ".bin"), voicePackBinary(tag++));
    for (const auto& v : options.jsonOnlyVoices) writeJson(root / "voices" / (v + ".json"), voicePackJson(tag++));
    writeJson(root / "ANE-zh" / "voices" / "zf_001.bin", voicePackBinary(1));
    for (const auto& v : options.mandarinVoices)
        writeJson(root / "ANE-zh" / "voices" / (v + ".bin"), voicePackBinary(tag++));
    writeJson(root / "ANE-ja" / "voices" / "jf_alpha.bin", voicePackBinary(1));

    // Mandarin: pinyin tables and the g2pW bundle (its side files are not published: the pipeline runs dict-only).
    writeJson(root / "ANE-zh" / "assets" / "pinyin_single.bin",
              singlesFile({{U'你', {"nǐ"}}, {U'好', {"hǎo"}}, {U'二', {"èr"}}, {U'零', {"líng"}}, {U'四', {"sì"}},
                           {U'千', {"qiān"}}, {U'十', {"shí"}}}));
    writeJson(root / "ANE-zh" / "assets" / "pinyin_phrases.bin", phrasesFile({{"你好", {"nǐ", "hǎo"}}}));
    writeG2pwBundle(root / "ANE-zh" / "g2pw", G2pwScript{});

    // The English G2P model and lexicon at the repository root.
    G2PScript script;
    script.vocabSize = 32;
    // The scripted G2P maps the grapheme ids of z, o, r, p (framed by 1 and 2) to phoneme ids 10
    // to 13, which g2p_vocab.json turns back into characters.
    script.table = {{{1, 5, 6, 7, 8, 2}, {10, 11, 12, 13}}};  // zorp
    writeEnglishG2PBundles(root, script);
    writeJson(root / "g2p_vocab.json",
              R"({"grapheme_to_id": {"z": 5, "o": 6, "r": 7, "p": 8},
                  "id_to_phoneme": {"10": "z", "11": "ɔ", "12": "ɹ", "13": "p"},
                  "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})");
    writeJson(root / "us_lexicon_cache.json", R"({
        "lower": {"hello": ["h", "ə", "l", "O"], "world": ["w", "ɜ", "ɹ", "l", "d"], "cat": ["k", "æ", "t"],
                  "dog": ["d", "ɔ", "g"], "church": ["ʧ", "ɜ", "ɹ", "ʧ"], "blue": ["b", "l", "u"],
                  "green": ["g", "ɹ", "i", "n"], "us": ["ʌ", "s"], "kokoro": ["k", "o"]},
        "caseSensitive": {"A": ["A"], "I": ["I"], "N": ["ɛ", "n"], "S": ["ɛ", "s"], "U": ["j", "u"]}})");

    // Japanese: the compiled fixture dictionary and a word list.
    const auto dictionary = sonavex::testing::standardDictionary();
    // Everything else is already written, so a false return still leaves a usable tree without
    // Japanese assets.
    if (!dictionary) return false;
    // Copies the compiled binaries under their file names; writeJson writes whatever bytes it is
    // given.
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"})
        writeJson(root / "ANE-ja" / "assets" / name, platform::fs::readFile(*dictionary / name));
    writeJson(root / "ANE-ja" / "assets" / "ja_words.txt", "東京都\n");
    return true;
}

// Serves the folder under the repository path that repositoryPath returns.
void publish(sonavex::testing::LoopbackHub& hub, const fs::path& root) { hub.addTree(repositoryPath(), root); }

}  // namespace sonavex::testsupport::kokoro

/*
 * Builds model folders for the StyleTTS2 pipeline whose bundles run small test kernels with
 * traceable arithmetic. writeStoreFolder fills a folder with echo bundles under the expected file
 * names. writeStageFolder registers kernels that carry token ids through every stage, so
 * expectedChunkAudio can predict the final waveform. Each stage kernel counts its calls, keeps its
 * inputs and notes contract breaks as violation strings instead of throwing. All of this goes into
 * one process-wide, mutex-guarded record that tests query and clear.
 */
#include "tests/support/styletts2/StyleTTS2Fixtures.hpp"

#include <map>
#include <mutex>
#include <string>

#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/audio/AudioFile.hpp"
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"

namespace sonavex::testsupport::styletts2 {

namespace {

// Every store bundle uses the same echo kernel with a fixed [1, 2] input and output; only the file
// name differs.
void writeEcho(const std::filesystem::path& folder, const std::string& name) {
    MLBundleWriter(echoKernelId)
        .input(MLFeatureSpec::array("x", platform::MLMultiArrayDataType::float32, {1, 2}))
        .output(MLFeatureSpec::array("x_out", platform::MLMultiArrayDataType::float32, {1, 2}))
        .writeCompiled(folder, name);
}

}  // namespace

void writeStoreFolder(const std::filesystem::path& folder, const StoreFolderOptions& options) {
    registerStandardKernels();
    platform::fs::createDirectories(folder);
    if (options.defaults) {
        // `defaults` writes the unbucketed names. Each bucket adds a "_t<bucket>" bert and
        // sampler, e.g. bucket 64 gives "bert_fp16_t64".
        for (const char* name : {"text_encoder_fp16", "bert_fp16", "ref_encoder_fp16", "fused_diffusion_sampler_fp16",
                                 "duration_predictor_fp16", "fused_f0n_har_source", "decoder_pre_fp16",
                                 "decoder_upsample_fp16"}) {
            writeEcho(folder, name);
        }
    }
    for (int bucket : options.buckets) {
        writeEcho(folder, "bert_fp16_t" + std::to_string(bucket));
        writeEcho(folder, "fused_diffusion_sampler_fp16_t" + std::to_string(bucket));
    }
}

}  // namespace sonavex::testsupport::styletts2

namespace sonavex::testsupport::styletts2 {

namespace {

using platform::MLMultiArrayDataType;
using SizeRange = platform::MLMultiArrayShapeConstraint::SizeRange;
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

struct Records {
    std::mutex mutex;
    std::map<std::string, std::vector<float>> inputs;
    std::map<std::string, int> calls;
    std::vector<std::string> violations;
};

Records& records() {
    // Function-local static, so the record is built on first use.
    static Records r;
    return r;
}

void record(const std::string& stage, const platform::MLKernelInvocation& call) {
    std::lock_guard lock(records().mutex);
    ++records().calls[stage];
    // Stores every declared input as floats under "stage.input", replacing the previous call's
    // values, so only the latest call per stage is kept.
    for (const auto& [name, description] : call.description().inputDescriptionsByName) {
        records().inputs[stage + "." + name] = call.inputArray(name).toFloatVector();
    }
}

void violation(const std::string& text) {
    std::lock_guard lock(records().mutex);
    records().violations.push_back(text);
}

// Any length along the dimensions marked -1.
MLFeatureSpec ranged(const std::string& name, MLMultiArrayDataType type, std::vector<int64_t> shape) {
    std::vector<SizeRange> ranges;
    std::vector<int64_t> declared;
    for (int64_t d : shape) {
        // A -1 dimension becomes the range 1 to unbounded and is declared as 1; other dimensions
        // are fixed. {1, -1} declares {1, 1} with ranges [1,1] and [1,∞).
        ranges.push_back(d < 0 ? SizeRange{1, std::nullopt} : SizeRange{d, d});
        declared.push_back(d < 0 ? 1 : d);
    }
    return MLFeatureSpec::ranged(name, type, declared, ranges);
}

void registerStageKernels() {
    platform::registerMLKernel("test.styletts2.text_encoder", [](platform::MLKernelInvocation& call) {
        record("text_encoder", call);
        const auto& tokens = call.inputArray("tokens");
        const int64_t n = tokens.shape()[1];
        // input_lengths[0] must equal the token count; a mismatch is recorded and the kernel still
        // answers.
        if (call.inputArray("input_lengths").get(int64_t{0}) != double(n)) violation("text_encoder: input_lengths");
        auto& out = call.output("features", {1, 2, n});
        // Both channels of features carry the token ids, so later stages still see them.
        for (int64_t c = 0; c < 2; ++c)
            for (int64_t t = 0; t < n; ++t) out.set({0, c, t}, tokens.get({0, t}));
    });
    platform::registerMLKernel("test.styletts2.bert", [](platform::MLKernelInvocation& call) {
        record("bert", call);
        const auto& tokens = call.inputArray("tokens");
        const auto& mask = call.inputArray("attention_mask");
        const int64_t p = tokens.shape()[1];
        for (int64_t t = 0; t < p; ++t) {
            // Where the attention mask is 0, the token must be 0.
            if (mask.get({0, t}) == 0 && tokens.get({0, t}) != 0) violation("bert: padding is not zero");
        }
        auto& hidden = call.output("a_hidden", {1, p, 2});
        auto& dEn = call.output("b_d_en", {1, 3, p});
        for (int64_t t = 0; t < p; ++t) {
            hidden.set({0, t, 0}, tokens.get({0, t}));
            hidden.set({0, t, 1}, tokens.get({0, t}));
            // Row c of b_d_en is token + 1000·c, so token 5 gives 5, 1005 and 2005. The duration
            // kernel checks row 2 against row 0 to catch swapped or mixed rows.
            for (int64_t c = 0; c < 3; ++c) dEn.set({0, c, t}, tokens.get({0, t}) + 1000.0 * c);
        }
    });
    platform::registerMLKernel("test.styletts2.ref_encoder", [](platform::MLKernelInvocation& call) {
        record("ref_encoder", call);
        const double first = call.inputArray("mel").get(int64_t{0});
        auto& out = call.output("ref_s", {1, 256});
        // Each style value is referenceStyle plus the first mel value divided by 1000, so a test
        // can tell which reference audio reached the encoder.
        for (int64_t i = 0; i < 256; ++i) out.set({0, i}, referenceStyle + first / 1000.0);
    });
    platform::registerMLKernel("test.styletts2.sampler", [](platform::MLKernelInvocation& call) {
        record("fused_diffusion_sampler", call);
        const double noise = call.inputArray("noise_init").get(int64_t{0});
        auto& out = call.output("s_pred", {1, 256});
        // Each predicted style value is predictedStyle plus the first initial-noise value, which
        // shows which noise reached the sampler.
        for (int64_t i = 0; i < 256; ++i) out.set({0, i}, predictedStyle + noise);
    });
    platform::registerMLKernel("test.styletts2.duration", [](platform::MLKernelInvocation& call) {
        record("duration_predictor", call);
        const auto& dEn = call.inputArray("d_en");
        const int64_t n = dEn.shape()[2];
        auto& prosody = call.output("a_prosody", {1, n, 2});
        auto& logits = call.output("b_logits", {1, n, 4});
        for (int64_t t = 0; t < n; ++t) {
            // Row 0 of d_en carries the token id.
            const auto id = static_cast<int32_t>(dEn.get({0, 0, t}));
            if (dEn.get({0, 2, t}) != id + 2000.0) violation("duration_predictor: d_en rows");
            prosody.set({0, t, 0}, id);
            // The prosody channels are id and -id; the f0n kernel checks that its "en" channels
            // are negatives of each other.
            prosody.set({0, t, 1}, -id);
            const int frames = designedDuration(id);
            // The first designedDuration(id) of the four logits are 40 and the rest -40. For
            // example, id 7 has duration 2, giving 40, 40, -40, -40.
            for (int64_t c = 0; c < 4; ++c) logits.set({0, t, c}, c < frames ? 40.0 : -40.0);
        }
    });
    platform::registerMLKernel("test.styletts2.f0n", [](platform::MLKernelInvocation& call) {
        record("fused_f0n_har_source", call);
        const auto& en = call.inputArray("en");
        const int64_t f = en.shape()[2];
        for (int64_t t = 0; t < f; ++t) {
            if (en.get({0, 0, t}) != -en.get({0, 1, t})) violation("fused_f0n_har_source: en channels");
        }
        // The outputs are only sized here: f0 and n at twice the frame count, har at 300 samples
        // per frame. No values are set.
        call.output("a_f0", {1, 2 * f});
        call.output("b_n", {1, 2 * f});
        call.output("c_har", {1, 1, 300 * f});
    });
    platform::registerMLKernel("test.styletts2.decoder_pre", [](platform::MLKernelInvocation& call) {
        record("decoder_pre", call);
        const auto& asr = call.inputArray("asr");
        const int64_t f = asr.shape()[2];
        auto& out = call.output("x_pre", {1, 512, 2 * f});
        for (int64_t t = 0; t < f; ++t) {
            // Interleaves frame t's two channels into row 0: position 2t gets channel 0 and
            // position 2t+1 gets channel 1.
            out.set({0, 0, 2 * t}, asr.get({0, 0, t}));
            out.set({0, 0, 2 * t + 1}, asr.get({0, 1, t}));
        }
    });
    platform::registerMLKernel("test.styletts2.decoder_upsample", [](platform::MLKernelInvocation& call) {
        record("decoder_upsample", call);
        const auto& x = call.inputArray("x_pre");
        const int64_t f = x.shape()[2] / 2;
        auto& out = call.output("waveform", {1, 300 * f});
        for (int64_t t = 0; t < f; ++t)
            for (int64_t k = 0; k < 300; ++k) out.set({0, 300 * t + k}, x.get({0, 0, 2 * t}));
    });
}

// Each bert bundle has a fixed token length p; its outputs accept any length along the -1
// dimensions.
void writeBert(const std::filesystem::path& folder, const std::string& name, int64_t p) {
    MLBundleWriter("test.styletts2.bert")
        .input(MLFeatureSpec::array("tokens", i32, {1, p}))
        .input(MLFeatureSpec::array("attention_mask", i32, {1, p}))
        .output(ranged("a_hidden", f32, {1, -1, -1}))
        .output(ranged("b_d_en", f32, {1, -1, -1}))
        .writeCompiled(folder, name);
}

void writeSampler(const std::filesystem::path& folder, const std::string& name, int64_t p) {
    MLBundleWriter("test.styletts2.sampler")
        .input(MLFeatureSpec::array("noise_init", f32, {1, 1, 256}))
        .input(MLFeatureSpec::array("noises_aux", f32, {4, 1, 1, 256}))
        .input(MLFeatureSpec::array("embedding", f32, {1, p, 2}))
        .input(MLFeatureSpec::array("features", f32, {1, 256}))
        .output(MLFeatureSpec::array("s_pred", f32, {1, 256}))
        .writeCompiled(folder, name);
}

}  // namespace

// One to three frames per token: ids 0, 1, 2 give 1, 2, 3, and id 3 gives 1 again.
int designedDuration(int32_t id) { return id % 3 + 1; }

std::vector<float> expectedChunkAudio(const std::vector<int32_t>& ids) {
    std::vector<float> frames;
    // Each id is repeated for its designed duration; ids {0, 1} give frames [0, 1, 1].
    for (int32_t id : ids) frames.insert(frames.end(), size_t(designedDuration(id)), float(id));
    std::vector<float> audio;
    // Every frame gives 300 samples carrying the previous frame's value, with frame 0 using its
    // own. Frames [0, 1, 1] thus give 300 of 0, 300 of 0 and 300 of 1.
    for (size_t t = 0; t < frames.size(); ++t) audio.insert(audio.end(), 300, frames[t == 0 ? 0 : t - 1]);
    // The last 50 samples are cut, so 900 becomes 850; a result of 50 or fewer samples becomes
    // empty.
    audio.resize(audio.size() > 50 ? audio.size() - 50 : 0);
    return audio;
}

void writeReferenceWav(const std::filesystem::path& path, const std::vector<float>& samples) {
    // The samples are written as a single 24 kHz channel.
    const auto format = *platform::audio::AudioFormat::standard(24000, 1);
    auto file = platform::audio::AudioFile::createForWriting(path, platform::audio::AudioFileType::wav, format);
    auto buffer = platform::audio::AudioPcmBuffer::make(format, static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    // The frame length is set after filling, so the write covers every sample.
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    file->write(*buffer);
    file->close();
}

void writeStageFolder(const std::filesystem::path& folder) {
    // The kernels are registered before any bundle that names them is written.
    registerStageKernels();
    platform::fs::createDirectories(folder);
    MLBundleWriter("test.styletts2.text_encoder")
        .input(ranged("tokens", i32, {1, -1}))
        .input(MLFeatureSpec::array("input_lengths", i32, {1}))
        .input(ranged("text_mask", f32, {1, -1}))
        .output(ranged("features", f32, {1, 2, -1}))
        .writeCompiled(folder, "text_encoder_fp16");
    // The unbucketed bert and sampler take 57 tokens; the bucketed copies take 64, 128 and 256.
    writeBert(folder, "bert_fp16", 57);
    writeSampler(folder, "fused_diffusion_sampler_fp16", 57);
    for (int64_t p : {64, 128, 256}) {
        writeBert(folder, "bert_fp16_t" + std::to_string(p), p);
        writeSampler(folder, "fused_diffusion_sampler_fp16_t" + std::to_string(p), p);
    }
    MLBundleWriter("test.styletts2.ref_encoder")
        .input(ranged("mel", f32, {1, 1, 80, -1}))
        .output(MLFeatureSpec::array("ref_s", f32, {1, 256}))
        .writeCompiled(folder, "ref_encoder_fp16");
    MLBundleWriter("test.styletts2.duration")
        .input(ranged("d_en", f32, {1, -1, -1}))
        .input(MLFeatureSpec::array("s", f32, {1, 128}))
        .input(ranged("text_mask", f32, {1, -1}))
        .output(ranged("a_prosody", f32, {1, -1, 2}))
        .output(ranged("b_logits", f32, {1, -1, 4}))
        .writeCompiled(folder, "duration_predictor_fp16");
    MLBundleWriter("test.styletts2.f0n")
        .input(ranged("en", f32, {1, -1, -1}))
        .input(MLFeatureSpec::array("s", f32, {1, 128}))
        .output(ranged("a_f0", f32, {1, -1}))
        .output(ranged("b_n", f32, {1, -1}))
        .output(ranged("c_har", f32, {1, 1, -1}))
        .writeCompiled(folder, "fused_f0n_har_source");
    MLBundleWriter("test.styletts2.decoder_pre")
        .input(ranged("asr", f32, {1, -1, -1}))
        .input(ranged("f0_pred", f32, {1, -1}))
        .input(ranged("n_pred", f32, {1, -1}))
        .input(MLFeatureSpec::array("ref", f32, {1, 128}))
        .output(ranged("x_pre", f32, {1, 512, -1}))
        .writeCompiled(folder, "decoder_pre_fp16");
    MLBundleWriter("test.styletts2.decoder_upsample")
        .input(ranged("x_pre", f32, {1, 512, -1}))
        .input(MLFeatureSpec::array("ref", f32, {1, 128}))
        .input(ranged("har_source", f32, {1, 1, -1}))
        .output(ranged("waveform", f32, {1, -1}))
        .writeCompiled(folder, "decoder_upsample_fp16");
}

// Returns the latest values recorded under "stage.input", e.g. "bert.tokens", or an empty vector
// when nothing was recorded under that key.
std::vector<float> recordedInput(const std::string& stageAndInput) {
    std::lock_guard lock(records().mutex);
    const auto found = records().inputs.find(stageAndInput);
    return found == records().inputs.end() ? std::vector<float>{} : found->second;
}

// Keys are the stage names the kernels record under, e.g. "fused_diffusion_sampler", not bundle
// file names; an unknown stage gives 0.
int stageCalls(const std::string& stage) {
    std::lock_guard lock(records().mutex);
    const auto found = records().calls.find(stage);
    return found == records().calls.end() ? 0 : found->second;
}

std::vector<std::string> stageViolations() {
    std::lock_guard lock(records().mutex);
    return records().violations;
}

// Clears inputs, counts and violations together, so the next test starts from an empty record.
void clearStageRecords() {
    std::lock_guard lock(records().mutex);
    records().inputs.clear();
    records().calls.clear();
    records().violations.clear();
}

}  // namespace sonavex::testsupport::styletts2

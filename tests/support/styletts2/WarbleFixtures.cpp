/*
 * Test fixtures for a two-stage Warble voice: an encoder kernel whose durations come from a
 * script, a synthesizer kernel that records what it receives, and a writer for the bundles that
 * use them. writeVariantFolder registers both kernels and writes one encoder bundle and eight
 * synthesizer bundles. The shared State links tests to kernels: setTokenFrames fills the frame
 * script the encoder reads, and the synthesizer stores its y_mask and z_p for lastYMask and
 * lastLatent. Every access to State takes its mutex, so the script should be set before a
 * prediction runs.
 */
#include "tests/support/styletts2/WarbleFixtures.hpp"

#include <cmath>
#include <mutex>
#include <string>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"

namespace sonavex::testsupport::warble {

namespace {

struct State {
    std::mutex mutex;
    // Two frames per real token by default; setTokenFrames puts this back on empty input, so the
    // encoder's modulo never divides by zero.
    std::vector<float> frames{2.0f};
    std::vector<float> yMask, latent;
};

State& state() {
    static State s;
    return s;
}

void registerKernels() {
    platform::registerMLKernel("test.warble.encoder", [](platform::MLKernelInvocation& call) {
        const auto& tokens = call.inputArray("tokens");
        const auto& mask = call.inputArray("x_mask");
        // The channel count comes from the bundle's declared m_p shape, so one kernel serves both
        // the 192-channel and the 128-channel folders.
        const int64_t c = call.description().outputDescriptionsByName.at("m_p").multiArrayConstraint->shape[1];
        auto& mP = call.output("m_p", {1, c, 512});
        auto& logsP = call.output("logs_p", {1, c, 512});
        auto& logw = call.output("logw", {1, 1, 512});
        std::vector<float> frames;
        {
            std::lock_guard lock(state().mutex);
            // Copies the script under the lock so the loop below runs without holding it.
            frames = state().frames;
        }
        int64_t real = 0;
        for (int64_t j = 0; j < 512; ++j) {
            // Padded positions get no mean and no duration. `real` counts only masked-in tokens,
            // so with frames {1, 3} the first three real tokens get 1, 3, 1.
            if (mask.get({0, 0, j}) != 1.0) continue;
            for (int64_t k = 0; k < c; ++k) mP.set({0, k, j}, tokens.get({0, j}) / 1000.0);
            // For d = 3, logw = ln 3 − 1e-4 ≈ 1.0985; exp gives about 2.9997, and the ceiling
            // gives 3 again.
            const float d = frames[size_t(real++) % frames.size()];
            // Just below ln(d), so that exp and the ceiling give d again.
            logw.set({0, 0, j}, d > 0 ? std::log(double(d)) - 1e-4 : -200.0);  // exp underflows to 0
        }
        (void)logsP;  // all zero: unit deviation
    });
    platform::registerMLKernel("test.warble.synthesizer", [](platform::MLKernelInvocation& call) {
        const auto& z = call.inputArray("z_p");
        const auto& mask = call.inputArray("y_mask");
        // The bucket length in frames, read from the latent actually passed in.
        const int64_t b = z.shape()[2];
        {
            std::lock_guard lock(state().mutex);
            state().yMask = mask.toFloatVector();
            state().latent = z.toFloatVector();
        }
        // Frame f fills 256 samples with z[0][0][f], so a 256-frame bucket gives 65536 samples,
        // padded frames included.
        auto& audio = call.output("audio", {1, 1, b * 256});
        for (int64_t f = 0; f < b; ++f)
            for (int64_t s = 0; s < 256; ++s) audio.set({0, 0, f * 256 + s}, z.get({0, 0, f}));
    });
}

}  // namespace

void writeVariantFolder(const std::filesystem::path& folder, int channels) {
    registerKernels();
    platform::fs::createDirectories(folder);
    using platform::MLMultiArrayDataType;
    MLBundleWriter("test.warble.encoder")
        .input(MLFeatureSpec::array("tokens", MLMultiArrayDataType::int32, {1, 512}))
        .input(MLFeatureSpec::array("x_mask", MLMultiArrayDataType::float32, {1, 1, 512}))
        .output(MLFeatureSpec::array("m_p", MLMultiArrayDataType::float32, {1, channels, 512}))
        .output(MLFeatureSpec::array("logs_p", MLMultiArrayDataType::float16, {1, channels, 512}))
        .output(MLFeatureSpec::array("logw", MLMultiArrayDataType::float32, {1, 1, 512}))
        .writeCompiled(folder, "encoder");
    // Each bucket becomes a bundle named synthesizer_f<b> whose latent and mask are fixed at b
    // frames.
    for (int b : {256, 384, 512, 640, 768, 896, 1024, 2048}) {
        MLBundleWriter("test.warble.synthesizer")
            .input(MLFeatureSpec::array("z_p", MLMultiArrayDataType::float32, {1, channels, b}))
            .input(MLFeatureSpec::array("y_mask", MLMultiArrayDataType::float32, {1, 1, b}))
            .output(MLFeatureSpec::array("audio", MLMultiArrayDataType::float32, {1, 1, int64_t(b) * 256}))
            .writeCompiled(folder, "synthesizer_f" + std::to_string(b));
    }
}

void setTokenFrames(std::vector<float> frames) {
    std::lock_guard lock(state().mutex);
    state().frames = frames.empty() ? std::vector<float>{2.0f} : std::move(frames);
}

// Returns a copy and stays empty until a synthesizer has run.
std::vector<float> lastYMask() {
    std::lock_guard lock(state().mutex);
    return state().yMask;
}

std::vector<float> lastLatent() {
    std::lock_guard lock(state().mutex);
    return state().latent;
}

}  // namespace sonavex::testsupport::warble

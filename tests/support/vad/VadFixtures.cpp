/*
 * Registers two in-process fake kernels and writes bundles that declare them. The VAD kernel turns
 * the RMS of its audio window into a logistic probability and writes recognisable values into its
 * state outputs. The segmentation kernel returns scripted per-frame scores, either into the
 * declared output or through a padded strided buffer. Each writeCompiled stores its settings as
 * the bundle's JSON parameters, which the factory reads back at load time, and amplitudeFor
 * inverts the probability curve to give the RMS for a wanted probability.
 */
#include "tests/support/vad/VadFixtures.hpp"

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/text/Json.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

namespace sonavex::testsupport {

namespace {
using platform::MLMultiArrayDataType;
namespace json = platform::json;

// The name of the described output whose lower-cased name contains `part` (none: the bundle leaves it out).
std::optional<std::string> outputContaining(const platform::MLKernelInvocation& call, const std::string& part) {
    // Matching is a case-insensitive substring test, and the first output in the map's order wins.
    for (const auto& [name, feature] : call.description().outputDescriptionsByName) {
        std::string lowered = name;
        for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered.find(part) != std::string::npos) return name;
    }
    return std::nullopt;
}

platform::MLKernel sileroKernel(const platform::MLKernelLoadContext& context) {
    const auto parameters = json::parse(context.parametersJson);
    // With no parameters, gain is 100 and midpoint 0.05.
    const double gain = json::getDouble(parameters, "gain").value_or(100.0);
    const double midpoint = json::getDouble(parameters, "midpoint").value_or(0.05);
    return [gain, midpoint](platform::MLKernelInvocation& call) {
        checkDeclaredInputs(call);
        const auto audio = call.inputArray("audio_input").toFloatVector();
        const auto hidden = call.inputArray("hidden_state").toFloatVector();
        const auto cell = call.inputArray("cell_state").toFloatVector();
        // Any other sizes throw, so a caller that feeds a wrong window or state length fails
        // loudly.
        if (audio.size() != 4160 || hidden.size() != 128 || cell.size() != 128) {
            throw std::runtime_error("silero kernel: unexpected input sizes");
        }
        double energy = 0;
        // The first 64 samples are skipped, leaving 4160 - 64 = 4096, the divisor of the RMS
        // below.
        for (size_t i = 64; i < audio.size(); ++i) energy += static_cast<double>(audio[i]) * audio[i];
        const double rms = std::sqrt(energy / 4096.0);
        // For example, with gain 100 and midpoint 0.05, an RMS of 0.05 gives p = 0.5, and 0.07
        // gives 1 / (1 + e^-2) ≈ 0.88.
        const double p = 1.0 / (1.0 + std::exp(-gain * (rms - midpoint)));

        // Outputs the detector will not find (renamed ones) get the same values under their own names.
        for (const auto& [name, feature] : call.description().outputDescriptionsByName) {
            auto& out = call.output(name);
            const bool isHidden = outputContaining(call, "new_hidden_state") == name || name == "hidden_next";
            const bool isCell = outputContaining(call, "new_cell_state") == name || name == "cell_next";
            for (int64_t i = 0; i < out.count(); ++i) {
                if (isHidden) {
                    // Elements under 128 get hidden + 1, which shows that the state was fed back,
                    // and any extra elements get -1.
                    out.set(i, i < 128 ? hidden[i] + 1.0f : -1.0f);
                } else if (isCell) {
                    // The cell output carries the first 64 audio samples, followed by zeros.
                    out.set(i, i < 64 ? audio[i] : 0.0f);
                } else {
                    out.set(i, p);
                }
            }
        }
    };
}

platform::MLKernel segmentationKernel(const platform::MLKernelLoadContext& context) {
    const auto parameters = json::parse(context.parametersJson);
    auto scores = std::make_shared<std::vector<float>>();
    // Rows are flattened row-major, so the score of frame f, class c sits at f * classes + c when
    // each row holds `classes` values.
    for (const auto& row : parameters.at("frames")) {
        for (const auto& value : row) scores->push_back(value.get<float>());
    }
    const int64_t frames = static_cast<int64_t>(parameters.at("frames").size());
    const int64_t classes = parameters.at("classes").get<int64_t>();
    const int64_t rowStride = parameters.at("rowStride").get<int64_t>();
    const std::string outputName = parameters.at("outputName").get<std::string>();
    return [scores, frames, classes, rowStride, outputName](platform::MLKernelInvocation& call) {
        checkDeclaredInputs(call);
        const auto& audio = call.inputArray("audio");
        auto& echo = call.output("audio_echo");
        // The input is echoed unchanged to audio_echo.
        echo.copyFrom(audio);
        if (rowStride > 0) {
            // Rows padded to rowStride elements; the padding holds a score that would win every argmax.
            auto memory = std::make_shared<std::vector<float>>(static_cast<size_t>(frames * rowStride), 1e9f);
            for (int64_t f = 0; f < frames; ++f) {
                for (int64_t c = 0; c < classes; ++c) (*memory)[f * rowStride + c] = (*scores)[f * classes + c];
            }
            auto array = platform::MLMultiArray::make(memory->data(), {1, frames, classes}, MLMultiArrayDataType::float32,
                                                      {frames * rowStride, rowStride, 1}, [memory](void*) {});
            call.setOutput(outputName, platform::MLFeatureValue(array));
            return;
        }
        auto& segments = call.output(outputName);
        for (int64_t i = 0; i < segments.count(); ++i) {
            // Elements past the scripted scores get 0, and scripted scores past the output's count
            // are dropped.
            segments.set(i, i < static_cast<int64_t>(scores->size()) ? (*scores)[i] : 0.0f);
        }
    };
}
}  // namespace

void registerSileroVadKernel() {
    static std::once_flag once;
    std::call_once(once, [] { platform::registerMLKernelFactory(sileroVadKernelId, sileroKernel); });
}

void registerSegmentationKernel() {
    static std::once_flag once;
    std::call_once(once, [] { platform::registerMLKernelFactory(segmentationKernelId, segmentationKernel); });
}

std::filesystem::path SileroVadTestBundle::writeCompiled(const std::filesystem::path& folder,
                                                         const std::string& name) const {
    json::Json parameters = {{"gain", gain}, {"midpoint", midpoint}};
    return MLBundleWriter(sileroVadKernelId)
        .input(MLFeatureSpec::array("audio_input", MLMultiArrayDataType::float32, {1, 4160}))
        .input(MLFeatureSpec::array("hidden_state", MLMultiArrayDataType::float32, {1, 128}))
        .input(MLFeatureSpec::array("cell_state", MLMultiArrayDataType::float32, {1, 128}))
        .output(MLFeatureSpec::array(probabilityName, MLMultiArrayDataType::float32, probabilityShape))
        .output(MLFeatureSpec::array(hiddenName, MLMultiArrayDataType::float32, stateShape))
        .output(MLFeatureSpec::array(cellName, MLMultiArrayDataType::float32, stateShape))
        .parameters(parameters.dump())
        .writeCompiled(folder, name);
}

float SileroVadTestBundle::amplitudeFor(double probability) const {
    // This is the logistic inverted, rms = midpoint + ln(p / (1 - p)) / gain; with the defaults, p
    // = 0.5 gives 0.05, and p of 0 or 1 gives an infinite value.
    return static_cast<float>(midpoint + std::log(probability / (1.0 - probability)) / gain);
}

std::filesystem::path SegmentationTestBundle::writeCompiled(const std::filesystem::path& folder,
                                                            const std::string& name) const {
    json::Json frames = json::Json::array();
    for (const auto& row : frameScores) frames.push_back(row);
    json::Json parameters = {{"frames", frames}, {"classes", classes}, {"rowStride", rowStride}, {"outputName", outputName}};
    // An unknown data type name falls back to float32.
    const auto type = platform::dataTypeFromName(dataType).value_or(MLMultiArrayDataType::float32);
    // A non-empty shapeOverride replaces the default [1, rows, classes] as the declared output
    // shape; the kernel's row count and classes still come from the parameters.
    const std::vector<int64_t> shape =
        shapeOverride.empty() ? std::vector<int64_t>{1, static_cast<int64_t>(frameScores.size()), classes}
                              : shapeOverride;
    return MLBundleWriter(segmentationKernelId)
        .input(MLFeatureSpec::array("audio", MLMultiArrayDataType::float32, {1, 1, chunkSize}))
        .output(MLFeatureSpec::array(outputName, type, shape))
        .output(MLFeatureSpec::array("audio_echo", MLMultiArrayDataType::float32, {1, 1, chunkSize}))
        .parameters(parameters.dump())
        .writeCompiled(folder, name);
}

}  // namespace sonavex::testsupport

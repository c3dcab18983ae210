/*
 * Registers and builds a tiny synthetic LS-EEND model. registerLSEENDKernel puts lseendKernel
 * under lseendKernelId once per process, and LSEENDTestBundle::writeCompiled writes a bundle whose
 * declared inputs and outputs match what the kernel reads and writes. Each invocation reads the
 * model geometry back from the bundle's creator-defined "config" entry, so the kernel relies on
 * that entry on every call. The writer and the kernel share one list of state names and one shape
 * function. A process-wide counter tells tests how many invocations ran to the end.
 */
#include "tests/support/diarization/LSEENDFixtures.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

namespace sonavex::testsupport {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// Incremented only after a call has passed every check and written all outputs, so a call that
// throws is not counted. Relaxed order is enough because it is only a tally read back by
// lseendKernelCalls.
std::atomic<int64_t> calls{0};

// The order matters: stateShapes returns its shapes in this same order, and writeCompiled pairs
// the two by index.
const char* const stateNames[] = {"enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};

// Shapes of the six state tensors, index-matched to stateNames. With tinyLSEENDMetadata,
// enc_conv_cache is {1, 1, 3, 8} and cnn_window is {1, 8, 4}.
std::vector<std::vector<int64_t>> stateShapes(const LSEENDMetadata& m) {
    const int64_t h = m.headDim();
    return {{m.encNLayers, 1, m.nHeads, h, h}, {m.encNLayers, 1},      {m.encNLayers, 1, m.convKernelSize, m.nUnits},
            {1, m.nUnits, 2 * m.convDelay},    {m.decNLayers, m.maxNspks, m.nHeads, h, h}, {m.decNLayers, 1}};
}

void lseendKernel(platform::MLKernelInvocation& call) {
    checkDeclaredInputs(call);
    const auto& description = call.description();
    const auto& config = description.metadata.creatorDefined->at("config");
    const auto m = LSEENDMetadata::fromJson(config);

    // Each state input must be uniform, holding the count of calls it has been through. An empty
    // tensor counts as 0 and passes. Because the output is the input plus 1 element by element,
    // every element counts up together when outputs are fed back.
    for (const char* name : stateNames) {
        const auto& input = call.inputArray(name);
        const double first = input.count() > 0 ? input.get(int64_t{0}) : 0.0;
        for (int64_t i = 0; i < input.count(); ++i) {
            if (input.get(i) != first) throw std::runtime_error(std::string("torn state tensor ") + name);
        }
        auto& output = call.output(std::string(name) + "_new");
        for (int64_t i = 0; i < output.count(); ++i) output.set(i, input.get(i) + 1.0);
    }

    const auto& features = call.inputArray("features");
    auto& probs = call.output("probs");
    // One probability slot per speaker, each averaging its own group of mel bands.
    const int64_t groups = m.maxSpeakers;
    for (int64_t r = 0; r < m.chunkSize; ++r) {
        for (int64_t k = 0; k < groups; ++k) {
            // Integer division splits the nMels bands into contiguous groups. With nMels 6 and 3
            // speakers, group k covers bands 2k and 2k+1. When nMels is not a multiple of the
            // speaker count, group sizes differ by at most one.
            const int64_t lo = k * m.nMels / groups;
            const int64_t hi = (k + 1) * m.nMels / groups;
            double sum = 0;
            int64_t count = 0;
            for (int64_t t = 0; t < m.subsampling; ++t) {
                // Output frame r reads the mel frames after the leading contextSize frames. With
                // context 4 and subsampling 4, frame 1 reads mel frames 8 to 11.
                const int64_t frame = m.contextSize + r * m.subsampling + t;
                for (int64_t b = lo; b < hi; ++b) {
                    sum += features.get({0, frame, b});
                    ++count;
                }
            }
            // A group with no bands (more speakers than bands) gives mean 0, so its probability is
            // 0.5.
            const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
            // The sigmoid is steep: a mean of 0.5 gives about 0.98, and a mean of -0.5 gives about
            // 0.02.
            probs.set({0, r, k}, 1.0 / (1.0 + std::exp(-8.0 * mean)));
        }
    }
    calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// call_once makes repeated and concurrent calls register only once. registerStandardKernels runs
// inside the same once block, before the LS-EEND kernel.
void registerLSEENDKernel() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerStandardKernels();
        platform::registerMLKernel(lseendKernelId, lseendKernel);
    });
}

int64_t lseendKernelCalls() { return calls.load(std::memory_order_relaxed); }

LSEENDMetadata tinyLSEENDMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 3;
    m.frameDurationSeconds = 0.04f;
    m.maxSpeakers = 3;
    m.sampleRate = 16000;
    m.maxNspks = 3;
    m.hopLength = 160;
    m.winLength = 400;
    m.nMels = 6;
    m.contextSize = 4;
    m.subsampling = 4;
    m.convDelay = 2;
    m.nUnits = 8;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

std::filesystem::path LSEENDTestBundle::writeCompiled(const std::filesystem::path& folder,
                                                      const std::string& name) const {
    const auto& m = metadata;
    MLBundleWriter writer(lseendKernelId);
    const auto f32 = MLMultiArrayDataType::float32;
    writer.input(MLFeatureSpec::array("features", f32, {1, m.melFrames(), m.nMels}));
    const auto shapes = stateShapes(m);
    // Inputs are declared after features in stateNames order. The 6 is the length of both
    // stateNames and stateShapes.
    for (size_t i = 0; i < 6; ++i) writer.input(MLFeatureSpec::array(stateNames[i], f32, shapes[i]));
    writer.input(MLFeatureSpec::array("valid_mask", f32, {m.chunkSize}));
    writer.output(MLFeatureSpec::array("probs", f32, {1, m.chunkSize, m.maxSpeakers}));
    for (size_t i = 0; i < 6; ++i) {
        writer.output(MLFeatureSpec::array(std::string(stateNames[i]) + "_new", f32, shapes[i]));
    }
    // configText replaces the metadata's JSON, so a test can write a config that disagrees with
    // the declared shapes. omitConfig wins over both.
    if (!omitConfig) writer.creatorDefined("config", configText ? *configText : m.toJson());
    return writer.writeCompiled(folder, name);
}

}  // namespace sonavex::testsupport

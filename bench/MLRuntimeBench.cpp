// The model runtime's own overhead and the array helpers, each beside a plain peer in the same run:
// - a joint-network-sized prediction with output backings (the per-step cost the decoders pay) against copying the
//   same input by hand;
// - copies into padded aligned arrays against memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Platform/ml/ML.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

using namespace platform;
using sonavex::testsupport::MLBundleWriter;
using sonavex::testsupport::MLFeatureSpec;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;

// Writes a one-input, one-output bundle for the echo kernel with both features shaped 1x1024x1,
// then loads it. The output is bound to a preallocated backing array, so prediction writes into
// it.
class JointFixture {
public:
    JointFixture() {
        sonavex::testsupport::registerStandardKernels();
        const auto path = MLBundleWriter(sonavex::testsupport::echoKernelId)
                              .input(MLFeatureSpec::array("encoder_step", f32, {1, 1024, 1}))
                              .output(MLFeatureSpec::array("encoder_step_out", f32, {1, 1024, 1}))
                              .writeCompiled(dir.path(), "Joint");
        model = MLModel::load(path);
        input = MLMultiArray::make({1, 1024, 1}, f32);
        backing = MLMultiArray::make({1, 1024, 1}, f32);
        // The key must match the output name declared in the bundle spec, or the backing is not
        // tied to that output.
        options.outputBackings = {{"encoder_step_out", backing}};
    }
    // Members are initialized in declaration order before the constructor body runs, so dir exists
    // when the constructor calls dir.path().
    fs::TemporaryDirectory dir{"bench-ml"};
    std::shared_ptr<MLModel> model;
    std::shared_ptr<MLMultiArray> input, backing;
    MLPredictionOptions options;
};

void BM_PredictionWithBacking(benchmark::State& state) {
    // Bundle writing and model loading happen before the loop, so only the predictions are timed.
    JointFixture f;
    // Built once, keyed by the input feature name from the bundle spec.
    MLDictionaryFeatureProvider provider({{"encoder_step", f.input}});
    for (auto _ : state) benchmark::DoNotOptimize(f.model->prediction(provider, f.options));
}
BENCHMARK(BM_PredictionWithBacking);

void BM_PeerHandCopyOfTheSameStep(benchmark::State& state) {
    JointFixture f;
    for (auto _ : state) {
        // The peer copies the 1024 floats out into a vector and then into the backing, the same
        // amount of data as one prediction step.
        f.backing->assign(f.input->toFloatVector());
        benchmark::DoNotOptimize(f.backing->dataPointer());
    }
}
BENCHMARK(BM_PeerHandCopyOfTheSameStep);

void BM_OptimizedCopyIntoPaddedArray(benchmark::State& state) {
    sonavex::ANEMemoryOptimizer optimizer;
    auto dst = optimizer.createAlignedArray({1, 112, 120}, f32);  // rows of 120 padded to 128
    // 112 * 120 = 13440 contiguous floats with no row padding.
    std::vector<float> src(112 * 120, 1.0f);
    for (auto _ : state) {
        optimizer.optimizedCopy(src, *dst, 0, true);
        benchmark::DoNotOptimize(dst->dataPointer());
    }
}
BENCHMARK(BM_OptimizedCopyIntoPaddedArray);

void BM_PeerMemcpySameBytes(benchmark::State& state) {
    // The same 13440 floats (53760 bytes), copied contiguously with no padding, as the plain
    // baseline.
    std::vector<float> src(112 * 120, 1.0f), dst(112 * 120);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::DoNotOptimize(dst.data());
    }
}
BENCHMARK(BM_PeerMemcpySameBytes);

void BM_ConvertToFloat16(benchmark::State& state) {
    // 188 * 512 = 96256 float32 elements are converted per iteration.
    auto src = sonavex::ANEMemoryUtils::createAlignedArray({188, 512}, f32, true);
    for (auto _ : state) benchmark::DoNotOptimize(sonavex::ANEMemoryUtils::convertToFloat16(*src));
}
BENCHMARK(BM_ConvertToFloat16);

}  // namespace

BENCHMARK_MAIN();

// The tensor copies between Kokoro stages against numpy's astype in the same run: float32 to float16 and back for
// one million elements, contiguous and with padded rows (1000 rows of 1000 values in rows of 1024). The numpy peer
// times the same conversions inside Python (best of its repeats). Ratios ours/numpy are printed at the end (goal at
// most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/tts/kokoro/VudiriDarArrays.hpp"

namespace {

using platform::MLMultiArray;
using Type = platform::MLMultiArrayDataType;

constexpr int64_t rows = 1000, cols = 1000, paddedCols = 1024;

struct Case {
    const char* name;
    bool padded;
    Type from, to;
};
const Case cases[] = {
    {"f32->f16 contiguous", false, Type::float32, Type::float16},
    {"f16->f32 contiguous", false, Type::float16, Type::float32},
    {"f32->f16 padded", true, Type::float32, Type::float16},
    {"f16->f32 padded", true, Type::float16, Type::float32},
};

std::map<std::string, double>& best() {
    static std::map<std::string, double> b;
    return b;
}

std::shared_ptr<MLMultiArray> source(const Case& c) {
    std::shared_ptr<MLMultiArray> array;
    if (c.padded) {
        auto full = MLMultiArray::make({rows, paddedCols}, c.from);
        // A view of the first 1000 values of each 1024-value row; the holder keeps the memory alive.
        array = MLMultiArray::make(full->dataPointer(), {rows, cols}, c.from, {paddedCols, 1},
                                   [full](void*) mutable { full.reset(); });
    } else {
        array = MLMultiArray::make({rows, cols}, c.from);
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<float> values(-4.0f, 4.0f);
    for (int64_t i = 0; i < array->count(); ++i) array->set(i, values(random));
    return array;
}

void BM_StageConversion(benchmark::State& state) {
    const Case& c = cases[state.range(0)];
    state.SetLabel(c.name);
    const auto input = source(c);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto out = c.to == Type::float16 ? sonavex::VudiriDarArrays::float16Array({rows, cols}, *input)
                                         : sonavex::VudiriDarArrays::float32Array({rows, cols}, *input);
        benchmark::DoNotOptimize(out->dataPointer());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        double& b = best().try_emplace(c.name, std::numeric_limits<double>::infinity()).first->second;
        b = std::min(b, seconds);
    }
}
BENCHMARK(BM_StageConversion)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// numpy's best time per case, in the order of `cases`, one line each.
std::map<std::string, double> numpyTimes() {
    const char* script = R"PY(
import time, numpy as np
rng = np.random.default_rng(7)
full32 = rng.uniform(-4, 4, size=(1000, 1024)).astype(np.float32)
full16 = full32.astype(np.float16)
cases = [(np.ascontiguousarray(full32[:, :1000]), np.float16), (np.ascontiguousarray(full16[:, :1000]), np.float32),
         (full32[:, :1000], np.float16), (full16[:, :1000], np.float32)]
for src, to in cases:
    best = float("inf")
    for _ in range(50):
        t = time.perf_counter(); src.astype(to); best = min(best, time.perf_counter() - t)
    print(best)
)PY";
    std::map<std::string, double> out;
    FILE* pipe = popen(("/usr/bin/python3 -c '" + std::string(script) + "' 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    for (const Case& c : cases) {
        double seconds = 0;
        if (std::fscanf(pipe, "%lf", &seconds) != 1) break;
        out[c.name] = seconds;
    }
    pclose(pipe);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto numpy = numpyTimes();
    if (numpy.empty()) std::printf("the numpy peer did not run (is python3-numpy installed?)\n");
    for (const Case& c : cases) {
        auto ours = best().find(c.name);
        auto peer = numpy.find(c.name);
        if (ours == best().end() || peer == numpy.end()) continue;
        std::printf("%s, 1M elements: ours %.1f us, numpy %.1f us, ours/numpy %.2f (goal at most 1)\n", c.name,
                    ours->second * 1e6, peer->second * 1e6, ours->second / peer->second);
    }
    return 0;
}

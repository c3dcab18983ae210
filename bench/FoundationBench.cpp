// Numeric utilities on the sizes their callers use: 256-dim speaker embeddings, short vocabulary terms.
#include <benchmark/benchmark.h>

#include <random>

#include "Sonavex/foundation/NumericUtils.hpp"

static void BM_L2Normalize256(benchmark::State& state) {
    std::mt19937 rng(1);
    std::normal_distribution<float> n;
    std::vector<float> x(256);
    for (auto& v : x) v = n(rng);
    for (auto _ : state) benchmark::DoNotOptimize(sonavex::VDSPOperations::l2Normalize(x));
}
BENCHMARK(BM_L2Normalize256);

static void BM_LevenshteinTerms(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(sonavex::StringUtils::levenshteinDistance("Kubernetes operator", "kubernetis operater"));
}
BENCHMARK(BM_LevenshteinTerms);

BENCHMARK_MAIN();

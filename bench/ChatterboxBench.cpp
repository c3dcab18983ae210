// The CPU work of one multilingual Chatterbox run outside its models: the vocoder's 4,320,000 Gaussian noise values
// and 1,000 sampler steps over 8,194 logits (repetition penalty, temperature, min-p, draw), against numpy's
// standard_normal of the same count in the same run. The ratio is printed at the end (numpy time / our time: above 1
// means we are faster).
#include <benchmark/benchmark.h>

#include "bench/PeerProcess.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "Sonavex/tts/chatterbox/ChatterboxConstants.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxSynthesizer.hpp"

namespace {

using sonavex::bench::runSeconds;

namespace C = sonavex::ChatterboxConstants;
// The same count is written into the numpy script, so both sides draw the same number of values.
constexpr std::size_t kNoise = std::size_t{C::hiftHarmonics} * C::melFrameBucket * C::samplesPerMelFrame;
// One sampler step for each possible new token.
constexpr int kSteps = C::maxNewTokens;

// Each holds the fastest iteration. It starts at infinity, so main prints only when both sides
// ran.
double gOurs = std::numeric_limits<double>::infinity();
double gNoiseOnly = std::numeric_limits<double>::infinity();
double gPeer = std::numeric_limits<double>::infinity();

void BM_ChatterboxRunCpuWork_Ours(benchmark::State& state) {
    std::vector<float> noise(kNoise);
    // Fixed logits from seed 99, scaled by 4, are built outside the timed loop.
    std::vector<float> base(C::outputVocabSize);
    sonavex::SplitMix64 setup(99);
    for (float& v : base) v = static_cast<float>(setup.nextGaussian()) * 4.0f;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Reseeding every iteration makes each run draw the same sequence.
        sonavex::SplitMix64 rng(7);
        // generated starts with the start token and grows by one per step to kSteps + 1 entries,
        // and it is passed to each sample call.
        std::vector<std::int64_t> generated{C::startSpeechToken};
        std::vector<float> logits;
        for (int step = 0; step < kSteps; ++step) {
            // Copying base makes every step start from the same logits. The copy is inside the
            // timed region.
            logits = base;
            generated.push_back(sonavex::ChatterboxSynthesizer::sample(logits, generated, C::temperature,
                                                                       C::repetitionPenalty, C::minP, C::topP, rng));
        }
        // The time from here to the end covers only the noise fill and is recorded in gNoiseOnly.
        const auto sampled = std::chrono::steady_clock::now();
        // The noise fill continues from the generator state the sampler left behind.
        sonavex::ChatterboxSynthesizer::fillGaussian(noise.data(), noise.size(), rng);
        benchmark::DoNotOptimize(noise.data());
        benchmark::DoNotOptimize(generated.data());
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        gOurs = std::min(gOurs, seconds);
        gNoiseOnly = std::min(gNoiseOnly, std::chrono::duration<double>(end - sampled).count());
    }
}
BENCHMARK(BM_ChatterboxRunCpuWork_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StandardNormal4320000_Numpy(benchmark::State& state) {
    // The script times five draws itself and prints the best of them.
    const std::string script =
        "import time, numpy as np\n"
        "g = np.random.default_rng(7)\n"
        "best = float('inf')\n"
        "for _ in range(5):\n"
        "    t = time.perf_counter(); x = g.standard_normal(" + std::to_string(kNoise) + ", dtype=np.float32);"
        " best = min(best, time.perf_counter() - t)\n"
        "print(best)\n";
    for (auto _ : state) {
        // The script is passed inside double quotes and uses only single quotes inside, so the
        // shell hands it over whole.
        const double seconds = runSeconds("/usr/bin/python3 -c \"" + script + "\"");
        if (seconds < 0) {
            state.SkipWithError("the numpy peer did not run (is python3-numpy installed?)");
            return;
        }
        state.SetIterationTime(seconds);
        gPeer = std::min(gPeer, seconds);
    }
}
// One iteration is enough, since the script already repeats its draw five times.
BENCHMARK(BM_StandardNormal4320000_Numpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::isfinite(gOurs) && std::isfinite(gPeer))
        std::printf("chatterbox run CPU work: ours %.1f ms (noise %.1f ms), numpy standard_normal %.1f ms, "
                    "numpy / ours %.2f\n",
                    gOurs * 1000, gNoiseOnly * 1000, gPeer * 1000, gPeer / gOurs);
    return 0;
}

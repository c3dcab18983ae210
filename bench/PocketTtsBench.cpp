// PocketTTS engine overhead and cache copies.
// - Host time per frame step on the synthetic gpu packs (6 and 24 layers): the whole chunk's time minus the time
//   spent inside the synthetic kernels, per frame, as a share of the 80 ms a frame lasts (goal under 2%).
// - A 512-position voice snapshot to float16 buffers, and a deep KV clone, against numpy in the same run; the ratio
//   ours / numpy is printed at the end (goal at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"
#include "Sonavex/tts/pocket/PocketTtsStateEngine.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

namespace {

using namespace sonavex;
namespace S = PocketTtsSynthesizer;
using testsupport::SyntheticPocketTts;

// One synthetic model pack per language: the temporary directory holding its files, the loaded
// constants, the four models and the input keys discovered on them; the constants start as an
// empty bundle only because the type needs constructor arguments, and pack() replaces it with the
// loaded one.
struct Pack {
    std::unique_ptr<platform::fs::TemporaryDirectory> dir;
    PocketTtsConstantsBundle constants{{}, {}, SentencePieceTokenizer(std::string_view()), std::nullopt};
    std::shared_ptr<platform::MLModel> cond, flow, decoder, mimi;
    PocketTtsLayerKeys condKeys, flowKeys;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path root;
};

// Builds each language's pack on first use and caches it in a function-local static map keyed by
// the language's Case value as an int, so both benchmark arguments and every iteration reuse the
// same written files and loaded models until the program exits.
Pack& pack(PocketTtsLanguage language) {
    static std::map<int, std::unique_ptr<Pack>> packs;
    auto& p = packs[static_cast<int>(static_cast<PocketTtsLanguage::Case>(language))];
    // Only the first call for a language writes the pack and loads the models; later calls return
    // the cached pack.
    if (!p) {
        p = std::make_unique<Pack>();
        p->dir = std::make_unique<platform::fs::TemporaryDirectory>("pocket-bench");
        p->root = SyntheticPocketTts::writePack(p->dir->path(), language);
        p->constants = PocketTtsConstantsLoader::load(p->root);
        p->cond = platform::MLModel::load(p->root / "cond_prefill.mlmodelc");
        p->flow = platform::MLModel::load(p->root / "flowlm_step.mlmodelc");
        p->decoder = platform::MLModel::load(p->root / "flow_decoder_fused.mlmodelc");
        p->mimi = platform::MLModel::load(p->root / "mimi_decoder.mlmodelc");
        // The language's layer count drives key discovery on the conditioner and flow models; the
        // Mimi keys are discovered from the model alone.
        const int64_t layers = language.transformerLayers();
        p->condKeys = PocketTtsLayerKeys::discover(*p->cond, PocketTtsLayerKeys::ModelKind::conditioner, layers, "cond_prefill");
        p->flowKeys = PocketTtsLayerKeys::discover(*p->flow, PocketTtsLayerKeys::ModelKind::flowLM, layers, "flowlm_step");
        p->mimiKeys = PocketTtsMimiKeys::discover(*p->mimi);
    }
    return *p;
}

// Argument 24 selects german24L; any other argument selects english.
void BM_HostTimePerFrameStep(benchmark::State& state) {
    const PocketTtsLanguage language = state.range(0) == 24 ? PocketTtsLanguage::german24L : PocketTtsLanguage::english;
    Pack& p = pack(language);
    const PocketTtsVoiceData voice = SyntheticPocketTts::voiceAt(language.transformerLayers(), 10, true);
    // The conditioner model and its keys fill both pairs of slots in the first group.
    S::ChunkModels models{{p.cond.get(), &p.condKeys, p.cond.get(), &p.condKeys, true},
                          p.flow.get(), &p.flowKeys, p.decoder.get(), p.mimi.get(), &p.mimiKeys};
    S::ChunkRequest request;
    request.chunk = {"one two three four five six seven eight nine ten", false};
    request.constants = &p.constants;
    request.voice = &voice;
    request.bosEmbedding = S::createBosEmbedding(p.constants.bosEmbedding);
    double hostSeconds = 0;
    int64_t frames = 0;
    // Each iteration starts from an RNG seeded with 1 and a freshly loaded Mimi initial state,
    // both made before the clock starts, so every run generates the same frames and the state load
    // is not timed.
    for (auto _ : state) {
        SeededRNG rng(1);
        S::MimiState mimi = S::loadMimiInitialState(p.root, p.mimiKeys);
        // Reset just before timing, so kernelNanoseconds covers only this chunk's kernels.
        SyntheticPocketTts::resetKernelCounters();
        const auto start = std::chrono::steady_clock::now();
        // The sample callback only keeps the audio from being optimized away; its cost counts as
        // host time.
        const auto outcome = S::generateChunk(request, models, rng, mimi, [](std::vector<float> s, int64_t) {
            benchmark::DoNotOptimize(s.data());
        });
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Clamped at zero so a kernel total above the wall time cannot lower the accumulated host
        // time.
        hostSeconds += std::max(0.0, total - static_cast<double>(SyntheticPocketTts::kernelNanoseconds()) * 1e-9);
        frames += outcome.frames;
    }
    // Host time and frames are summed over both iterations, so this is the mean per frame; the max
    // with 1 avoids dividing by zero when no frame is produced. Example: 0.02 s over 100 frames is
    // 0.2 ms per frame, 0.25% of 80 ms.
    const double perFrame = hostSeconds / static_cast<double>(std::max<int64_t>(frames, 1));
    state.counters["host_ms_per_frame"] = perFrame * 1e3;
    state.counters["share_of_80ms_pct"] = perFrame / 0.08 * 100.0;
}
BENCHMARK(BM_HostTimePerFrameStep)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond)->Iterations(2);

// Best times in seconds for each side; they start at infinity so the first run always wins
// std::min, and main prints a ratio only for pairs where both sides ran.
struct Copies {
    double oursHalf = std::numeric_limits<double>::infinity(), oursClone = std::numeric_limits<double>::infinity();
    double peerHalf = std::numeric_limits<double>::infinity(), peerClone = std::numeric_limits<double>::infinity();
};
Copies& copies() {
    static Copies c;
    return c;
}
// The same layer count is used by the snapshot, the clone and the numpy peer's command line, so
// both sides copy the same amount.
constexpr int64_t kLayers = 6;

void BM_SnapshotToHalf(benchmark::State& state) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 512;
    // Each layer holds 2 * 512 * 1024 = 1,048,576 floats (4 MiB), so the snapshot converts 24 MiB
    // across the six layers.
    for (int64_t i = 0; i < kLayers; ++i) snapshot.layers.push_back({std::vector<float>(2 * 512 * 1024, 0.5f), 512});
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto half = PocketTtsStateEngine::fp16Snapshot(snapshot, kLayers);
        benchmark::DoNotOptimize(half.kBuffers.data());
        // Keeps the fastest of the five iterations.
        copies().oursHalf = std::min(copies().oursHalf,
                                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_SnapshotToHalf)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_KVClone(benchmark::State& state) {
    // Built outside the loop so only the clone is timed.
    const S::KVCacheState cache = S::emptyKVCacheState(kLayers, false);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto copy = S::cloneKVCacheState(cache);
        benchmark::DoNotOptimize(copy.caches.data());
        copies().oursClone = std::min(copies().oursClone,
                                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_KVClone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_NumpyPeer(benchmark::State& state) {
    // SONAVEX_BENCH_PEERS_DIR must be defined at build time; the path is single-quoted in the
    // shell command.
    const std::string script = std::string(SONAVEX_BENCH_PEERS_DIR) + "/pocket_kv_timed.py";
    for (auto _ : state) {
        const std::string command = "/usr/bin/python3 '" + script + "' " + std::to_string(kLayers) + " 5";
        FILE* pipe = popen(command.c_str(), "r");
        double half = NAN, clone = NAN;
        // The peer must print two numbers, the float16 and clone times in seconds; if the pipe
        // cannot open or fewer than two are read, the benchmark is skipped and the peer times stay
        // infinite, so main prints no ratio.
        if (!pipe || std::fscanf(pipe, "%lf %lf", &half, &clone) != 2) {
            if (pipe) pclose(pipe);
            state.SkipWithError("the numpy peer did not run (is python3-numpy installed?)");
            return;
        }
        pclose(pipe);
        copies().peerHalf = half;
        copies().peerClone = clone;
    }
}
BENCHMARK(BM_NumpyPeer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// A custom main so the ratios can be printed after every benchmark has run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const Copies& c = copies();
    // Ratio is ours over numpy; for example 3 ms against 4 ms prints 0.75, within the goal.
    if (std::isfinite(c.oursHalf) && std::isfinite(c.peerHalf))
        std::printf("snapshot to float16: ours %.2f ms, numpy %.2f ms, ratio %.2f (goal <= 1)\n", c.oursHalf * 1e3,
                    c.peerHalf * 1e3, c.oursHalf / c.peerHalf);
    if (std::isfinite(c.oursClone) && std::isfinite(c.peerClone))
        std::printf("KV clone: ours %.2f ms, numpy %.2f ms, ratio %.2f (goal <= 1)\n", c.oursClone * 1e3,
                    c.peerClone * 1e3, c.oursClone / c.peerClone);
    benchmark::Shutdown();
    return 0;
}

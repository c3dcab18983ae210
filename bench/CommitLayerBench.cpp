// The punctuation commit layer's cost per partial transcript.
// - BM_PartialWithoutCallback / BM_PartialWithCallback: processPartialText on alternating partials (one ending in a
//   mark, one held as ghost text), in the same run; the gap between the two is what delivering the update costs
//   (the callback itself does nothing). The update is delivered on the calling thread when the layer's queue is idle,
//   so the gap stays a small fraction of the partial's own cost.
// - BM_ThousandLayersPartial: one partial on each of 1,000 layers with callbacks (the per-layer cost when many
//   streams are open at once); the process's thread count is reported as "threads".
// - BM_PartialAndCommit/<KB>: a partial held as ghost text and its manual commit, with about <KB> KB of text
//   committed before (a long meeting's live transcript); the cost per commit should not grow with the committed
//   text (6 KB against 41 KB in the same run).
// - BM_PartialAndCommitWithCallback/<KB>: the same with an update callback set that reads the update (as a caller
//   showing the live text has); delivering the update must not add a cost that grows with the committed text either,
//   so both rows should stay close to the ones without a callback.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/asr/streaming/PunctuationCommitLayer.hpp"

namespace {

const std::set<std::string> kMarks{".", "?", "!"};

void partials(benchmark::State& state, bool withCallback) {
    auto layer = sonavex::PunctuationCommitLayer::make(60, kMarks, false);
    size_t delivered = 0;
    if (withCallback) layer->setUpdateCallback([&](const sonavex::CommitLayerUpdate&) { ++delivered; });
    int i = 0;
    for (auto _ : state) {
        const auto update = layer->processPartialText(++i % 2 ? "the meeting starts at ten." : "and then we");
        benchmark::DoNotOptimize(update);
        if (i % 1024 == 0) layer->reset();  // keeps the committed text short
    }
    state.counters["delivered"] = static_cast<double>(delivered);
}

void BM_PartialWithoutCallback(benchmark::State& state) { partials(state, false); }
BENCHMARK(BM_PartialWithoutCallback)->Unit(benchmark::kMicrosecond);

void BM_PartialWithCallback(benchmark::State& state) { partials(state, true); }
BENCHMARK(BM_PartialWithCallback)->Unit(benchmark::kMicrosecond);

void BM_ThousandLayersPartial(benchmark::State& state) {
    std::vector<std::shared_ptr<sonavex::PunctuationCommitLayer>> layers;
    size_t delivered = 0;
    for (int i = 0; i < 1000; ++i) {
        layers.push_back(sonavex::PunctuationCommitLayer::make(60, kMarks, false));
        layers.back()->setUpdateCallback([&](const sonavex::CommitLayerUpdate&) { ++delivered; });
    }
    for (auto _ : state) {
        for (auto& layer : layers) layer->processPartialText("and then we");
    }
    state.counters["threads"] = static_cast<double>(platform::process::threadCount());
    state.counters["per_layer"] = benchmark::Counter(static_cast<double>(state.iterations() * layers.size()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ThousandLayersPartial)->Unit(benchmark::kMillisecond);

void partialAndCommit(benchmark::State& state, bool withCallback) {
    const size_t committed = static_cast<size_t>(state.range(0)) * 1024;
    auto layer = sonavex::PunctuationCommitLayer::make(60, kMarks, false);
    size_t seen = 0;
    if (withCallback) {
        layer->setUpdateCallback([&](const sonavex::CommitLayerUpdate& update) { seen += update.totalText.size(); });
    }
    std::string earlier;
    while (earlier.size() < committed) earlier += "the meeting starts at ten. ";
    // Back to the committed size (untimed): each round adds about 12 bytes.
    auto refill = [&] {
        layer->reset();
        layer->processPartialText(earlier);
    };
    refill();
    size_t rounds = 0;
    for (auto _ : state) {
        layer->processPartialText("and then we");
        benchmark::DoNotOptimize(layer->manualCommit());
        if (++rounds % 64 == 0) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
    }
    state.counters["committed_bytes"] = static_cast<double>(layer->committedText().size());
    benchmark::DoNotOptimize(seen);
}

void BM_PartialAndCommit(benchmark::State& state) { partialAndCommit(state, false); }
BENCHMARK(BM_PartialAndCommit)->Arg(6)->Arg(41)->Unit(benchmark::kMicrosecond);

void BM_PartialAndCommitWithCallback(benchmark::State& state) { partialAndCommit(state, true); }
BENCHMARK(BM_PartialAndCommitWithCallback)->Arg(6)->Arg(41)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

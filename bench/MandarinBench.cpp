// Segments about 1 MB of generated Han runs (one per line) with our Jieba HMM segmenter and with jieba.finalseg,
// both over the same converted tables, and prints ours / jieba.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinJiebaHmm.hpp"
#include "tests/support/mandarin/MandarinFixtures.hpp"

namespace {

// Built once. The jieba peer times itself and leaves its converted tables and the text in dir; our
// segmenter then loads those same files.
struct Corpus {
    platform::fs::TemporaryDirectory dir{"sonavex-bench-jieba"};
    std::vector<std::string> lines;
    double peerSeconds = -1;
    std::unique_ptr<sonavex::MandarinJiebaHmm> hmm;

    Corpus() {
        // 1 << 20 is 1048576, the about 1 MB of text.
        const auto peer = sonavex::testsupport::runJiebaPeer("time", dir.path(), 1 << 20, 11);
        // If the peer fails, hmm stays null and peerSeconds stays -1, so the benchmark skips
        // itself instead of running without tables.
        if (peer.status != 0) return;
        // The peer's output must start with a number of seconds, or std::stod throws.
        peerSeconds = std::stod(peer.output);
        hmm = std::make_unique<sonavex::MandarinJiebaHmm>(sonavex::MandarinJiebaHmmTables::load(dir.path()));
        std::istringstream text(platform::fs::readFile(dir.path() / "text.txt"));
        // One Han run per line, each segmented separately below.
        for (std::string line; std::getline(text, line);) lines.push_back(line);
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

double oursSeconds = -1;

void BM_JiebaHmm1MB_Ours(benchmark::State& state) {
    auto& c = corpus();
    if (!c.hmm) {
        state.SkipWithError("jieba peer unavailable (is python3-jieba installed?)");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        size_t words = 0;
        // The word counts are summed so the segmentation results are used.
        for (const auto& line : c.lines) words += c.hmm->segment(line).size();
        benchmark::DoNotOptimize(words);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        // Keeps the fastest of the 3 iterations; -1 marks that no time is set yet.
        oursSeconds = oursSeconds < 0 ? seconds : std::min(oursSeconds, seconds);
    }
}
BENCHMARK(BM_JiebaHmm1MB_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // This builds the corpus, and runs the peer, even if the benchmark was filtered out.
    const double peer = corpus().peerSeconds;
    if (oursSeconds > 0 && peer > 0) {
        std::printf("Jieba HMM, 1 MB of Han text: ours %.4f s, jieba.finalseg %.4f s, ours/jieba %.2f\n", oursSeconds,
                    peer, oursSeconds / peer);
    } else {
        std::printf("Jieba HMM: ours/jieba not measured\n");
    }
    return 0;
}

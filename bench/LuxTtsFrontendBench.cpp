// Phonemizes a 10,000-word English text with the LuxTTS front end and, in the same run, with
// `espeak-ng -q --ipa` over the same text; prints ours / espeak-ng and the load time of the packaged lexicon.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Repeats the six sentences in order until at least 10,000 words are collected.
std::string tenThousandWords() {
    const std::string sentences[] = {
        "On Saturday morning we walked down to the market near the river, because my sister wanted bread.",
        "The weather was cold but bright, and the streets were already busy with families and dogs.",
        "I don't usually get up that early, but it's nice to see the town before it gets crowded.",
        "We bought 2 loaves, some cheese and flowers for $12.50, which is about 10% more than last year.",
        "After that we sat on a bench in the park and talked about work, school and the holidays.",
        "She asked whether I had ever read about the small hotel where the rooms are cheap and quiet.",
    };
    std::string text;
    size_t words = 0;
    // The check runs once per whole sentence, so the total can overshoot 10,000 by up to one
    // sentence's words.
    for (size_t i = 0; words < 10000; ++i) {
        const std::string& s = sentences[i % std::size(sentences)];
        // A space is appended so that sentences don't run together in the text.
        text += s + " ";
        // Words are counted as spaces plus one: the first sentence has 16 spaces, so it counts 17
        // words.
        for (char c : s) words += c == ' ';
        ++words;
    }
    return text;
}

// Built once through setup(). Only the LuxTtsG2p construction is timed as the lexicon load.
struct Setup {
    std::string text = tenThousandWords();
    std::unique_ptr<sonavex::luxtts::LuxTtsG2p> g2p;
    double loadSeconds = -1;
    double peerSeconds = -1;

    Setup() {
        const auto start = Clock::now();
        g2p = std::make_unique<sonavex::luxtts::LuxTtsG2p>();
        loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The directory lives only in the constructor, so all three peer runs must happen here.
        platform::fs::TemporaryDirectory dir{"sonavex-bench-luxtts"};
        const auto file = dir.path() / "text.txt";
        platform::fs::writeFile(file, text);
        // Best of three runs of the peer over the same text.
        for (int i = 0; i < 3; ++i) {
            const std::string cmd = "espeak-ng -q --ipa -v en-us -f '" + file.string() + "' > /dev/null 2>&1";
            const auto t0 = Clock::now();
            // Any non-zero exit, including espeak-ng being absent, stops the loop. peerSeconds
            // then stays at -1 if the first run failed, or keeps the best time so far. Each time
            // includes the process start-up.
            if (std::system(cmd.c_str()) != 0) return;
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            // -1 marks that no time is set yet: the first success stores its time, and later runs
            // keep the minimum.
            peerSeconds = peerSeconds < 0 ? s : std::min(peerSeconds, s);
        }
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Best time of our phonemizer; -1 until the benchmark has run once.
double oursSeconds = -1;

void BM_LuxTtsPhonemize10kWords(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The whole 10,000-word text goes through one call per iteration.
        auto out = s.g2p->phonemize(s.text);
        benchmark::DoNotOptimize(out);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(seconds);
        oursSeconds = oursSeconds < 0 ? seconds : std::min(oursSeconds, seconds);
    }
}
BENCHMARK(BM_LuxTtsPhonemize10kWords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If the benchmark was filtered out, setup() builds Setup here, so the load time is still
    // measured and printed.
    const auto& s = setup();
    std::printf("LuxTTS packaged lexicon load: %.3f s (%zu entries)\n", s.loadSeconds, s.g2p->entries().size());
    // If either side never produced a time, only our time is printed, and it may be the -1
    // sentinel.
    if (oursSeconds > 0 && s.peerSeconds > 0) {
        std::printf("10,000 words: ours %.4f s, espeak-ng %.4f s, ours/espeak-ng %.2f\n", oursSeconds,
                    s.peerSeconds, oursSeconds / s.peerSeconds);
    } else {
        std::printf("10,000 words: ours %.4f s; espeak-ng not available, no ratio\n", oursSeconds);
    }
    return 0;
}

// Vocabulary boosting costs.
// - BM_SessionOwnCostPerAudioMinute: one minute of designed audio (the synthetic CTC models) with a 150-word
//   transcript through VocabularyBoostingSession::rescore, for 10 and 100 terms. The model inference (mel and
//   encoder over every window) is timed on its own in the same iteration and subtracted, leaving the session's own
//   work: keyword search, word timings, the rescoring pass and rescue.
// - BM_CandidateMatchingTreeOverLinear: findCandidateTermsForWord over 200 transcript words for 1,000 terms, once
//   with the BK-tree and once by linear scan, in the same run; prints tree / linear (goal: at most 0.5).
// - BM_LoadOneLongLine / BM_LoadShortLines: CustomVocabularyContext::loadVocabularyFile of a word list of 1 to 16 MiB
//   (the file bound), as one line of words (with accented letters) or as lines of one short term each. The load is
//   linear when the time per MiB (the "per_MiB" counter) stays flat from 1 to 16 MiB.
// - BM_ArpaLoad: ARPALanguageModel::load of a file at the 256 MiB bound, all NULs (0) and NULs after an ARPA header
//   (1), and of a 16 MiB model of ordinary unigram lines (2) for what the header check and line bound cost a real
//   load. "peak_MiB" is how far the process's peak resident memory rose above where it stood before the loads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/vocabulary/ARPALanguageModel.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"
#include "Sonavex/vocabulary/VocabularyBoostingSession.hpp"
#include "tests/support/ctc/SyntheticCtc.hpp"
#include "tests/support/rescoring/RescoringFixtures.hpp"

namespace {

namespace fs = std::filesystem;
using sonavex::testsupport::SyntheticCtc;
namespace fx = sonavex::testsupport::rescoring;
const std::string B = "\xE2\x96\x81";

std::vector<std::string> randomWords(size_t count, uint32_t seed, size_t minLength = 4, size_t maxLength = 9) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> length(minLength, maxLength);
    std::uniform_int_distribution<int> letter(0, 25);
    std::vector<std::string> words;
    for (size_t i = 0; i < count; ++i) {
        std::string w;
        for (size_t n = length(rng); n > 0; --n) w += static_cast<char>('a' + letter(rng));
        words.push_back(std::move(w));
    }
    return words;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_SessionOwnCostPerAudioMinute(benchmark::State& state) {
    const auto terms = static_cast<size_t>(state.range(0));
    const fs::path root = fs::temp_directory_path() / ("vocabulary-bench-" + std::to_string(::getpid()));
    platform::env::set("XDG_DATA_HOME", (root / "data").string());
    SyntheticCtc::registerKernels();
    const fs::path folder = sonavex::CtcModels::defaultCacheDirectory(sonavex::CtcModelVariant::ctc110m);
    SyntheticCtc::writeFolder(folder);
    const auto models = sonavex::CtcModels::loadDirect(folder);

    std::vector<sonavex::CustomVocabularyTerm> vocabulary{sonavex::CustomVocabularyTerm("nebula"),
                                                          sonavex::CustomVocabularyTerm("orbit")};
    for (const auto& w : randomWords(terms - 2, 7)) vocabulary.emplace_back(w);
    const sonavex::VocabularyBoostingSession session(sonavex::CustomVocabularyContext(vocabulary), models);

    // One minute: "nebula" spoken every 4 s, a 150-word transcript (every tenth word a near miss).
    std::vector<sonavex::testsupport::SpokenToken> spoken;
    const int64_t frameSamples = SyntheticCtc::samplesPerFrame;
    for (int64_t frame = 10; frame + 4 < 750; frame += 50) {
        const auto said = SyntheticCtc::say({SyntheticCtc::tokenId(B + "neb"), SyntheticCtc::tokenId("ula")},
                                            frame * frameSamples, 2);
        spoken.insert(spoken.end(), said.begin(), said.end());
    }
    const auto audio = SyntheticCtc::audio(spoken, 60 * 16000);
    std::string text;
    auto filler = randomWords(150, 11, 2, 7);
    for (size_t i = 0; i < filler.size(); i += 10) filler[i] = "nebulo";
    for (const auto& w : filler) text += (text.empty() ? "" : " ") + w;
    const auto tokens = fx::tokens(fx::evenlyTimed(text, 0.4, 0.0));

    double own = 0, total = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        const auto inferenceStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(session.spotter().computeLogProbsChunked(audio));
        const double inference = seconds(inferenceStart);
        const auto start = std::chrono::steady_clock::now();
        auto result = session.rescore(text, tokens, audio);
        const double whole = seconds(start);
        benchmark::DoNotOptimize(result);
        own += std::max(0.0, whole - inference);
        total += whole;
        ++runs;
    }
    state.counters["own_ms_per_audio_min"] = own / static_cast<double>(runs) * 1e3;
    state.counters["total_ms_per_audio_min"] = total / static_cast<double>(runs) * 1e3;
    fs::remove_all(root);
}
BENCHMARK(BM_SessionOwnCostPerAudioMinute)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CandidateMatchingTreeOverLinear(benchmark::State& state) {
    std::vector<sonavex::CustomVocabularyTerm> terms;
    for (const auto& w : randomWords(1000, 3)) terms.emplace_back(w);
    sonavex::VocabularyRescorer rescorer(fx::matrixSpotter(), sonavex::CustomVocabularyContext(terms),
                                         sonavex::VocabularyRescorer::Config::defaults(), nullptr);
    rescorer.useBKTree = true;
    sonavex::VocabularyRescorer withTree = rescorer;
    withTree.bkTree = sonavex::BKTree(terms);
    const auto words = randomWords(200, 5, 3, 8);
    auto run = [&](const sonavex::VocabularyRescorer& r) {
        const auto start = std::chrono::steady_clock::now();
        size_t found = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            const std::vector<std::string> next{words[(i + 1) % words.size()]};
            found += r.findCandidateTermsForWord(words[i], next, 0.55f, std::nullopt).size();
        }
        benchmark::DoNotOptimize(found);
        return seconds(start);
    };
    double tree = 0, linear = 0;
    for (auto _ : state) {
        tree += run(withTree);
        linear += run(rescorer);
    }
    state.counters["tree_over_linear"] = tree / linear;
    state.counters["linear_ms"] = linear / static_cast<double>(state.iterations()) * 1e3;
    state.counters["tree_ms"] = tree / static_cast<double>(state.iterations()) * 1e3;
}
BENCHMARK(BM_CandidateMatchingTreeOverLinear)->Unit(benchmark::kMillisecond)->Iterations(3);

// A word list of `mebibytes` MiB: one line of words, or one short term per line.
std::string wordList(size_t mebibytes, bool oneLine) {
    const auto words = randomWords(4096, 11);
    const size_t size = mebibytes << 20;
    std::string text;
    text.reserve(size + 32);
    for (size_t i = 0; text.size() < size; ++i) {
        text += words[i % words.size()];
        if (oneLine && i % 7 == 3) text += "\xC3\xA9";  // an accented letter now and then
        text += oneLine ? ' ' : '\n';
    }
    text.resize(size);
    return text;
}

void loadBench(benchmark::State& state, bool oneLine) {
    const auto mebibytes = static_cast<size_t>(state.range(0));
    platform::fs::TemporaryDirectory dir("vocabulary-load-bench");
    const fs::path file = dir.path() / "terms.txt";
    platform::fs::writeFile(file, wordList(mebibytes, oneLine));
    size_t terms = 0;
    for (auto _ : state) {
        const auto vocabulary = sonavex::CustomVocabularyContext::loadVocabularyFile(file);
        terms = vocabulary.terms.size();
        benchmark::DoNotOptimize(terms);
    }
    state.counters["terms"] = static_cast<double>(terms);
    state.counters["per_MiB"] = benchmark::Counter(static_cast<double>(state.iterations() * mebibytes),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_LoadOneLongLine(benchmark::State& state) { loadBench(state, true); }
BENCHMARK(BM_LoadOneLongLine)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadShortLines(benchmark::State& state) { loadBench(state, false); }
BENCHMARK(BM_LoadShortLines)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

// A "Vm...:" line of /proc/self/status, in KiB.
double statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) != 0) continue;
        std::istringstream fields(line.substr(key.size() + 1));
        double kib = 0;
        fields >> kib;
        return kib;
    }
    return 0;
}

void BM_ArpaLoad(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    platform::fs::TemporaryDirectory dir("arpa-load-bench");
    const fs::path file = dir.path() / "model.arpa";
    if (kind == 2) {
        std::string text = "\\data\\\nngram 1=1\n\n\\1-grams:\n";
        const auto words = randomWords(4096, 13);
        for (size_t i = 0; text.size() < (size_t{16} << 20); ++i)
            text += "-" + std::to_string(1 + i % 7) + ".25\t" + words[i % words.size()] + std::to_string(i) + "\t-0.5\n";
        text += "\\end\\\n";
        platform::fs::writeFile(file, text);
    } else {
        platform::fs::writeFile(file, kind == 1 ? "\\data\\\nngram 1=1\n\n\\1-grams:\n" : "");
        fs::resize_file(file, sonavex::ARPALanguageModel::maxFileBytes);  // sparse: reads as NULs, costs no disk
    }
    // Writing 5 to clear_refs resets the peak to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = statusKiB("VmRSS");
    size_t unigrams = 0;
    for (auto _ : state) {
        try {
            unigrams = sonavex::ARPALanguageModel::load(file).unigrams.size();
        } catch (const sonavex::ARPAError&) {
            unigrams = 0;
        }
        benchmark::DoNotOptimize(unigrams);
    }
    state.counters["peak_MiB"] = (statusKiB("VmHWM") - before) / 1024.0;
    state.counters["unigrams"] = static_cast<double>(unigrams);
}
BENCHMARK(BM_ArpaLoad)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();

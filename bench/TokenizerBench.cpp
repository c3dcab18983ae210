// Encodes one corpus with our SentencePiece tokenizer and with the reference library, on the same trained models,
// and loads Japanese unigram models of about 4k and 32k pieces with both; prints how much time ours takes relative
// to the reference for each pair (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/SentencePieceTokenizer.hpp"
#include "tests/foundation/TokenizerCorpus.hpp"

namespace {

using tokenizer_fixtures::ModelType;

struct Fixture {
    std::string name;
    std::unique_ptr<sonavex::SentencePieceTokenizer> ours;
    std::unique_ptr<sentencepiece::SentencePieceProcessor> reference;
    const std::vector<std::string>* lines = nullptr;
};

// A model to load, as bytes in memory, so that both loaders parse the same data without touching the disk.
struct LoadFixture {
    std::string name;
    std::string bytes;
    size_t pieces = 0;
};

std::vector<std::string> gLines, gJapaneseLines;
std::vector<Fixture> gFixtures;
std::vector<LoadFixture> gLoads;

// Japanese-like text as a unigram model sees it: no blanks, words of kanji with kana endings, katakana and hiragana
// runs, drawn with Zipf frequencies from a large word list, so that a large vocabulary has pieces to find. Nearly
// every piece is multi-byte UTF-8, which leaves the low slots of a double array to few nodes.
std::vector<std::string> makeJapaneseLines(size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto below = [&](std::uint32_t n) { return static_cast<char32_t>(rng() % n); };
    auto append = [](std::string& out, char32_t c) {  // three-byte UTF-8: every scalar here is in U+0800..U+FFFF
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    };
    std::vector<std::string> words(40000);
    for (auto& word : words) {
        const auto kind = below(10);
        if (kind < 4) {
            for (auto k = 1 + below(3); k > 0; --k) append(word, 0x4E00 + below(3000));
            for (auto k = below(3); k > 0; --k) append(word, 0x3041 + below(0x56));
        } else if (kind < 7) {
            for (auto k = 2 + below(5); k > 0; --k) append(word, 0x30A1 + below(0x5A));
        } else {
            for (auto k = 1 + below(4); k > 0; --k) append(word, 0x3041 + below(0x56));
        }
    }
    std::vector<double> weights(words.size());
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::vector<std::string> lines(count);
    for (auto& line : lines)
        for (auto k = 5 + below(21); k > 0; --k) line += words[pick(rng)];
    return lines;
}

// Trains a unigram model of about `pieces` pieces on `lines` and returns its bytes.
std::string trainJapanese(const std::filesystem::path& folder, const std::vector<std::string>& lines, size_t pieces) {
    const auto input = folder / "japanese.txt";
    if (!std::filesystem::exists(input)) {
        std::string text;
        for (const auto& line : lines) text += line + '\n';
        platform::fs::writeFile(input, text);
    }
    const auto prefix = folder / ("unigram-ja-" + std::to_string(pieces));
    const std::unordered_map<std::string, std::string> args = {
        {"input", input.string()},        {"model_prefix", prefix.string()}, {"model_type", "unigram"},
        {"vocab_size", std::to_string(pieces)}, {"character_coverage", "0.9995"}, {"hard_vocab_limit", "false"},
        {"num_threads", "4"},             {"minloglevel", "2"},
    };
    if (!sentencepiece::SentencePieceTrainer::Train(args).ok()) return {};
    return platform::fs::readFile(prefix.string() + ".model");
}

void oursLoad(benchmark::State& state, const LoadFixture* f) {
    for (auto _ : state) {
        sonavex::SentencePieceTokenizer tokenizer(f->bytes);
        benchmark::DoNotOptimize(tokenizer.pieces().data());
    }
    state.counters["pieces"] = static_cast<double>(f->pieces);
}

void referenceLoad(benchmark::State& state, const LoadFixture* f) {
    for (auto _ : state) {
        sentencepiece::SentencePieceProcessor processor;
        if (!processor.LoadFromSerializedProto(f->bytes).ok()) state.SkipWithError("the reference cannot load it");
        benchmark::DoNotOptimize(&processor);
    }
    state.counters["pieces"] = static_cast<double>(f->pieces);
}

void oursEncode(benchmark::State& state, const Fixture* f) {
    size_t tokens = 0;
    const auto& lines = *f->lines;
    for (auto _ : state) {
        for (const auto& line : lines) {
            auto ids = f->ours->encode(line);
            tokens += ids.size();
            benchmark::DoNotOptimize(ids.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    state.counters["tokens/line"] = static_cast<double>(tokens) / static_cast<double>(state.iterations() * lines.size());
}

void referenceEncode(benchmark::State& state, const Fixture* f) {
    size_t tokens = 0;
    std::vector<int> ids;
    const auto& lines = *f->lines;
    for (auto _ : state) {
        for (const auto& line : lines) {
            f->reference->Encode(line, &ids).IgnoreError();
            tokens += ids.size();
            benchmark::DoNotOptimize(ids.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
    state.counters["tokens/line"] = static_cast<double>(tokens) / static_cast<double>(state.iterations() * lines.size());
}

// Collects each run's time per iteration so that the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The median of repetitions when there are any, otherwise the single run.
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.str()))
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[run.run_name.str()] = run.GetAdjustedCPUTime();
                medians_.insert(run.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Every "ours/NAME" beside its "reference/NAME", loads included ("load/ours/NAME").
    void printRatios() const {
        for (const auto& [name, time] : times_) {
            const auto at = name.find("ours/");
            if (at == std::string::npos) continue;
            const std::string rest = name.substr(at + 5);
            auto theirs = times_.find(name.substr(0, at) + "reference/" + rest);
            if (theirs == times_.end()) continue;
            std::printf("%-5s %-20s ours / reference time: %.2f\n", at == 0 ? "" : name.substr(0, at - 1).c_str(),
                        rest.c_str(), time / theirs->second);
        }
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    platform::fs::TemporaryDirectory folder("sonavex-bench-spm");
    const auto training = tokenizer_fixtures::makeLines(3000, 11, false);
    gLines = tokenizer_fixtures::makeLines(3000, 23, true);
    for (auto [type, bytes] : {std::pair{ModelType::unigram, false}, std::pair{ModelType::unigram, true},
                               std::pair{ModelType::bpe, false}}) {
        const auto trained = tokenizer_fixtures::trainModel(folder.path(), type, bytes, training);
        Fixture f;
        f.name = trained.path.stem().string();
        f.ours = std::make_unique<sonavex::SentencePieceTokenizer>(platform::fs::readFile(trained.path));
        f.reference = std::make_unique<sentencepiece::SentencePieceProcessor>();
        if (!f.reference->Load(trained.path.string()).ok()) return 1;
        f.lines = &gLines;
        gFixtures.push_back(std::move(f));
    }
    // The Japanese models: load at 4k and 32k pieces, and encoding with the larger one on text like its training's.
    const auto japanese = makeJapaneseLines(20000, 31);
    gJapaneseLines = makeJapaneseLines(1000, 47);
    for (size_t pieces : {4000, 32000}) {
        LoadFixture load;
        load.name = "unigram-ja-" + std::to_string(pieces / 1000) + "k";
        load.bytes = trainJapanese(folder.path(), japanese, pieces);
        if (load.bytes.empty()) return 1;
        Fixture f;
        f.name = load.name;
        f.ours = std::make_unique<sonavex::SentencePieceTokenizer>(load.bytes);
        f.reference = std::make_unique<sentencepiece::SentencePieceProcessor>();
        if (!f.reference->LoadFromSerializedProto(load.bytes).ok()) return 1;
        f.lines = &gJapaneseLines;
        load.pieces = f.ours->pieces().size();
        gFixtures.push_back(std::move(f));
        gLoads.push_back(std::move(load));
    }
    for (const auto& f : gFixtures) {
        benchmark::RegisterBenchmark(("ours/" + f.name).c_str(), oursEncode, &f);
        benchmark::RegisterBenchmark(("reference/" + f.name).c_str(), referenceEncode, &f);
    }
    for (const auto& f : gLoads) {
        benchmark::RegisterBenchmark(("load/ours/" + f.name).c_str(), oursLoad, &f)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("load/reference/" + f.name).c_str(), referenceLoad, &f)
            ->Unit(benchmark::kMillisecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

// Encodes one corpus with our SentencePiece tokenizer and with the reference library, on the same trained models,
// and prints how much time ours takes per line relative to the reference (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <sentencepiece_processor.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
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
};

std::vector<std::string> gLines;
std::vector<Fixture> gFixtures;

void oursEncode(benchmark::State& state, const Fixture* f) {
    size_t tokens = 0;
    for (auto _ : state) {
        for (const auto& line : gLines) {
            auto ids = f->ours->encode(line);
            tokens += ids.size();
            benchmark::DoNotOptimize(ids.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gLines.size()));
    state.counters["tokens/line"] = static_cast<double>(tokens) / static_cast<double>(state.iterations() * gLines.size());
}

void referenceEncode(benchmark::State& state, const Fixture* f) {
    size_t tokens = 0;
    std::vector<int> ids;
    for (auto _ : state) {
        for (const auto& line : gLines) {
            f->reference->Encode(line, &ids).IgnoreError();
            tokens += ids.size();
            benchmark::DoNotOptimize(ids.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gLines.size()));
    state.counters["tokens/line"] = static_cast<double>(tokens) / static_cast<double>(state.iterations() * gLines.size());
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
    void printRatios() const {
        for (const auto& f : gFixtures) {
            auto ours = times_.find("ours/" + f.name), theirs = times_.find("reference/" + f.name);
            if (ours == times_.end() || theirs == times_.end()) continue;
            std::printf("%-14s ours / reference time: %.2f\n", f.name.c_str(), ours->second / theirs->second);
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
        gFixtures.push_back(std::move(f));
    }
    for (const auto& f : gFixtures) {
        benchmark::RegisterBenchmark(("ours/" + f.name).c_str(), oursEncode, &f);
        benchmark::RegisterBenchmark(("reference/" + f.name).c_str(), referenceEncode, &f);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}

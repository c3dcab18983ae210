// Merging and seam repair of a 2-hour recording's chunk decodes: the long-audio path's own work, without models.
// Reports the time per audio hour; the merge alone at half an hour and at eight hours shows it stays flat.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
#include "tests/support/longaudio/FrameCodedRecognizer.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;

namespace {
constexpr int64_t kTwoHours = 2LL * 3600 * 16000;

// The chunk decodes of the v3 plan (187-frame chunks every 162 frames), with a lost 20-frame stretch at every
// seam so that repair has gaps to refill.
std::vector<std::vector<ChunkToken>> chunkDecodes(int64_t samples = kTwoHours) {
    std::vector<std::vector<ChunkToken>> chunks;
    const int64_t frames = samples / kCodedFrame;
    for (int64_t start = 0; start < frames; start += 162) {
        std::vector<ChunkToken> tokens;
        const int64_t end = std::min(frames, start + 187);
        const int64_t lostFrom = end == frames ? end : end - 45;
        for (int64_t f = start; f < end; ++f)
            if (f < lostFrom) tokens.push_back({codedToken(f), f, 0.9f, 1});
        chunks.push_back(std::move(tokens));
    }
    return chunks;
}
}  // namespace

static void BM_MergeAndRepairTwoHours(benchmark::State& state) {
    auto processor = ChunkProcessor::make(std::make_shared<FrameCodedSource>(kTwoHours));
    auto script = std::make_shared<DecodeScript>();
    script->missTailFrames = 44;
    FrameCodedRecognizer recognizer(script);
    const auto chunks = chunkDecodes();
    const auto vocabulary = recognizer.vocabulary();
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto cases = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    for (auto _ : state) {
        sonavex::MergedChunkTokens joined(chunks.front());
        for (size_t i = 1; i < chunks.size(); ++i) processor.mergeChunk(joined, chunks[i], safe, cases);
        auto merged = joined.take();
        merged = ChunkProcessor::enforceMonotonicTimestamps(std::move(merged));
        merged = processor.collapseSeamWordDuplicates(merged, vocabulary);
        // The scripted recognizer's window reads stand in for model time; the threshold scan reads the whole file.
        const float threshold = processor.adaptiveSpeechRmsThreshold();
        merged = processor.repairSeamGaps(merged, recognizer, 2, 240000, 1.5, threshold, safe, vocabulary, std::nullopt);
        benchmark::DoNotOptimize(merged.data());
    }
    state.counters["audio_hours"] = 2.0;
    state.counters["seconds_per_audio_hour"] =
        benchmark::Counter(2.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeAndRepairTwoHours)->Unit(benchmark::kMillisecond)->Iterations(3);

// The merge alone over `range(0)` minutes of chunk decodes.
static void BM_MergeChunks(benchmark::State& state) {
    const double hours = static_cast<double>(state.range(0)) / 60.0;
    auto processor = ChunkProcessor::make(std::make_shared<FrameCodedSource>(kTwoHours));
    FrameCodedRecognizer recognizer(std::make_shared<DecodeScript>());
    const auto chunks = chunkDecodes(state.range(0) * 60 * 16000);
    const auto vocabulary = recognizer.vocabulary();
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
    const auto cases = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    for (auto _ : state) {
        MergedChunkTokens joined(chunks.front());
        for (size_t i = 1; i < chunks.size(); ++i) processor.mergeChunk(joined, chunks[i], safe, cases);
        benchmark::DoNotOptimize(joined.tokens().data());
    }
    state.counters["seconds_per_audio_hour"] =
        benchmark::Counter(hours, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeChunks)->Arg(30)->Arg(480)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

/*
 * Splits a long recording into overlapping chunks, decodes each chunk separately and stitches the
 * per-chunk token lists into one ASRResult. process builds a worker pool, takes chunk size, stride
 * and warm-up prefix from chunkLayout, lays out every chunk window up front, then decodes the
 * chunks concurrently in a TaskGroup, each into its own slot. The slots are then folded left to
 * right with mergeChunk, their timestamps forced non-decreasing, seam duplicates collapsed and, if
 * configured, seam gaps repaired. For v3 models without mel chunk context, with
 * dualDecodeArbitration set, processWithDualDecodeArbitration instead probes three start plans on
 * the first chunks, picks one, and decodes the rest of it sequentially. buildResult turns the
 * merged tokens into text, timings and confidence.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/TaskGroup.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
#include "Sonavex/asr/longaudio/ChunkRecognizer.hpp"

namespace sonavex {

namespace {
// Samples per decoder frame; chunk starts, prefixes and frame offsets are derived in multiples of
// this.
constexpr int64_t kFrame = ChunkProcessor::frameSamples;
constexpr int64_t kModelSamples = ChunkProcessor::modelWindowSamples;
// Fixed chunk length, in samples, shared by all three plans of the dual-decode arbitration.
constexpr int64_t kArbitrationChunk = 239360;
// Upper bound on a warm-up prefix in the arbitration path; warmupOf takes the smaller of this and
// the chunk start.
constexpr int64_t kWarmupCap = 8960;
const char* kMisaligned = "Token, timestamp, and confidence arrays are misaligned";

// Turns one inference into per-token records. A nullopt from chunkTokensFromHypothesis becomes a
// processingFailed error, so callers only ever receive complete lists.
std::vector<ChunkToken> zipOrThrow(const ChunkInference& inference) {
    auto tokens = chunkTokensFromHypothesis(inference);
    if (!tokens) throw ASRError::processingFailed(kMisaligned);
    return std::move(*tokens);
}

// Stable, so tokens sharing a timestamp keep the order the merge left them in.
void sortByTimestamp(std::vector<ChunkToken>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
}

// Also true for an empty string; the result is passed to calculateConfidence as the blank-text
// flag.
bool isBlankText(const std::string& s) {
    for (char32_t c : platform::text::scalars(s))
        if (!platform::text::isWhitespace(c)) return false;
    return true;
}

}  // namespace

// Unzips the tokens into four parallel arrays in token order, the form that the recognizer's text,
// timing and confidence calls take.
ASRResult ChunkProcessor::buildResult(ChunkRecognizer& recognizer, const std::vector<ChunkToken>& tokens,
                                      std::chrono::steady_clock::time_point startTime) const {
    std::vector<int64_t> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const auto& t : tokens) {
        ids.push_back(t.token);
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    // Taken before text and timing conversion, so processingTime does not include them.
    const double processingTime = platform::secondsSince(startTime);
    ASRResult result;
    result.text = recognizer.convertTokensToText(ids);
    result.tokenTimings = recognizer.createTokenTimings(ids, timestamps, confidences, durations);
    result.confidence = recognizer.calculateConfidence(static_cast<int64_t>(ids.size()), isBlankText(result.text),
                                                       confidences);
    // Uses the whole recording length, not the speech end; e.g. 480000 samples at a sampleRate of
    // 16000 gives 30.0 seconds.
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(recognizer.config().sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult ChunkProcessor::process(ChunkRecognizer& recognizer, std::chrono::steady_clock::time_point startTime,
                                  const ChunkProgressHandler& progressHandler,
                                  std::optional<Language> language) const {
    // Copied once; every later decision in this call reads this copy.
    const ASRConfig config = recognizer.config();

    // Worker pool: the recognizer itself plus clones over the same loaded models.
    std::vector<std::shared_ptr<ChunkRecognizer>> clones;
    std::vector<ChunkRecognizer*> workers{&recognizer};
    const int64_t wanted = std::max<int64_t>(1, config.parallelChunkConcurrency);
    // The recognizer fills slot 0, so a concurrency of 4 asks for three clones; a value below 1 is
    // treated as 1.
    for (int64_t i = 1; i < wanted; ++i) {
        auto clone = recognizer.makeWorkerClone();
        // One failed clone drops every clone made so far, so decoding continues on the recognizer
        // alone rather than with a partial pool.
        if (!clone) {
            clones.clear();
            workers = {&recognizer};
            break;
        }
        workers.push_back(clone.get());
        // clones owns the shared pointers, which keeps the raw pointers in workers valid until
        // process returns.
        clones.push_back(std::move(clone));
    }

    const auto version = recognizer.loadedModelVersion();
    const bool isV3 = version == AsrModelVersion::v3;
    // Mel chunk context is on by default for every version except v3; the config override wins
    // either way.
    const bool melChunkContext = config.melChunkContextOverride.value_or(!isV3);
    // Decoder state depth: one layer for tdtCtc110m, two for every other version and when no
    // version is loaded.
    const int64_t decoderLayers = version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    // Arbitration replaces the whole chunk path below and returns its own result.
    if (config.dualDecodeArbitration && !melChunkContext && isV3) {
        return processWithDualDecodeArbitration(recognizer, workers, decoderLayers, kModelSamples, *version, startTime,
                                                progressHandler, language);
    }

    const ChunkLayout layout = chunkLayout(melChunkContext, version);
    // chunkLayout gives a warm-up prefix only for v3 without mel context, so both conditions
    // describe the same case here.
    const bool silenceAligned = (!melChunkContext && isV3) || layout.warmupPrefixSamples >= 1;
    // Warm-up prefixes are offered to the silence-aligned planner only when the layout has one to
    // give.
    const auto plan = silenceAligned ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                                 layout.warmupPrefixSamples >= 1)
                                     : regularChunkStarts(layout.strideSamples);
    const bool trimSpeechEnd = isV3 || version == AsrModelVersion::tdtJa;
    // Without trimming, speechEnd equals totalSamples and never shortens a chunk.
    const int64_t speechEnd = trimSpeechEnd ? speechEndSamples() : totalSamples;

    // Where every chunk lies depends only on the plan and the speech end, so the chunks are laid out first. The
    // recording's final chunk is decoded as the last one even when speech-end trimming stopped it short of the
    // recording's end: the decoder's last-chunk flush emits the token on its final frames, which would otherwise
    // be lost for good.
    struct ChunkWindow {
        // start is where a chunk's own audio begins; chunkEnd is its nominal end and may pass
        // totalSamples; readStart and stop bound the samples actually read, including context or
        // prefix; offset is the sample whose frame counts as global frame zero.
        int64_t start, chunkEnd, clampedEnd, readStart, stop, leftContext, offset;
        // Set only for chunks with a warm-up prefix: the global frame before which decoded tokens
        // are dropped.
        std::optional<int64_t> emitAfter;
        bool isLast;
    };
    std::vector<ChunkWindow> windows;
    {
        // Every plan begins with a decision at sample 0, so front() exists.
        int64_t start = plan.front().start;
        bool warm = plan.front().useWarmupPrefix;
        size_t chunkIndex = 0;
        while (start < totalSamples) {
            // The first chunk never gets a prefix; later prefixes are capped by start so readStart
            // cannot go below 0.
            int64_t prefix = (chunkIndex != 0 && warm) ? std::min(start, layout.warmupPrefixSamples) : 0;
            if (trimSpeechEnd) {
                const int64_t span = std::max(layout.chunkSamples - prefix, kFrame);
                const int64_t remainingSpeech = std::min(totalSamples, speechEnd) - start;
                // A chunk that reaches the end and still has speech left widens its prefix to fill
                // the model window: with a 20-frame chunk and 5 frames of speech left, extra is 15
                // frames, limited to start floored to a frame.
                if (start >= 1 && start + span >= totalSamples && remainingSpeech >= 1) {
                    const int64_t extra = (layout.chunkSamples - remainingSpeech) / kFrame * kFrame;
                    if (extra >= 1) prefix = std::max(prefix, std::min(extra, start / kFrame * kFrame));
                }
            }
            // Prefix samples come out of the chunk's budget, so the chunk reaches at least one
            // frame past start whatever the prefix.
            const int64_t chunkEnd = start + std::max(layout.chunkSamples - prefix, kFrame);
            const int64_t clampedEnd = std::min(chunkEnd, totalSamples);
            // Stops when nothing of the recording lies past start.
            if (start >= clampedEnd) break;
            // Only the chunk that reaches the recording's end is cut at the speech end; earlier
            // chunks keep their full length.
            const int64_t stop =
                (trimSpeechEnd && chunkEnd >= totalSamples) ? std::min(speechEnd, clampedEnd) : clampedEnd;
            // Speech ended at or before this start, so no further chunk has audio to decode.
            if (start >= stop) break;
            // Mel context is read only for later chunks without a prefix; prefix chunks take their
            // left audio from the prefix instead.
            const int64_t leftContext = (prefix < 1 && chunkIndex != 0) ? layout.melContextSamples : 0;
            // Reading backs up by whichever is larger, context or prefix.
            const int64_t readStart = start - std::max(leftContext, prefix);
            // Prefix chunks count frames from readStart and drop tokens before start's frame;
            // other chunks count from start, with contextFrameAdjustment covering the context.
            windows.push_back({start, chunkEnd, clampedEnd, readStart, stop, leftContext,
                             prefix < 1 ? start : readStart,
                             prefix < 1 ? std::nullopt : std::optional<int64_t>(start / kFrame),
                             chunkEnd >= totalSamples});
            ++chunkIndex;
            if (chunkEnd >= totalSamples) break;
            // Once the plan runs out, chunks continue on the regular stride without warm-up.
            const ChunkStartDecision next = chunkIndex < plan.size()
                                                ? plan[chunkIndex]
                                                : ChunkStartDecision{start + layout.strideSamples, false};
            start = next.start;
            warm = next.useWarmupPrefix;
        }
        if (!windows.empty()) windows.back().isLast = true;
    }

    // One task per chunk, at most one per worker at a time: a task decodes on the worker its slot names, so no two
    // chunks ever share a recognizer. The first failure (or the caller's cancellation) stops the rest; the group
    // joins every task on the way out, whatever happens here.
    std::vector<std::optional<std::vector<ChunkToken>>> slots(windows.size());
    // One concurrent slot per worker, so the slot index passed to a task doubles as its worker
    // index.
    platform::TaskGroup group(workers.size());
    for (size_t chunkIndex = 0; chunkIndex < windows.size(); ++chunkIndex) {
        // Checked before each chunk is queued, so cancellation stops new work without waiting for
        // the loop to end.
        platform::checkCancellation();
        // A chunk's samples are read only once a worker is free for it.
        group.waitForFreeSlot();
        // Copied into the task, which may run after this iteration moves on.
        const ChunkWindow window = windows[chunkIndex];
        // Covers readStart through stop, so context or prefix audio is included.
        auto samples = readSamples(window.readStart, window.stop - window.readStart);
        // slots, workers, language and decoderLayers are captured by reference and stay alive
        // because the group joins every task before process returns.
        group.add([&, window, chunkIndex, samples = std::move(samples)](size_t slot) mutable {
            platform::checkCancellation();
            // A fresh decoder state per chunk: no decoder state is carried across a seam, which is
            // why the chunks can run in parallel.
            TdtDecoderState state = TdtDecoderState::make(decoderLayers);
            state.reset();
            // An empty read still fills its slot, with no tokens.
            if (samples.empty()) {
                slots[chunkIndex].emplace();
                return;
            }
            const auto count = static_cast<int64_t>(samples.size());
            // Zero-padded up to the model window; originalLength below keeps the real sample
            // count.
            if (count < kModelSamples) samples.resize(static_cast<size_t>(kModelSamples), 0.0f);
            // Frames of audio past the left context, rounded up: 5 frames plus 100 samples with no
            // context gives 6.
            const auto frames = static_cast<int64_t>(
                std::ceil(static_cast<double>(count - window.leftContext) / static_cast<double>(kFrame)));
            InferenceRequest request;
            request.originalLength = count;
            request.actualAudioFrames = frames;
            request.contextFrameAdjustment = window.leftContext / kFrame;
            request.isLastChunk = window.isLast;
            request.globalFrameOffset = window.offset / kFrame;
            request.language = language;
            request.emitTokensAfterGlobalFrame = window.emitAfter;
            // Prefix chunks start their time index at 0 of the read window.
            if (window.emitAfter) request.initialTimeIndexOverride = 0;
            auto inference = workers[slot]->executeMLInferenceWithTimings(samples, state, request);
            slots[chunkIndex] = zipOrThrow(inference);
        });

        // Progress is reported as chunks are queued rather than finished, and not for the final
        // chunk; e.g. clampedEnd 160000 of 480000 reports 0.333.
        if (progressHandler && window.chunkEnd < totalSamples) {
            double fraction = static_cast<double>(window.clampedEnd) / static_cast<double>(totalSamples);
            // A 0/0 division reports 0 rather than NaN.
            if (std::isnan(fraction)) fraction = 0;
            progressHandler(std::clamp(fraction, 0.0, 1.0));
        }
    }
    // Joins all tasks; the second cancellation check catches a cancel during the last tasks.
    group.wait();
    platform::checkCancellation();

    std::vector<std::vector<ChunkToken>> lists;
    for (auto& s : slots)
        if (s) lists.push_back(std::move(*s));
    std::vector<ChunkToken> merged;
    // One chunk needs no merge, only the non-decreasing timestamp pass.
    if (lists.size() == 1) {
        merged = enforceMonotonicTimestamps(std::move(lists.front()));
    } else if (lists.size() >= 2) {
        // Vocabulary-derived sets are built once per call and reused for every seam.
        const TokenVocabulary vocabulary = recognizer.vocabulary();
        const auto safe = spliceSafeTokenIds(vocabulary);
        const auto caseVariants = caseVariantCanonicalIds(vocabulary);
        // Each later chunk is merged against the running result, not against its neighbour alone.
        MergedChunkTokens joined(std::move(lists.front()));
        for (size_t i = 1; i < lists.size(); ++i) mergeChunk(joined, lists[i], safe, caseVariants);
        merged = joined.take();
        // Splices can leave a token earlier than the one before it, so timestamps are forced
        // non-decreasing before seam cleanup.
        merged = enforceMonotonicTimestamps(std::move(merged));
        merged = collapseSeamWordDuplicates(merged, vocabulary);
        // Repair runs on workers[0], the recognizer itself, after all chunk tasks have been
        // joined.
        if (merged.size() >= 2 && config.seamGapRepair) {
            const TokenVocabulary repairVocabulary = recognizer.vocabulary();
            const auto repairSafe = spliceSafeTokenIds(repairVocabulary);
            const float threshold = adaptiveSpeechRmsThreshold();
            merged = repairSeamGaps(merged, *workers[0], decoderLayers, kModelSamples,
                                    config.seamGapRepairMinGapSeconds, threshold, repairSafe, repairVocabulary,
                                    language);
        }
    }
    // With no engaged slots, merged stays empty and the result has no tokens.
    return buildResult(recognizer, merged, startTime);
}

// Same final-chunk prefix widening as the layout loop in process, with w as the prefix. The chunk
// that reaches the recording end is cut at the speech end; others end at their nominal end.
// Returns read start, sample count, the possibly widened prefix and whether the chunk reaches the
// end, or nullopt when no audio lies between s and the end.
std::optional<ChunkProcessor::ArbitrationWindow> ChunkProcessor::arbitrationWindow(int64_t s, int64_t chunkSamples,
                                                                                 int64_t w, int64_t speechEnd) const {
    const int64_t T = totalSamples;
    const int64_t remaining = std::min(T, speechEnd) - s;
    if (s + std::max(chunkSamples - w, kFrame) >= T && s >= 1 && remaining >= 1) {
        const int64_t extra = (chunkSamples - remaining) / kFrame * kFrame;
        if (extra >= 1) w = std::max(w, std::min(extra, s / kFrame * kFrame));
    }
    const int64_t nominalEnd = s + std::max(chunkSamples - w, kFrame);
    // e.g. s 200000, chunk 239360, w 0 and T 300000: nominalEnd 439360 passes T, so end becomes
    // min(speechEnd, T).
    const int64_t end = nominalEnd < T ? nominalEnd : std::min(speechEnd, T);
    if (s >= std::min(nominalEnd, T) || s >= end) return std::nullopt;
    return ArbitrationWindow{s - w, end - (s - w), w, nominalEnd >= T};
}

// Decodes one chunk synchronously on the given recognizer with a fresh decoder state, so results
// do not depend on earlier chunks.
std::vector<ChunkToken> ChunkProcessor::decodeOneChunk(int64_t s, int64_t chunkSamples, int64_t warmup,
                                                       int64_t speechEnd, bool finalChunk,
                                                       ChunkRecognizer& recognizer, int64_t decoderLayers,
                                                       int64_t maxModelSamples,
                                                       std::optional<Language> language) const {
    const auto window = arbitrationWindow(s, chunkSamples, warmup, speechEnd);
    // A chunk with no audio yields no tokens instead of an error.
    if (!window) return {};
    auto samples = readSamples(window->readStart, window->count);
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    if (window->count < maxModelSamples) samples.resize(static_cast<size_t>(maxModelSamples), 0.0f);
    // Frame count rounded up: count of 3 frames plus one sample gives 4. No context is subtracted
    // because this path reads none.
    const int64_t frames = (window->count + kFrame - 1) / kFrame;
    const bool warm = window->warmup > 0;
    // The recording's final chunk flushes the decoder even when the speech end stopped it short of the end.
    InferenceRequest request;
    request.originalLength = window->count;
    request.actualAudioFrames = frames;
    // finalChunk lets the plan's last decodable chunk flush even when it ends before the recording
    // does.
    request.isLastChunk = window->reachesEnd || finalChunk;
    // Warm chunks count frames from the read start and drop tokens before s's frame; cold chunks
    // count from s.
    request.globalFrameOffset = warm ? window->readStart / kFrame : s / kFrame;
    request.language = language;
    if (warm) {
        request.emitTokensAfterGlobalFrame = s / kFrame;
        request.initialTimeIndexOverride = 0;
    }
    auto inference = recognizer.executeMLInferenceWithTimings(samples, state, request);
    return zipOrThrow(inference);
}

// Decodes the first chunk once, then chunks 1 to probes under each plan, picks one plan from token
// counts, confidence and agreement with plan C, and decodes the rest of that plan in order. Every
// decode runs sequentially on one recognizer, so progress and choice are reproducible for the same
// audio.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(ChunkRecognizer& recognizer,
                                                           const std::vector<ChunkRecognizer*>& workers,
                                                           int64_t decoderLayers, int64_t maxModelSamples,
                                                           AsrModelVersion /*modelVersion*/,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const ChunkProgressHandler& progressHandler,
                                                           std::optional<Language> language) const {
    AppLogger probeLogger("ChunkProcessor");
    const int64_t stride = strideSamples(kArbitrationChunk);
    const int64_t speechEnd = speechEndSamples();
    // A: silence-aligned without warm-up; B: silence-aligned with warm-up prefixes; C: the regular
    // stride.
    auto planA = silenceAlignedChunkStarts(kArbitrationChunk, stride, false);
    auto planB = silenceAlignedChunkStarts(kArbitrationChunk, stride, true);
    auto planC = regularChunkStarts(stride);
    // Only one worker is used; the pool is not run in parallel here.
    ChunkRecognizer& decoder = workers.empty() ? recognizer : *workers.front();
    // No prefix unless the decision asks for one, and never longer than the start itself or
    // kWarmupCap.
    auto warmupOf = [](const ChunkStartDecision& d) { return d.useWarmupPrefix ? std::min(d.start, kWarmupCap) : 0; };
    // The probe compares the plans decision by decision, over the decisions all three were planned with.
    const size_t planned = std::min({planA.size(), planB.size(), planC.size()});
    // A silence-aligned plan may pull its last start so far forward that its last chunk ends before the recording:
    // like the main driver, the plan then goes on a stride at a time until a chunk reaches the end.
    auto reachEnd = [&](std::vector<ChunkStartDecision>& plan, bool withWarmup) {
        for (;;) {
            const int64_t start = plan.back().start;
            const int64_t warmup = withWarmup ? warmupOf(plan.back()) : 0;
            // A warm-up prefix shortens the chunk, so plan B can need more continuation starts
            // than A.
            if (start + std::max(kArbitrationChunk - warmup, kFrame) >= totalSamples) break;
            plan.push_back({start + stride, false});
        }
    };
    reachEnd(planA, false);
    reachEnd(planB, true);
    reachEnd(planC, false);
    // The index of each plan's final chunk that has audio to decode (plan B with its warm-up prefixes).
    auto finalIndex = [&](const std::vector<ChunkStartDecision>& plan, bool withWarmup) {
        // Stays 0 when no later index has audio, so the first chunk is then treated as final.
        size_t last = 0;
        for (size_t j = 0; j < plan.size(); ++j)
            if (arbitrationWindow(plan[j].start, kArbitrationChunk, withWarmup ? warmupOf(plan[j]) : 0, speechEnd))
                last = j;
        return last;
    };
    const size_t finalA = finalIndex(planA, false), finalB = finalIndex(planB, true), finalC = finalIndex(planC, false);
    auto decode = [&](int64_t start, int64_t warmup, bool finalChunk) {
        return decodeOneChunk(start, kArbitrationChunk, warmup, speechEnd, finalChunk, decoder, decoderLayers,
                              maxModelSamples, language);
    };
    // Fractions of the plan being decoded (plan A until the choice); never lower than one reported before, as the
    // chosen plan may need more continuation chunks than plan A.
    double plannedChunks = static_cast<double>(planA.size());
    double reported = 0;
    auto report = [&](double done) {
        if (!progressHandler) return;
        // e.g. 3 of 8 planned chunks reports 0.375; switching to a 10-chunk plan then reports 4/10
        // = 0.4, and a lower fraction is never sent.
        reported = std::max(reported, std::min(done / plannedChunks, 1.0));
        progressHandler(reported);
    };

    std::vector<std::vector<ChunkToken>> output;
    // All three plans start at 0 with no prefix, so the first chunk is decoded once and shared.
    output.push_back(decode(planA[0].start, 0, finalA == 0));
    report(1);

    // At most three probe chunks, at indices 1 to probes; planned is at least 1 because every plan
    // begins at 0, and a single shared decision leaves no probes.
    const size_t probes = std::min<size_t>(planned - 1, 3);
    // Per plan: the probe token lists in chunk order, their total token count and the sum of their
    // confidences.
    struct Accumulator {
        std::vector<std::vector<ChunkToken>> lists;
        int64_t count = 0;
        float confidenceSum = 0;
        void add(std::vector<ChunkToken> list) {
            count += static_cast<int64_t>(list.size());
            for (const auto& t : list) confidenceSum += t.confidence;
            lists.push_back(std::move(list));
        }
    } A, B, C;
    for (size_t i = 1; i <= probes; ++i) {
        platform::checkCancellation();
        auto listA = decode(planA[i].start, 0, finalA == i);
        const int64_t warmB = warmupOf(planB[i]);
        // B reuses A's list when the decode request would be the same: same start, no prefix and
        // the same final flag.
        auto listB = (warmB == 0 && planB[i].start == planA[i].start && (finalB == i) == (finalA == i))
                         ? listA
                         : decode(planB[i].start, warmB, finalB == i);
        // C likewise reuses A's list when start and final flag match.
        auto listC = (planC[i].start == planA[i].start && (finalC == i) == (finalA == i))
                         ? listA
                         : decode(planC[i].start, 0, finalC == i);
        A.add(std::move(listA));
        B.add(std::move(listB));
        C.add(std::move(listC));
    }

    const float negInf = -std::numeric_limits<float>::infinity();
    const float nAf = static_cast<float>(A.count), nBf = static_cast<float>(B.count), nCf = static_cast<float>(C.count);
    // Only read when A.count is above 0, which the first branch below checks.
    const float confA = A.confidenceSum / nAf;
    // A plan with no probe tokens gets minus infinity, so it never wins a confidence comparison.
    const float confB = B.count > 0 ? B.confidenceSum / nBf : negInf;
    const float confC = C.count > 0 ? C.confidenceSum / nCf : negInf;
    const float ratioB = nBf / nAf, ratioC = nCf / nAf;
    // Half the overlap measured in 0.08-second frames: overlapSeconds 2.0 gives 25 frames, so a
    // tolerance of 12.
    const auto tolerance = static_cast<int64_t>(overlapSeconds / 0.08) / 2;
    int64_t matched = 0;
    // Counts A's probe tokens that have a token with the same id in C's list for the same chunk
    // within tolerance frames; several A tokens may match one C token.
    for (size_t i = 0; i < A.lists.size(); ++i) {
        for (const auto& a : A.lists[i]) {
            const bool found = std::any_of(C.lists[i].begin(), C.lists[i].end(), [&](const ChunkToken& c) {
                return c.token == a.token && std::llabs(c.timestamp - a.timestamp) <= tolerance;
            });
            if (found) ++matched;
        }
    }
    const float agreement = static_cast<float>(matched) / nAf;
    // C wins with at least 15% more tokens than A, agreement of at least 0.75 and confidence
    // within 0.03 of A; A stays when B has under 60% of A's tokens; B wins with at most 90% of A's
    // tokens and confidence above A's by more than 0.001. E.g. nA 100, nB 80, confA 0.90, confB
    // 0.92 picks B if C fails.
    char chosen = 'A';
    if (A.count == 0) {
        chosen = 'A';
    } else if (ratioC >= 1.15f && agreement >= 0.75f && confA - 0.03f <= confC && confC <= confA + 0.03f) {
        chosen = 'C';
    } else if (ratioB < 0.6f) {
        chosen = 'A';
    } else if (ratioB <= 0.9f && confA + 0.001f < confB) {
        chosen = 'B';
    }
    probeLogger.debug("[dual-decode probe] nA=" + std::to_string(A.count) + " nB=" + std::to_string(B.count) +
                      " nC=" + std::to_string(C.count) + " chose " + std::string(1, chosen));

    const auto& chosenPlan = chosen == 'B' ? planB : (chosen == 'C' ? planC : planA);
    const auto& chosenProbes = chosen == 'B' ? B.lists : (chosen == 'C' ? C.lists : A.lists);
    // The chosen plan's probe lists are used as they are, so those chunks are not decoded again.
    output.insert(output.end(), chosenProbes.begin(), chosenProbes.end());
    if (probes > 0) report(static_cast<double>(probes + 1));
    // From here fractions are of the chosen plan's length.
    plannedChunks = static_cast<double>(chosenPlan.size());
    // Indices past the plan's final decodable chunk return empty lists, because their window is
    // nullopt.
    for (size_t j = probes + 1; j < chosenPlan.size(); ++j) {
        platform::checkCancellation();
        const size_t chosenFinal = chosen == 'B' ? finalB : (chosen == 'C' ? finalC : finalA);
        // Only plan B decodes with warm-up prefixes.
        output.push_back(decode(chosenPlan[j].start, chosen == 'B' ? warmupOf(chosenPlan[j]) : 0, j == chosenFinal));
        report(static_cast<double>(j + 1));
    }

    std::vector<ChunkToken> merged;
    if (output.size() == 1) {
        merged = std::move(output.front());
        // Sorted by timestamp rather than clamped as in process, so tokens are reordered instead
        // of retimed.
        if (merged.size() > 1) sortByTimestamp(merged);
    } else {
        const TokenVocabulary vocabulary = recognizer.vocabulary();
        const auto safe = spliceSafeTokenIds(vocabulary);
        const auto caseVariants = caseVariantCanonicalIds(vocabulary);
        MergedChunkTokens joined(std::move(output.front()));
        for (size_t i = 1; i < output.size(); ++i) mergeChunk(joined, output[i], safe, caseVariants);
        merged = joined.take();
        // Splices can leave tokens out of time order, so the merged list is sorted before seam
        // duplicates are collapsed.
        if (merged.size() > 1) sortByTimestamp(merged);
        merged = collapseSeamWordDuplicates(merged, vocabulary);
    }
    return buildResult(recognizer, merged, startTime);
}

}  // namespace sonavex

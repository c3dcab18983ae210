// Speech segmentation of whole recordings and voice-activity events of streams, from per-chunk probabilities.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Sonavex/vad/VadManager.hpp"

namespace sonavex {

namespace {

// Chunk i covers samples starting at i × 4096, so each probability stands for one window of this
// length.
constexpr int64_t window = VadManager::chunkSize;
constexpr double sampleRate = static_cast<double>(VadManager::sampleRate);

// Seconds to samples, truncated toward zero; a value without a 64-bit integer part refuses the configuration.
int64_t toSamples(double seconds, const char* field) {
    // Example: a 0.25 s duration gives 0.25 × 16000 = 4000 samples. Any value under 1/16000 s
    // truncates to 0. The bounds are ±2^63, which double represents exactly; NaN and infinity fail
    // the isfinite test.
    const double product = seconds * sampleRate;
    if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
        throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field +
                                    " in samples is not finite or does not fit 64 bits");
    }
    return static_cast<int64_t>(product);
}

// The configuration's durations converted to samples once, together with the two thresholds
// derived for this detector.
struct SampleQuantities {
    int64_t minSpeech;
    int64_t minSilence;
    int64_t pad;
    int64_t minSilenceAtMax;
    std::optional<int64_t> maxSpeech;  // absent: unlimited
    float speechThreshold;
    float endOfSpeechThreshold;
};

SampleQuantities quantities(const VadSegmentationConfig& config, float detectorThreshold) {
    // Validation runs first, so negative or NaN durations are refused before any conversion.
    config.validate();
    SampleQuantities q{};
    q.minSpeech = toSamples(config.minSpeechDuration, "minSpeechDuration");
    q.minSilence = toSamples(config.minSilenceDuration, "minSilenceDuration");
    q.pad = toSamples(config.speechPadding, "speechPadding");
    q.minSilenceAtMax = toSamples(config.minSilenceAtMaxSpeech, "minSilenceAtMaxSpeech");
    if (!std::isinf(config.maxSpeechDuration)) {
        int64_t limit = toSamples(config.maxSpeechDuration, "maxSpeechDuration");
        int64_t twoPads = 0;
        // The usable segment length is the maximum minus one window and both pads. For example, 30
        // s with a 0.03 s pad gives 480000 − 4096 − 960 = 474944 samples.
        if (__builtin_mul_overflow(q.pad, int64_t{2}, &twoPads) || __builtin_sub_overflow(limit, window, &limit) ||
            __builtin_sub_overflow(limit, twoPads, &limit)) {
            throw std::invalid_argument("VadSegmentationConfig: speechPadding in samples does not fit 64 bits");
        }
        // A negative result becomes 0. A segment then exceeds the limit as soon as one chunk
        // follows its start.
        q.maxSpeech = std::max<int64_t>(limit, 0);
    }
    // With the default 0.5 detector threshold and an offset of 0.15, speech starts at p ≥ 0.5 and
    // a pause opens at p < 0.35.
    const auto thresholds = config.thresholds(detectorThreshold);
    q.speechThreshold = thresholds.speech;
    q.endOfSpeechThreshold = thresholds.endOfSpeech;
    return q;
}

// A pause inside speech that is recorded as a possible split point: its first sample, its length
// in samples and the lowest probability seen in it.
struct CandidateSilence {
    int64_t start;
    int64_t duration;
    float minProbability;
};

struct SampleRange {
    int64_t start;
    int64_t end;  // exclusive
};

// The preferred split point of an over-long segment: the longest pause quiet enough to split at, else the longest
// (or the last) pause; ties on length go to the earliest.
std::optional<CandidateSilence> chooseSplit(const std::vector<CandidateSilence>& candidates,
                                            const VadSegmentationConfig& config) {
    // The strict > keeps the earliest candidate when two pauses are equally long.
    auto longest = [](auto first, auto last) {
        std::optional<CandidateSilence> best;
        for (auto it = first; it != last; ++it) {
            if (!best || it->duration > best->duration) best = *it;
        }
        return best;
    };
    std::optional<CandidateSilence> best;
    for (const auto& candidate : candidates) {
        // A pause is quiet enough to split at when its lowest probability is at or below
        // silenceThresholdForSplit.
        if (candidate.minProbability <= config.silenceThresholdForSplit &&
            (!best || candidate.duration > best->duration)) {
            best = candidate;
        }
    }
    if (best) return best;
    if (candidates.empty()) return std::nullopt;
    if (config.useMaxPossibleSilenceAtMaxSpeech) return longest(candidates.begin(), candidates.end());
    // With no quiet pause and useMaxPossibleSilenceAtMaxSpeech off, the most recent pause is used.
    return candidates.back();
}

// A hysteresis state machine over the chunk probabilities. Speech starts at a chunk at or above
// the speech threshold and a pause opens at a chunk below the end-of-speech threshold. A chunk
// between the two neither opens nor closes a pause.
std::vector<SampleRange> detectSpeechSampleRanges(const std::vector<float>& probabilities, int64_t audioLength,
                                                  const SampleQuantities& q, const VadSegmentationConfig& config) {
    std::vector<SampleRange> ranges;
    if (probabilities.empty()) return ranges;

    bool triggered = false;
    int64_t speechStart = 0;
    std::optional<int64_t> pauseStart;
    std::optional<float> pauseMin;
    std::vector<CandidateSilence> candidates;
    // Whether the input ends inside speech (the last chunk's verdict).
    bool endsInSpeech = false;

    auto closePause = [&] {
        pauseStart.reset();
        pauseMin.reset();
    };
    // The pause check: a pause long enough ends the segment where the pause began.
    auto checkPause = [&](int64_t cur) {
        // checkPause returns true while still inside speech. Example with minSilence 1600 and a
        // pause opened at 20480: chunk 20480 gives 0 < 1600, so speech continues. Chunk 24576
        // gives 4096 ≥ 1600, so the segment ends at 20480. A minSilence of 0 ends the segment on
        // the first quiet chunk.
        if (cur - *pauseStart < q.minSilence) return true;
        // A segment that is empty or shorter than minSpeech is dropped without a trace.
        if (*pauseStart > speechStart && *pauseStart - speechStart >= q.minSpeech) {
            ranges.push_back({speechStart, std::min(*pauseStart, audioLength)});
        }
        triggered = false;
        closePause();
        candidates.clear();
        return false;
    };

    const size_t count = probabilities.size();
    for (size_t i = 0; i < count; ++i) {
        const float p = probabilities[i];
        int64_t cur = 0;
        // Once a chunk position no longer fits 64 bits, the remaining probabilities are ignored.
        if (__builtin_mul_overflow(static_cast<int64_t>(i), window, &cur)) break;

        if (p >= q.speechThreshold) {
            // Speech resuming turns the pause into a split candidate, but only when the pause is
            // strictly longer than minSilenceAtMax samples.
            if (pauseStart && cur - *pauseStart > q.minSilenceAtMax) {
                candidates.push_back({*pauseStart, cur - *pauseStart, pauseMin.value_or(1.0f)});
            }
            closePause();
            // The chunk that starts a segment skips the length check below.
            if (!triggered) {
                triggered = true;
                speechStart = cur;
                endsInSpeech = true;
                continue;
            }
        } else if (!triggered) {
            endsInSpeech = false;
            continue;
        }

        // Inside speech: a forced split of an over-long segment first.
        if (q.maxSpeech && cur - speechStart > *q.maxSpeech) {
            const auto chosen = chooseSplit(candidates, config);
            // With no candidate at all, the segment is cut at the start of the current chunk.
            const int64_t splitEnd = chosen ? chosen->start : cur;
            if (splitEnd > speechStart && splitEnd - speechStart >= q.minSpeech) {
                ranges.push_back({speechStart, std::min(splitEnd, audioLength)});
            }
            candidates.clear();
            // If no pause was chosen, or the chosen pause reaches the current chunk, detection
            // restarts. The current chunk does not start a new segment here, even when it is above
            // the speech threshold.
            if (!chosen || chosen->start + chosen->duration >= cur) {
                triggered = false;
                closePause();
                endsInSpeech = false;
                continue;
            }
            // The segment resumes after the chosen pause.
            speechStart = chosen->start + chosen->duration;
            if (p >= q.endOfSpeechThreshold) {
                closePause();
                endsInSpeech = true;
                continue;
            }
            // The current chunk is quiet, so a new pause opens at it. checkPause sees a pause of
            // length 0 and ends the segment only when minSilence is 0.
            pauseStart = cur;
            pauseMin = p;
            endsInSpeech = checkPause(cur);
            continue;
        }

        if (p >= q.endOfSpeechThreshold) {
            endsInSpeech = true;  // an open pause stays open
            continue;
        }
        if (!pauseStart) pauseStart = cur;
        // pauseMin tracks the lowest probability across the whole open pause; it feeds the
        // candidate's quietness.
        pauseMin = pauseMin ? std::min(*pauseMin, p) : p;
        endsInSpeech = checkPause(cur);
    }

    // Speech that lasts to the last chunk closes at the audio length, not at a chunk boundary.
    if (endsInSpeech && speechStart < audioLength && audioLength - speechStart >= q.minSpeech) {
        ranges.push_back({speechStart, audioLength});
    }

    // Padding: neighbours closer than two pads share the gap between them.
    const size_t n = ranges.size();
    if (n == 0) return ranges;
    const int64_t pad = q.pad;
    // Saturates at `limit` on overflow and never moves past it: at most audioLength going up, at
    // least 0 going down.
    auto padded = [](int64_t value, int64_t by, bool up, int64_t limit) {
        int64_t out = 0;
        if (up) return __builtin_add_overflow(value, by, &out) ? limit : std::min(out, limit);
        return __builtin_sub_overflow(value, by, &out) ? limit : std::max(out, limit);
    };
    ranges[0].start = padded(ranges[0].start, pad, false, 0);
    for (size_t k = 0; k < n; ++k) {
        if (k + 1 < n) {
            const int64_t gap = ranges[k + 1].start - ranges[k].end;
            // Example with a pad of 480: a gap of 600 gives half = 300 to each side, so the ranges
            // meet. A gap of 1000 gives 500 ≥ 480, so each side gets the full pad.
            if (gap / 2 < pad) {  // gap < 2 * pad without overflow
                const int64_t half = gap / 2;
                ranges[k].end = padded(ranges[k].end, half, true, audioLength);
                ranges[k + 1].start = padded(ranges[k + 1].start, half, false, 0);
            } else {
                ranges[k].end = padded(ranges[k].end, pad, true, audioLength);
                ranges[k + 1].start = padded(ranges[k + 1].start, pad, false, 0);
            }
        } else {
            ranges[k].end = padded(ranges[k].end, pad, true, audioLength);
        }
    }
    // Clamping can leave a range with no samples; such ranges are removed.
    std::vector<SampleRange> clamped;
    for (auto range : ranges) {
        range.start = std::clamp<int64_t>(range.start, 0, audioLength);
        range.end = std::clamp<int64_t>(range.end, range.start, audioLength);
        if (range.start != range.end) clamped.push_back(range);
    }
    return clamped;
}

}  // namespace

std::vector<VadSegment> VadManager::segmentFromResults(const std::vector<VadResult>& results, int64_t totalSamples,
                                                       const VadSegmentationConfig& config) const {
    // Runs before the empty check, so a bad configuration throws even when there are no results.
    const auto q = quantities(config, config_.defaultThreshold);
    std::vector<VadSegment> segments;
    if (results.empty() || totalSamples <= 0) return segments;
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    for (const auto& range : detectSpeechSampleRanges(probabilities, totalSamples, q, config)) {
        const int64_t start = std::clamp<int64_t>(range.start, 0, totalSamples);
        const int64_t end = std::clamp<int64_t>(range.end, start, totalSamples);
        // Example: sample 20480 becomes 20480 / 16000 = 1.28 s.
        segments.emplace_back(static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate);
    }
    return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                                  const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    return segmentFromResults(results, totalSamples, config);
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    // Its result is discarded; the call only refuses a bad configuration before the network cost
    // is paid.
    quantities(config, config_.defaultThreshold);  // refuse a bad configuration before running the network
    const auto results = processAudioSamplesUnlocked(samples);
    // The true sample count is passed, so trailing speech ends at the real end of the audio rather
    // than at a padded chunk boundary.
    return segmentFromResults(results, static_cast<int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    std::lock_guard lock(mutex_);
    quantities(config, config_.defaultThreshold);
    const auto results = processAudioSamplesUnlocked(samples);
    const auto count = static_cast<int64_t>(samples.size());
    std::vector<std::vector<float>> cuts;
    for (const auto& segment : segmentFromResults(results, count, config)) {
        // Segment times come from sample indices within [0, count], so they map back to those indices.
        const int64_t first = std::clamp<int64_t>(segment.startSample(VadManager::sampleRate), 0, count);
        const int64_t last = std::clamp<int64_t>(segment.endSample(VadManager::sampleRate), first, count);
        cuts.emplace_back(samples.begin() + first, samples.begin() + last);
    }
    return cuts;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
    std::lock_guard lock(mutex_);
    const auto q = quantities(config, config_.defaultThreshold);
    const auto n = static_cast<int64_t>(chunk.size());
    int64_t total = 0;
    // Checked before the network runs, so an overflowing state throws without doing any work.
    if (__builtin_add_overflow(state.processedSamples, n, &total)) {
        throw std::invalid_argument("VadStreamState: processedSamples overflows");
    }

    const auto result = processChunkUnlocked(chunk, state.modelState);
    const float p = result.probability;

    // The caller's state is copied. Only the returned state carries the update, so a throw leaves
    // the caller's state as it was.
    VadStreamState next = state;
    std::optional<VadStreamEvent> event;
    // Event positions saturate rather than wrap for positions near the 64-bit limit.
    auto shifted = [](int64_t base, int64_t plus, int64_t minus) {
        // __int128 holds base + plus − minus without overflow before the result is clamped to the
        // int64 range.
        const __int128 value = static_cast<__int128>(base) + plus - minus;
        if (value < 0) return int64_t{0};
        if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(value);
    };
    if (p >= q.speechThreshold) {
        // Speech start is the beginning of this chunk minus the pad, floored at 0. For example,
        // processedSamples 8192 and n 4096 give total 12288, and with a 480-sample pad the start
        // is 12288 − 480 − 4096 = 7712.
        if (!next.triggered) event.emplace(VadStreamEvent::Kind::speechStart, shifted(total, -q.pad, n));
        next.triggered = true;
        // A speech chunk cancels any pending end.
        next.tempEndSample.reset();
    } else if (p < q.endOfSpeechThreshold && next.triggered) {
        // The pending end is the end of the first quiet chunk. A probability between the two
        // thresholds leaves everything unchanged.
        if (!next.tempEndSample) next.tempEndSample = total;
        if (static_cast<__int128>(total) - *next.tempEndSample >= q.minSilence) {
            // End index = pending end + pad − n, where n is the current chunk's length. For
            // example, 16384 + 480 − 4096 = 12768.
            event.emplace(VadStreamEvent::Kind::speechEnd, shifted(*next.tempEndSample, q.pad, n));
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }
    if (event && returnSeconds) {
        const double seconds = static_cast<double>(event->sampleIndex) / sampleRate;
        const double scale = std::pow(10.0, timeResolution);
        // Example: sample 7712 is 0.482 s, which at resolution 1 becomes round(4.82) / 10 = 0.5.
        const double rounded = std::round(seconds * scale) / scale;
        // A resolution beyond what a double can scale leaves the time as it is.
        event->time = std::isfinite(rounded) ? rounded : seconds;
    }
    next.modelState = result.outputState;
    next.processedSamples = total;
    return VadStreamResult{std::move(next), event, p};
}

}  // namespace sonavex

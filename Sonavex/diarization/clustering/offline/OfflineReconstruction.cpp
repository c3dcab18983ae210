/*
 * Rebuilds timed speaker segments from per-chunk speaker weights and per-chunk cluster
 * assignments. Each chunk frame is placed on one shared frame grid, where per-cluster weights are
 * summed and averaged. A per-frame speaker count is estimated from total activity, and the
 * strongest clusters are kept for that frame. Runs of frames that need one speaker but got no
 * cluster vote can be re-embedded and assigned by cosine similarity. The per-frame clusters are
 * then turned into segments, which are merged, filtered by duration and optionally made
 * non-overlapping; buildSpeakerDatabase averages segment embeddings per label.
 */
#include "Sonavex/diarization/clustering/offline/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sonavex {

namespace ZeroVoteReembedder {

// Returns half-open frame ranges [first, end) where exactly one speaker is expected but every
// cluster sum is zero, keeping runs at least minDurationSeconds long; with frameDuration 0.1 and
// minimum 0.5, frames 3 to 7 (5 frames, 0.5 s) are kept.
std::vector<std::pair<int64_t, int64_t>> detectRuns(const std::vector<int64_t>& speakerCountPerFrame,
                                                    const std::vector<std::vector<double>>& activationSums,
                                                    double frameDuration, double minDurationSeconds) {
    std::vector<std::pair<int64_t, int64_t>> runs;
    // A zero, negative or NaN frame duration fails the comparison and yields no runs.
    if (!(frameDuration > 0) || speakerCountPerFrame.empty() || activationSums.empty()) return runs;
    // Only frames present in both inputs are scanned.
    const auto length = static_cast<int64_t>(std::min(speakerCountPerFrame.size(), activationSums.size()));
    auto keep = [&](int64_t first, int64_t end) {
        if (frameDuration * static_cast<double>(end - first) >= minDurationSeconds) runs.emplace_back(first, end);
    };
    int64_t open = -1;
    for (int64_t t = 0; t < length; ++t) {
        const auto& sums = activationSums[static_cast<size_t>(t)];
        const bool zeroVote = speakerCountPerFrame[static_cast<size_t>(t)] == 1 &&
                              std::all_of(sums.begin(), sums.end(), [](double v) { return v == 0.0; });
        if (zeroVote && open < 0) open = t;
        if (!zeroVote && open >= 0) {
            keep(open, t);
            open = -1;
        }
    }
    // A run still open at the last frame is closed at length.
    if (open >= 0) keep(open, length);
    return runs;
}

// Picks the centroid with the highest cosine similarity and records every similarity; returns
// nullopt for empty inputs, a non-finite embedding value, a centroid of another length or a
// non-finite cosine.
std::optional<Assignment> assignment(const std::vector<float>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    for (float v : embedding) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    Assignment result;
    double best = 0;
    for (size_t k = 0; k < centroids.size(); ++k) {
        const auto& c = centroids[k];
        if (c.size() != embedding.size()) return std::nullopt;
        double ec = 0, ee = 0, cc = 0;
        for (size_t i = 0; i < c.size(); ++i) {
            const double e = embedding[i];
            ec += e * c[i];
            ee += e * e;
            cc += c[i] * c[i];
        }
        // A zero-norm embedding or centroid gives 0/0 here, which is NaN and rejected below.
        const double cosine = ec / std::sqrt(ee * cc);
        if (!std::isfinite(cosine)) return std::nullopt;
        result.similarities.push_back(cosine);
        // The first centroid always seeds best, so all-negative cosines still choose one; the
        // strict comparison keeps the lower index on ties.
        if (k == 0 || cosine > best) {
            best = cosine;
            result.clusterIndex = static_cast<int64_t>(k);
        }
    }
    return result;
}

}  // namespace ZeroVoteReembedder

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double d = segmentation.frameDuration;
    // No chunks, no frames, or a non-positive or non-finite frame duration produce no segments.
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(d > 0) || !std::isfinite(d)) return {};
    const auto k = static_cast<int64_t>(centroids.size());
    // At least one cluster slot is kept so the grid buffers are never empty when there are no
    // centroids.
    const int64_t kk = std::max<int64_t>(1, k);
    const auto chunks = std::min<int64_t>(segmentation.numChunks, static_cast<int64_t>(segmentation.speakerWeights.size()));

    // Window starts; a chunk whose start is not a finite number cannot be placed and is left out.
    std::vector<std::optional<double>> starts(static_cast<size_t>(chunks));
    double lastStart = 0;
    bool anyStart = false;
    for (int64_t i = 0; i < chunks; ++i) {
        // Chunks without a stored offset are placed at windowDurationSeconds times their index.
        const double start = i < static_cast<int64_t>(segmentation.chunkOffsets.size())
                                 ? segmentation.chunkOffsets[static_cast<size_t>(i)]
                                 : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
        if (!std::isfinite(start)) continue;
        starts[static_cast<size_t>(i)] = start;
        lastStart = anyStart ? std::max(lastStart, start) : start;
        anyStart = true;
    }
    if (!anyStart) return {};
    // The grid spans up to the end of the latest chunk; with lastStart 10, d 0.5 and 20 frames,
    // end is 20 s and the grid has 40 frames.
    const double end = lastStart + d * static_cast<double>(segmentation.numFrames);
    const double gridFrames = std::ceil(end / d);
    // Grids longer than every chunk frame laid end to end plus gridSlackFrames are refused.
    const double gridLimit = static_cast<double>(chunks) * static_cast<double>(segmentation.numFrames) +
                             static_cast<double>(gridSlackFrames);
    if (!std::isfinite(gridFrames) || gridFrames > gridLimit) {
        logger_.error("Frame grid of " + std::to_string(gridFrames) + " frames refused");
        return {};
    }
    const int64_t g = std::max<int64_t>(1, static_cast<int64_t>(std::max(0.0, gridFrames)));
    const auto ug = static_cast<size_t>(g), uk = static_cast<size_t>(kk);

    std::vector<double> sums(ug * uk, 0.0), counts(ug * uk, 0.0), activity(ug, 0.0), coverage(ug, 0.0);
    for (int64_t i = 0; i < chunks; ++i) {
        const auto& weights = segmentation.speakerWeights[static_cast<size_t>(i)];
        if (weights.rows == 0 || !starts[static_cast<size_t>(i)]) continue;
        const double start = *starts[static_cast<size_t>(i)];
        // A chunk without a cluster row gets -2 for every local speaker; those slots are skipped
        // below, so its frames add activity but no cluster weight.
        std::vector<int64_t> map = i < static_cast<int64_t>(hardClusters.size())
                                       ? hardClusters[static_cast<size_t>(i)]
                                       : std::vector<int64_t>(static_cast<size_t>(std::max<int64_t>(0, segmentation.numSpeakers)), -2);
        const auto slots = std::min<int64_t>(static_cast<int64_t>(map.size()), weights.columns);
        std::vector<double> clusterWeight(uk);
        for (int64_t f = 0; f < weights.rows; ++f) {
            // Rounds the frame time to the nearest grid index and clamps it into [0, g-1].
            const double position = std::round((start + d * static_cast<double>(f)) / d);
            const int64_t t = position <= 0 ? 0 : position >= static_cast<double>(g - 1) ? g - 1 : static_cast<int64_t>(position);
            const auto row = weights.row(f);
            std::fill(clusterWeight.begin(), clusterWeight.end(), 0.0);
            for (int64_t s = 0; s < slots; ++s) {
                const int64_t c = map[static_cast<size_t>(s)];
                if (c < 0 || c >= kk) continue;
                // When two local speakers map to the same cluster, only the larger weight counts,
                // so one cluster is not counted twice in a frame.
                clusterWeight[static_cast<size_t>(c)] = std::max(clusterWeight[static_cast<size_t>(c)],
                                                                 static_cast<double>(row[static_cast<size_t>(s)]));
            }
            // Activity totals every local speaker, including unmapped ones, while coverage counts
            // the chunk frames that land on this grid frame.
            double total = 0;
            for (float w : row) total += w;
            activity[static_cast<size_t>(t)] += total;
            coverage[static_cast<size_t>(t)] += 1;
            for (size_t c = 0; c < uk; ++c) {
                if (clusterWeight[c] > 0) {
                    // Sums and counts grow only where the cluster has positive weight, so means is
                    // the average over frames where it was active.
                    sums[static_cast<size_t>(t) * uk + c] += clusterWeight[c];
                    counts[static_cast<size_t>(t) * uk + c] += 1;
                }
            }
        }
    }
    std::vector<double> means(ug * uk, 0.0);
    for (size_t i = 0; i < means.size(); ++i) means[i] = counts[i] > 0 ? sums[i] / counts[i] : 0.0;

    // The speaker count per frame is capped at the smaller of numSpeakers and the cluster slot
    // count.
    const int64_t maxCount = std::min(segmentation.numSpeakers, kk);
    std::vector<int64_t> speakerCount(ug, 0);
    for (size_t t = 0; t < ug; ++t) {
        if (!(coverage[t] > 0)) continue;
        // Mean activity 5 over coverage 2 is 2.5, which rounds to 2.
        const double rounded = std::nearbyint(activity[t] / coverage[t]);  // halves to even
        speakerCount[t] = rounded <= 0 ? 0 : rounded >= static_cast<double>(maxCount) ? std::max<int64_t>(0, maxCount)
                                                                                       : static_cast<int64_t>(rounded);
    }

    std::vector<std::vector<int64_t>> frameClusters(ug);
    std::vector<int64_t> order(uk);
    for (size_t t = 0; t < ug; ++t) {
        const int64_t q = speakerCount[t];
        if (q < 1) continue;
        std::iota(order.begin(), order.end(), 0);
        const double* row = sums.data() + t * uk;
        // Stable descending sort keeps lower cluster indices first on ties, so a frame whose sums
        // are all zero takes cluster 0; this is the tie-break the zero-vote pass may replace.
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return row[a] > row[b]; });
        frameClusters[t].assign(order.begin(), order.begin() + std::min<int64_t>(q, kk));
    }

    // Re-embedding needs the option enabled, an embedder and at least one centroid to compare
    // against.
    if (config_.zeroVoteReembed.enabled && spanEmbedder && k >= 1) {
        std::vector<std::vector<double>> sumRows(ug);
        for (size_t t = 0; t < ug; ++t) sumRows[t].assign(sums.begin() + t * uk, sums.begin() + (t + 1) * uk);
        for (const auto& [a, b] : ZeroVoteReembedder::detectRuns(speakerCount, sumRows, d,
                                                                 config_.zeroVoteReembed.minDurationSeconds)) {
            // Run frame bounds are converted to seconds on the grid, a times d to b times d.
            auto embedding = spanEmbedder(d * static_cast<double>(a), d * static_cast<double>(b));
            auto chosen = embedding ? ZeroVoteReembedder::assignment(*embedding, centroids) : std::nullopt;
            if (!chosen) {
                logger_.info("Zero-vote span: embedding failed; keeping tie-break assignment");
                continue;
            }
            // Every frame of the run is given only the chosen cluster.
            for (int64_t t = a; t < b; ++t) frameClusters[static_cast<size_t>(t)] = {chosen->clusterIndex};
        }
    }

    std::vector<TimedSpeakerSegment> segments;
    // Emits one segment labelled "S" plus cluster index plus one, so cluster 0 is S1. A valid
    // cluster carries its centroid; any other index gets a zero vector of centroid length, or an
    // empty one without centroids. Quality is the mean per-frame score, clamped to [0, 1].
    auto emit = [&](int64_t c, double from, double to, const Accumulator& acc) {
        std::vector<float> embedding;
        if (c >= 0 && c < k) {
            embedding.assign(centroids[static_cast<size_t>(c)].begin(), centroids[static_cast<size_t>(c)].end());
        } else if (!centroids.empty()) {
            embedding.assign(centroids.front().size(), 0.0f);
        }
        double quality = acc.frameCount > 0 ? acc.scoreSum / static_cast<double>(acc.frameCount) : 0.0;
        quality = std::clamp(quality, 0.0, 1.0);
        segments.emplace_back("S" + std::to_string(c + 1), std::move(embedding), static_cast<float>(from),
                              static_cast<float>(to), static_cast<float>(quality));
    };
    std::map<int64_t, Accumulator> open;  // by cluster index, so emission follows cluster order
    for (int64_t t = 0; t < g; ++t) {
        const double h = d * static_cast<double>(t);
        const auto& clusters = frameClusters[static_cast<size_t>(t)];
        // Clusters missing from this frame are closed at this frame's start; a segment is only
        // emitted if it has positive length.
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(clusters.begin(), clusters.end(), it->first) == clusters.end()) {
                if (it->second.start < h) emit(it->first, it->second.start, h, it->second);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (int64_t c : clusters) {
            // The frame's score for a cluster is its mean active weight at that grid frame.
            const double s = c >= 0 && c < kk ? means[static_cast<size_t>(t) * uk + static_cast<size_t>(c)] : 0.0;
            auto it = open.find(c);
            if (it != open.end()) {
                // An open segment is extended to cover this frame by moving its end to h + d.
                it->second.end = h + d;
                it->second.scoreSum += s;
                it->second.frameCount += 1;
            } else {
                open.emplace(c, Accumulator{h, h + d, s, 1});
            }
        }
    }
    // Segments still open after the last frame are flushed here.
    for (const auto& [c, acc] : open) {
        if (acc.start < acc.end) emit(c, acc.start, acc.end, acc);
    }
    // The merge gap is the larger of the two configured minimum gaps.
    const double gap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return sanitize(mergeSegments(segments, gap));
}

// Sorts by start and merges a segment into the current one when both have the same speaker and the
// gap is at most gapThreshold; only neighbours in start order merge, so another speaker's segment
// in between breaks the merge. Quality is duration-weighted: 0.8 over 2 s and 0.5 over 1 s give
// 0.7. The first segment's embedding is kept.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(const std::vector<TimedSpeakerSegment>& input,
                                                                      double gapThreshold) {
    if (input.empty()) return {};
    auto sorted = input;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = sorted.front();
    for (size_t i = 1; i < sorted.size(); ++i) {
        const auto& next = sorted[i];
        if (next.speakerId == current.speakerId &&
            static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds) <= gapThreshold) {
            const double d1 = static_cast<double>(current.endTimeSeconds) - current.startTimeSeconds;
            const double d2 = static_cast<double>(next.endTimeSeconds) - next.startTimeSeconds;
            double quality = d1 + d2 > 0 ? (current.qualityScore * d1 + next.qualityScore * d2) / (d1 + d2)
                                         : (static_cast<double>(current.qualityScore) + next.qualityScore) / 2.0;
            quality = std::clamp(quality, 0.0, 1.0);
            // Taking the larger end keeps a fully contained segment from shortening the current
            // one.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds),
                                          static_cast<float>(quality));
        } else {
            merged.push_back(current);
            current = next;
        }
    }
    merged.push_back(current);
    return merged;
}

// Drops segments shorter than the larger of the two minimum durations, then removes overlaps if
// exclusiveSegments is set.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(const std::vector<TimedSpeakerSegment>& input) const {
    auto sorted = input;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
    const auto minimum = static_cast<float>(std::max(config_.embedding.minSegmentDurationSeconds,
                                                     config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : sorted) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    }
    return config_.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Expects segments sorted by start. Each segment starts no earlier than the previous kept end, and
// is dropped if what remains is empty or shorter than the minimum segment duration. Quality is
// scaled by the kept fraction: 2 to 6 s after a kept segment ending at 4 s becomes 4 to 6 s at
// half quality. Kept ends never decrease, so the last kept end is the latest one.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(const std::vector<TimedSpeakerSegment>& sorted) const {
    std::vector<TimedSpeakerSegment> result;
    for (const auto& segment : sorted) {
        const double start = segment.startTimeSeconds;
        const double end = segment.endTimeSeconds;
        const double effective = result.empty() ? start : std::max(start, static_cast<double>(result.back().endTimeSeconds));
        if (!(end > effective) || end - effective < config_.embedding.minSegmentDurationSeconds) continue;
        const double scale = end - start > 0 ? (end - effective) / (end - start) : 1.0;
        const double quality = std::clamp(segment.qualityScore * scale, 0.0, 1.0);
        result.emplace_back(segment.speakerId, segment.embedding, static_cast<float>(effective), segment.endTimeSeconds,
                            static_cast<float>(quality));
    }
    return result;
}

// Averages embeddings per speaker label; the first segment of a label fixes the vector length, and
// each count starts at 1, so the division never divides by zero.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<float>, int64_t>> totals;
    for (const auto& segment : segments) {
        auto [it, inserted] = totals.try_emplace(segment.speakerId, segment.embedding, 1);
        if (inserted) continue;
        auto& [sum, count] = it->second;
        // A segment whose embedding has a different length is left out of the sum and of the
        // count.
        if (segment.embedding.size() != sum.size()) continue;  // another length: not part of this speaker's mean
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += segment.embedding[i];
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [label, entry] : totals) {
        auto& [sum, count] = entry;
        const float scale = 1.0f / static_cast<float>(count);
        for (auto& v : sum) v *= scale;
        database.emplace(label, std::move(sum));
    }
    return database;
}

}  // namespace sonavex

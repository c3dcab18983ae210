// Word times for Paraformer transcripts: firing instants from the integrate-and-fire weights on a 20 ms grid, moved
// onto the nearest stretch of speech of a 10 ms energy envelope, "@@" continuations joined into words.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Sonavex/asr/offline/LogitsArgmax.hpp"
#include "Sonavex/asr/offline/OfflineText.hpp"
#include "Sonavex/asr/offline/Paraformer.hpp"

namespace sonavex {

namespace {

// Each integrate-and-fire weight is copied three times onto a grid whose steps are 20 ms apart, so
// one weight covers 60 ms. A 0.45 tail weight is appended so a closing fire can follow the last
// token.
constexpr int gridRepeat = 3;
constexpr float gridTail = 0.45f;
constexpr float gridThreshold = 0.9999f;
constexpr double gridStep = 0.02;
constexpr double envelopeHop = 0.01;
constexpr float minimumThreshold = 0.0001f;
constexpr float typicalDuration = 0.6f;
constexpr double lastTokenFloor = 0.4;
constexpr double shortestToken = 0.1;

// One vocabulary piece with its start and end in seconds, before "@@" continuations are joined.
struct TimedToken {
    std::string text;
    double start = 0;
    double end = 0;
};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The whole part of a non-negative double as an index, saturating instead of overflowing.
int64_t wholePart(double value) {
    // Zero, negative values and NaN all give index 0.
    if (!(value > 0)) return 0;
    // 9.0e18 is below INT64_MAX, so every value that reaches the cast fits.
    if (value >= 9.0e18) return INT64_MAX;
    return static_cast<int64_t>(value);
}

}  // namespace

// Fires at each index where the running sum reaches the threshold. It then takes away 1.0 rather
// than the threshold, so the remainder carries on. Example: weights 0.6, 0.6, 0.6 fire only at
// index 1 and leave 0.8. A weight of 2 or more still fires only once at its index.
std::vector<int64_t> ParaformerManager::cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
    std::vector<int64_t> fires;
    float sum = 0.0f;
    for (size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        if (sum >= threshold) {
            fires.push_back(static_cast<int64_t>(i));
            sum -= 1.0f;
        }
    }
    return fires;
}

std::vector<float> ParaformerManager::energyEnvelope(const std::vector<float>& audio, double sampleRate,
                                                     double hopSec) {
    // The hop is a whole number of samples, at least one: 16000 × 0.01 gives 160.
    const int64_t hop = std::max<int64_t>(1, wholePart(sampleRate * hopSec));
    const auto count = static_cast<int64_t>(audio.size());
    if (hop >= count) return {};
    // One root-mean-square value per full hop; the leftover samples are dropped. Example: 1000
    // samples at hop 160 give 6 values and drop the last 40.
    std::vector<float> envelope(static_cast<size_t>(count / hop));
    for (size_t j = 0; j < envelope.size(); ++j) {
        float sum = 0.0f;
        const float* start = audio.data() + static_cast<int64_t>(j) * hop;
        for (int64_t k = 0; k < hop; ++k) sum += start[k] * start[k];
        envelope[j] = std::sqrt(sum / static_cast<float>(hop));
    }
    return envelope;
}

// A centred moving average: with window 3, each value is averaged with one neighbour on each side,
// and the ends average fewer values. Input is returned unchanged when the window is 1 or less, or
// not smaller than the count.
std::vector<float> ParaformerManager::smooth(const std::vector<float>& values, int64_t window) {
    const auto count = static_cast<int64_t>(values.size());
    if (window <= 1 || window >= count) return values;
    const int64_t half = window / 2;
    std::vector<float> out(values.size());
    for (int64_t i = 0; i < count; ++i) {
        const int64_t lo = std::max<int64_t>(0, i - half);
        const int64_t hi = std::min<int64_t>(count - 1, i + half);
        float sum = 0.0f;
        for (int64_t k = lo; k <= hi; ++k) sum += values[static_cast<size_t>(k)];
        out[static_cast<size_t>(i)] = sum / static_cast<float>(hi - lo + 1);
    }
    return out;
}

// Sorts a copy and takes the element at q × (n − 1), rounded down, and never less than 0. Example:
// 11 values at q 0.1 give the second smallest.
float ParaformerManager::percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    const auto last = static_cast<int64_t>(values.size()) - 1;
    const float position = q * static_cast<float>(last);
    const int64_t index = std::min<int64_t>(last, position > 0 ? static_cast<int64_t>(position) : 0);
    return std::max(values[static_cast<size_t>(index)], 0.0f);
}

std::vector<TimestampedSegment> ParaformerManager::decodeWithTimestamps(const platform::MLMultiArray& logits,
                                                                        int64_t tokenCount,
                                                                        const std::vector<float>& alphas,
                                                                        const std::vector<float>& audio) const {
    std::vector<std::string> pieces;
    for (int64_t id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // Ids up to eosId (blank, sos, eos) are skipped, as are ids with no entry or an empty
        // entry.
        if (id <= ParaformerConfig::eosId) continue;
        const auto it = models_.vocabulary.find(id);
        if (it == models_.vocabulary.end() || it->second.empty()) continue;
        pieces.push_back(it->second);
    }
    if (pieces.empty()) return {};

    std::vector<float> grid;
    grid.reserve(alphas.size() * gridRepeat + 1);
    for (float a : alphas) grid.insert(grid.end(), gridRepeat, a);
    grid.push_back(gridTail);
    auto fires = cifWoHiddenFireIndices(grid, gridThreshold);
    // One fire per piece plus a closing fire. When the count differs, the grid is scaled so its
    // total weight equals that number, since each fire takes away about 1.0. The 1e-6 floor keeps
    // the division finite.
    const auto wanted = pieces.size() + 1;
    if (fires.size() != wanted) {
        float sum = 0.0f;
        for (float v : grid) sum += v;
        const float scale = static_cast<float>(wanted) / std::max(sum, 0.000001f);
        for (float& v : grid) v *= scale;
        fires = cifWoHiddenFireIndices(grid, gridThreshold);
    }
    // Even after rescaling the count can differ; two fires are the least that time one token.
    if (fires.size() < 2) return {};
    std::vector<double> fireTimes(fires.size());
    for (size_t i = 0; i < fires.size(); ++i) fireTimes[i] = static_cast<double>(fires[i]) * gridStep;

    const auto envelope = energyEnvelope(audio, static_cast<double>(ParaformerConfig::sampleRate), envelopeHop);
    const auto smoothed = smooth(envelope, 3);
    // Speech is any smoothed 10 ms value above 2.5 times the 10th-percentile level, and the
    // threshold is never below 1e-4.
    const float threshold =
        smoothed.empty() ? minimumThreshold : std::max(2.5f * percentile(smoothed, 0.1f), minimumThreshold);

    // Pieces beyond the available fires get no time and are dropped.
    const size_t timed = std::min(fires.size() - 1, pieces.size());
    float typical = typicalDuration;
    if (timed >= 2) {
        std::vector<float> gaps;
        for (size_t k = 1; k < timed; ++k) gaps.push_back(static_cast<float>(fireTimes[k] - fireTimes[k - 1]));
        // Twice the median gap between fires. Example: fires at 0.1, 0.3 and 0.6 s give gaps 0.2
        // and 0.3, median 0.2, typical 0.4.
        typical = 2.0f * percentile(gaps, 0.5f);
    }
    const double h = static_cast<double>(typical);
    const double duration = static_cast<double>(audio.size()) / static_cast<double>(ParaformerConfig::sampleRate);

    std::vector<TimedToken> tokens;
    double prevEnd = 0;
    for (size_t t = 0; t < timed; ++t) {
        const double d = fireTimes[t];
        double g;
        if (t + 1 < timed) {
            g = fireTimes[t + 1] - d;
        } else {
            const double rest = duration - d;
            // The last token has no next fire, so its gap is the typical length capped by the
            // remaining audio, or at most 0.4 s when the typical length is 0.4 or less.
            g = h > lastTokenFloor ? std::min(h, rest) : std::min(rest, lastTokenFloor);
        }
        const double limit = std::min(d + 1.5 * g + 0.15, duration);
        std::vector<std::pair<int64_t, int64_t>> runs;
        if (!smoothed.empty() && prevEnd < limit) {
            const auto size = static_cast<int64_t>(smoothed.size());
            // Search frames run from the one holding the previous end up to the limit, clamped to
            // the envelope. Example: prevEnd 0.25 and limit 0.6 give frames 25 to 60.
            const int64_t k0 = wholePart(prevEnd / envelopeHop);
            const int64_t last = std::min(std::max(wholePart(limit / envelopeHop), k0), size - 1);
            if (k0 < size) {
                int64_t k = k0;
                while (k <= last) {
                    if (smoothed[static_cast<size_t>(k)] > threshold) {
                        int64_t b = k;
                        while (b <= last && smoothed[static_cast<size_t>(b)] > threshold) ++b;
                        // Only runs of three or more frames (30 ms) count; each is stored with
                        // inclusive ends.
                        if (b - k >= 3) runs.emplace_back(k, b - 1);
                        k = b;
                    } else {
                        ++k;
                    }
                }
            }
        }
        TimedToken token{pieces[t], 0, 0};
        if (!runs.empty()) {
            // Doubled so it can be compared with first + second, twice a run's midpoint, without
            // halving. On a tie the earlier run is kept.
            const int64_t target = 2 * wholePart(d / envelopeHop);
            auto best = runs.front();
            int64_t bestDistance = std::llabs(best.first + best.second - target);
            for (const auto& run : runs) {
                const int64_t distance = std::llabs(run.first + run.second - target);
                if (distance < bestDistance) {
                    best = run;
                    bestDistance = distance;
                }
            }
            token.start = static_cast<double>(best.first) * envelopeHop;
            token.end = static_cast<double>(best.second) * envelopeHop;
        } else {
            token.start = prevEnd;
            // With no speech run, the token starts at the previous end and lasts the gap, at least
            // 0.1 s, capped at the audio length.
            token.end = g > shortestToken ? std::min(prevEnd + g, duration) : std::min(prevEnd + shortestToken, duration);
        }
        prevEnd = token.end;
        tokens.push_back(std::move(token));
    }

    std::vector<TimestampedSegment> words;
    for (size_t k = 0; k < tokens.size(); ++k) {
        std::string text = tokens[k].text;
        const double start = tokens[k].start;
        double end = tokens[k].end;
        // A piece ending in "@@" takes in the next piece, minus that piece's word-boundary prefix.
        // This repeats while the joined text still ends in "@@". The word keeps the first start
        // and the last end; a trailing "@@" on the final piece is simply removed.
        while (endsWith(text, "@@")) {
            text.resize(text.size() - 2);
            ++k;
            if (k < tokens.size()) {
                std::string_view next = tokens[k].text;
                if (startsWith(next, offline::wordBoundary)) next.remove_prefix(offline::wordBoundary.size());
                text += next;
                end = tokens[k].end;
            }
        }
        if (startsWith(text, offline::wordBoundary)) text.erase(0, offline::wordBoundary.size());
        if (!text.empty()) words.push_back({std::max(start, 0.0), end, text});
    }
    return words;
}

}  // namespace sonavex

/*
 * Scores a hypothesis diarization against a reference. Both segment lists are rasterised into
 * per-frame, per-speaker activity grids. Hypothesis speakers are then matched one-to-one to
 * reference speakers by a Hungarian solve over frame overlap. Every scored frame adds to the miss,
 * false alarm and confusion counts, which frameStep turns into time. Invalid steps, collars or
 * times, too many speakers, too large a grid and too many overlapping pairs all throw
 * processingFailed.
 */
#include "Sonavex/diarization/clustering/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"
#include "Sonavex/diarization/clustering/HungarianAssignment.hpp"

namespace sonavex::DiarizationDER {

namespace {

// Speakers numbered by first appearance.
struct SpeakerIndex {
    std::vector<std::string> labels;
    std::unordered_map<std::string, std::size_t> numbers;
    // Returns the label's existing number, or appends the label and returns the next number, so
    // "A", "B", "A" give 0, 1, 0.
    std::size_t number(const std::string& label) {
        auto [it, inserted] = numbers.try_emplace(label, labels.size());
        if (inserted) labels.push_back(label);
        return it->second;
    }
};

// A frame position computed in double, limited to [0, frames] before it becomes an index, so huge or infinite
// positions cannot overflow the conversion.
std::size_t frameIndex(double position, std::size_t frames) {
    // Negative, zero and NaN positions become 0; positions in range truncate toward zero.
    if (!(position > 0.0)) return 0;  // also NaN
    if (position >= static_cast<double>(frames)) return frames;
    return static_cast<std::size_t>(position);
}

void checkSegments(const std::vector<DERSpeakerSegment>& segments, const char* side) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        // The first segment with an infinite or NaN bound throws, named by side and index such as
        // "hyp[3]".
        if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) {
            throw DiarizerError::processingFailed(std::string(side) + "[" + std::to_string(i) +
                                                  "] has a non-finite time (start " +
                                                  platform::text::formatDouble(segment.start) + ", end " +
                                                  platform::text::formatDouble(segment.end) + ")");
        }
    }
}

// One activity flag per frame and speaker, frame-major.
struct Grid {
    std::size_t speakers = 0;
    std::vector<unsigned char> active;
    bool at(std::size_t frame, std::size_t speaker) const { return active[frame * speakers + speaker] != 0; }
};

// Every segment's speaker must already be numbered in `index`, because numbers.at throws for an
// unknown label; compute numbers both sides before calling this.
Grid activity(const std::vector<DERSpeakerSegment>& segments, SpeakerIndex& index, std::size_t frames,
              double frameStep) {
    Grid grid;
    grid.speakers = index.labels.size();
    grid.active.assign(frames * grid.speakers, 0);
    for (const auto& segment : segments) {
        // Empty or reversed segments mark no frames, though their speakers were still numbered and
        // counted.
        if (!(segment.start < segment.end)) continue;
        const std::size_t speaker = index.numbers.at(segment.speaker);
        // Times round to the nearest frame boundary, halves downward.
        const std::size_t first = frameIndex(std::ceil(segment.start / frameStep - 0.5), frames);
        const std::size_t last = frameIndex(std::ceil(segment.end / frameStep - 0.5), frames);
        for (std::size_t f = first; f < last; ++f) grid.active[f * grid.speakers + speaker] = 1;
    }
    return grid;
}

std::vector<unsigned char> collarMask(const std::vector<DERSpeakerSegment>& ref, std::size_t frames,
                                      double frameStep, double collar) {
    std::vector<unsigned char> scored(frames, 1);
    if (!(collar > 0.0)) return scored;
    for (const auto& segment : ref) {
        if (!(segment.start < segment.end)) continue;
        for (double boundary : {segment.start, segment.end}) {
            // Each reference boundary unscores frames within collar / 2 on both sides, widened
            // outward by floor and ceil. For boundary 1.0, collar 0.25 and step 0.01, floor(87.5)
            // = 87 and ceil(112.5) = 113, so frames 87 ... 112 are not scored.
            const std::size_t first = frameIndex(std::floor((boundary - collar / 2) / frameStep), frames);
            const std::size_t last = frameIndex(std::ceil((boundary + collar / 2) / frameStep), frames);
            for (std::size_t f = first; f < last; ++f) scored[f] = 0;
        }
    }
    return scored;
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar) {
    // The checks are negated comparisons, so NaN fails them too.
    if (!(frameStep > 0.0) || !std::isfinite(frameStep)) {
        throw DiarizerError::processingFailed("frameStep must be positive and finite, got " +
                                              platform::text::formatDouble(frameStep));
    }
    if (!(collar >= 0.0)) {
        throw DiarizerError::processingFailed("collar must not be negative, got " +
                                              platform::text::formatDouble(collar));
    }
    checkSegments(ref, "ref");
    checkSegments(hyp, "hyp");

    SpeakerIndex refSpeakers, hypSpeakers;
    // maxEnd starts at 0, so only positive ends extend the grid.
    double maxEnd = 0.0;
    for (const auto& segment : ref) {
        refSpeakers.number(segment.speaker);
        maxEnd = std::max(maxEnd, segment.end);
    }
    for (const auto& segment : hyp) {
        hypSpeakers.number(segment.speaker);
        maxEnd = std::max(maxEnd, segment.end);
    }
    const std::size_t refCount = refSpeakers.labels.size();
    const std::size_t hypCount = hypSpeakers.labels.size();

    if (refCount > maxSpeakers || hypCount > maxSpeakers) {
        throw DiarizerError::processingFailed(std::to_string(refCount) + " reference and " + std::to_string(hypCount) +
                                              " hypothesis speakers: at most " + std::to_string(maxSpeakers) +
                                              " per side");
    }
    // One frame past the last end: maxEnd 1.0 at step 0.01 gives 101 frames. The count is computed
    // in double so the bound check runs before the size_t conversion.
    const double frameCount = std::ceil(maxEnd / frameStep) + 1.0;
    // At least 1, so the bound still limits frames when one side has no speakers.
    const std::size_t widest = std::max<std::size_t>({refCount, hypCount, 1});
    // The two activity grids hold frames x speakers flags and every frame is visited per speaker pair: a tiny step
    // over a long recording would take seconds and gigabytes (or more than memory), so the grid is bounded.
    if (!(frameCount * static_cast<double>(widest) <= static_cast<double>(maxGridCells))) {
        throw DiarizerError::processingFailed("frame count " + platform::text::formatDouble(frameCount) + " x " +
                                              std::to_string(widest) + " speakers is too large for frameStep " +
                                              platform::text::formatDouble(frameStep) + " (at most " +
                                              std::to_string(maxGridCells) + " grid cells)");
    }
    const auto frames = static_cast<std::size_t>(frameCount);

    DERResult result;
    // With no speakers on either side the default DERResult comes back without building any grid.
    if (refCount == 0 && hypCount == 0) return result;

    const Grid refGrid = activity(ref, refSpeakers, frames, frameStep);
    const Grid hypGrid = activity(hyp, hypSpeakers, frames, frameStep);

    // Only speakers active in a frame are paired, so the count costs what the overlap holds; a pile of speakers all
    // talking at once over a long file is refused before counting.
    uint64_t pairs = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        uint64_t activeRef = 0, activeHyp = 0;
        for (std::size_t r = 0; r < refCount; ++r) activeRef += refGrid.at(f, r);
        for (std::size_t h = 0; h < hypCount; ++h) activeHyp += hypGrid.at(f, h);
        // activeRef * activeHyp is exactly the number of increments the overlap loop below makes
        // for this frame. The running total therefore bounds that loop's work, and it throws as
        // soon as the limit is passed.
        pairs += activeRef * activeHyp;
        if (pairs > maxOverlapPairs) {
            throw DiarizerError::processingFailed("more than " + std::to_string(maxOverlapPairs) +
                                                  " overlapping speaker pairs to count (at frame " +
                                                  std::to_string(f) + " of " + std::to_string(frames) + ")");
        }
    }
    // overlap[h * refCount + r] counts the frames where hypothesis h and reference r are both
    // active.
    std::vector<int64_t> overlap(hypCount * refCount, 0);
    std::vector<std::size_t> activeRef;
    activeRef.reserve(refCount);
    for (std::size_t f = 0; f < frames; ++f) {
        activeRef.clear();
        for (std::size_t r = 0; r < refCount; ++r)
            if (refGrid.at(f, r)) activeRef.push_back(r);
        if (activeRef.empty()) continue;
        for (std::size_t h = 0; h < hypCount; ++h)
            if (hypGrid.at(f, h))
                for (std::size_t r : activeRef) ++overlap[h * refCount + r];
    }

    const std::size_t side = std::max(hypCount, refCount);
    const int64_t largest = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    // Builds a square matrix where cost = largest - overlap, and padding cells cost largest, the
    // same as zero overlap, so minimising cost maximises matched overlap. For example, overlaps
    // {5, 1} and {0, 4} with largest 5 give costs {0, 4} and {5, 1}, which pair h0 with r0 and h1
    // with r1.
    std::vector<int64_t> cost(side * side, largest);
    for (std::size_t h = 0; h < hypCount; ++h)
        for (std::size_t r = 0; r < refCount; ++r) cost[h * side + r] = largest - overlap[h * refCount + r];
    const std::vector<int> solved = HungarianAssignment::solve(cost, static_cast<int>(side));
    std::vector<long> mapped(hypCount, -1);
    for (std::size_t h = 0; h < hypCount; ++h) {
        const int column = solved[h];
        // A hypothesis speaker matched to a padding column, or to a reference it never overlaps,
        // stays unmapped at -1, so none of its frames count as correct.
        if (column >= 0 && static_cast<std::size_t>(column) < refCount &&
            overlap[h * refCount + static_cast<std::size_t>(column)] > 0) {
            mapped[h] = column;
            result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<std::size_t>(column)];
        }
    }

    const std::vector<unsigned char> scored = collarMask(ref, frames, frameStep, collar);
    int64_t miss = 0, falseAlarm = 0, confusion = 0, totalRef = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!scored[f]) continue;
        int64_t nR = 0, nH = 0, correct = 0;
        for (std::size_t r = 0; r < refCount; ++r) nR += refGrid.at(f, r);
        for (std::size_t h = 0; h < hypCount; ++h) {
            if (!hypGrid.at(f, h)) continue;
            ++nH;
            if (mapped[h] >= 0 && refGrid.at(f, static_cast<std::size_t>(mapped[h]))) ++correct;
        }
        miss += std::max<int64_t>(nR - nH, 0);
        falseAlarm += std::max<int64_t>(nH - nR, 0);
        // For one frame with 2 reference speakers, 1 hypothesis speaker and no correct match, miss
        // gains 1, false alarm 0 and confusion 1.
        confusion += std::min(nR, nH) - correct;
        totalRef += nR;
    }
    // Frame counts times frameStep give durations in the segments' time unit.
    result.miss = static_cast<double>(miss) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarm) * frameStep;
    result.confusion = static_cast<double>(confusion) * frameStep;
    result.totalRefSpeech = static_cast<double>(totalRef) * frameStep;
    // With no scored reference speech, der is 0 even when false alarms were counted.
    result.der = totalRef > 0 ? (result.confusion + result.falseAlarm + result.miss) / result.totalRefSpeech : 0.0;
    return result;
}

}  // namespace sonavex::DiarizationDER

// Folds the start and end hashes into the speaker's hash one after the other, so the result
// depends on which value is start and which is end.
std::size_t std::hash<sonavex::DERSpeakerSegment>::operator()(const sonavex::DERSpeakerSegment& segment) const noexcept {
    // Equal values hash equally: -0.0 == 0.0, so both hash as 0.0.
    const auto number = [](double value) { return std::hash<double>{}(value == 0.0 ? 0.0 : value); };
    std::size_t seed = std::hash<std::string>{}(segment.speaker);
    for (std::size_t field : {number(segment.start), number(segment.end)})
        seed ^= field + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}

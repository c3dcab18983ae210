#pragma once
// Frame-based diarization error rate with an optimal one-to-one mapping of hypothesis speakers to reference
// speakers and an optional forgiveness collar around reference boundaries.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sonavex {

struct DERSpeakerSegment {
    std::string speaker;
    double start = 0.0;  // seconds
    double end = 0.0;

    DERSpeakerSegment() = default;
    DERSpeakerSegment(std::string speaker, double start, double end)
        : speaker(std::move(speaker)), start(start), end(end) {}
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    double der = 0.0;  // (confusion + falseAlarm + miss) / totalRefSpeech, 0 without reference speech
    double confusion = 0.0;
    double falseAlarm = 0.0;
    double miss = 0.0;
    double totalRefSpeech = 0.0;
    std::map<std::string, std::string> mapping;  // hypothesis speaker -> reference speaker, mapped ones only
};

namespace DiarizationDER {

// `frameStep`: frame length in seconds, positive and finite. `collar`: total width in seconds of the zone ignored
// around each reference boundary, not negative (NaN is refused; an infinite collar ignores every frame touched by a
// boundary zone). Throws DiarizerError::processingFailed naming the argument when these, or a segment time, are
// out of range, when either side names more than maxSpeakers speakers, when the frame grid (frames x the larger
// speaker count) would exceed maxGridCells, or when the overlap count would visit more than maxOverlapPairs
// (hypothesis, reference) pairs active together, summed over the frames.
inline constexpr std::size_t maxGridCells = 100'000'000;
// The mapping solves a side x side assignment (cubic time): far above any real meeting, far below minutes.
inline constexpr std::size_t maxSpeakers = 512;
inline constexpr std::size_t maxOverlapPairs = 1'000'000'000;

DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER
}  // namespace sonavex

template <>
struct std::hash<sonavex::DERSpeakerSegment> {
    std::size_t operator()(const sonavex::DERSpeakerSegment& segment) const noexcept;
};

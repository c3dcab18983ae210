/*
 * Decides where chunks start and how long they are. Chunk length and stride come from the model
 * window and overlapSeconds; the speech end comes from trailing quiet frames; starts come either
 * on a fixed stride or from a silence-aligned search. That search scores frame-aligned positions
 * around each nominal stride point by mean-square energy, accepts the quietest only when quiet
 * relative to the neighbourhood median, and can mark a start as needing a warm-up prefix when the
 * audio right after it is not quiet. All audio is read through readSamples, which returns zeros
 * when there is no source.
 */
#include <algorithm>
#include <cmath>

#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"

namespace sonavex {

namespace {
constexpr int64_t kLayoutFrame = ChunkProcessor::frameSamples;
// Subtracted from the model window along with any mel context when sizing a chunk.
constexpr int64_t kLayoutMelReserve = 160;
// A start may be no later than previous start plus chunk length minus this, so consecutive chunks
// overlap by at least this many samples.
constexpr int64_t kMinSeamOverlap = 7680;
// Search radii, in frames around the nominal start.
constexpr int64_t kWideRadius = 50;
constexpr int64_t kNarrowRadius = 6;
// Half-width, in samples, of the energy window scored around each candidate.
constexpr int64_t kBoundaryHalfWindow = 1280;
// A candidate is accepted when its energy is at most this factor times the median energy of all
// candidates.
constexpr float kWideAcceptance = 0.05f;
constexpr float kNarrowAcceptance = 0.35f;
// Both boundaries above this factor of the wide median count as loud when reconsidering a warm
// start.
constexpr float kLoudBoundary = 0.8f;
// RMS at or above this marks a frame as speech when searching for the speech end.
constexpr float kSpeechEndRms = 0.0005f;
// Warm-up check: blocks of kWarmupBlock samples, quiet below kWarmupQuietRms, quiet for
// kWarmupQuietSpan samples, reading at most kWarmupBudget.
constexpr int64_t kWarmupBlock = 320;
constexpr float kWarmupQuietRms = 0.003f;
constexpr int64_t kWarmupQuietSpan = 3200;
constexpr int64_t kWarmupBudget = 8000;

// Rounds a non-negative value down to a multiple of the frame size.
int64_t floorToFrame(int64_t v) { return v / kLayoutFrame * kLayoutFrame; }

float sumOfSquares(const std::vector<float>& x) {
    float sum = 0;
    for (float v : x) sum += v * v;
    return sum;
}

// The median as the element at count / 2 of the ascending list (the upper middle for even counts).
float medianOf(std::vector<float> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Result of one candidate search: every scored energy, for the median, and the first lowest-energy
// position, -1 when none qualified.
struct Search {
    std::vector<float> energies;
    int64_t best = -1;
    float bestEnergy = 0;
};
}  // namespace

// totalSamples is read before the source is moved in; a null source gives a zero-length recording.
ChunkProcessor ChunkProcessor::make(std::shared_ptr<const AudioSampleSource> source) {
    ChunkProcessor p;
    p.totalSamples = source ? source->sampleCount() : 0;
    p.sampleSource = std::move(source);
    return p;
}

// A negative count gives an empty buffer; otherwise the buffer starts zeroed and is filled from
// the source when there is one.
std::vector<float> ChunkProcessor::readSamples(int64_t offset, int64_t count) const {
    std::vector<float> buffer(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0f);
    if (count > 0 && sampleSource) sampleSource->copySamples(buffer.data(), offset, count);
    return buffer;
}

// Mean square over the window after clamping it to the recording; 0 when nothing is left.
float ChunkProcessor::windowEnergy(int64_t start, int64_t end) const {
    start = std::max<int64_t>(start, 0);
    end = std::min(end, totalSamples);
    if (end <= start) return 0;
    auto samples = readSamples(start, end - start);
    return sumOfSquares(samples) / static_cast<float>(end - start);
}

// The chunk is the model window minus any mel context and the reserve, floored to a frame and at
// least one frame.
ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
    const int64_t context = melChunkContext ? melContextSamples : 0;
    const int64_t chunk = floorToFrame(std::max(modelWindowSamples - context - kLayoutMelReserve, kLayoutFrame));
    ChunkLayout layout;
    layout.chunkSamples = chunk;
    layout.strideSamples = strideSamples(chunk);
    layout.melContextSamples = melChunkContext ? melContextSamples : 0;
    layout.warmupPrefixSamples =
        (!melChunkContext && modelVersion == AsrModelVersion::v3) ? noMelWarmupPrefixFrames * kLayoutFrame : 0;
    return layout;
}

// Overlap is overlapSeconds times 16000 samples, capped at half the chunk; e.g. a 100-frame chunk
// with a 30-frame overlap gives a 70-frame stride, and a 60-frame overlap is cut to 50.
int64_t ChunkProcessor::strideSamples(int64_t chunkSamples) const {
    auto overlap = static_cast<int64_t>(overlapSeconds * 16000.0);
    overlap = floorToFrame(std::min(chunkSamples / 2, overlap));
    return floorToFrame(std::max(chunkSamples - overlap, kLayoutFrame));
}

// Walks back one frame at a time from the end and returns the end of the last frame whose RMS
// reaches kSpeechEndRms; the earliest frame may be partial.
int64_t ChunkProcessor::speechEndSamples() const {
    if (totalSamples < 1) return totalSamples;
    int64_t end = totalSamples;
    for (;;) {
        const int64_t start = std::max<int64_t>(end - kLayoutFrame, 0);
        auto frame = readSamples(start, end - start);
        const float rms = std::sqrt(sumOfSquares(frame) / static_cast<float>(end - start));
        if (rms >= kSpeechEndRms) return end;
        // When no frame qualifies, the whole recording counts as speech instead of none.
        if (end <= kLayoutFrame) return totalSamples;
        end = start;
    }
}

// Starts 0, stride, 2 × stride and so on below totalSamples; a stride below 1 leaves only the
// start at 0.
std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t stride) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    if (stride < 1) return plan;
    for (int64_t s = stride; s < totalSamples; s += stride) plan.push_back({s, false});
    return plan;
}

// Returns false only when the audio right after the boundary stays quiet for kWarmupQuietSpan
// samples, which takes ten full blocks; any loud block, or reaching the recording end or budget
// first, returns true.
bool ChunkProcessor::shouldUseWarmupPrefix(int64_t boundary) const {
    int64_t offset = 0;
    for (;;) {
        const int64_t position = boundary + offset;
        if (position >= totalSamples) return true;
        const int64_t remaining = totalSamples - position;
        int64_t block;
        if (remaining >= kWarmupBlock) {
            if (kWarmupBudget - offset < kWarmupBlock) return true;
            block = kWarmupBlock;
        } else {
            block = std::min(remaining, kWarmupBudget - offset);
            if (block < 1) return true;
        }
        auto samples = readSamples(position, block);
        const float rms = std::sqrt(sumOfSquares(samples) / static_cast<float>(block));
        // Written as a negation so a NaN RMS also counts as loud.
        if (!(rms < kWarmupQuietRms)) return true;
        offset += block;
        if (offset > kWarmupQuietSpan - 1) return false;
    }
}

float ChunkProcessor::boundaryEnergyScore(int64_t centre, int64_t half) const {
    return windowEnergy(centre - half, centre + half);
}

std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(int64_t chunkSamples, int64_t stride,
                                                                          bool canUseWarmupPrefix) const {
    std::vector<ChunkStartDecision> plan{{0, false}};
    // One stride covering the whole recording means a single chunk.
    if (stride >= totalSamples || stride < 1) return plan;
    int64_t previous = 0;
    // Index of the frame holding the last sample; candidates never lie beyond it.
    const int64_t lastFrame = (totalSamples - 1) / kLayoutFrame;

    auto search = [&](int64_t firstFrame, int64_t lastCandidateFrame, int64_t latest) {
        Search s;
        for (int64_t f = firstFrame; f <= lastCandidateFrame; ++f) {
            const int64_t position = f * kLayoutFrame;
            // Candidates must lie strictly after the previous start and no later than latest.
            if (!(previous < position && position <= latest)) continue;
            const float e = windowEnergy(position - kBoundaryHalfWindow, position + kBoundaryHalfWindow);
            s.energies.push_back(e);
            if (s.best < 0 || e < s.bestEnergy) {
                s.best = position;
                s.bestEnergy = e;
            }
        }
        return s;
    };
    auto quietEnough = [](float best, float median, float factor) {
        // With a zero median, only a zero-energy candidate is quiet enough.
        return median <= 0 ? best <= 0 : best <= factor * median;
    };

    // Nominal points stay on the regular grid whatever starts earlier decisions chose.
    for (int64_t nominal = stride; nominal < totalSamples; nominal += stride) {
        const int64_t latest = previous + chunkSamples - kMinSeamOverlap;
        const int64_t nominalFrame = nominal / kLayoutFrame;
        const int64_t alignedNominal = nominalFrame * kLayoutFrame;
        // Used when no quiet candidate is accepted: the aligned nominal point, at least one frame
        // past the previous start and no later than latest.
        const int64_t fallback = std::min(latest, std::max(previous + kLayoutFrame, alignedNominal));

        ChunkStartDecision decision{fallback, false};
        // The wide search starts at frame 1, so a chunk never starts at 0 again.
        Search wide = search(std::max<int64_t>(1, nominalFrame - kWideRadius),
                             std::min(nominalFrame + kWideRadius, lastFrame), latest);
        const float wideMedian = wide.energies.empty() ? 0 : medianOf(wide.energies);
        if (!wide.energies.empty() && quietEnough(wide.bestEnergy, wideMedian, kWideAcceptance)) {
            if (!canUseWarmupPrefix) {
                decision = {wide.best, false};
            } else {
                const bool warm = shouldUseWarmupPrefix(wide.best);
                decision = {wide.best, warm};
                const int64_t probe = wide.best + chunkSamples - kMinSeamOverlap;
                // A warm start earlier than the fallback is dropped for the fallback, without a
                // prefix, when both the fallback and the point where the next chunk must start are
                // loud.
                if (wideMedian > 0 && warm && wide.best < fallback && probe < totalSamples) {
                    const float fallbackEnergy = boundaryEnergyScore(fallback, kBoundaryHalfWindow);
                    const float probeEnergy = boundaryEnergyScore(probe, kBoundaryHalfWindow);
                    const float loud = kLoudBoundary * wideMedian;
                    if (fallbackEnergy > loud && probeEnergy > loud) decision = {fallback, false};
                }
            }
        } else {
            // A smaller neighbourhood with a looser threshold is tried only when the wide one
            // found nothing quiet enough.
            Search narrow = search(std::max<int64_t>(1, nominalFrame - kNarrowRadius),
                                   std::min(nominalFrame + kNarrowRadius, lastFrame), latest);
            if (!narrow.energies.empty() &&
                quietEnough(narrow.bestEnergy, medianOf(narrow.energies), kNarrowAcceptance)) {
                decision = {narrow.best, false};
            }
        }
        // Keeps starts strictly increasing: previous 1000 and stride 500 turn a chosen 1000 into
        // 1500, capped at totalSamples.
        if (decision.start <= previous) decision.start = std::min(totalSamples, previous + stride);
        plan.push_back(decision);
        previous = decision.start;
    }
    return plan;
}

}  // namespace sonavex

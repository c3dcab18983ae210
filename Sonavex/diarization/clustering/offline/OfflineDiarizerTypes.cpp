/*
 * Defines the offline diarizer's error type, a row-major float matrix, configuration building,
 * checks and derived sample counts, and counts of VBx clusters. Every error message is built from
 * its kind, with the raw detail also kept. `FrameMatrix` refuses any shape its value count does
 * not fill. `validate` and `samplesPerWindow` share one window-size rule, so a window that passes
 * validation can always be turned into a sample count. The VBx counts fall back from
 * responsibilities to priors to the declared cluster count as data is missing.
 */
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"

#include <cmath>
#include <set>
#include <stdexcept>

#include "Platform/text/NumberFormat.hpp"

namespace sonavex {

namespace {

// Prefixes the detail with the kind's wording; `noSpeechDetected` ignores the detail, and the
// fallback after the switch covers a kind outside the enumerators.
std::string describeKind(OfflineDiarizationError::Kind kind, const std::string& detail) {
    using K = OfflineDiarizationError::Kind;
    switch (kind) {
        case K::modelNotLoaded: return "Model not loaded: " + detail;
        case K::invalidConfiguration: return "Invalid configuration: " + detail;
        case K::invalidBatchSize: return "Invalid batch size: " + detail;
        case K::processingFailed: return "Processing failed: " + detail;
        case K::exportFailed: return "Failed to export data: " + detail;
        case K::noSpeechDetected: return "No speech detected in audio";
    }
    return "Processing failed: " + detail;
}

using platform::text::formatDouble;

// 2^63 as a double: the first value that no longer fits a signed 64-bit integer.
constexpr double int64Limit = 9223372036854775808.0;

}  // namespace

// The numeric code passed to `Error` is the kind's enumerator value, and `detail_` keeps the
// unprefixed text.
OfflineDiarizationError::OfflineDiarizationError(Kind kind, std::string detail)
    : Error(describeKind(kind, detail), "Sonavex.OfflineDiarizationError", static_cast<long>(kind)), kind_(kind),
      detail_(std::move(detail)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string d) { return {Kind::modelNotLoaded, std::move(d)}; }
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string d) {
    return {Kind::invalidConfiguration, std::move(d)};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string d) {
    return {Kind::invalidBatchSize, std::move(d)};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string d) {
    return {Kind::processingFailed, std::move(d)};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string d) { return {Kind::exportFailed, std::move(d)}; }
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() { return {Kind::noSpeechDetected, {}}; }

// Zero-filled storage of rows × columns; a negative size throws `std::invalid_argument`, not an
// `OfflineDiarizationError`.
FrameMatrix::FrameMatrix(int64_t r, int64_t c) : rows(r), columns(c) {
    if (r < 0 || c < 0) throw std::invalid_argument("FrameMatrix: negative size");
    values.assign(static_cast<size_t>(r) * static_cast<size_t>(c), 0.0f);
}

// The value count must equal rows × columns exactly: a 2 × 3 matrix needs 6 values.
FrameMatrix::FrameMatrix(int64_t r, int64_t c, std::vector<float> v) : rows(r), columns(c), values(std::move(v)) {
    if (r < 0 || c < 0 || values.size() != static_cast<size_t>(r) * static_cast<size_t>(c)) {
        throw std::invalid_argument("FrameMatrix: value count does not match its shape");
    }
}

// The column count comes from the first row and every row must match it; rows are appended in
// order (row-major), and an empty list gives a 0 × 0 matrix.
FrameMatrix FrameMatrix::fromRows(const std::vector<std::vector<float>>& nested) {
    FrameMatrix m;
    m.rows = static_cast<int64_t>(nested.size());
    m.columns = nested.empty() ? 0 : static_cast<int64_t>(nested.front().size());
    m.values.reserve(nested.size() * static_cast<size_t>(m.columns));
    for (size_t i = 0; i < nested.size(); ++i) {
        if (static_cast<int64_t>(nested[i].size()) != m.columns) {
            throw OfflineDiarizationError::processingFailed("frame row " + std::to_string(i) + " holds " +
                                                            std::to_string(nested[i].size()) + " values, expected " +
                                                            std::to_string(m.columns));
        }
        m.values.insert(m.values.end(), nested[i].begin(), nested[i].end());
    }
    return m;
}

// Maps the flat parameter set onto the nested sections; fields not assigned here, such as speaker
// counts and `zeroVoteReembed`, keep their defaults.
OfflineDiarizerConfig OfflineDiarizerConfig::flat(const FlatParameters& p) {
    OfflineDiarizerConfig c;
    c.clustering.threshold = p.clusteringThreshold;
    c.clustering.warmStartFa = p.Fa;
    c.clustering.warmStartFb = p.Fb;
    c.segmentation.windowDurationSeconds = p.windowDuration;
    c.segmentation.sampleRate = p.sampleRate;
    c.segmentation.stepRatio = p.segmentationStepRatio;
    c.embedding.batchSize = p.embeddingBatchSize;
    c.embedding.excludeOverlap = p.embeddingExcludeOverlap;
    c.embedding.skipStrategy = p.embeddingSkipStrategy;
    c.embedding.minSegmentDurationSeconds = p.minSegmentDuration;
    c.postProcessing.minGapDurationSeconds = p.minGapDuration;
    c.postProcessing.exclusiveSegments = p.exclusiveSegments;
    c.segmentation.speechOnsetThreshold = p.speechOnsetThreshold;
    c.segmentation.speechOffsetThreshold = p.speechOffsetThreshold;
    c.segmentation.minDurationOn = p.segmentationMinDurationOn;
    c.segmentation.minDurationOff = p.segmentationMinDurationOff;
    c.vbx.maxIterations = p.maxVBxIterations;
    c.vbx.convergenceTolerance = p.convergenceTolerance;
    c.export_.embeddingsPath = p.embeddingExportPath;
    return c;
}

namespace {
// The window's sample count, or the message of the rule that refuses it.
std::optional<std::string> windowSampleProblem(double window, int64_t rate) {
    // A NaN or infinite product, one at or above 2^63, or one below a single sample is refused: 10
    // s × 16000 Hz = 160000 passes, while 0.00005 s × 16000 Hz = 0.8 fails.
    const double product = window * static_cast<double>(rate);
    if (!std::isfinite(product) || product >= int64Limit || product < 1.0) {
        return "segmentation.windowDurationSeconds × sampleRate must be a finite count of at least one sample, got " +
               formatDouble(product);
    }
    return std::nullopt;
}
}  // namespace

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    if (auto problem = windowSampleProblem(segmentation.windowDurationSeconds, segmentation.sampleRate)) {
        throw OfflineDiarizationError::invalidConfiguration(*problem);
    }
    // The cast truncates toward zero: 2.5 s × 16001 Hz = 40002.5 gives 40002 samples.
    return static_cast<int64_t>(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

// Step = stepRatio × window, truncated: a window of 160000 with ratio 0.1 gives 16000. Any step
// below one sample, zero or negative included, becomes 1, and a ratio of 1e-9 also gives 1.
int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const int64_t window = samplesPerWindow();
    const double step = segmentation.stepRatio * static_cast<double>(window);
    if (!std::isfinite(step) || step >= int64Limit) {
        throw OfflineDiarizationError::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                                            formatDouble(segmentation.stepRatio));
    }
    return std::max<int64_t>(1, step < 1.0 ? 0 : static_cast<int64_t>(step));
}

// The range form and the exact form clear each other's fields on the copy, so at most one mode is
// set on the result.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const {
    auto copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers = std::nullopt;
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
    auto copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers = std::nullopt;
    copy.clustering.maxSpeakers = std::nullopt;
    return copy;
}

// Each rule is written as `!(condition)`, so a NaN fails every comparison and is refused rather
// than passed.
void OfflineDiarizerConfig::validate() const {
    using E = OfflineDiarizationError;
    const auto& c = clustering;
    if (!(c.threshold > 0 && c.threshold <= 2)) {
        throw E::invalidConfiguration("clustering.threshold must be within (0, 2], got " + formatDouble(c.threshold));
    }
    if (!(c.warmStartFa > 0 && c.warmStartFb > 0)) {
        throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" + formatDouble(c.warmStartFa) +
                                      ", Fb=" + formatDouble(c.warmStartFb) + ")");
    }
    const auto& s = segmentation;
    if (!(s.windowDurationSeconds > 0)) {
        throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                      formatDouble(s.windowDurationSeconds));
    }
    if (!(s.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
    if (!(s.stepRatio > 0 && s.stepRatio <= 1)) {
        throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + formatDouble(s.stepRatio));
    }
    if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
    // Batch sizes from 1 to 32 inclusive are accepted.
    if (!(embedding.batchSize <= 32)) throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1)) {
        throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
        throw E::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                      formatDouble(zeroVoteReembed.minDurationSeconds));
    }
    if (!(s.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(s.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1)) {
        throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                      platform::text::formatFloat(s.speechOnsetThreshold));
    }
    // The offset threshold must lie between 0 and the onset threshold: with onset 0.5, offset 0.6
    // is refused.
    if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold)) {
        throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                      platform::text::formatFloat(s.speechOffsetThreshold));
    }
    // No stage may compute sample counts from a window that is not a usable number of samples.
    if (auto problem = windowSampleProblem(s.windowDurationSeconds, s.sampleRate)) throw E::invalidConfiguration(*problem);
}

// Without priors, the declared `numClusters` is returned; otherwise each weight strictly above
// `activeClusterEpsilon` counts as one.
int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    int64_t count = 0;
    for (double w : pi) count += w > activeClusterEpsilon ? 1 : 0;
    return count;
}

// Takes the argmax of each responsibility row, with ties going to the lowest index because the
// comparison is strict, and counts distinct winners: rows {0.7, 0.3}, {0.2, 0.8} and {0.9, 0.1}
// give winners {0, 1}, so 2. If no row is present or every row is empty, the prior-based count is
// used.
int64_t VBxOutput::assignedClusterCount() const {
    if (gamma.empty()) return activeClusterCount();
    std::set<size_t> winners;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        size_t best = 0;
        for (size_t i = 1; i < row.size(); ++i) {
            if (row[i] > row[best]) best = i;
        }
        winners.insert(best);
    }
    return winners.empty() ? activeClusterCount() : static_cast<int64_t>(winners.size());
}

// Rounds half away from zero (2.5 → 3, −2.5 → −3); NaN, infinities and results outside the int64
// range give no value, while −2^63 itself is kept.
std::optional<int64_t> roundedIndex(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double r = std::round(value);
    if (r >= int64Limit || r < -int64Limit) return std::nullopt;
    return static_cast<int64_t>(r);
}

}  // namespace sonavex

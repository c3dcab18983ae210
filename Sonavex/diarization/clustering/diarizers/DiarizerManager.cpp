/*
 * Runs chunked speaker diarization. performCompleteDiarization slides a window of chunkDuration
 * seconds, stepping by chunkDuration minus chunkOverlap, and hands each chunk to
 * processChunkWithSpeakerTracking. That step zero-pads the chunk into a fixed buffer, segments it,
 * extracts one masked embedding per local speaker slot and assigns each active slot to a global
 * speaker through speakerManager_. createTimedSegments then turns each assigned slot's speech
 * frames into timed segments. initialize must run first, and speakerManager_ keeps its speakers
 * across chunks and across calls.
 */
#include "Sonavex/diarization/clustering/diarizers/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Platform/system/Clock.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"
#include "Sonavex/diarization/clustering/SpeakerInitializationMode.hpp"

namespace sonavex {

namespace {

using Clock = std::chrono::steady_clock;
}  // namespace

// With a clusteringThreshold of 0.7, the speaker manager receives 0.84 and 0.56 as its two
// distance arguments; the two durations pass through unchanged.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(1.2f * config.clusteringThreshold, 0.8f * config.clusteringThreshold, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

void DiarizerManager::initialize(DiarizerModels models) {
    // The extractor reads embeddingModel before models is moved into models_; reversing the two
    // lines would read a moved-from value.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    models_ = std::move(models);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> audio) {
    if (!embeddingExtractor_ || !models_) throw DiarizerError::notInitialized();
    const auto& outputs = models_->segmentationModel->modelDescription().outputDescriptionsByName;
    const auto it = outputs.find("segments");
    // The segmentation frame count comes from dimension 1 of the model's "segments" output, so
    // that output must declare at least two dimensions.
    if (it == outputs.end() || !it->second.multiArrayConstraint || it->second.multiArrayConstraint->shape.size() < 2) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    const int64_t frames = it->second.multiArrayConstraint->shape[1];
    // A single all-ones mask lets every frame of the audio contribute to one embedding; a negative
    // declared frame count becomes an empty mask.
    const std::vector<std::vector<float>> masks = {std::vector<float>(static_cast<size_t>(std::max<int64_t>(0, frames)), 1.0f)};
    // 10.0f sits where chunk processing passes minActiveFramesCount.
    auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, 10.0f);
    if (embeddings.empty()) throw DiarizerError::embeddingExtractionFailed();
    return std::move(embeddings.front());
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, int sampleRate,
                                                              double atTime,
                                                              const std::function<void(double)>& progressHandler) {
    if (!models_) throw DiarizerError::notInitialized();
    // The models are copied once, so the whole run uses the same set.
    const DiarizerModels models = *models_;
    // Finite values under 1e6 keep the rounding and the int64 products below in range.
    if (!std::isfinite(config_.chunkDuration) || !std::isfinite(config_.chunkOverlap) ||
        std::fabs(config_.chunkDuration) > 1e6f || std::fabs(config_.chunkOverlap) > 1e6f) {
        throw DiarizerError::processingFailed("chunkDuration and chunkOverlap must be finite seconds");
    }
    // Durations round to whole seconds: at 16000 Hz, a chunk of 10 s and an overlap of 2.6 s
    // (rounded to 3) give a step of 112000 samples, i.e. 7 s.
    const int64_t chunkSize = static_cast<int64_t>(sampleRate) * static_cast<int64_t>(std::round(config_.chunkDuration));
    const int64_t overlapSize = static_cast<int64_t>(sampleRate) * static_cast<int64_t>(std::round(config_.chunkOverlap));
    const int64_t step = chunkSize - overlapSize;
    // A step of zero would never advance and a negative one would skip the whole recording.
    if (step < 1) {
        throw DiarizerError::processingFailed("Chunk step must be at least one sample (chunkDuration " +
                                              std::to_string(config_.chunkDuration) + " s, chunkOverlap " +
                                              std::to_string(config_.chunkOverlap) + " s)");
    }
    // The segmentation sees 10 s of a chunk; anything after that would never be diarized.
    if (std::round(config_.chunkDuration) > 10.0f) {
        throw DiarizerError::processingFailed("chunkDuration must be at most 10 s, got " +
                                              std::to_string(config_.chunkDuration));
    }

    // The buffer holds at least one element and is reused by every chunk.
    std::vector<float> chunkBuffer(static_cast<size_t>(std::max<int64_t>(1, chunkSize)), 0.0f);
    const int64_t total = static_cast<int64_t>(samples.size());
    std::vector<TimedSpeakerSegment> allSegments;
    ChunkDurations sums;
    // For 25 s of audio with 10 s chunks and no overlap, chunks start at 0, 10 and 20 s, and the
    // last is 5 s long; empty input runs no chunk.
    for (int64_t chunkStart = 0; chunkStart < total; chunkStart += step) {
        const int64_t length = std::min(chunkSize, total - chunkStart);
        // Offsets are in seconds from atTime, so segment times are absolute.
        const double chunkOffset = atTime + static_cast<double>(chunkStart) / sampleRate;
        ChunkDurations durations;
        auto segments = processChunkWithSpeakerTracking(samples.subspan(static_cast<size_t>(chunkStart),
                                                                        static_cast<size_t>(length)),
                                                        chunkOffset, models, chunkSize, chunkBuffer, durations);
        allSegments.insert(allSegments.end(), std::make_move_iterator(segments.begin()),
                           std::make_move_iterator(segments.end()));
        if (progressHandler) {
            // The min caps the fraction at 1: the chunk at 20 s with a 10 s step in 25 s reports
            // 1.0.
            progressHandler(static_cast<double>(std::min(total, chunkStart + step)) / static_cast<double>(total));
        }
        sums.segmentation += durations.segmentation;
        sums.embedding += durations.embedding;
        sums.assignment += durations.assignment;
    }
    if (progressHandler) progressHandler(1.0);

    const auto postStart = Clock::now();
    DiarizationResult result;
    result.segments = std::move(allSegments);
    // This measures only the move of the segments into the result.
    const double postProcessing = platform::secondsSince(postStart);

    // The speaker database and timings are filled only in debug mode.
    if (config_.debugMode) {
        std::map<std::string, std::vector<float>> database;
        // Includes every speaker the manager holds, including known speakers and those from
        // earlier calls.
        for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = speaker.currentEmbedding;
        result.speakerDatabase = std::move(database);
        result.timings = PipelineTimings(models.compilationDuration, 0.0, sums.segmentation, sums.embedding,
                                         sums.assignment, postProcessing);
    }
    return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunkWithSpeakerTracking(
    std::span<const float> chunk, double chunkOffset, const DiarizerModels& models, int64_t chunkSize,
    std::vector<float>& chunkBuffer, ChunkDurations& durations) {
    const auto timer1 = Clock::now();
    // Zero-filling after any resize makes the tail of a short last chunk silence instead of
    // samples left from the previous chunk.
    if (static_cast<int64_t>(chunkBuffer.size()) != chunkSize) chunkBuffer.assign(static_cast<size_t>(chunkSize), 0.0f);
    std::fill(chunkBuffer.begin(), chunkBuffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min<size_t>(chunk.size(), static_cast<size_t>(chunkSize)), chunkBuffer.begin());
    // The span is always chunkSize long, so segmentation and embedding see a fixed length.
    const std::span<const float> buffer(chunkBuffer.data(), static_cast<size_t>(chunkSize));

    const auto segmentation =
        segmentationProcessor_.getSegments(buffer, *models.segmentationModel, segmentationWindowSamples);
    durations.segmentation = platform::secondsSince(timer1);
    const auto timer2 = Clock::now();

    if (!embeddingExtractor_) throw DiarizerError::notInitialized();
    // Only the first batch element of the segmentation is used.
    const auto& frames = segmentation.segments.empty() ? std::vector<std::vector<float>>{} : segmentation.segments[0];
    // The slot count comes from the first frame's width, the same width calculateSpeakerActivities
    // uses, so the indexes line up.
    const size_t speakers = frames.empty() ? 0 : frames[0].size();
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    for (size_t f = 0; f < frames.size(); ++f) {
        float sum = 0.0f;
        for (float v : frames[f]) sum += v;
        // With binary values, a frame [1, 1, 0] sums to 2 and is skipped, while [0, 1, 0] marks
        // frame f in slot 1's mask.
        if (sum >= 2.0f) continue;  // overlapped speech stays out of every mask
        for (size_t s = 0; s < speakers && s < frames[f].size(); ++s) masks[s][f] = frames[f][s];
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(buffer, masks, config_.minActiveFramesCount);
    durations.embedding = platform::secondsSince(timer2);
    const auto timer3 = Clock::now();

    const auto activities = calculateSpeakerActivities(segmentation.segments);
    std::vector<std::string> ids(speakers);
    for (size_t s = 0; s < speakers; ++s) {
        // The negated comparison also skips a NaN activity; a slot needs strictly more than
        // minActiveFramesCount active frames.
        if (!(activities[s] > config_.minActiveFramesCount)) continue;
        // A slot without an embedding, or with one that fails validation, keeps an empty id and so
        // yields no segments.
        if (s >= embeddings.size() || !validateEmbedding(embeddings[s])) continue;
        // For example, 100 active frames count as 100 × frameStepSeconds seconds of speech.
        const float speechDuration = static_cast<float>(activities[s] * frameStepSeconds);
        // When the manager assigns no speaker, the slot's id stays empty.
        if (auto speaker = speakerManager_.assignSpeaker(embeddings[s], speechDuration)) ids[s] = speaker->id();
    }
    durations.assignment = platform::secondsSince(timer3);

    // The window starts at chunkOffset, so frame start times are absolute.
    const SlidingWindow window{chunkOffset, receptiveFieldSeconds, frameStepSeconds};
    return createTimedSegments(segmentation.segments, window, embeddings, ids, activities);
}

std::vector<float> DiarizerManager::calculateSpeakerActivities(const Segments& binarizedSegments) {
    if (binarizedSegments.empty() || binarizedSegments[0].empty()) return {};
    const auto& frames = binarizedSegments[0];
    // Slots beyond the first frame's width in later frames are ignored.
    std::vector<float> activities(frames[0].size(), 0.0f);
    for (const auto& frame : frames) {
        for (size_t s = 0; s < activities.size() && s < frame.size(); ++s) activities[s] += frame[s];
    }
    return activities;
}

std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const Segments& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    std::vector<TimedSpeakerSegment> segments;
    if (binarizedSegments.empty() || binarizedSegments[0].empty()) return segments;
    const auto& seg = binarizedSegments[0];
    const int64_t frameCount = static_cast<int64_t>(seg.size());
    const size_t speakers = seg[0].size();
    if (speakers == 0) return segments;
    // The start of the frame one past the last closes a run that reaches the end of the chunk.
    const double windowEnd = slidingWindow.frameStart(frameCount);

    // A slot counts as speaking above 0.3, or above 0.15 when another slot exceeds 0.3 in the same
    // frame: in the row [0.2, 0.5], both slots count as speech.
    auto isSpeech = [&](int64_t f, size_t s) {
        const auto& row = seg[static_cast<size_t>(f)];
        if (s >= row.size()) return false;
        bool otherActive = false;
        for (size_t k = 0; k < row.size(); ++k) {
            if (k != s && row[k] > 0.3f) otherActive = true;
        }
        return row[s] > (otherActive ? 0.15f : 0.3f);
    };

    for (size_t s = 0; s < speakers; ++s) {
        const float activity = s < speakerActivities.size() ? speakerActivities[s] : 0.0f;
        if (activity < config_.minActiveFramesCount) continue;
        const bool hasId = s < speakerIds.size() && !speakerIds[s].empty();
        const bool hasEmbedding = s < embeddings.size();
        // A run emits a segment only if the slot has an id and an embedding and the run lasts at
        // least minSpeechDuration seconds, measured between frame start times.
        auto close = [&](int64_t a, int64_t b, double end) {
            if (!hasId || !hasEmbedding) return;
            const double start = slidingWindow.frameStart(a);
            if (static_cast<float>(end - start) < config_.minSpeechDuration) return;
            double norm = 0.0;
            for (float v : embeddings[s]) norm += static_cast<double>(v) * v;
            // Activity covers the slot's whole chunk, so quality can exceed 1: 150 active frames
            // over a 50-frame run with a norm of 1 give 3 × 0.1 = 0.3.
            const double quality =
                static_cast<double>(activity) / static_cast<double>(b - a) * std::min(std::sqrt(norm) / 10.0, 1.0);
            segments.emplace_back(speakerIds[s], embeddings[s], static_cast<float>(start), static_cast<float>(end),
                                  static_cast<float>(quality));
        };
        std::optional<int64_t> open;
        // A run [a, b) closes at its first non-speech frame b, and its end time is the start of
        // frame b.
        for (int64_t f = 0; f < frameCount; ++f) {
            const bool speech = isSpeech(f, s);
            if (speech && !open) {
                open = f;
            } else if (!speech && open) {
                close(*open, f, slidingWindow.frameStart(f));
                open.reset();
            }
        }
        if (open) close(*open, frameCount, windowEnd);
    }
    // The stable sort keeps slot order among segments with equal start times.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}
}  // namespace sonavex

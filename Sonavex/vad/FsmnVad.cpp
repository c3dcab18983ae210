/*
 * Finds speech segments in audio with two models and a frame-level state machine.
 * `silenceProbabilities` cuts the audio into chunks of `chunkSamples` that overlap by two frames.
 * For each chunk, `chunkSilence` runs the preprocessor and pads its features to the smallest
 * scorer size, then runs the scorer and returns the first score column of each frame. `decide`
 * counts speech frames in a sliding window and opens, holds and closes segments, reporting them in
 * milliseconds. `detect` on samples takes the mutex around both steps, and the path overload
 * resamples the file first.
 */
#include "Sonavex/vad/FsmnVad.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "Platform/ml/FeatureArrays.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelSetFiles.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/VadNames.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

namespace Names = ModelNames::FsmnVad;

// The frame lengths the scorer takes; each chunk is padded up to the first one that holds its
// frames.
constexpr std::array<int64_t, 4> scorerSizes = {512, 1024, 2048, 3072};
constexpr int64_t featureWidth = 400;
// A frame counts as speech when its silence probability is at most 0.2.
constexpr float speechProbability = 0.2f;
constexpr int windowFrames = 20;
// Speech frames out of the 20-frame window needed to open a segment; `keepSpeechFrames` is the
// count needed after a frame judged speech.
constexpr int openSpeechFrames = 15;
constexpr int keepSpeechFrames = 16;
// A new segment starts 35 frames (350 ms) before the frame that opened it.
constexpr int64_t preRollFrames = 35;
// An open segment closes on its 80th consecutive non-speech frame, and its end is pulled back 700
// ms.
constexpr int closeSilenceFrames = 80;
constexpr int64_t closeOffsetMs = 700;
// A segment is cut after 6000 frames (60 s).
constexpr int64_t maxSegmentFrames = 6000;
constexpr int64_t frameMs = 10;

const Repo& fsmnRepo() {
    static const Repo repo(Repo::fsmnVad);
    return repo;
}

// Element [0, t, c] for t < frames and c < width, through the strides, in any element type.
std::vector<float> readFrames(const MLMultiArray& array, int64_t frames, int64_t width) {
    std::vector<float> out(static_cast<size_t>(frames * width));
    // The fast path copies whole rows and needs float32 with a contiguous innermost axis. Each row
    // starts at `t * strides()[1]`; other layouts are read element by element.
    if (array.dataType() == MLMultiArrayDataType::float32 && array.strides()[2] == 1) {
        for (int64_t t = 0; t < frames; ++t) {
            std::memcpy(out.data() + t * width, array.data<float>() + t * array.strides()[1],
                        static_cast<size_t>(width) * sizeof(float));
        }
        return out;
    }
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t c = 0; c < width; ++c) out[static_cast<size_t>(t * width + c)] = static_cast<float>(array.get({0, t, c}));
    }
    return out;
}

}  // namespace

fs::path FsmnVadModels::modelsRootDirectory() { return ModelSetFiles::modelsRoot(); }

bool FsmnVadModels::modelsExist(const fs::path& folder) {
    return ModelSetFiles::allExist(folder, {std::string(Names::preprocessorFile), std::string(Names::scorerFile)});
}

std::shared_ptr<platform::MLModel> FsmnVadModels::loadModel(std::string_view name, const fs::path& folder,
                                                            const platform::MLModelConfiguration& configuration) {
    // A null result means neither a compiled bundle nor a package was found.
    auto model = ModelSetFiles::loadCompiledOrPackage(folder, name, configuration);
    if (!model) throw ASRError::processingFailed("FSMN-VAD model not found: " + std::string(name));
    return model;
}

FsmnVadModels FsmnVadModels::load(const fs::path& folder) {
    FsmnVadModels models;
    // The preprocessor runs on the CPU only, and the scorer on the CPU and Neural Engine.
    models.preprocessor = loadModel(Names::preprocessor, folder,
                                    MLModelConfigurationUtils::onComputeUnits(platform::MLComputeUnits::cpuOnly));
    models.scorer = loadModel(Names::scorer, folder,
                              MLModelConfigurationUtils::onComputeUnits(platform::MLComputeUnits::cpuAndNeuralEngine));
    return models;
}

fs::path FsmnVadModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    // The lambda tells the download helper whether a folder already holds both compiled bundles.
    return ModelSetFiles::download(fsmnRepo(), force, std::nullopt, progressHandler,
                                   [](const fs::path& folder) { return modelsExist(folder); });
}

FsmnVadModels FsmnVadModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler) {
    return std::make_unique<FsmnVadManager>(FsmnVadModels::load(FsmnVadModels::download(false, progressHandler)));
}

std::vector<float> FsmnVadManager::chunkSilence(const std::vector<float>& chunk) const {
    auto waveform = MLMultiArray::make({1, static_cast<int64_t>(chunk.size())}, MLMultiArrayDataType::float32);
    float* samples = waveform->data<float>();
    // Samples in [-1, 1] are scaled to the 16-bit integer range before preprocessing.
    for (size_t i = 0; i < chunk.size(); ++i) samples[i] = chunk[i] * 32768.0f;
    const auto preprocessed = models_.preprocessor->prediction(
        platform::MLDictionaryFeatureProvider({{"waveform", platform::MLFeatureValue(waveform)}}));
    const auto features = platform::multiArrayFeature(*preprocessed, "features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");
    // Features of rank below 2 count as zero frames and give an empty result before the shape is
    // checked.
    const int64_t frames = features->rank() >= 2 ? features->shape()[1] : 0;
    if (frames == 0) return {};
    // A wider feature axis is accepted; only its first 400 values per frame are read.
    if (features->rank() != 3 || features->shape()[0] < 1 || features->shape()[2] < featureWidth) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor `features` " + platform::formatShape(features->shape()) +
                                         " is not [1, frames, 400]");
    }
    if (frames > maxScorerFrames) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced " + std::to_string(frames) +
                                         " frames, more than the scorer's 3072");
    }
    // The search cannot run off the end, since `frames` ≤ 3072, the last size. For example, 1200
    // frames are padded to 2048.
    const int64_t padded = *std::find_if(scorerSizes.begin(), scorerSizes.end(), [&](int64_t p) { return p >= frames; });
    auto feats = MLMultiArray::make({1, padded, featureWidth}, MLMultiArrayDataType::float32);
    // Only the first `frames` rows of the padded input are written here.
    const auto values = readFrames(*features, frames, featureWidth);
    std::memcpy(feats->data<float>(), values.data(), values.size() * sizeof(float));
    const auto scored = models_.scorer->prediction(
        platform::MLDictionaryFeatureProvider({{"feats", platform::MLFeatureValue(feats)}}));
    const auto scores = platform::multiArrayFeature(*scored, "scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    if (scores->rank() != 3 || scores->shape()[0] < 1 || scores->shape()[1] < frames || scores->shape()[2] < 1) {
        throw ASRError::processingFailed("FSMN-VAD scorer `scores` " + platform::formatShape(scores->shape()) +
                                         " holds fewer than " + std::to_string(frames) + " frames");
    }
    // A width of 1 reads column 0 of each frame, the silence class.
    return readFrames(*scores, frames, 1);
}

std::vector<float> FsmnVadManager::silenceProbabilities(const std::vector<float>& audio) const {
    std::vector<float> gathered;
    const auto count = static_cast<int64_t>(audio.size());
    int64_t start = 0;
    while (start < count) {
        // One chunk is at most 488320 samples, 3052 frames of 160 samples.
        const int64_t end = std::min(start + chunkSamples, count);
        const std::vector<float> chunk(audio.begin() + start, audio.begin() + end);
        const auto silence = chunkSilence(chunk);
        // Every chunk after the first starts two frames early, so its first two frames repeat ones
        // already gathered and are dropped.
        const int64_t drop = start == 0 ? 0 : droppedFrames;
        // A chunk with nothing past the dropped frames ends the scan.
        if (static_cast<int64_t>(silence.size()) <= drop) break;
        gathered.insert(gathered.end(), silence.begin() + drop, silence.end());
        if (end == count) break;
        // The next chunk re-reads the last two frames for context. A start that does not move forward (a first chunk
        // of under two frames would even give a negative one) would loop for ever: stop there.
        const int64_t next = (static_cast<int64_t>(gathered.size()) - droppedFrames) * frameSamples;
        if (next <= start) break;
        start = next;
    }
    return gathered;
}

std::vector<FsmnVadSegment> FsmnVadManager::decide(const std::vector<float>& silence) {
    // `ring` holds the speech flags of the last 20 frames, and `speechInWindow` is their running
    // sum.
    std::array<int, windowFrames> ring{};
    size_t position = 0;
    int speechInWindow = 0;
    bool open = false;
    bool previousSpeech = false;
    int64_t start = 0;
    int silentRun = 0;
    std::vector<FsmnVadSegment> segments;
    const auto frames = static_cast<int64_t>(silence.size());
    for (int64_t i = 0; i < frames; ++i) {
        const int flag = silence[static_cast<size_t>(i)] <= speechProbability ? 1 : 0;
        // The frame leaving the window is subtracted as the new one is added, which keeps the sum
        // equal to the ring's contents.
        speechInWindow += flag - ring[position];
        ring[position] = flag;
        position = (position + 1) % ring.size();
        if (!open) {
            if (speechInWindow >= openSpeechFrames) {
                open = true;
                // The start is clipped at frame 0 when the segment opens in the first 35 frames.
                start = std::max<int64_t>(0, i - preRollFrames);
                previousSpeech = true;
                silentRun = 0;
            }
        } else {
            // After a frame judged speech the window needs 16 speech frames, and after one judged
            // not speech it needs 15.
            const bool speech = speechInWindow >= (previousSpeech ? keepSpeechFrames : openSpeechFrames);
            previousSpeech = speech;
            if (speech) {
                silentRun = 0;
            } else if (++silentRun == closeSilenceFrames) {
                segments.push_back({start * frameMs, i * frameMs - closeOffsetMs});
                open = false;
            }
        }
        // After this forced cut the window still holds its speech flags, so the next frame can
        // reopen at once. The new start is pulled back 35 frames and overlaps the cut.
        if (open && i - start >= maxSegmentFrames) {
            segments.push_back({start * frameMs, i * frameMs});
            open = false;
        }
    }
    // A segment still open at the end closes at the length of the recording.
    if (open) segments.push_back({start * frameMs, frames * frameMs});
    return segments;
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::vector<float>& audio) {
    // The lock serialises model runs between `detect` calls; the public `silenceProbabilities` and
    // `chunkSilence` do not take it.
    std::lock_guard lock(mutex_);
    return decide(silenceProbabilities(audio));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const fs::path& audioURL) {
    // Resampling runs before the samples overload takes the lock.
    const auto samples = AudioConverter().resampleAudioFile(audioURL);
    return detect(samples);
}

}  // namespace sonavex

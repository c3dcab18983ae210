/*
 * Loads the SenseVoice model set and runs CTC recognition with it. The set is a preprocessor, an
 * encoder in the chosen precision and a vocabulary, loaded from a folder or through the hub's
 * load-with-recovery path. transcribe holds the manager's lock while the preprocessor turns the
 * scaled waveform into 560-value frames. The encoder then takes those frames padded to a bucket,
 * together with the language and text-normalisation numbers, and returns CTC logits. decode takes
 * the argmax of each valid row, collapses repeats and blanks, maps the ids to text and strips the
 * "<|…|>" tags.
 */
#include "Sonavex/asr/offline/SenseVoice.hpp"

#include <algorithm>

#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/offline/LogitsArgmax.hpp"
#include "Sonavex/asr/offline/OfflineArrays.hpp"
#include "Sonavex/asr/offline/OfflineText.hpp"
#include "Sonavex/asr/offline/OfflineVocabulary.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelSetFiles.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/OfflineAsrNames.hpp"
#include "Sonavex/vocabulary/CtcDecoder.hpp"

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModelConfiguration;
using platform::MLMultiArray;

namespace SenseVoiceConfig {
// The smallest bucket that holds the frames, else 1800. Example: 300 frames give 512. runEncoder
// caps frames at 1800, so there the chosen bucket always holds them.
int64_t pickBucket(int64_t frames) {
    for (int64_t bucket : buckets) {
        if (bucket >= frames) return bucket;
    }
    return buckets.back();
}
}  // namespace SenseVoiceConfig

// fp16 is returned after the switch, so any value outside the listed cases also names "fp16".
std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "fp16";
}

// Only the exact lower-case names match; anything else gives nullopt.
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(std::string_view raw) {
    if (raw == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (raw == "int8") return SenseVoiceEncoderPrecision::int8;
    if (raw == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

namespace {

namespace SenseVoiceNames = ModelNames::SenseVoice;

// A function-local static, built once on first use.
const Repo& senseVoiceRepo() {
    static const Repo repo(Repo::senseVoiceSmall);
    return repo;
}

std::string_view encoderName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return SenseVoiceNames::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32: return SenseVoiceNames::encoderFp32;
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return SenseVoiceNames::encoder;
}

MLModelConfiguration senseVoiceConfiguration(MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

const AppLogger& senseVoiceModelsLogger() {
    static const AppLogger logger("SenseVoiceModels");
    return logger;
}

}  // namespace

fs::path SenseVoiceModels::modelsRootDirectory() { return ModelSetFiles::modelsRoot(); }

fs::path SenseVoiceModels::modelFolder() { return modelsRootDirectory() / senseVoiceRepo().folderName(); }

// The encoder counts only in its compiled .mlmodelc form; the other two entries are file names as
// given.
std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
    return {std::string(SenseVoiceNames::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(SenseVoiceNames::vocabularyFile)};
}

std::shared_ptr<platform::MLModel> SenseVoiceModels::loadModel(std::string_view name, const fs::path& folder,
                                                               const MLModelConfiguration& configuration) {
    auto model = ModelSetFiles::loadCompiledOrPackage(folder, name, configuration);
    if (!model) throw ASRError::processingFailed("SenseVoice model not found: " + std::string(name));
    return model;
}

std::map<int64_t, std::string> SenseVoiceModels::loadVocabulary(const fs::path& folder) {
    return offline::loadVocabulary(folder);
}

// The preprocessor runs on the CPU only. An fp32 encoder may use every compute unit, and other
// precisions use the CPU and Neural Engine. A missing model throws before the vocabulary is read.
SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    SenseVoiceModels models;
    models.preprocessor = loadModel(SenseVoiceNames::preprocessor, folder, senseVoiceConfiguration(MLComputeUnits::cpuOnly));
    models.encoder = loadModel(encoderName(precision), folder,
                               senseVoiceConfiguration(precision == SenseVoiceEncoderPrecision::fp32
                                                    ? MLComputeUnits::all
                                                    : MLComputeUnits::cpuAndNeuralEngine));
    models.vocabulary = loadVocabulary(folder);
    senseVoiceModelsLogger().info("Loaded SenseVoice models (" + std::string(rawValue(precision)) + ")");
    return models;
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    return ModelSetFiles::complete(folder, requiredFiles(precision));
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    // The hub gets the precision's raw name and a test for whether a folder holds that precision's
    // required files.
    return ModelSetFiles::download(senseVoiceRepo(), force, std::string(rawValue(precision)), progressHandler,
                                   [precision](const fs::path& folder) { return modelsExist(folder, precision); });
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / senseVoiceRepo().folderName();
    // The closure loads from root/folderName, the same root that is passed to the hub.
    return ModelHub::loadWithRecovery<SenseVoiceModels>(senseVoiceRepo(), root, requiredFiles(precision),
                                                        std::string(rawValue(precision)), DownloadConfig::defaults(),
                                                        progressHandler, [&]() { return load(folder, precision); });
}

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm), logger_("SenseVoiceManager") {}

std::unique_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    // Language 0 and text normalisation 15 are fixed for managers made here.
    return std::make_unique<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::shared_ptr<MLMultiArray> SenseVoiceManager::runPreprocessor(const std::vector<float>& audio) const {
    const auto outputs = models_.preprocessor->prediction(*offline::provider(
        {{"waveform", offline::scaledWaveform(audio, SenseVoiceConfig::waveformScale)}}));
    auto features = offline::outputArray(*outputs, "features");
    // A model output without `features` throws, so the encoder never sees a null array.
    if (!features) throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
    return features;
}

std::pair<std::shared_ptr<MLMultiArray>, int64_t> SenseVoiceManager::runEncoder(const MLMultiArray& features) const {
    // Frames come from dimension 1 of the features, capped at 1800. The read fails and throws when
    // the array holds fewer than that many rows of 560 values.
    const int64_t frames = std::min(offline::dimension(features, 1), SenseVoiceConfig::maxFrames);
    const int64_t bucket = SenseVoiceConfig::pickBucket(frames);
    const auto rows = offline::readRows(features, frames, SenseVoiceConfig::featureDim);
    if (!rows) {
        throw ASRError::processingFailed("SenseVoice preprocessor `features` " + platform::formatShape(features.shape()) +
                                         " does not hold " + std::to_string(frames) + " frames of 560 values");
    }
    const auto outputs = models_.encoder->prediction(*offline::provider({
        {"speech", offline::paddedFrames(*rows, frames, bucket, SenseVoiceConfig::featureDim)},
        {"speech_lengths", offline::int32Scalar(static_cast<int32_t>(frames))},
        {"language", offline::int32Scalar(language_)},
        {"textnorm", offline::int32Scalar(textNorm_)},
    }));
    auto logits = offline::outputArray(*outputs, "ctc_logits");
    if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
    if (logits->rank() != 3 || logits->shape()[0] < 1 || logits->shape()[2] < 1) {
        throw ASRError::processingFailed("SenseVoice encoder `ctc_logits` " + platform::formatShape(logits->shape()) +
                                         " is not [1, rows, vocabulary]");
    }
    // Valid logit rows are the frames plus the four query positions. Example: 300 frames use
    // bucket 512 and report 304 valid rows.
    return {logits, frames + SenseVoiceConfig::numQueryTokens};
}

// Blank rows reset the repeat check, so a token repeated around a blank is kept twice. Example: 0,
// 5, 5, 0, 5, 7 gives 5, 5, 7.
std::vector<int64_t> SenseVoiceManager::ctcCollapse(const std::vector<int64_t>& ids) {
    std::vector<int64_t> kept;
    std::optional<int64_t> previous;
    for (int64_t id : ids) {
        if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
        previous = id;
    }
    return kept;
}

std::string SenseVoiceManager::removeTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, 2) == "<|") {
            // A tag runs to the first "|" after its opening; it counts only when a ">" follows that bar.
            const size_t bar = text.find('|', i + 2);
            // Example: "<|en|>hi" gives "hi". A "<|" with no later bar, or a bar not followed by
            // ">", is copied as text, one character at a time.
            if (bar != std::string_view::npos && bar + 1 < text.size() && text[bar + 1] == '>') {
                i = bar + 2;
                continue;
            }
        }
        out += text[i++];
    }
    return offline::trimSpacesAndTabs(out);
}

std::string SenseVoiceManager::decode(const MLMultiArray& logits, int64_t validFrames) const {
    // Rows past the logits' own length are never read, even if validFrames is larger.
    const int64_t rows = std::min(offline::dimension(logits, 1), validFrames);
    const auto kept = ctcCollapse(LogitsArgmax::argmaxPerFrame(logits, rows));
    return removeTags(decodeCtcTokenIds(kept, models_.vocabulary));
}

std::string SenseVoiceManager::transcribe(const std::vector<float>& audio) {
    // The lock covers the whole recognition. Empty audio returns an empty string without running a
    // model.
    std::lock_guard lock(mutex_);
    if (audio.empty()) return "";
    const auto features = runPreprocessor(audio);
    const auto [logits, validFrames] = runEncoder(*features);
    return decode(*logits, validFrames);
}

std::string SenseVoiceManager::transcribe(const fs::path& audioURL) {
    // Resampling runs outside the lock; only the vector overload takes it.
    const auto samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(samples);
}

}  // namespace sonavex

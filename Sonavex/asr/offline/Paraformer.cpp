/*
 * Runs Paraformer speech recognition as a chain of four models: a preprocessor turns scaled audio
 * into feature frames, an encoder turns the frames padded to a bucket into encoder rows, a
 * CifAlphas model gives one weight per row, and a decoder turns the integrated token embeddings
 * into per-token logits. ParaformerModels finds, downloads and loads the fp16 or int8 set along
 * with its vocabulary. The integrate-and-fire step between CifAlphas and the decoder decides how
 * many tokens there are. recognize drives the whole chain and checks the shape of every stage's
 * output. The public transcribe calls hold the manager's mutex while they decode the logits
 * through the vocabulary.
 */
#include "Sonavex/asr/offline/Paraformer.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/ml/MultiArray.hpp"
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

namespace sonavex {

namespace fs = std::filesystem;
using platform::MLComputeUnits;
using platform::MLModelConfiguration;
using platform::MLMultiArray;

namespace ParaformerConfig {
// Returns the first bucket in encoderBuckets that can hold frames. Past every bucket it returns
// the last one, and runEncoder then rejects that case because validLen exceeds the bucket.
int64_t pickEncoderBucket(int64_t frames) {
    for (int64_t bucket : encoderBuckets) {
        if (bucket >= frames) return bucket;
    }
    return encoderBuckets.back();
}
}  // namespace ParaformerConfig

std::string_view rawValue(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

// The inverse of rawValue; any other string, including "INT8" or "", gives nullopt.
std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) {
    if (raw == "fp16") return ParaformerPrecision::fp16;
    if (raw == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

namespace {

namespace ParaformerNames = ModelNames::ParaformerZh;

const Repo& paraformerRepo() {
    static const Repo repo(Repo::paraformerLargeZh);
    return repo;
}

std::string_view encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? ParaformerNames::encoderInt8 : ParaformerNames::encoder;
}

std::string_view decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? ParaformerNames::decoderInt8 : ParaformerNames::decoder;
}

MLModelConfiguration paraformerConfiguration(MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

const AppLogger& paraformerModelsLogger() {
    static const AppLogger logger("ParaformerModels");
    return logger;
}

}  // namespace

fs::path ParaformerModels::modelsRootDirectory() { return ModelSetFiles::modelsRoot(); }

fs::path ParaformerModels::modelFolder() { return modelsRootDirectory() / paraformerRepo().folderName(); }

// The encoder and decoder appear as compiled ".mlmodelc" folders, and their names depend on
// precision, so fp16 and int8 sets are checked separately in the same folder.
std::set<std::string> ParaformerModels::requiredFiles(ParaformerPrecision precision) {
    return {std::string(ParaformerNames::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(ParaformerNames::cifAlphasFile), std::string(decoderName(precision)) + ".mlmodelc",
            std::string(ParaformerNames::vocabularyFile)};
}

std::shared_ptr<platform::MLModel> ParaformerModels::loadModel(std::string_view name, const fs::path& folder,
                                                               const MLModelConfiguration& configuration) {
    auto model = ModelSetFiles::loadCompiledOrPackage(folder, name, configuration);
    if (!model) throw ASRError::processingFailed("Paraformer model not found: " + std::string(name));
    return model;
}

std::map<int64_t, std::string> ParaformerModels::loadVocabulary(const fs::path& folder) {
    return offline::loadVocabulary(folder);
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    // Only the preprocessor is pinned to the CPU; the other three models may use the Neural
    // Engine.
    const auto cpu = paraformerConfiguration(MLComputeUnits::cpuOnly);
    const auto neural = paraformerConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    ParaformerModels models;
    models.preprocessor = loadModel(ParaformerNames::preprocessor, folder, cpu);
    models.encoder = loadModel(encoderName(precision), folder, neural);
    models.cifAlphas = loadModel(ParaformerNames::cifAlphas, folder, neural);
    models.decoder = loadModel(decoderName(precision), folder, neural);
    models.vocabulary = loadVocabulary(folder);
    paraformerModelsLogger().info("Loaded Paraformer models (" + std::string(rawValue(precision)) + ")");
    return models;
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) {
    return ModelSetFiles::complete(folder, requiredFiles(precision));
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    // The predicate lets the download step judge completeness for the requested precision only.
    return ModelSetFiles::download(paraformerRepo(), force, std::nullopt, progressHandler,
                                   [precision](const fs::path& folder) { return modelsExist(folder, precision); });
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path root = modelsRootDirectory();
    const fs::path folder = root / paraformerRepo().folderName();
    // The lambda captures folder and precision by reference, which is valid because
    // loadWithRecovery runs it before this function returns.
    return ModelHub::loadWithRecovery<ParaformerModels>(
        paraformerRepo(), root, requiredFiles(precision), std::nullopt, DownloadConfig::defaults(), progressHandler,
        [&]() { return load(folder, precision); });
}

namespace ParaformerCif {

Result integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                      const std::vector<float>& alphas) {
    const size_t rowCount = encRows.size();
    // With no rows, the width falls back to encoderDim, so the tail step below still has a frame
    // of the usual size.
    const size_t width = encRows.empty() ? static_cast<size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
    if (alphas.size() < rowCount) {
        throw ASRError::processingFailed("Paraformer integrate-and-fire needs one weight per encoder row");
    }
    for (const auto& row : encRows) {
        if (row.size() < width) throw ASRError::processingFailed("Paraformer encoder rows differ in width");
    }
    Result result;
    const std::vector<float> zeros(width, 0.0f);
    std::vector<float> frame(width, 0.0f);
    float acc = 0.0f;
    // The loop runs one extra step past the last row, feeding the tail weight with a zero row, so
    // leftover weight plus the tail can still fire a final frame. For that frame, fireFrames
    // records rowCount.
    for (size_t i = 0; i <= rowCount; ++i) {
        const bool tail = i == rowCount;
        const float w = tail ? ParaformerConfig::cifTailThreshold : alphas[i];
        const std::vector<float>& row = tail ? zeros : encRows[i];
        acc += w;
        // Say the threshold is 1 and the weights are 0.6 and 0.7. Row 0 adds 0.6·r0 with acc at
        // 0.6. At row 1 acc is 1.3, so rem is 0.3 and part is 0.4. The frame 0.6·r0 + 0.4·r1
        // fires, and the next frame starts as 0.3·r1 with acc at 0.3.
        if (acc < ParaformerConfig::cifThreshold) {
            for (size_t d = 0; d < width; ++d) frame[d] += w * row[d];
            continue;
        }
        const float rem = acc - ParaformerConfig::cifThreshold;
        const float part = w - rem;
        for (size_t d = 0; d < width; ++d) frame[d] += part * row[d];
        result.embeds.push_back(frame);
        result.fireFrames.push_back(static_cast<int64_t>(i));
        const float carried = w - part;
        for (size_t d = 0; d < width; ++d) frame[d] = carried * row[d];
        // A row fires at most once, so if rem itself reaches the threshold, the next row fires
        // immediately.
        acc = rem;
    }
    return result;
}

}  // namespace ParaformerCif

ParaformerManager::ParaformerManager(ParaformerModels models)
    : models_(std::move(models)), logger_("ParaformerManager") {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_unique<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::shared_ptr<MLMultiArray> ParaformerManager::runPreprocessor(const std::vector<float>& audio) const {
    const auto outputs = models_.preprocessor->prediction(*offline::provider(
        {{"waveform", offline::scaledWaveform(audio, ParaformerConfig::waveformScale)}}));
    auto features = offline::outputArray(*outputs, "features");
    if (!features) throw ASRError::processingFailed("Paraformer preprocessor produced no `features`");
    return features;
}

std::shared_ptr<MLMultiArray> ParaformerManager::runEncoder(const MLMultiArray& features, int64_t validLen,
                                                            int64_t bucket) const {
    const auto frames = offline::readRows(features, validLen, ParaformerConfig::featureDim);
    // readRows failing means features holds fewer than validLen rows of featureDim values.
    // validLen above the bucket happens only when frames outran every bucket.
    if (!frames || validLen > bucket) {
        throw ASRError::processingFailed("Paraformer preprocessor `features` " + platform::formatShape(features.shape()) +
                                         " does not hold " + std::to_string(validLen) + " frames of 560 values");
    }
    // The frames are padded up to bucket rows, and speech_lengths tells the encoder how many of
    // them are real.
    const auto outputs = models_.encoder->prediction(*offline::provider({
        {"speech", offline::paddedFrames(*frames, validLen, bucket, ParaformerConfig::featureDim)},
        {"speech_lengths", offline::int32Scalar(static_cast<int32_t>(validLen))},
    }));
    auto encOut = offline::outputArray(*outputs, "enc_out");
    if (!encOut) throw ASRError::processingFailed("Paraformer encoder produced no `enc_out`");
    // Only minimum sizes are required, so a larger enc_out is accepted and only its leading rows
    // and columns are read.
    if (encOut->rank() != 3 || encOut->shape()[0] < 1 || encOut->shape()[1] < validLen ||
        encOut->shape()[2] < ParaformerConfig::encoderDim) {
        throw ASRError::processingFailed("Paraformer encoder `enc_out` " + platform::formatShape(encOut->shape()) +
                                         " does not hold " + std::to_string(validLen) + " rows of 512 values");
    }
    return encOut;
}

std::vector<float> ParaformerManager::runCifAlphas(const std::shared_ptr<MLMultiArray>& encOut,
                                                   int64_t validLen) const {
    const auto outputs = models_.cifAlphas->prediction(*offline::provider({{"enc_out", encOut}}));
    const auto alphas = offline::outputArray(*outputs, "alphas");
    if (!alphas) throw ASRError::processingFailed("Paraformer CifAlphas produced no `alphas`");
    // Only the first validLen weights are kept; the padded rows get none.
    auto values = offline::readColumn(*alphas, validLen);
    if (!values) {
        throw ASRError::processingFailed("Paraformer CifAlphas `alphas` " + platform::formatShape(alphas->shape()) +
                                         " holds fewer than " + std::to_string(validLen) + " weights");
    }
    return std::move(*values);
}

std::vector<std::vector<float>> ParaformerManager::rows(const MLMultiArray& array, int64_t count, int64_t dim) {
    const auto flat = offline::readRows(array, count, dim);
    // A failed read yields no rows.
    if (!flat) return {};
    std::vector<std::vector<float>> out(static_cast<size_t>(count));
    for (int64_t r = 0; r < count; ++r) {
        out[static_cast<size_t>(r)].assign(flat->begin() + r * dim, flat->begin() + (r + 1) * dim);
    }
    return out;
}

std::shared_ptr<MLMultiArray> ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows,
                                                            int64_t validLen,
                                                            const std::vector<std::vector<float>>& embeds,
                                                            int64_t tokenCount) const {
    const int64_t width = ParaformerConfig::encoderDim;
    auto enc = MLMultiArray::make({1, ParaformerConfig::decoderEncFrames, width}, platform::MLMultiArrayDataType::float32);
    auto ac = MLMultiArray::make({1, ParaformerConfig::decoderMaxTokens, width}, platform::MLMultiArrayDataType::float32);
    // Copies at most count rows, no more than the source holds or the target's second dimension
    // allows, and clips each row to width.
    const auto fill = [width](MLMultiArray& target, const std::vector<std::vector<float>>& source, int64_t count) {
        float* out = target.data<float>();
        const int64_t n = std::min<int64_t>({count, static_cast<int64_t>(source.size()), target.shape()[1]});
        for (int64_t r = 0; r < n; ++r) {
            const auto& row = source[static_cast<size_t>(r)];
            std::copy_n(row.begin(), std::min<int64_t>(width, static_cast<int64_t>(row.size())), out + r * width);
        }
    };
    fill(*enc, encRows, validLen);
    fill(*ac, embeds, tokenCount);
    const auto outputs = models_.decoder->prediction(*offline::provider({
        {"enc", enc},
        {"elen", offline::int32Scalar(static_cast<int32_t>(validLen))},
        {"ac", ac},
        {"tn", offline::int32Scalar(static_cast<int32_t>(tokenCount))},
    }));
    auto logits = offline::outputArray(*outputs, "logits");
    if (!logits) throw ASRError::processingFailed("Paraformer decoder produced no `logits`");
    if (logits->rank() != 3 || logits->shape()[0] < 1 || logits->shape()[1] < tokenCount || logits->shape()[2] < 1) {
        throw ASRError::processingFailed("Paraformer decoder `logits` " + platform::formatShape(logits->shape()) +
                                         " holds fewer than " + std::to_string(tokenCount) + " rows");
    }
    return logits;
}

std::string ParaformerManager::decode(const MLMultiArray& logits, int64_t tokenCount) const {
    std::string joined;
    for (int64_t id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // Ids at or below eosId are dropped, and so are ids with no vocabulary entry; both are
        // skipped without an error.
        if (id <= ParaformerConfig::eosId) continue;
        const auto it = models_.vocabulary.find(id);
        if (it != models_.vocabulary.end()) joined += it->second;
    }
    return offline::wordBoundariesToSpaces(joined);
}

ParaformerManager::Recognition ParaformerManager::recognize(const std::vector<float>& audio) const {
    Recognition recognition;
    // Empty audio returns a Recognition with no logits, which the transcribe calls turn into an
    // empty result.
    if (audio.empty()) return recognition;
    const auto features = runPreprocessor(audio);
    if (features->rank() < 2) {
        throw ASRError::processingFailed("Paraformer preprocessor `features` " + platform::formatShape(features->shape()) +
                                         " has no frame dimension");
    }
    // Frames are capped at decoderEncFrames, because the decoder's enc input has exactly that many
    // rows; audio beyond that is not encoded.
    const int64_t frames = std::min(features->shape()[1], ParaformerConfig::decoderEncFrames);
    const int64_t bucket = ParaformerConfig::pickEncoderBucket(frames);
    const auto encOut = runEncoder(*features, frames, bucket);
    recognition.alphas = runCifAlphas(encOut, frames);
    const auto encRows = rows(*encOut, frames, ParaformerConfig::encoderDim);
    auto cif = ParaformerCif::integrateAndFireWithFireFrames(encRows, recognition.alphas);
    // Fired tokens beyond decoderMaxTokens are dropped. With zero tokens the alphas are still
    // returned, but there are no logits.
    const int64_t tokens = std::min<int64_t>(static_cast<int64_t>(cif.embeds.size()), ParaformerConfig::decoderMaxTokens);
    if (tokens == 0) return recognition;
    recognition.tokenCount = tokens;
    recognition.logits = runDecoder(encRows, frames, cif.embeds, tokens);
    return recognition;
}

std::string ParaformerManager::transcribe(const std::vector<float>& audio) {
    std::lock_guard lock(mutex_);
    const Recognition recognition = recognize(audio);
    if (!recognition.logits) return "";
    return decode(*recognition.logits, recognition.tokenCount);
}

std::string ParaformerManager::transcribe(const fs::path& audioURL) {
    // The audio is resampled outside the lock; the overload it calls takes the mutex.
    const auto samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::vector<float>& audio) {
    std::lock_guard lock(mutex_);
    const Recognition recognition = recognize(audio);
    if (!recognition.logits) return {};
    // The alphas and the original audio go along with the logits for timing.
    return decodeWithTimestamps(*recognition.logits, recognition.tokenCount, recognition.alphas, audio);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const fs::path& audioURL) {
    const auto samples = AudioConverter().resampleAudioFile(audioURL);
    return transcribeWithTimestamps(samples);
}

}  // namespace sonavex

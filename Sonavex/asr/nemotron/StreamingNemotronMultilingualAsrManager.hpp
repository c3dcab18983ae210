#pragma once
// The multilingual Nemotron streaming recognizer: a cache-aware encoder with a language prompt, and whichever
// per-frame decoder layouts its model folder holds (fused with or without the encoder projection, argmax-only,
// separate prediction and joint networks, a batched joint for speculative blank decoding), a language-aware
// tokenizer and a custom-vocabulary bias.
//
// State: the loaded model (models, configuration, tokenizer; read-only while streaming) is kept apart from the
// engine's own buffers and from one stream's state (buffered audio, carried caches and decoder state, rescue
// tracking), which a reset clears.
//
// Locking: every public operation holds the engine's mutex for its whole run (a plain mutex; the lock order is
// written beside it). The accumulated tokens and the partial callback sit behind a small lock of their own, so token
// getters never wait for a chunk. Partial transcripts are collected while chunks (and rescues) run and handed to the
// callback, in order, once the operation has released the engine's mutex: the callback may call any operation of the
// engine, from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/nemotron/NemotronArrays.hpp"
#include "Sonavex/asr/nemotron/NemotronMelExtractor.hpp"
#include "Sonavex/asr/nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Sonavex/asr/nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonavex/asr/nemotron/NemotronVocabularyBias.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"

namespace sonavex {

// One variant's models, configuration and tokenizer, loaded once and adopted by several engines. The models and the
// tokenizer are shared (immutable, safe to predict with from several engines); nothing per stream is in it.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<platform::MLModel> encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
        jointNoEncProjBatched;
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    platform::MLModelConfiguration mlConfiguration;
};

class StreamingNemotronMultilingualAsrManager {
public:
    using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;
    using ModelPtr = std::shared_ptr<platform::MLModel>;
    using PartialCallback = std::function<void(const std::string& text)>;

    // The projected encoder width of every multilingual model.
    static constexpr int64_t encoderProjWidth = 640;

    // Absent configuration: CPU and Neural Engine with low-precision GPU accumulation allowed. Loads nothing and
    // reads no environment variable.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<platform::MLModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();

    // Loads a variant folder: metadata, both mel extractors, the encoder (and its state when it declares one), the
    // optional models by the layout priority, the batched window K, the tokenizer, the vocabulary bias, fresh
    // streaming state, prediction options, reusable inputs and a warm-up. A reload first releases every model.
    void loadModels(const std::filesystem::path& directory);

    // Loads a variant once for several engines (type-level; no engine). Only the batched joint takes a compute-unit
    // variable; packages are compiled on every preload and not kept. A folder without a decode path, or with the
    // batched joint but without both bare models, is refused.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& directory,
        const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt);
    // Adopts shared models: own mel extractors, encoder state, streaming state, prediction options and inputs. The
    // vocabulary bias is rebuilt over the adopted tokenizer; the model directory stays unset.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    // Variant download (type-level)
    // "latin" for codes starting with en, es, fr, it, pt or de (any case), else "multilingual".
    static std::string languageDirectory(const std::string& languageCode);
    // Fetches <root>/nemotron-multilingual/<group>/<chunkMs>ms (compiled bundles only) unless a complete copy is
    // cached ("metadata.json", "tokenizer.json" and a complete encoder bundle), repairing a vocabulary with a
    // duplicate "<blank>". Returns the variant folder.
    static std::filesystem::path downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                 const std::optional<std::filesystem::path>& to = std::nullopt,
                                                 const DownloadProgressHandler& progressHandler = {});
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& to = std::nullopt,
        const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {});
    // True when an entry other than the metadata's blank id holds "<blank>"; false when either file is unreadable.
    static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                              const std::filesystem::path& metadataPath) noexcept;

    void setLanguage(const std::optional<std::string>& code);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    void setPromptId(int64_t id);
    int64_t promptId() const;
    // Seeds the prediction network with the language's tag token (when the forced prefix is on and a language is set).
    void applyForcedPrefixIfNeeded();

    void appendAudio(const platform::audio::AudioPcmBuffer& buffer);
    std::string process(const platform::audio::AudioPcmBuffer& buffer);
    // Appends 16 kHz mono samples and decodes every whole chunk; always returns "" (text arrives by callback).
    std::string process(const std::vector<float>& samples);
    // Decodes every whole chunk left, then the rest padded with zeros, and returns the stream's text.
    std::string finish();
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings();
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    struct DecodeStats {
        int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        int64_t processedChunks = 0;
    };
    DecodeStats lastDecodeStats() const;
    void reset() noexcept;
    void cleanup() noexcept;
    // Trimmed, first character upper-cased, and "." (or "。" for zh/ja codes) appended unless a terminal mark ends it.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    // One chunk through the gate, mel, encoder (or the prefetched result), decoding and epilogue; the next chunk's
    // encoder run overlaps the decoding.
    void processChunk(const std::vector<float>& samples, const std::optional<std::vector<float>>& nextChunkSamples);
    // Energy-gate settings, read once per process; the reset makes the next use read them again (tests).
    static float vadRmsThreshold();
    static int64_t vadHangoverChunks();
    static void resetProcessSettingsForTesting();

    // Rescue settings, read once per process (reset with resetProcessSettingsForTesting).
    static float rescueRmsThreshold();
    static bool blankRescueEnabled();
    // Follows one processed chunk's energy in 80 ms windows; a closed blank span is decoded again from fresh state.
    void updateRescueSpans(const std::vector<float>& chunk, int64_t chunkStartFrame);
    void closeSpanAndMaybeRescue();
    void rescueDecode(const std::vector<float>& span, int64_t spanStartFrame, int64_t spanEndFrame);
    void resetStatesForRescue();
    // True when a scalar is a letter, mark or digit of any script.
    static bool containsLexicalContent(const std::string& text);

    static ArrayPtr prependMelCachePure(const ArrayPtr& melCache, const platform::MLMultiArray& chunkMel,
                                        int64_t totalMelFrames, int64_t melFeatures, int64_t preEncodeCache);
    static ArrayPtr extractMelCachePure(const platform::MLMultiArray& chunkMel, int64_t melFeatures,
                                        int64_t preEncodeCache);
    ArrayPtr prependMelCache(const platform::MLMultiArray& chunkMel) const;
    ArrayPtr extractMelCache(const platform::MLMultiArray& chunkMel) const;
    // Steps read their source in its element type (float16 widened) and write through the destination's strides.
    static void fillEncoderStep(platform::MLMultiArray& into, const platform::MLMultiArray& encoded, int64_t t);
    static ArrayPtr extractEncoderStep(const platform::MLMultiArray& encoded, int64_t t);
    static void fillEncoderProjStep(platform::MLMultiArray& into, const platform::MLMultiArray& encoderProj, int64_t t);
    static ArrayPtr extractEncoderProjStep(const platform::MLMultiArray& encoderProj, int64_t t);
    static ArrayPtr sliceDecoderOutput(const platform::MLMultiArray& decoderOut);

    // Stream facts (tests, diagnostics).
    int64_t processedChunks() const;
    int64_t absoluteFrameBase() const;
    int64_t audioBufferOffset() const;
    size_t bufferedSampleCount() const;
    bool hasPrefetchedEncoderOutput() const;

    NemotronMultilingualStreamingConfig config() const;
    platform::MLModelConfiguration mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool on);
    void setPartialCallback(PartialCallback callback);
    std::optional<std::string> detectedLanguage() const;

    // Statistics, accumulated over the engine's life.
    uint64_t prepNanos() const;
    uint64_t encNanos() const;
    uint64_t decNanos() const;
    int64_t chunkCount() const;
    int64_t vadSkipCount() const;
    int64_t specWindowsTotal() const;
    int64_t specWindowsAllBlank() const;
    int64_t specWindowsHitNonBlank() const;
    int64_t detectedBlankSpanCount() const;
    int64_t blankRescueCount() const;

    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    // True when a bias is present and a logits-producing step exists (decoder_joint, or decoder and joint).
    bool vocabularyBiasPrefersLogits() const;
    bool hasVocabularyBias() const;
    // One step's choice: the argmax, or a boosted candidate that beats it (with the "bias-flip: " line on standard
    // error when SONAVEX_BIAS_LOG is on).
    int64_t selectToken(const platform::MLMultiArray& logits);

    // Services of the loaders (also used by the shared-model and vocabulary paths)
    // The base configuration, or a new default configuration with the compute units the variable names ("CPU",
    // "CPU_ONLY", "CPU_AND_NE", "CPU_AND_GPU", "ALL", any case).
    static platform::MLModelConfiguration computeUnitOverride(const std::string& name,
                                                              const platform::MLModelConfiguration& base,
                                                              const AppLogger& logger);
    // Output backings for every fixed-shape array output that is not a loop-back output; absent when none.
    static std::optional<platform::MLPredictionOptions> makePredictionOptions(const ModelPtr& model);
    static const std::set<std::string>& loopbackOutputNames();
    // The compiled bundle in `folder`, compiling the package once and keeping the result beside it. The compiled
    // copy is written under a temporary name in the folder and renamed into place while the hub's folder lock is held,
    // so concurrent loads compile once and never see half a bundle.
    std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                            const std::string& uncompiled) const;

    // Inspection (tests, diagnostics)
    struct LoadedModels {
        ModelPtr encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
            jointNoEncProjBatched;
    };
    LoadedModels loadedModels() const;
    int64_t jointNoEncProjBatchedK() const;
    bool hasEncoderState() const;
    std::optional<std::filesystem::path> modelDirectory() const;
    int32_t lastToken() const;
    int32_t currentPromptId() const;
    std::optional<int32_t> cacheLength() const;
    bool hasPredictionOptions(const std::string& stem) const;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer() const;

    // Internal operations, public for the loaders and tests: the initial streaming state and the warm-up.
    void resetStates();
    void resetRescueState();
    void warmupModels();

private:
    // What a load (or an adoption of shared models) sets: the models, their configuration and vocabulary. Streaming
    // only reads it; besides a load, an adoption and cleanup, only a custom vocabulary that needs logits changes it
    // (by adding decoder_joint where the folder's step decoder gives ids only).
    struct Model {
        NemotronMultilingualStreamingConfig config;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
        std::optional<std::filesystem::path> directory;  // unset for adopted shared models
        ModelPtr encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
            jointNoEncProjBatched;
        int64_t jointNoEncProjBatchedK = 8;  // the batched joint's window, read from its input shape

        bool hasDecodePath() const {
            return decoderJoint || decoderJointNoEncProj || decoderJointArgmax || (decoder && joint);
        }
    };

    // This engine's working memory for the loaded model: its own mel extractors (one for the chunk, one for the
    // next chunk's encoder run), output backings per model and the reusable step inputs. Made at every load or
    // adoption, never shared; a buffer that cannot be made is built per step instead.
    struct Buffers {
        std::shared_ptr<NemotronMelExtractor> melExtractor, prefetchMelExtractor;
        std::optional<platform::MLPredictionOptions> encoderOptions, decoderOptions, jointOptions, decoderJointOptions,
            decoderJointArgmaxOptions, decoderJointNoEncProjOptions, jointNoEncProjBatchedOptions;
        ArrayPtr encoderStep, encoderProjStep, encoderProjWindow, tokenInput, tokenLength;
    };

    // The energy-driven search for blank spans, cleared with the encoder and decoder state; the counts are the
    // stream's.
    struct BlankRescue {
        int64_t frameCursor = 0;
        bool spanOpen = false;
        int64_t spanStartFrame = 0, spanLastSpeechFrame = 0, spanSpeechWindows = 0, spanPreRollFrames = 0,
                silentWindowRun = 0;
        std::vector<float> spanAudio;
        bool spanOverflowed = false;
        std::vector<float> preRollTail;
        bool inRescue = false;
        // What a rescue decodes, kept out of the transcript until it is spliced in.
        std::vector<int64_t> ids;
        std::vector<TokenTiming> timings;
        int64_t detectedSpanCount = 0, rescueCount = 0;
    };

    // What decoding a chunk moves on: the stream's clock and chunk count, the carried encoder caches and decoder
    // state, the prefetched next chunk and the energy gate's run of quiet chunks. A rescue decodes over it and puts
    // it back as one value, so every field added here is restored with the rest.
    struct Decoding {
        int64_t absoluteFrameBase = 0;
        int64_t processedChunks = 0;
        nemotron_arrays::StreamState carried;
        std::shared_ptr<platform::MLState> encoderState;
        ArrayPtr prefetchedEncoded, prefetchedEncoderProj;
        int32_t lastToken = 0;
        int64_t vadConsecutiveLowChunks = 0;
    };

    // One stream: its decoding state, the buffered audio and its position, and the rescue tracker (which a rescue
    // leaves alone, as it does the audio). A reset clears all of it but the energy gate's run of quiet chunks; the
    // loaded model never depends on it.
    struct Stream : Decoding {
        std::vector<float> audioBuffer;
        int64_t audioBufferOffset = 0;  // samples at the front of audioBuffer already decoded
        BlankRescue rescue;
    };

    // Accumulated over the engine's life.
    struct Stats {
        uint64_t prepNanos = 0, encNanos = 0, decNanos = 0;
        int64_t chunkCount = 0, vadSkipCount = 0, specWindowsTotal = 0, specWindowsAllBlank = 0,
                specWindowsHitNonBlank = 0;
    };

    struct ChunkWork;
    void decodeFramesLocked(ChunkWork& work);
    void runSpeculativeBlankDecodeLocked(ChunkWork& work);
    void drainFrameLocked(ChunkWork& work, int64_t frame);
    // The encoder frame a decoder step reads: its column of the encoder output and, for the projected-encoder path,
    // of the projection.
    struct EncoderStep {
        ArrayPtr step, projStep;
    };
    EncoderStep encoderStepLocked(const ChunkWork& work, int64_t frame);
    // The decoder's token and state inputs; `preallocated` writes the token into the reusable buffers.
    std::map<std::string, platform::MLFeatureValue> decoderInputsLocked(const ChunkWork& work, bool preallocated);
    // One greedy step on the best path the loaded models offer: the chosen token and the decoder state after it.
    struct DecoderStep {
        int64_t token = 0;
        ArrayPtr h, c;
    };
    DecoderStep decoderStepLocked(const ChunkWork& work, const EncoderStep& at, bool preallocated, bool draining);
    int64_t scoreWindowRowLocked(const platform::MLMultiArray& logits, int64_t row);
    void logBiasFlip(int64_t argmax, float argmaxScore, int64_t chosen, float chosenScore) const;
    void appendTokenTimingLocked(int64_t token, int64_t frameInChunk, const NemotronMultilingualTokenizer& tokenizer);
    static std::optional<std::string> tokenizerPiece(int64_t id, const NemotronMultilingualTokenizer& tokenizer);
    void emitTokenLocked(ChunkWork& work, int64_t token, int64_t frame, const ArrayPtr& hOut, const ArrayPtr& cOut);
    // Runs one operation under the engine mutex, then delivers the partial transcripts it collected (also when it
    // failed) once the mutex is released.
    void runDelivering(const std::function<void()>& operation);
    void processChunkLocked(const std::vector<float>& samples, const std::optional<std::vector<float>>& nextChunkSamples);
    void updateRescueSpansLocked(const std::vector<float>& chunk, int64_t chunkStartFrame);
    void closeSpanAndMaybeRescueLocked();
    void rescueDecodeLocked(const std::vector<float>& span, int64_t spanStartFrame, int64_t spanEndFrame);
    // Seeds the decoder with the language tag when the forced prefix is on (nothing otherwise).
    void applyForcedPrefixLocked();
    // The same, a failure logged as a warning: the stream goes on unseeded.
    void seedForcedPrefixLocked();
    void resetLocked() noexcept;
    std::string finishLocked();
    void drainLocked();
    void loadModelsLocked(const std::filesystem::path& directory);
    void prepareDecodingLocked();
    void resetStatesLocked();
    void resetEncoderAndDecoderStateLocked();
    bool rescueTrackingOnLocked() const;
    void resetRescueStateLocked();
    void warmupModelsLocked();
    void rebuildVocabularyBiasLocked();
    int64_t selectTokenLocked(const platform::MLMultiArray& logits);
    static void requireBlankInJointOutputs(int64_t blank, std::initializer_list<ModelPtr> models);
    void loadLogitsStepDecoderForVocabularyLocked();
    ModelPtr loadOptional(const std::filesystem::path& directory, const std::string& stem, const char* variable);
    void releaseModelsLocked();

    AppLogger logger_{"NemotronMultilingualStreaming"};
    AudioConverter audioConverter_;

    // Lock order: engineMutex_, then dataMutex_; never the other way. Under the engine mutex a load may also take the
    // hub's folder lock (compiling a package) and the process settings' lock; nothing is locked under dataMutex_ or
    // those. Every public operation takes the engine mutex once and works through private ...Locked helpers that
    // assume it is held (none calls a public operation), so it need not be re-entrant. The partial callback and the
    // next chunk's encoder task run without either lock.
    mutable std::mutex engineMutex_;  // one operation at a time: everything up to dataMutex_
    // Partial transcripts collected by the current operation, delivered once it has released the engine mutex.
    std::vector<std::string> pendingPartials_;

    Model model_;
    Buffers buffers_;
    Stream stream_;
    Stats stats_;
    DecodeStats lastFinishStats_;

    // Settings: kept across resets and loads (a load sets the prompt to the metadata's default).
    platform::MLModelConfiguration mlConfiguration_;
    bool appendTerminalPunctuation_ = false;
    std::vector<CustomVocabularyTerm> vocabularyTerms_;
    std::unique_ptr<NemotronVocabularyBias> vocabularyBias_;  // over the loaded tokenizer; its match state per stream
    int32_t currentPromptId_;
    std::optional<std::string> currentLanguageCode_;
    bool useForcedPrefix_ = false;

    mutable std::mutex dataMutex_;  // the small lock: tokens, timings, detected language, callback, tokenizer copy
    std::optional<std::string> firstDetectedLanguage_;
    std::shared_ptr<const NemotronMultilingualTokenizer> publishedTokenizer_;
    std::vector<int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    PartialCallback partialCallback_;
};

}  // namespace sonavex

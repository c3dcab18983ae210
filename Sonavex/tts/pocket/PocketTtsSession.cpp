/*
 * Runs a text-to-speech session on a worker thread. Text strings queue on a text channel.
 * Inner::run chunks each string, generates its audio frames and yields them to a frame channel
 * that the caller reads through PocketTtsFrameStream. The stateless path uses models whose voice
 * KV cache is prefilled once in makeSession. The "ane-state" path uses a state engine whose voice
 * snapshot is built lazily on the worker's first chunk. Shared handles tie the thread's lifetime
 * to the session and the stream: dropping or ending either finishes the text or stops the worker.
 */
#include "Sonavex/tts/pocket/PocketTtsSession.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"

namespace sonavex {

namespace S = PocketTtsSynthesizer;
using Frame = S::AudioFrame;

namespace {

const AppLogger& pocketTtsSessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

// Rejects non-finite values and values outside the 32-bit signed range before the cast, which
// truncates: 12.7f becomes 12, and 2147483648.0f throws.
int64_t checkedPosition(float position) {
    if (!std::isfinite(position) || position < -2147483648.0f || position >= 2147483648.0f)
        throw PocketTTSError::processingFailed("PocketTTS state position is not a valid position");
    return static_cast<int64_t>(position);
}

// Sessions can only be made while a model store is bound in the synthesizer context.
PocketTtsModelStore& boundStore() {
    PocketTtsModelStore* store = S::Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *store;
}

}  // namespace

PocketTtsWorker::PocketTtsWorker(Body body) {
    // The body runs under a CancellationScope for stop_, so cancellation checks inside it observe
    // this worker's token.
    executor_.post([stop = stop_, body = std::move(body)] {
        platform::CancellationScope scope(stop);
        body(stop);
    });
}

PocketTtsWorker::~PocketTtsWorker() { stopAndJoin(); }

void PocketTtsWorker::stopAndJoin() {
    // The cancel comes before the drain, since the body stops only on cancellation or end of
    // input, and draining first could wait for it forever.
    stop_.cancel();
    executor_.drain();  // returns at once on the generation's own thread
}

PocketTtsFrameStream::PocketTtsFrameStream(ChannelPtr channel, std::shared_ptr<PocketTtsWorker> worker)
    : handle_(std::make_shared<Handle>(std::move(channel), std::move(worker))) {}

PocketTtsFrameStream::Handle::~Handle() {
    // Cancelling the channel can fire the termination handler the session registers on it, which
    // cancels the stop token before the worker reference is released below.
    channel->cancel();  // the consumer dropped the stream
    worker.reset();     // the last owner joins the generation thread
}

std::optional<PocketTtsFrameStream::Frame> PocketTtsFrameStream::next() { return handle_->channel->next(); }
std::vector<PocketTtsFrameStream::Frame> PocketTtsFrameStream::collect() { return handle_->channel->collect(); }

// State shared by the session handles and the worker thread. The fields are grouped by path, and
// whether stateModels is set decides which path run() takes.
struct PocketTtsSession::Inner {
    std::shared_ptr<platform::Channel<Frame>> frames = std::make_shared<platform::Channel<Frame>>();
    std::shared_ptr<platform::Channel<std::string>> text = std::make_shared<platform::Channel<std::string>>();

    // Stateless path.
    S::ModelPtr cond, prefill, step, flow;
    std::optional<PocketTtsLayerKeys> condKeys, prefillKeys, flowKeys;
    bool useCondPrefill = false;
    // Built once in makeSession from the voice and reused by pointer for every chunk.
    std::optional<S::KVCacheState> voiceKV;
    // Both paths.
    S::ModelPtr mimi;
    PocketTtsMimiKeys mimiKeys;
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    S::MLMultiArrayPtr bosEmb;
    float temperature = PocketTtsConstants::temperature;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    // Set from the voice cache position by effectiveMaxTokensPerChunk, and used as the chunking
    // limit in run().
    int64_t maxTokensPerChunk = 0;
    int64_t voiceCachePosition = 0;
    S::MimiState mimiState;
    // Reseeded in prepareCommon from the caller's seed or from randomSeed().
    SeededRNG rng{0};
    // State path.
    std::optional<PocketTtsStateModels> stateModels;
    std::optional<PocketTtsVoiceData> stateVoiceData;
    std::unique_ptr<PocketTtsStateEngine> engine;
    // Built once by stateVoiceFp16Snapshot; each chunk resets the engine to it.
    std::optional<PocketTtsStateEngine::Fp16Snapshot> stateSnapshot;

    void run(const platform::CancellationToken& stop);
    void generateChunk(const S::TextChunk& chunk, int64_t index, int64_t count, int64_t utterance,
                       const platform::CancellationToken& stop);
    void generateChunkStateful(const S::TextChunk& chunk, int64_t index, int64_t count, int64_t utterance,
                               const platform::CancellationToken& stop);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
};

struct PocketTtsSession::Handle {
    Handle(std::shared_ptr<Inner> i, std::shared_ptr<PocketTtsWorker> w, PocketTtsFrameStream f)
        : inner(std::move(i)), worker(std::move(w)), frames(std::move(f)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Dropping the last handle acts as finish(): queued text is still spoken.
    ~Handle() { inner->text->finish(); }
    std::shared_ptr<Inner> inner;
    std::shared_ptr<PocketTtsWorker> worker;
    PocketTtsFrameStream frames;
};

PocketTtsSession::PocketTtsSession(std::shared_ptr<Inner> inner) {
    // Start: the thread holds the inner state; the frame stream's end cancels and closes the input, never joins.
    auto worker =
        std::make_shared<PocketTtsWorker>([inner](const platform::CancellationToken& stop) { inner->run(stop); });
    // Only the text channel and the stop token are captured, not inner, so the handler kept by
    // inner->frames does not hold inner.
    auto text = inner->text;
    inner->frames->onTermination([stop = worker->stopToken(), text](platform::TerminationReason) {
        stop.cancel();
        text->finish();
    });
    // The stream shares ownership of the worker, so the thread outlives the session while a stream
    // copy is alive.
    PocketTtsFrameStream frames(inner->frames, worker);
    handle_ = std::make_shared<Handle>(std::move(inner), std::move(worker), std::move(frames));
}

PocketTtsFrameStream PocketTtsSession::frames() const { return handle_->frames; }
void PocketTtsSession::enqueue(std::string text) { handle_->inner->text->yield(std::move(text)); }
void PocketTtsSession::finish() { handle_->inner->text->finish(); }
// Requests a stop, finishes the text so a wait in text->next() can return, then joins the thread.
void PocketTtsSession::cancel() {
    handle_->worker->requestStop();
    handle_->inner->text->finish();
    handle_->worker->stopAndJoin();
}
int64_t PocketTtsSession::voiceCachePosition() const { return handle_->inner->voiceCachePosition; }
int64_t PocketTtsSession::maxTokensPerChunk() const { return handle_->inner->maxTokensPerChunk; }

void PocketTtsSession::Inner::run(const platform::CancellationToken& stop) {
    try {
        int64_t utterance = 0;
        while (!stop.isCancelled()) {
            // Returns nothing once the text channel is finished and empty, which ends the loop.
            std::optional<std::string> next = text->next();
            if (!next || stop.isCancelled()) break;
            const std::string trimmed = platform::text::trimmedWhitespace(*next);
            if (trimmed.empty()) continue;  // no utterance index used
            // The preferred chunk size is capped by the session's maximum, so a small maximum also
            // bounds the preferred size.
            const auto chunks = S::chunkTextWithMetadata(trimmed, constants->tokenizer, maxTokensPerChunk,
                                                         std::min<int64_t>(maxTokensPerChunk, PocketTtsConstants::preferredTokensPerChunk),
                                                         voiceCachePosition, language);
            pocketTtsSessionLogger().debug("Session enqueued '" + trimmed + "', " + std::to_string(chunks.size()) + " chunk(s)");
            const auto n = static_cast<int64_t>(chunks.size());
            for (int64_t i = 0; i < n && !stop.isCancelled(); ++i) {
                if (stateModels) {
                    generateChunkStateful(chunks[static_cast<size_t>(i)], i, n, utterance, stop);
                } else {
                    generateChunk(chunks[static_cast<size_t>(i)], i, n, utterance, stop);
                }
            }
            // Counts only non-empty strings, giving each spoken string its own index on its
            // frames.
            ++utterance;
        }
        frames->finish();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A prediction cut short by the stop ends the stream normally, as the checks do.
        if (stop.isCancelled() && platform::isCancellation(error)) {
            frames->finish();
        } else {
            // Any other error ends the frame stream with that error, so the consumer sees it.
            frames->finish(error);
        }
    }
}

void PocketTtsSession::Inner::generateChunk(const S::TextChunk& chunk, int64_t index, int64_t count, int64_t utterance,
                                            const platform::CancellationToken& stop) {
    // These are all set by makeSession; a session made for the state path would fail here.
    if (!cond || !step || !flow || !condKeys || !flowKeys || !voiceKV)
        throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
    // The voice already lives in voiceKV, so the request carries an empty voice.
    const PocketTtsVoiceData noVoice;
    S::ChunkRequest request;
    request.chunk = chunk;
    request.chunkIndex = index;
    request.chunkCount = count;
    request.language = language;
    request.constants = constants.get();
    request.voice = &noVoice;
    request.bosEmbedding = bosEmb;
    request.temperature = temperature;
    request.voiceCache = &*voiceKV;
    // Without a separate prefill model, cond is used for both, and the prefill keys pointer is
    // null.
    S::ChunkModels models{{cond.get(), &*condKeys, prefill ? prefill.get() : cond.get(),
                           prefillKeys ? &*prefillKeys : nullptr, useCondPrefill},
                          step.get(), &*flowKeys, flow.get(), mimi.get(), &mimiKeys};
    S::generateChunk(
        request, models, rng, mimiState,
        [&](std::vector<float> samples, int64_t frameIndex) {
            frames->yield(Frame{std::move(samples), frameIndex, index, count, utterance});
        },
        [&] { return stop.isCancelled(); });
}

PocketTtsStateEngine& PocketTtsSession::Inner::stateEngine() {
    if (engine) return *engine;
    if (!stateModels) throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
    // Built on the worker thread at the first stateful chunk, not when the session is made.
    engine = std::make_unique<PocketTtsStateEngine>(*stateModels, language.transformerLayers());
    return *engine;
}

// There are three cases. A cached snapshot is converted; a prompt of zero frames gives the zeroed
// state; otherwise bos_before_voice plus the prompt frames are prefilled and captured.
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::Inner::stateVoiceFp16Snapshot(PocketTtsStateEngine& e) {
    if (stateSnapshot) return *stateSnapshot;
    if (!stateVoiceData) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const PocketTtsVoiceData& voice = *stateVoiceData;
    if (voice.cacheSnapshot) {
        stateSnapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, language.transformerLayers());
    } else if (voice.promptLength < 1) {
        e.resetToZero();
        stateSnapshot = e.captureSnapshot();
    } else {
        if (!constants->bosBeforeVoice)
            throw PocketTTSError::processingFailed(
                "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack (see "
                "the toolkit's issue tracker).");
        // Integer division: a prompt of 3000 floats holds 2 whole frames of 1024, so a
        // promptLength of 3 throws.
        if (voice.promptLength > static_cast<int64_t>(voice.audioPrompt.size()) / PocketTtsConstants::transformerDim)
            throw PocketTTSError::processingFailed("PocketTTS voice prompt holds " + std::to_string(voice.audioPrompt.size()) +
                                                   " floats, fewer than " + std::to_string(voice.promptLength) +
                                                   " frames of 1024");
        std::vector<float> flat = *constants->bosBeforeVoice;
        flat.insert(flat.end(), voice.audioPrompt.begin(),
                    voice.audioPrompt.begin() + voice.promptLength * PocketTtsConstants::transformerDim);
        e.resetToZero();
        // The step count is promptLength + 1, which counts bos_before_voice as one extra step:
        // with promptLength 3, flat holds the bos floats plus 3 × 1024 prompt floats.
        e.prefill(flat, voice.promptLength + 1);
        stateSnapshot = e.captureSnapshot();
    }
    pocketTtsSessionLogger().debug("Session state voice snapshot ready at position " +
                   std::to_string(checkedPosition(stateSnapshot->position)));
    return *stateSnapshot;
}

void PocketTtsSession::Inner::generateChunkStateful(const S::TextChunk& chunk, int64_t index, int64_t count,
                                                    int64_t utterance, const platform::CancellationToken& stop) {
    if (!platform::process::isOperatingSystemAtLeast({15, 0}))
        throw PocketTTSError::processingFailed("PocketTTS \"ane-state\" placement requires a model runtime with state models");
    PocketTtsStateEngine& e = stateEngine();
    const auto& voice = stateVoiceFp16Snapshot(e);
    const S::NormalizedText normalized = S::normalizeText(chunk.text, chunk.isMidSentence, language);
    pocketTtsSessionLogger().debug("Session chunk " + std::to_string(index) + " (state): '" + normalized.text + "'");
    // Text that normalizes to empty yields no tokens, so the prefill below adds nothing after the
    // voice.
    const std::vector<int> ids =
        normalized.text.empty() ? std::vector<int>{} : constants->tokenizer.encode(normalized.text);
    std::vector<float> flat;
    for (const auto& embedding : S::embedTokens(ids, *constants)) flat.insert(flat.end(), embedding.begin(), embedding.end());
    // Each chunk starts from the voice snapshot, so text from earlier chunks never stays in the
    // cache.
    e.reset(voice);
    e.prefill(flat, static_cast<int64_t>(ids.size()));
    const int64_t c = checkedPosition(e.position());
    // room is the capacity minus the conditioned position, floored at 0, and budget also caps
    // frames by the text's estimate.
    const int64_t room = std::max<int64_t>(PocketTtsConstants::kvCacheMaxLen - c, 0);
    const int64_t budget = std::min(room, S::estimateMaxFrames(chunk.text));
    const int64_t tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    // The first input is the first 32 values of the start-of-sequence embedding; each later input
    // is the previous frame's latent.
    std::vector<float> sequence(constants->bosEmbedding.begin(), constants->bosEmbedding.begin() + 32);
    std::optional<int64_t> eosStep;
    for (int64_t s = 0; s < budget; ++s) {
        if (stop.isCancelled()) return;
        const std::array<float, 32> noise = rng.noise(temperature);
        PocketTtsStateEngine::Frame frame = e.generateFrame(sequence, std::vector<float>(noise.begin(), noise.end()));
        if (PocketTtsConstants::isEndOfSpeech(frame.eosLogit) && !eosStep) eosStep = s;
        // Only the first end-of-speech step is kept, and tail more frames follow it: with eosStep
        // 40 and tail 5, frames 40 to 44 are yielded and the loop breaks at 45.
        if (eosStep && s >= *eosStep + tail) break;
        std::vector<float> samples = S::runMimiDecoder(frame.latent, mimiState, *mimi, mimiKeys);
        frames->yield(Frame{std::move(samples), s, index, count, utterance});
        sequence = std::move(frame.latent);
    }
    if (stop.isCancelled()) return;
    // It throws only when the budget was set by room and room did not reach eosStep + tail. When
    // the text estimate was the smaller limit, running out is not an error.
    if (budget == room && (!eosStep || room < *eosStep + tail))
        throw PocketTTSError::processingFailed(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
            std::to_string(c) + ", capacity " + std::to_string(PocketTtsConstants::kvCacheMaxLen));
}

namespace PocketTtsSynthesizer {

uint64_t randomSeed() {
    uint64_t seed = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&seed);
    size_t filled = 0;
    while (filled < sizeof seed) {
        // getrandom may fill fewer bytes than asked, so the loop continues from the current
        // offset, retrying on EINTR and throwing on any other error.
        const ssize_t n = getrandom(bytes + filled, sizeof seed - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PocketTTSError::processingFailed(std::string("PocketTTS could not draw a random seed: ") + std::strerror(errno));
        }
        filled += static_cast<size_t>(n);
    }
    return seed;
}

void validateTemperature(float temperature) {
    // Zero is allowed: the noise is scaled by sqrt(0) and becomes 0.
    if (!std::isfinite(temperature) || temperature < 0)
        throw PocketTTSError::processingFailed("PocketTTS temperature must be a finite number of 0 or more");
}

// What both kinds of session take from the store and the caller alike: the audio decoder and its initial state, the
// start-of-sequence embedding, the seeded noise, the temperature and the language.
static void prepareCommon(PocketTtsSession::Inner& inner, PocketTtsModelStore& store, float temperature,
                          std::optional<uint64_t> seed, PocketTtsLanguage language) {
    // Reads inner.constants below, so both callers set constants before calling this.
    inner.mimi = store.mimiDecoder();
    inner.mimiKeys = store.mimiDecoderKeys();
    inner.mimiState = loadMimiInitialState(store.repoDir(), inner.mimiKeys);
    inner.bosEmb = createBosEmbedding(inner.constants->bosEmbedding);
    inner.rng = SeededRNG(seed ? *seed : randomSeed());
    inner.temperature = temperature;
    inner.language = language;
}

PocketTtsSession makeSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                             PocketTtsLanguage language) {
    PocketTtsModelStore& store = boundStore();
    validateTemperature(temperature);
    // The "ane-state" placement is routed to the state session with the default token limit.
    if (store.placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);

    auto inner = std::make_shared<PocketTtsSession::Inner>();
    inner->constants = store.constants();
    inner->cond = store.condStep();
    inner->step = store.flowlmStep();
    inner->flow = store.flowDecoder();
    inner->mimi = store.mimiDecoder();
    inner->condKeys = store.condStepLayerKeys();
    inner->prefillKeys = store.condPrefillStepLayerKeys();
    // The separate prefill model is used only when the store has it and its layer keys are known.
    inner->useCondPrefill = store.hasCondPrefill() && inner->prefillKeys.has_value();
    inner->prefill = inner->useCondPrefill ? store.condPrefill() : inner->cond;
    inner->flowKeys = store.flowLMStepLayerKeys();
    prepareCommon(*inner, store, temperature, seed, language);

    // The voice half of the conditioning, once for the session.
    const PrefillModels prefill{inner->cond.get(), &*inner->condKeys, inner->prefill.get(),
                                inner->useCondPrefill ? &*inner->prefillKeys : nullptr, inner->useCondPrefill};
    // The voice is prefilled once here on the caller's thread, so a failure throws before any
    // worker starts.
    inner->voiceKV = prefillKVCache(voiceData, {}, inner->constants->bosBeforeVoice, prefill);
    inner->voiceCachePosition = kvCachePosition(*inner->voiceKV);
    pocketTtsSessionLogger().debug("Session voice prefill at position " + std::to_string(inner->voiceCachePosition));
    inner->maxTokensPerChunk = effectiveMaxTokensPerChunk(PocketTtsConstants::maxTokensPerChunk, inner->voiceCachePosition);
    return PocketTtsSession(std::move(inner));
}

PocketTtsSession makeStateSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<uint64_t> seed,
                                  PocketTtsLanguage language, int64_t maxTokensPerChunk) {
    PocketTtsModelStore& store = boundStore();
    validateTemperature(temperature);
    if (!platform::process::isOperatingSystemAtLeast({15, 0}))
        throw PocketTTSError::processingFailed(
            "PocketTTS \"ane-state\" placement requires a model runtime with state and multifunction models.");
    auto inner = std::make_shared<PocketTtsSession::Inner>();
    inner->constants = store.constants();
    // Only the models and the voice data are stored. The engine and the voice snapshot are built
    // on the worker, so their errors reach the frame stream instead of this call.
    inner->stateModels = store.stateModels();
    prepareCommon(*inner, store, temperature, seed, language);
    inner->stateVoiceData = voiceData;
    inner->voiceCachePosition = voiceCachePosition(voiceData);
    // The position comes from the voice data alone, because no cache has been prefilled yet.
    inner->maxTokensPerChunk = effectiveMaxTokensPerChunk(maxTokensPerChunk, inner->voiceCachePosition);
    return PocketTtsSession(std::move(inner));
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonavex

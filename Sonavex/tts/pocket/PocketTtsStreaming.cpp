/*
 * Provides the streaming and one-shot synthesis entry points. synthesizeStreaming needs the model
 * store context and a valid temperature. On aneState placement it hands the text to a state
 * session; otherwise it fills a StreamingGenerator with chunks, models, keys, Mimi state, a BOS
 * embedding and an RNG. That generator runs on a PocketTtsWorker and pushes frames into a Channel,
 * and when the channel terminates the worker's stop token is cancelled. synthesize drains such a
 * stream into one sample buffer, optionally post-processes it, and encodes it as WAV.
 */
#include "Sonavex/tts/pocket/PocketTtsStreaming.hpp"

#include <chrono>
#include <cstdio>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioPostProcessing.hpp"
#include "Sonavex/tts/pocket/PocketTtsModelStore.hpp"
#include "Sonavex/tts/pocket/PocketTtsSession.hpp"

namespace sonavex::PocketTtsSynthesizer {

namespace {

// A function-local static, built on first use and shared by every call.
const AppLogger& pocketTtsStreamingLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// Each entry point resolves the store first, so a call made without a store context throws before
// any work is done.
PocketTtsModelStore& streamingBoundStore() {
    PocketTtsModelStore* store = Context::modelStore();
    if (!store) throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    return *store;
}

// Everything one stream's generation holds; the thread owns it.
struct StreamingGenerator {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsVoiceData voiceData;
    std::vector<TextChunk> chunks;
    // condPrefillModel is set to condModel when cond prefill is not used.
    ModelPtr condModel, condPrefillModel, stepModel, flowModel, mimiModel;
    bool useCondPrefill = false;
    PocketTtsLayerKeys condLayerKeys, flowlmLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    // Carried from one chunk to the next, so Mimi decoding continues across chunk boundaries.
    MimiState mimiState;
    MLMultiArrayPtr bosEmb;
    // Seeded with 0 only as a default; synthesizeStreaming always replaces it.
    SeededRNG rng{0};
    float temperature = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    // Runs the chunks in order on the worker thread. The stop token is checked before each chunk,
    // inside generateChunk through the callback, and after each chunk. Every frame is tagged with
    // its step, its chunk index and the chunk count. The channel is finished normally, or with the
    // error.
    void generate(platform::Channel<AudioFrame>& out, const platform::CancellationToken& stop) {
        const auto count = static_cast<int64_t>(chunks.size());
        // Built once for all chunks. It holds raw pointers into this generator, which the worker
        // lambda keeps alive through its shared_ptr.
        const ChunkModels models{{condModel.get(), &condLayerKeys, condPrefillModel.get(),
                                  condPrefillLayerKeys ? &*condPrefillLayerKeys : nullptr, useCondPrefill},
                                 stepModel.get(), &flowlmLayerKeys, flowModel.get(), mimiModel.get(), &mimiKeys};
        try {
            for (int64_t i = 0; i < count; ++i) {
                if (stop.isCancelled()) break;
                ChunkRequest request;
                request.chunk = chunks[static_cast<size_t>(i)];
                request.chunkIndex = i;
                request.chunkCount = count;
                request.language = language;
                request.constants = constants.get();
                request.voice = &voiceData;
                request.bosEmbedding = bosEmb;
                request.temperature = temperature;
                const ChunkOutcome outcome = generateChunk(
                    request, models, rng, mimiState,
                    [&](std::vector<float> samples, int64_t step) {
                        out.yield(AudioFrame{std::move(samples), step, i, count, std::nullopt});
                    },
                    [&] { return stop.isCancelled(); });
                if (outcome.stopped || stop.isCancelled()) break;
            }
            out.finish();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // A prediction cut short by the stop ends the stream normally, as the checks do.
            if (stop.isCancelled() && platform::isCancellation(error)) {
                out.finish();
            } else {
                out.finish(error);
            }
        }
    }
};

// The worker lambda shares ownership of both the generator and the channel. Termination of the
// channel for any reason cancels the worker's stop token, so dropping the stream halts generation.
PocketTtsFrameStream makeStream(std::shared_ptr<StreamingGenerator> generator) {
    auto channel = std::make_shared<platform::Channel<AudioFrame>>();
    auto worker = std::make_shared<PocketTtsWorker>(
        [generator, channel](const platform::CancellationToken& stop) { generator->generate(*channel, stop); });
    channel->onTermination([stop = worker->stopToken()](platform::TerminationReason) { stop.cancel(); });
    return PocketTtsFrameStream(channel, worker);
}

}  // namespace

PocketTtsFrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         const SynthesisRequest& request) {
    PocketTtsModelStore& store = streamingBoundStore();
    validateTemperature(request.temperature);
    pocketTtsStreamingLogger().debug("PocketTTS streaming synthesis with custom voice: '" + text + "'");
    const int64_t position = voiceCachePosition(voiceData);
    // The effective chunk limit depends on both the requested limit and how much of the cache the
    // voice already fills.
    const int64_t maxTokens = effectiveMaxTokensPerChunk(request.maxTokensPerChunk, position);

    if (store.placement() == PocketTtsModelPlacement::aneState) {
        PocketTtsSession session = makeStateSession(voiceData, request.temperature, request.seed, request.language,
                                                    request.maxTokensPerChunk);
        // Calling finish right after enqueue closes the input, so the session speaks only this
        // text and then ends its stream.
        session.enqueue(text);
        session.finish();
        return session.frames();
    }

    auto generator = std::make_shared<StreamingGenerator>();
    generator->constants = store.constants();
    // Text that is empty after trimming is no chunk at all: the stream ends without frames.
    if (!platform::text::trimmedWhitespace(text).empty())
        generator->chunks = chunkTextWithMetadata(text, generator->constants->tokenizer, maxTokens,
                                                  std::min<int64_t>(maxTokens, PocketTtsConstants::preferredTokensPerChunk),
                                                  position, request.language);
    generator->condModel = store.condStep();
    generator->stepModel = store.flowlmStep();
    generator->flowModel = store.flowDecoder();
    generator->mimiModel = store.mimiDecoder();
    generator->condLayerKeys = store.condStepLayerKeys();
    generator->condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    // Cond prefill is used only when the store has the model and its layer keys; otherwise the
    // plain cond step model stands in for it.
    generator->useCondPrefill = store.hasCondPrefill() && generator->condPrefillLayerKeys.has_value();
    generator->condPrefillModel = generator->useCondPrefill ? store.condPrefill() : generator->condModel;
    generator->flowlmLayerKeys = store.flowLMStepLayerKeys();
    generator->mimiKeys = store.mimiDecoderKeys();
    const std::filesystem::path root = store.repoDir();
    generator->mimiState = loadMimiInitialState(root, generator->mimiKeys);
    generator->bosEmb = createBosEmbedding(generator->constants->bosEmbedding);
    // A given seed makes the noise reproducible; without one, 64 random bits are drawn.
    generator->rng = SeededRNG(request.seed ? *request.seed : randomSeed());
    generator->voiceData = voiceData;
    generator->temperature = request.temperature;
    generator->language = request.language;
    return makeStream(std::move(generator));
}

PocketTtsFrameStream synthesizeStreaming(const std::string& text, const std::string& voice,
                                         const SynthesisRequest& request) {
    PocketTtsModelStore& store = streamingBoundStore();
    const PocketTtsVoiceData voiceData = store.voiceData(voice);
    return synthesizeStreaming(text, voiceData, request);
}

// Blocks until the stream ends and concatenates every frame's samples; frameCount counts the
// frames, not the samples.
SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, const SynthesisRequest& request) {
    pocketTtsStreamingLogger().debug("PocketTTS synthesizing with custom voice: '" + text + "'");
    const auto start = std::chrono::steady_clock::now();
    PocketTtsFrameStream stream = synthesizeStreaming(text, voiceData, request);
    SynthesisResult result;
    while (std::optional<AudioFrame> frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f",
                  platform::secondsSince(start));
    pocketTtsStreamingLogger().debug("Generated " + std::to_string(result.frameCount) + " frames in " + elapsed + "s");
    // De-essing post-processes the whole concatenated buffer in place before WAV encoding.
    if (request.deEss)
        AudioPostProcessor::applyTtsPostProcessing(result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate),
                                                   -3.0f, false);
    result.audio = AudioWAV::data(result.samples, static_cast<double>(PocketTtsConstants::audioSampleRate), true);
    return result;
}

// Looks up the voice data by name in the store, then delegates to the overload that takes voice
// data.
SynthesisResult synthesize(const std::string& text, const std::string& voice, const SynthesisRequest& request) {
    PocketTtsModelStore& store = streamingBoundStore();
    return synthesize(text, store.voiceData(voice), request);
}

}  // namespace sonavex::PocketTtsSynthesizer

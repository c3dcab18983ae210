/*
 * Tests for the streaming model catalogue and its shared helpers. The variant tests check that
 * there are 11 variants, each with a display name, an engine family and the family-specific chunk
 * or context settings. The StreamingAsrUtils tests cover padding remaining audio into chunks,
 * clearing shared state and decoding token ids. The end-to-end test writes synthetic model folders
 * for every family, serves them from a loopback hub into an empty data home, and has each
 * variant's manager download, load and transcribe designed audio.
 */
#include <gtest/gtest.h>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonavex/asr/streaming/catalogue/StreamingModelVariant.hpp"
#include "Sonavex/asr/streaming/eou/StreamingEouAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavex/asr/streaming/unified/UnifiedAsrManager.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "tests/support/eou/SyntheticEou.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/nemotron/SyntheticNemotron.hpp"
#include "tests/support/unified/SyntheticUnified.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using testsupport::SyntheticEou;
using testsupport::SyntheticNemotron;
using testsupport::SyntheticUnified;
using V = StreamingModelVariant;

using sonavex::testsupport::B;

// Capacity and frame length both equal the sample count, so the buffer holds exactly `samples` in
// channel 0 at 16 kHz.
std::shared_ptr<AudioPcmBuffer> monoBuffer(const std::vector<float>& samples) {
    auto format = AudioFormat::standard(16000, 1);
    auto out = AudioPcmBuffer::make(*format, static_cast<uint32_t>(samples.size()));
    out->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), out->floatChannelData()[0]);
    return out;
}


TEST(StreamingModelVariant, CasesNamesAndGeometry) {
    // Order matters: the first case must be the 160 ms EOU variant, and raw values must match
    // exactly, so "nemotron-560" without its unit resolves to nothing.
    const auto all = V::allCases();
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all[0], V::parakeetEou160ms);
    EXPECT_EQ(V::fromRawValue(std::string_view("nemotron-560ms")), V::nemotron560ms);
    EXPECT_FALSE(V::fromRawValue(std::string_view("nemotron-560")));
    struct Case {
        V variant;
        const char* display;
        StreamingEngineFamily family;
    };
    for (const Case& c : {Case{V::parakeetEou160ms, "Parakeet EOU 120M (160ms)", StreamingEngineFamily::parakeetEou},
                          Case{V::parakeetEou320ms, "Parakeet EOU 120M (320ms)", StreamingEngineFamily::parakeetEou},
                          Case{V::parakeetEou1280ms, "Parakeet EOU 120M (1280ms)", StreamingEngineFamily::parakeetEou},
                          Case{V::nemotron2240ms, "Nemotron 0.6B (2240ms)", StreamingEngineFamily::nemotron},
                          Case{V::nemotron1120ms, "Nemotron 0.6B (1120ms)", StreamingEngineFamily::nemotron},
                          Case{V::nemotron560ms, "Nemotron 0.6B (560ms)", StreamingEngineFamily::nemotron},
                          Case{V::parakeetUnified2080ms, "Parakeet Unified 0.6B (2080ms)", StreamingEngineFamily::parakeetUnified},
                          Case{V::parakeetUnified1120ms, "Parakeet Unified 0.6B (1120ms)", StreamingEngineFamily::parakeetUnified},
                          Case{V::parakeetUnified320ms, "Parakeet Unified 0.6B (320ms)", StreamingEngineFamily::parakeetUnified},
                          Case{V::parakeetUnified640ms, "Parakeet Unified 0.6B (640ms)", StreamingEngineFamily::parakeetUnified},
                          Case{V::parakeetUnifiedOffline15s, "Parakeet Unified 0.6B (offline 15s batch)",
                               StreamingEngineFamily::parakeetUnified}}) {
        EXPECT_EQ(c.variant.displayName(), c.display);
        EXPECT_EQ(c.variant.engineFamily(), c.family) << c.display;
        // The unified engines name themselves as the catalogue does.
        if (c.family == StreamingEngineFamily::parakeetUnified) {
            EXPECT_EQ(c.variant.createManager()->displayName(), c.display);
        }
    }
    // The 640 ms unified variant maps to streaming contexts (7, 1), matching one of the contexts
    // written into the synthetic unified folder below.
    EXPECT_EQ(V(V::parakeetUnified640ms).unifiedConfig(), UnifiedConfig::streaming(7, 1));
    // The offline variant reports no unified config, yet its manager still runs as a streaming(13,
    // 13) unified engine.
    EXPECT_FALSE(V(V::parakeetUnifiedOffline15s).unifiedConfig());
    auto offline = V(V::parakeetUnifiedOffline15s).createManager();
    EXPECT_EQ(dynamic_cast<UnifiedAsrManager&>(*offline).config(), UnifiedConfig::streaming(13, 13));
    EXPECT_EQ(V(V::nemotron1120ms).nemotronChunkSize(), NemotronChunkSize::ms1120);
    EXPECT_EQ(V(V::parakeetEou320ms).eouChunkSize(), StreamingChunkSize::ms320);
    EXPECT_EQ(V(V::parakeetUnified2080ms).repo(), Repo::parakeetUnified);
}

TEST(StreamingAsrUtils, ProcessRemainingAudioProcessesEveryChunk) {
    std::vector<std::vector<float>> chunks;
    auto record = [&](const std::vector<float>& chunk) { chunks.push_back(chunk); };
    std::vector<float> empty;
    // Empty audio reports false and never calls the chunk handler.
    EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(empty, 2560, record));
    EXPECT_TRUE(chunks.empty());

    // 1000 samples become one 2560-sample chunk: samples 0 to 999 keep their values, 1000 onwards
    // are zero padding, and the input vector is drained.
    std::vector<float> short1000(1000, 1.0f);
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(short1000, 2560, record));
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].size(), 2560u);
    EXPECT_EQ(chunks[0][999], 1.0f);
    EXPECT_EQ(chunks[0][1000], 0.0f);
    EXPECT_TRUE(short1000.empty());

    // Audio beyond the first chunk is processed too, not dropped.
    chunks.clear();
    // With 3000 samples the second chunk starts at sample 2560 and carries 440 real values (2560
    // to 2999) before the padding starts at index 440.
    std::vector<float> three(3000);
    for (size_t i = 0; i < three.size(); ++i) three[i] = static_cast<float>(i);
    EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(three, 2560, record));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1][0], 2560.0f);
    EXPECT_EQ(chunks[1][439], 2999.0f);
    EXPECT_EQ(chunks[1][440], 0.0f);

    // A failing chunk passes its error on and keeps the unprocessed audio.
    std::vector<float> failing(3000, 1.0f);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(failing, 2560,
                                                          [](const std::vector<float>&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // 3000 samples rounded up to two whole 2560-sample chunks give 5120, so the padding stays in
    // the kept buffer when the handler throws.
    EXPECT_EQ(failing.size(), 5120u);

    std::vector<float> samples{1};
    std::vector<int64_t> ids{1, 2};
    int64_t processed = 4;
    // Clears both vectors and sets the processed counter back to zero.
    StreamingAsrUtils::resetSharedState(samples, ids, processed);
    EXPECT_TRUE(samples.empty() && ids.empty());
    EXPECT_EQ(processed, 0);
}

TEST(StreamingAsrUtils, DecodeTokens) {
    platform::fs::TemporaryDirectory dir("catalogue-tokens");
    platform::fs::writeFile(dir.path() / "vocab.json",
                            R"({"1": ")" + B + R"(hel", "2": "lo", "3": ")" + B + R"(world"})");
    const Tokenizer tokenizer(dir.path() / "vocab.json");
    // Id 99 is not in the vocabulary and adds nothing, while the word-marked pieces join into two
    // space-separated words.
    EXPECT_EQ(StreamingAsrUtils::decodeTokens({1, 2, 99, 3}, tokenizer), "hello world");
}

// Every variant built by the catalogue, loaded from the hub into a fresh data home, transcribes designed audio.
TEST(StreamingModelVariant, EveryVariantLoadsFromTheHubAndTranscribes) {
    platform::fs::TemporaryDirectory root("catalogue-hub");
    // Downloads land under a fresh XDG data home, so no models are already present and every
    // variant has to fetch from the hub.
    platform::env::ScopedEnv home("XDG_DATA_HOME", (root.path() / "data").string());
    sonavex::testing::LoopbackHub hub;
    // Points repository lookups at the loopback hub for this scope, and turning offline mode off
    // lets loadModels() download.
    testing::RegistryScope registry(hub.baseURL());
    ModelHub::setOfflineMode(false);
    // Serves a folder at the repo's remote path under its sub-path (empty when it has none) and
    // revision, as a real hub download would find it.
    auto publish = [&](Repo repo, const fs::path& folder) {
        hub.addTree(repo.remotePath(), folder, repo.subPath().value_or(""), repo.revision());
    };

    for (auto [variant, size] : {std::pair{V::parakeetEou160ms, StreamingChunkSize::ms160},
                                 {V::parakeetEou320ms, StreamingChunkSize::ms320},
                                 {V::parakeetEou1280ms, StreamingChunkSize::ms1280}}) {
        testsupport::SyntheticEouOptions options;
        options.chunkSize = size;
        // A one-chunk script that emits the hello token, whatever the audio holds.
        options.script = {{{SyntheticEou::tokenId("\xE2\x96\x81hello")}}};
        const fs::path folder = root.path() / "hub" / V(variant).rawValue();
        SyntheticEou::writeFolder(folder, options);
        publish(V(variant).repo(), folder);
    }
    for (auto [variant, ms] : {std::pair{V::nemotron2240ms, 2240}, {V::nemotron1120ms, 1120}, {V::nemotron560ms, 560}}) {
        testsupport::NemotronEnglishFolderOptions options;
        options.chunkMs = ms;
        const fs::path folder = root.path() / "hub" / V(variant).rawValue();
        SyntheticNemotron::writeEnglishFolder(folder, options);
        publish(V(variant).repo(), folder);
    }
    {
        testsupport::SyntheticUnifiedOptions options;
        // All unified variants share one repo, so the single folder carries every streaming
        // context they use: (13, 13), (7, 7), (2, 2) and (7, 1).
        options.streamingContexts = {{13, 13}, {7, 7}, {2, 2}, {7, 1}};
        const fs::path folder = root.path() / "hub" / "unified";
        SyntheticUnified::writeFolder(folder, options);
        platform::fs::writeFile(folder / "metadata.json", "{}");
        publish(Repo::parakeetUnified, folder);
    }

    // Five seconds of designed audio per family. Nemotron speaks two words and unified speaks four
    // words plus a period.
    const auto nemotronAudio =
        SyntheticNemotron::audio(SyntheticNemotron::sentence({B + "hello", B + "world"}, 3), 16000 * 5);
    const std::vector<std::string> words{B + "hello", B + "world", B + "this", B + "is", "."};
    const auto unifiedAudio = SyntheticUnified::audio(SyntheticUnified::sentence(words, 4), 16000 * 5);
    for (V variant : V::allCases()) {
        SCOPED_TRACE(std::string(variant.rawValue()));
        auto engine = variant.createManager();
        engine->loadModels();
        const auto family = variant.engineFamily();
        // The EOU engines get one second of silence because their output comes from the script.
        // The other families decode the designed speech.
        const auto& audio = family == StreamingEngineFamily::parakeetEou ? std::vector<float>(16000, 0.0f)
                            : family == StreamingEngineFamily::nemotron  ? nemotronAudio
                                                                         : unifiedAudio;
        const std::string expected = family == StreamingEngineFamily::parakeetEou ? "hello"
                                     : family == StreamingEngineFamily::nemotron  ? "hello world"
                                                                                  : SyntheticUnified::text(words);
        // Audio is appended, processed explicitly, and then finish() returns the whole transcript,
        // which must match the family's expected text.
        engine->appendAudio(*monoBuffer(audio));
        engine->processBufferedAudio();
        EXPECT_EQ(engine->finish(), expected);
    }
}

}  // namespace
}  // namespace sonavex

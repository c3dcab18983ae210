// Whole Kokoro syntheses from an empty cache against the loopback hub and the synthetic model set: the three
// variants through their front ends, voices and their fallbacks, the store's states, durations at the cap,
// cancellation and setters during a synthesis.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2P.hpp"
#include "Sonavex/tts/kokoro/VudiriDarManager.hpp"
#include "Sonavex/tts/kokoro/VudiriDarResourceDownloader.hpp"
#include "Sonavex/tts/kokoro/VudiriDarSynthesizer.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/tts/KokoroHubFixture.hpp"

namespace {

using namespace sonavex;
namespace fs = std::filesystem;
namespace kokoro = sonavex::testsupport::kokoro;
using sonavex::testing::caughtError;

// Adds to the hub fixture a factory for managers over the fixture's models folder and a checker
// that decodes the synthetic audio back into what the stages were given.
class KokoroEngineTest : public sonavex::testing::KokoroHubTest {
protected:
    // Each call builds a fresh manager over the same models folder, so two managers share only
    // what is cached on disk; the offline part of the first test depends on that.
    std::shared_ptr<VudiriDarManager> manager(VudiriDarVariant variant) {
        return std::make_shared<VudiriDarManager>(variant, std::nullopt, models);
    }
    // Rebuilds the vocabulary from the synthetic model set's table, so the expected input ids are
    // computed apart from whatever the engine loaded.
    VudiriDarVocab vocab() {
        VudiriDarVocab::Map map;
        for (const auto& [c, id] : kokoro::vocabulary()) map[c] = id;
        return VudiriDarVocab(map);
    }
    // The audio spoke exactly the encoded phonemes, each for its predicted frames, with the style row of the
    // phoneme count and the voice's tag; no kernel saw a wrong input.
    void expectSpoken(const VudiriDarSynthesisResult& result, float tag) {
        // The runs, style row and tag are read back from the samples themselves; wellFormed must
        // hold before any of them can be compared.
        const auto decoded = kokoro::decode(result.samples);
        ASSERT_TRUE(decoded.wellFormed);
        const auto ids = vocab().encode(result.phonemes);
        EXPECT_EQ(result.inputIds, ids);
        ASSERT_EQ(result.predictedDurations.size(), ids.size());
        // Only runs are visible in the waveform, so neighbouring equal ids cannot be told apart:
        // ids {0, 5, 5, 0} with frames {1, 2, 3, 1} are expected as {(0,1), (5,5), (0,1)}.
        std::vector<std::pair<int32_t, int32_t>> expected;  // (id, frames), equal neighbours merged
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!expected.empty() && expected.back().first == ids[i]) {
                expected.back().second += result.predictedDurations[i];
            } else {
                expected.emplace_back(ids[i], result.predictedDurations[i]);
            }
        }
        EXPECT_EQ(decoded.runs, expected);
        int64_t frames = 0;
        for (int32_t f : result.predictedDurations) frames += f;
        EXPECT_EQ(result.acousticFrames, frames);
        // The synthetic vocoder gives three samples per frame, so the 2000 frames at the cap give
        // the 6000 samples checked there.
        EXPECT_EQ(static_cast<int64_t>(result.samples.size()), 3 * frames);
        // Characters, not bytes, so a multi-byte symbol such as ə counts once; the row is that
        // count minus one, clamped to 0..509, e.g. 3 characters give row 2 and 510 give 509.
        const int64_t characters = static_cast<int64_t>(platform::text::characterCount(result.phonemes));
        EXPECT_EQ(decoded.row, std::clamp<int64_t>(characters - 1, 0, 509));
        EXPECT_EQ(decoded.tag, tag);
        EXPECT_EQ(result.encoderTokens, static_cast<int>(ids.size()));
        // The streamed message is built only when the check fails, so front() is read only when
        // there is a violation.
        EXPECT_TRUE(kokoro::violations().empty()) << kokoro::violations().front();
    }
};

TEST_F(KokoroEngineTest, EnglishFromAnEmptyCacheThenOffline) {
    serve();
    auto engine = manager(VudiriDarVariant::english);
    // Nothing is cached yet, so the engine is unavailable until the first synthesize fetches and
    // loads everything.
    EXPECT_FALSE(engine->isAvailable());
    const auto wav = engine->synthesize("Hello, world.");
    EXPECT_TRUE(engine->isAvailable());
    const auto result = engine->synthesizeDetailed("Hello, world.");
    EXPECT_EQ(result.normalizedText, "Hello, world.");
    EXPECT_EQ(result.phonemes, "həlO, wɜɹld.");
    EXPECT_EQ(result.predictedDurations.front(), 1);  // the boundary ids
    EXPECT_EQ(result.predictedDurations[1], 2);
    // The WAV bytes are a 44-byte header followed by two bytes per sample.
    EXPECT_EQ(wav.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // Tag 1 is the default voice's tag, the same one written for af_heart in the stage-failure
    // test.
    expectSpoken(result, 1);
    EXPECT_GT(result.timings.totalMs(), 0);

    // A second engine over the same cache works offline.
    HFClient::setOfflineMode(true);
    // Recorded requests are cleared so the zero count below covers only the offline engine.
    hub.clearRequests();
    auto offline = manager(VudiriDarVariant::english);
    const auto again = offline->synthesizeDetailed("Hello, world.");
    EXPECT_EQ(again.samples, result.samples);
    EXPECT_EQ(hub.requests().size(), 0u);
    // A voice that is not cached cannot be fetched offline.
    if (auto e = caughtError<VudiriDarError>([&] { offline->synthesize("hello", "af_bella"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::voiceNotFound);
        EXPECT_EQ(e->available().size(), 54u);
    }
}

TEST_F(KokoroEngineTest, EnglishG2PFallbackAfterInitialize) {
    serve();
    auto engine = manager(VudiriDarVariant::english);
    // Initializing with a voice list makes the engine available without any synthesis.
    engine->initialize({"af_heart"});
    EXPECT_TRUE(engine->isAvailable());
    // zorp is not in the dictionaries, so it takes the G2P fallback's output, while hello comes
    // from the dictionary and the comma is kept.
    EXPECT_EQ(engine->phonemes("zorp, hello"), std::string(kokoro::g2pPhonemes) + ", həlO");
    EXPECT_TRUE(kokoro::stageCalls().empty());  // phonemes only: no stage ran
    // A custom lexicon entry takes precedence over the fallback for the same word.
    engine->setEnglishCustomLexicon({{"zorp", "ZZ"}});
    EXPECT_EQ(engine->phonemes("zorp"), "ZZ");
    // Clean-up unloads the models, but phonemizing still works without them.
    engine->cleanup();
    EXPECT_FALSE(engine->isAvailable());
    EXPECT_EQ(engine->phonemes("zorp"), "ZZ");  // the lexicon survives a clean-up
    // The synthesis reloads from the cache, and the capitalised word still finds the lowercase
    // lexicon key.
    expectSpoken(engine->synthesizeDetailed("Zorp"), 1);
}

TEST_F(KokoroEngineTest, VoicesFallBackToJsonAndNamesStayInsideTheFolder) {
    kokoro::HubTreeOptions options;
    options.englishVoices = {"af_bella"};  // tag 2
    options.jsonOnlyVoices = {"am_json"};  // tag 3
    serve(options);
    auto engine = manager(VudiriDarVariant::english);
    const fs::path repo = repoFolder(Repo::vudiriDar);
    // af_bella is served as a binary pack, which carries tag 2.
    expectSpoken(engine->synthesizeDetailed("hello", "af_bella"), 2);
    // Published after the repository arrived: one byte short as binary, complete as JSON.
    hub.addFile(kokoro::repositoryPath(), "ANE/af_short.bin", kokoro::voicePackBinary(7).substr(1));
    hub.addFile(kokoro::repositoryPath(), "voices/af_short.json", kokoro::voicePackJson(8));

    // am_json exists only as JSON; after it is used, a .bin for it sits in the repo folder.
    expectSpoken(engine->synthesizeDetailed("hello", "am_json"), 3);
    EXPECT_EQ(platform::fs::fileSize(repo / "am_json.bin"), 522240u);
    // The binary for af_short is one byte short, so the JSON pack with tag 8 is used, and the
    // cached .bin ends up with the same size as am_json's.
    expectSpoken(engine->synthesizeDetailed("hello", "af_short"), 8);
    EXPECT_EQ(platform::fs::fileSize(repo / "af_short.bin"), 522240u);
    // Sanitised names: punctuation goes, a relative path cannot leave the folder.
    expectSpoken(engine->synthesizeDetailed("hello", "af_bella !"), 2);
    expectSpoken(engine->synthesizeDetailed("hello", "../af_bella"), 2);
    // The relative name stays inside the repo folder, so no file is written at this path in the
    // models folder.
    EXPECT_FALSE(fs::exists(models / "kokoro-82m-coreml" / "af_bella.bin"));
    // Nothing of the name survives sanitising, so it fails as a download error that quotes the raw
    // input.
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesize("hello", "../ !"); })) {
        EXPECT_EQ(e->description(), "VudiriDar download failed: Invalid voice name: ../ !");
    }
    // An unknown voice reports voiceNotFound with the requested name, and no partial .bin is left
    // behind.
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesize("hello", "af_nobody"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::voiceNotFound);
        EXPECT_EQ(e->text(), "af_nobody");
    }
    EXPECT_FALSE(fs::exists(repo / "af_nobody.bin"));

    // The default voice follows setDefaultVoice, also when it is set while a synthesis runs.
    kokoro::setStageHook([&](const std::string& stage) {
        // The hook fires inside the prosody stage, after the running synthesis has already picked
        // its voice.
        if (stage == "prosody") engine->setDefaultVoice("af_bella");
    });
    // The voice was resolved before prosody, so this run still carries tag 1; only the next
    // synthesis uses af_bella.
    expectSpoken(engine->synthesizeDetailed("hello"), 1);
    // The hook is removed so that later syntheses no longer reset the default voice.
    kokoro::setStageHook(nullptr);
    expectSpoken(engine->synthesizeDetailed("hello"), 2);
}

TEST_F(KokoroEngineTest, MandarinThroughItsFrontEnd) {
    kokoro::HubTreeOptions options;
    serve(options);
    auto engine = manager(VudiriDarVariant::mandarin);
    // Each variant has its own default voice.
    EXPECT_EQ(engine->defaultVoice(), "zf_001");

    const auto hello = engine->synthesizeDetailed("你好");
    EXPECT_EQ(hello.normalizedText, "你好");
    // The engine's phonemes equal what the store's cached Mandarin pipeline gives for the same
    // text.
    EXPECT_EQ(hello.phonemes, engine->store()->mandarinG2PPipeline()->phonemize("你好"));
    EXPECT_FALSE(hello.phonemes.empty());
    expectSpoken(hello, 1);
    // Digits are spelled in Chinese first; text without Hanzi after that is taken as phonemes.
    const auto year = engine->synthesizeDetailed("2024");
    // normalizedText is set only when the text went through normalisation, so it must hold a value
    // here.
    ASSERT_TRUE(year.normalizedText);
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi(*year.normalizedText));
    expectSpoken(year, 1);
    // resolveFrontend runs only the front end; bopomofo without Hanzi passes through as phonemes
    // with no normalised text.
    const auto bopomofo = engine->resolveFrontend("ㄋㄧˇ");
    EXPECT_FALSE(bopomofo.normalizedText);
    EXPECT_EQ(bopomofo.phonemes, "ㄋㄧˇ");

    // A new lexicon reaches the cached pipeline at once.
    const auto lexicon = MandarinCustomLexicon::parse("你好 ni3 hao3\n");
    engine->setMandarinCustomLexicon(lexicon);
    EXPECT_EQ(engine->store()->mandarinG2PPipeline()->customLexicon(), lexicon);
    // After clean-up the next synthesis builds a new pipeline, and the lexicon set earlier is
    // applied to it as well.
    engine->cleanup();
    engine->synthesize("你好");
    EXPECT_EQ(engine->store()->mandarinG2PPipeline()->customLexicon(), lexicon);

    // Unlike af_short, no JSON copy is published, so a one-byte-short binary ends as
    // voiceNotFound.
    hub.addFile(kokoro::repositoryPath(), "ANE-zh/voices/zf_short.bin", kokoro::voicePackBinary(4).substr(1));
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesize("你好", "zf_short"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::voiceNotFound);
        EXPECT_EQ(e->available().size(), 103u);
    }
}

TEST_F(KokoroEngineTest, JapaneseThroughItsFrontEnd) {
    serve();
    // japaneseAssets is false when the dictionary tool is missing, and the test is skipped.
    if (!japaneseAssets) GTEST_SKIP() << "mecab-dict-index is not installed (Debian mecab-utils); skipping";
    auto engine = manager(VudiriDarVariant::japanese);
    // The Japanese pipeline needs no loaded models.
    EXPECT_EQ(engine->phonemes("こんにちは"), "koɲɲiʨiβa");
    // Phonemizing did not load the models.
    EXPECT_FALSE(engine->isAvailable());
    const auto result = engine->synthesizeDetailed("こんにちは");
    EXPECT_EQ(result.normalizedText, "こんにちは");
    expectSpoken(result, 1);
    // Pre-computed IPA passes unchanged; one digit sends it through the G2P.
    const auto ipa = engine->synthesizeDetailed("koɲɲiʨiβa");
    EXPECT_FALSE(ipa.normalizedText);
    EXPECT_EQ(ipa.phonemes, "koɲɲiʨiβa");
    // Text that would otherwise pass as IPA goes through the G2P once it contains a digit, and so
    // gains normalised text.
    EXPECT_TRUE(engine->resolveFrontend("koɲɲiʨiβa 2").normalizedText.has_value());
    // Empty input fails while the input is processed.
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesize(""); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::inputProcessingFailed);
    }
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesize("こんにちは", "jf_nobody"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::voiceNotFound);
        EXPECT_EQ(e->available().size(), 5u);
    }
    // A cached dictionary file that fails validation is fetched again.
    const fs::path matrix = repoFolder(Repo::vudiriDarJa) / "g2p" / "matrix.bin";
    platform::fs::writeFile(matrix, "broken");
    // The static check validates the cached files and fetches the broken matrix again; its content
    // then matches the hub's copy.
    VudiriDarResourceDownloader::ensureJapaneseG2P(repoFolder(Repo::vudiriDarJa));
    EXPECT_EQ(platform::fs::readFile(matrix), platform::fs::readFile(hubRoot / "ANE-ja" / "assets" / "matrix.bin"));
}

TEST_F(KokoroEngineTest, DurationsAtTheCapAndNonFiniteOutput) {
    serve();
    auto engine = manager(VudiriDarVariant::english);
    // Boundary ids take one frame each: 1 + 1998 + 1 = 2000 passes.
    const auto atCap = engine->synthesizeFromPhonemesDetailed("\u00A6");
    EXPECT_EQ(atCap.acousticFrames, 2000);
    EXPECT_EQ(atCap.samples.size(), 6000u);
    EXPECT_FALSE(atCap.normalizedText);
    expectSpoken(atCap, 1);
    // One frame over the cap is refused; have() reports the total of 2001.
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesizeFromPhonemes("\u00A7"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::acousticFramesExceedCap);
        EXPECT_EQ(e->have(), 2001);
    }
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesizeFromPhonemes("\u00A1"); })) {
        EXPECT_EQ(e->have(), 2002);  // 5000 clamped to 2000 for the one phoneme
    }
    // This input ends in nonFiniteModelOutput rather than in audio.
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesizeFromPhonemes("ab\u00BF"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::nonFiniteModelOutput);
    }
    EXPECT_EQ(kokoro::stageCalls()["alignment"], 1);  // only the synthesis at the cap got past the durations
    // Speed reaches the duration predictor: half the frames at twice the speed.
    kokoro::setDurations({}, 4.0f);
    const auto slow = engine->synthesizeFromPhonemesDetailed("ab", std::nullopt, 1.0f);
    const auto fast = engine->synthesizeFromPhonemesDetailed("ab", std::nullopt, 2.0f);
    EXPECT_EQ(slow.predictedDurations, (std::vector<int32_t>{1, 4, 4, 1}));
    EXPECT_EQ(fast.predictedDurations, (std::vector<int32_t>{1, 2, 2, 1}));  // 0.5 rounds up to the floor of 1
    // 511 characters are refused; 510 use the last style row.
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesizeFromPhonemes(std::string(511, 'a')); })) {
        EXPECT_EQ(e->length(), 511);
    }
    // Durations are set back to one frame per phoneme for the remaining syntheses.
    kokoro::setDurations({}, 1.0f);
    // 500 plus 10 characters make 510, the longest accepted input, which maps to row 509.
    const auto longest = engine->synthesizeFromPhonemesDetailed(std::string(500, 'a') + std::string(10, '#'));
    EXPECT_EQ(kokoro::decode(longest.samples).row, 509);
    // Characters the vocabulary lacks still count for the row.
    const auto unknown = engine->synthesizeFromPhonemesDetailed("a\u4E00\u4E00");
    // Three ids are the two boundary ids and a, since the two unknown characters get no id; the
    // row still counts all three characters, giving 3 - 1 = 2.
    EXPECT_EQ(unknown.inputIds.size(), 3u);
    EXPECT_EQ(kokoro::decode(unknown.samples).row, 2);
}

TEST_F(KokoroEngineTest, CancellationStopsAtTheNextCheckpoint) {
    serve();
    auto engine = manager(VudiriDarVariant::english);
    // A first synthesis loads everything, so the cancelled run below gets as far as the stages.
    engine->synthesize("hello");
    kokoro::clearRecords();
    platform::CancellationToken token;
    kokoro::setStageHook([&](const std::string& stage) {
        // Cancelling from inside prosody tests the checkpoint between prosody and the stages after
        // it.
        if (stage == "prosody") token.cancel();
    });
    {
        // The scope ties the token to syntheses made while it is alive.
        platform::CancellationScope scope(token);
        EXPECT_THROW(engine->synthesize("hello"), platform::CancellationError);
    }
    const auto calls = kokoro::stageCalls();
    // Prosody ran once and noise never started, so the run stopped at the next checkpoint.
    EXPECT_EQ(calls.count("prosody"), 1u);
    EXPECT_EQ(calls.count("noise"), 0u);
    // An already cancelled caller runs no stage at all.
    kokoro::clearRecords();
    {
        // The token stays cancelled, so this run stops before its first stage.
        platform::CancellationScope scope(token);
        EXPECT_THROW(engine->synthesize("hello"), platform::CancellationError);
    }
    EXPECT_TRUE(kokoro::stageCalls().empty());
}

TEST_F(KokoroEngineTest, StoreStatesAndErrors) {
    serve();
    // The store is used directly here, with the default compute units.
    VudiriDarModelStore store(models, VudiriDarComputeUnits::defaults(), VudiriDarVariant::english);
    // Runs the call, expects modelNotLoaded and returns the error's text, so each check below
    // compares only what is missing.
    auto notLoaded = [](auto&& call) {
        try {
            call();
        } catch (const VudiriDarError& e) {
            EXPECT_EQ(e.kind(), VudiriDarError::Kind::modelNotLoaded);
            return e.text();
        }
        ADD_FAILURE() << "nothing thrown";
        return std::string();
    };
    EXPECT_EQ(notLoaded([&] { store.model(VudiriDarStage::tail); }), "KokoroTail_v2.mlmodelc");
    EXPECT_EQ(notLoaded([&] { store.vocabulary(); }), "vocab.json");
    EXPECT_EQ(notLoaded([&] { store.voicePack("af_heart"); }), "voice pack (repo not initialized)");
    // Asking a non-Mandarin store for the Mandarin pipeline is a different error from
    // modelNotLoaded, so only its text is checked.
    if (auto e = caughtError<VudiriDarError>([&] { store.mandarinG2PPipeline(); })) {
        EXPECT_EQ(e->text(), "Mandarin G2P requested on a non-mandarin store");
    }
    VudiriDarModelStore zh(models, VudiriDarComputeUnits::defaults(), VudiriDarVariant::mandarin);
    EXPECT_EQ(notLoaded([&] { zh.mandarinG2PPipeline(); }), "Mandarin G2P (repo not initialized)");

    // Overlapping first loads share one load.
    std::vector<std::thread> loads;
    // Three threads start the first load at once; the single request for the tail model below
    // shows the load ran once.
    for (int i = 0; i < 3; ++i) loads.emplace_back([&] { store.loadIfNeeded(); });
    for (auto& t : loads) t.join();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(hub.countRequests("resolve/main/ANE/KokoroTail_v2.mlmodelc/model.json"), 1u);
    // The default compute units give the tail model CPU and GPU with low-precision accumulation.
    EXPECT_EQ(store.model(VudiriDarStage::tail)->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(store.model(VudiriDarStage::tail)->configuration().allowLowPrecisionAccumulationOnGPU);

    // A cached voice pack is served without the disk.
    const auto first = store.voicePack("af_heart");
    // Deleting the file after the first read shows that the second read comes from memory.
    fs::remove(repoFolder(Repo::vudiriDar) / "af_heart.bin");
    EXPECT_EQ(store.voicePack("af_heart"), first);
    // Clean-up drops the loaded state and the cached packs, so voice packs report an uninitialised
    // repo again.
    store.cleanup();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(notLoaded([&] { store.voicePack("af_heart"); }), "voice pack (repo not initialized)");

    // A failing default voice leaves the models loaded.
    platform::fs::writeFile(repoFolder(Repo::vudiriDar) / "af_heart.bin", "xx");
    if (auto e = caughtError<VudiriDarError>([&] { store.loadIfNeeded(); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::invalidVoicePack);
    }
    EXPECT_TRUE(store.isLoaded());
}

TEST_F(KokoroEngineTest, StageFailuresNameTheStage) {
    // A cache prepared by hand: nothing is fetched (offline), the tail bundle is swapped below.
    const fs::path repo = repoFolder(Repo::vudiriDar);
    // Writes the stage bundles straight into the repo folder, and offline mode keeps anything from
    // being fetched.
    kokoro::writeStageBundles(repo, true);
    platform::fs::writeFile(repo / "vocab.json", kokoro::vocabJson());
    platform::fs::writeFile(repo / "af_heart.bin", kokoro::voicePackBinary(1));
    HFClient::setOfflineMode(true);

    VudiriDarModelStore unloaded(models, VudiriDarComputeUnits::defaults(), VudiriDarVariant::english);
    // 128 values is the accepted style length; the loop tries 127 and 129, one on either side.
    const std::vector<float> half(128, 1000.0f);
    for (size_t bad : {127u, 129u}) {
        if (auto e = caughtError<VudiriDarError>([&] {
                VudiriDarSynthesizer::synthesize({0, 5, 0}, std::vector<float>(bad, 1000.0f), half, 1.0f, unloaded);
            })) {
            EXPECT_EQ(e->text(), "style_s must be length 128, got " + std::to_string(bad));
        }
        if (auto e = caughtError<VudiriDarError>([&] {
                VudiriDarSynthesizer::synthesize({0, 5, 0}, half, std::vector<float>(bad, 0.0f), 1.0f, unloaded);
            })) {
            EXPECT_EQ(e->text(), "style_timbre must be length 128, got " + std::to_string(bad));
        }
    }
    // With valid styles, the error comes only when the first stage's model is looked up on the
    // unloaded store.
    if (auto e = caughtError<VudiriDarError>([&] {
            VudiriDarSynthesizer::synthesize({0, 5, 0}, half, std::vector<float>(128), 1.0f, unloaded);
        })) {
        EXPECT_EQ(e->text(), "KokoroAlbert.mlmodelc");  // the first stage's model is looked up when its turn comes
    }
    // Every failure so far came before any stage ran.
    EXPECT_TRUE(kokoro::stageCalls().empty());

    using platform::MLMultiArrayDataType;
    using Range = platform::MLMultiArrayShapeConstraint::SizeRange;
    // Replaces the tail bundle with one that runs the given kernel and names its output, reusing
    // Albert's MIL.
    auto writeTail = [&](const std::string& kernel, const std::string& output) {
        testsupport::MLBundleWriter(kernel)
            .input(testsupport::MLFeatureSpec::ranged("x_pre", MLMultiArrayDataType::float32, {1, 96},
                                                      {Range{1, 1}, Range{1, std::nullopt}}))
            .output(testsupport::MLFeatureSpec::array(output, MLMultiArrayDataType::float32, {1, 4}))
            .mil(platform::fs::readFile(repo / "KokoroAlbert.mlmodelc" / "model.mil"))
            .writeCompiled(repo, "KokoroTail_v2");
    };
    // This kernel writes its result under wave instead of audio, so the tail finds no audio
    // output.
    platform::registerMLKernel("test.kokoro.tailRenamed", [](platform::MLKernelInvocation& call) {
        call.output("wave", {1, 4}).fill(0.5);
    });
    platform::registerMLKernel("test.kokoro.tailFails", [](platform::MLKernelInvocation&) {
        throw std::runtime_error("tail exploded");
    });
    writeTail("test.kokoro.tailRenamed", "wave");
    // A new manager loads the replaced tail bundle.
    auto engine = manager(VudiriDarVariant::english);
    if (auto e = caughtError<VudiriDarError>([&] { engine->synthesizeFromPhonemes("ab"); })) {
        EXPECT_EQ(e->description(),
                  "VudiriDar stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil).");
    }
    // The output name is correct now, but the kernel throws.
    writeTail("test.kokoro.tailFails", "audio");
    auto failing = manager(VudiriDarVariant::english);
    if (auto e = caughtError<VudiriDarError>([&] { failing->synthesizeFromPhonemes("ab"); })) {
        // The throw becomes predictionFailed naming the tail stage, and the message keeps the
        // original text.
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::predictionFailed);
        EXPECT_EQ(e->text(), "tail");
        EXPECT_NE(e->description().find("tail exploded"), std::string::npos) << e->description();
    }
    EXPECT_EQ(kokoro::stageCalls()["vocoder"], 2);  // the six stages before it ran each time
    // Neither failure made any earlier stage see a wrong input.
    EXPECT_TRUE(kokoro::violations().empty());
}

}  // namespace

// The StyleTTS2 manager over a loopback hub: life cycle, downloads, chunked text, reference audio.
#include <gtest/gtest.h>

#include <limits>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/tts/frontend/PhonemeChunker.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Manager.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2TextCleaner.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/styletts2/StyleTTS2Fixtures.hpp"
#include "tests/support/tts/G2PScriptedModels.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
namespace fixtures = sonavex::testsupport::styletts2;
using sonavex::testing::caughtError;
using sonavex::testing::expectError;
using Kind = StyleTTS2Error::Kind;
using platform::MLComputeUnits;

namespace {

// G2P: "zz" → ɛ.
const char* kEngineVocabJson = R"({"grapheme_to_id": {"z": 13}, "id_to_phoneme": {"14": "ɛ"},
  "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})";
// Lexicon published in the kokoro hub tree; the "O" in the entry for "no" comes out as "oʊ" in the
// phonemes the life-cycle test expects, and "A" sits in the case-sensitive table.
const char* lexiconJson = R"({"lower": {"yes": ["j", "ɛ", "s"], "no": ["n", "O"]}, "caseSensitive": {"A": ["A"]}})";

// Serves a StyleTTS2 stage folder and a kokoro tree holding only the lexicon through the loopback
// hub, and seeds the default cache with the G2P vocabulary and scripted bundles so G2P files are
// never fetched. XDG_CACHE_HOME points at the temporary cache for the fixture's lifetime, which is
// why defaultKokoro resolves under it.
class StyleTTS2Engine : public sonavex::testing::HubTest {
protected:
    StyleTTS2Engine() {
        fixtures::writeStageFolder(published);
        const Repo repo(Repo::styletts2);
        // An absent sub path falls back to the empty string, so the tree is added at the repo's
        // remote root.
        hub.addTree(repo.remotePath(), published, repo.subPath().value_or(""));
        write(kokoroPublished / "us_lexicon_cache.json", lexiconJson);
        hub.addTree(Repo(Repo::kokoro).remotePath(), kokoroPublished);
        // The G2P files are already in the default cache.
        platform::fs::createDirectories(defaultKokoro);
        write(defaultKokoro / "g2p_vocab.json", kEngineVocabJson);
        testsupport::registerG2PKernels();
        testsupport::G2PScript script;
        // The one scripted G2P row maps bos 1, two "z" ids 13 and eos 2 to phoneme id 14, which
        // the vocabulary reads as ɛ, so the word "zz" becomes "ɛ".
        script.table = {{{1, 13, 13, 2}, {14}}};
        testsupport::writeEnglishG2PBundles(defaultKokoro, script);
        // 24000 samples of 0.1; the reference-audio test expects 81 mel frames from this file.
        fixtures::writeReferenceWav(reference, std::vector<float>(24000, 0.1f));
    }
    fs::path published = temp.path() / "published";
    fs::path kokoroPublished = temp.path() / "kokoro-published";
    fs::path cacheHome = temp.path() / "cache";
    fs::path defaultKokoro = cacheHome / "sonavex" / "Models" / "kokoro";
    fs::path reference = temp.path() / "reference.wav";
    platform::env::ScopedEnv cache{"XDG_CACHE_HOME", cacheHome.string()};
    platform::env::ScopedEnv ci{"CI", std::nullopt};
};

// Builds the expected audio for a long phoneme string: split at 255 on the default boundary
// punctuation, encode each chunk with the pad, render each through the fixture's expected stage
// audio and concatenate in order. 255 plus the pad id gives 256, the largest bucket the store
// accepts.
std::vector<float> joinedChunks(const std::string& phonemes) {
    std::vector<float> audio;
    for (const auto& chunk : PhonemeChunker::chunk(phonemes, 255, PhonemeChunker::defaultBoundaryPunctuation())) {
        const auto part = fixtures::expectedChunkAudio(StyleTTS2TextCleaner::encode(chunk, true));
        audio.insert(audio.end(), part.begin(), part.end());
    }
    return audio;
}

}  // namespace

// Before initialize, every entry point (text, IPA, token ids, reference mel) throws notInitialized
// rather than loading on demand.
TEST_F(StyleTTS2Engine, LifeCycleDownloadsAndTheCustomDirectoryG2PMend) {
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    EXPECT_FALSE(manager.isAvailable());
    expectError<StyleTTS2Error>([&] { manager.synthesize("yes", reference, 0.3f, 0.7f, 1); }, Kind::notInitialized);
    expectError<StyleTTS2Error>([&] { manager.synthesizeIpa("jɛs", reference, 0.3f, 0.7f, 1); }, Kind::notInitialized);
    expectError<StyleTTS2Error>([&] { manager.synthesize(std::vector<int32_t>{43}, reference, 0.3f, 0.7f, 1); },
                                Kind::notInitialized);
    expectError<StyleTTS2Error>([&] { manager.referenceMel(reference); }, Kind::notInitialized);

    // initialize fetches the default stages but leaves bert buckets until a token count needs
    // them; the lexicon goes to the default cache, and no G2P request is made because the seeded
    // files are already there.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fs::exists(models / "styletts2" / "decoder_upsample_fp16.mlmodelc"));
    EXPECT_FALSE(fs::exists(models / "styletts2" / "bert_fp16_t64.mlmodelc"));  // buckets come when needed
    EXPECT_TRUE(fs::exists(defaultKokoro / "us_lexicon_cache.json"));
    // The G2P files stay in the default cache, where the shared model reads them, not in the custom directory.
    EXPECT_FALSE(fs::exists(models / "kokoro"));
    EXPECT_EQ(hub.countRequests("G2P"), 0u);

    hub.clearRequests();
    // A second initialize with everything on disk sends no request at all.
    manager.initialize();
    EXPECT_EQ(hub.countRequests(""), 0u);

    // Short text stays one chunk: the lexicon gives "jɛs , noʊ ." and encode adds the pad before
    // the audio is rendered.
    EXPECT_EQ(manager.synthesize("yes, no.", reference, 0.3f, 0.7f, 1),
              fixtures::expectedChunkAudio(StyleTTS2TextCleaner::encode("jɛs , noʊ .", true)));
    // Blank text: the pad id alone.
    EXPECT_EQ(manager.synthesize("   ", reference, 0.3f, 0.7f, 1), fixtures::expectedChunkAudio({0}));

    // cleanup drops the models, so even the overload taking a ready mel of 80 bins by 1 frame
    // throws notInitialized.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectError<StyleTTS2Error>([&] { manager.synthesize(std::vector<int32_t>{43}, std::vector<float>(80, 0.0f), 1, 0.3f, 0.7f, 1); },
                                Kind::notInitialized);
}

// 150 words "zz" each become ɛ, so the phonemes are 150 ɛ joined by 149 spaces, longer than the
// 255 limit; the assert confirms at least two chunks before the joined audio is compared.
TEST_F(StyleTTS2Engine, LongTextIsChunkedAndJoinedEndToEnd) {
    auto manager = StyleTTS2Manager::downloadAndCreate(models, MLComputeUnits::cpuOnly);
    std::string text, phonemes;
    for (int i = 0; i < 150; ++i) {
        text += i ? " zz" : "zz";
        phonemes += i ? " ɛ" : "ɛ";
    }
    ASSERT_GT(PhonemeChunker::chunk(phonemes, 255, PhonemeChunker::defaultBoundaryPunctuation()).size(), 1u);
    const auto audio = manager->synthesize(text, reference, 0.3f, 0.7f, 9);
    EXPECT_EQ(audio, joinedChunks(phonemes));
    // Seed 9 twice gives identical samples, so the seeded noise starts afresh on each call.
    EXPECT_EQ(manager->synthesize(text, reference, 0.3f, 0.7f, 9), audio);  // same seed, same samples

    // An IPA string is not chunked: more than 256 ids have no bucket.
    expectError<StyleTTS2Error>([&] { manager->synthesizeIpa(std::string(300, 'a'), reference, 0.3f, 0.7f, 1); },
                                Kind::noBucketAvailable);
    // Token ids are used as given, without a pad.
    fixtures::clearStageRecords();
    EXPECT_EQ(manager->synthesize(std::vector<int32_t>{43, 44}, reference, 0.3f, 0.7f, 1),
              fixtures::expectedChunkAudio({43, 44}));
    // The stage record holds the tokens as floats; clearing the records just before keeps earlier
    // calls out of it.
    EXPECT_EQ(fixtures::recordedInput("text_encoder.tokens"), (std::vector<float>{43, 44}));
    // The streamed front() is evaluated only when the expectation fails, that is when the list is
    // non-empty.
    EXPECT_TRUE(fixtures::stageViolations().empty()) << fixtures::stageViolations().front();
}

// 24000 samples give 81 mel frames; synthesize from the file must hand the ref_encoder stage that
// same mel, and synthesize from the mel and its frame count must give the same audio with the same
// seed 3.
TEST_F(StyleTTS2Engine, ReferenceAudio) {
    auto manager = StyleTTS2Manager::downloadAndCreate(models, MLComputeUnits::cpuOnly);
    const auto mel = manager->referenceMel(reference);
    EXPECT_EQ(mel.frames, 81);
    fixtures::clearStageRecords();
    const std::vector<int32_t> ids{0, 43, 44};
    const auto fromFile = manager->synthesize(ids, reference, 0.3f, 0.7f, 3);
    const auto seen = fixtures::recordedInput("ref_encoder.mel");
    EXPECT_EQ(seen, mel.mel);
    EXPECT_EQ(manager->synthesize(ids, mel.mel, mel.frames, 0.3f, 0.7f, 3), fromFile);

    // A file that isn't audio and a file that doesn't exist both surface as
    // unsupportedReferenceAudio, the latter through synthesize.
    write(temp.path() / "noise.wav", "not audio");
    expectError<StyleTTS2Error>([&] { manager->referenceMel(temp.path() / "noise.wav"); },
                                Kind::unsupportedReferenceAudio);
    expectError<StyleTTS2Error>([&] { manager->synthesize("yes", temp.path() / "missing.wav", 0.3f, 0.7f, 1); },
                                Kind::unsupportedReferenceAudio);

    // One NaN or infinite sample is refused before any stage runs.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // One bad sample at index 12000 of 24000; records are cleared each round so stageCalls
        // counts only that round, and zero ref_encoder calls shows the check runs before
        // inference.
        std::vector<float> samples(24000, 0.1f);
        samples[12000] = bad;
        fixtures::writeReferenceWav(temp.path() / "bad.wav", samples);
        fixtures::clearStageRecords();
        expectError<StyleTTS2Error>([&] { manager->synthesize("yes", temp.path() / "bad.wav", 0.3f, 0.7f, 1); },
                                    Kind::unsupportedReferenceAudio);
        expectError<StyleTTS2Error>([&] { manager->referenceMel(temp.path() / "bad.wav"); },
                                    Kind::unsupportedReferenceAudio);
        EXPECT_EQ(fixtures::stageCalls("ref_encoder"), 0) << bad;
    }
}

// Offline mode is scoped to the braces so the hub is reachable again for the second manager; a
// failed download must leave the manager unavailable.
TEST_F(StyleTTS2Engine, FailuresLeaveTheManagerUnavailable) {
    {
        sonavex::testing::OfflineModeScope offline(true);
        StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
        expectError<StyleTTS2Error>([&] { manager.initialize(); }, Kind::downloadFailed);
        EXPECT_FALSE(manager.isAvailable());
    }
    // A broken lexicon is replaced by an empty one: letters and the model still speak.
    write(defaultKokoro / "us_lexicon_cache.json", "{broken");
    // With the lexicon broken, "zz" still comes from the scripted G2P row, while "yes" has neither
    // a lexicon entry nor a G2P row and fails phonemization.
    StyleTTS2Manager manager(models, MLComputeUnits::cpuOnly);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.synthesize("zz", reference, 0.3f, 0.7f, 1),
              fixtures::expectedChunkAudio(StyleTTS2TextCleaner::encode("ɛ", true)));
    expectError<StyleTTS2Error>([&] { manager.synthesize("yes", reference, 0.3f, 0.7f, 1); },
                                Kind::phonemizationFailed);
}

// The CTC model set and tokenizer against the loopback hub serving the synthetic folder: download and load, what a
// forced download may delete, offline mode, direct loading with its one compilation, and the vocabulary and tokenizer
// files' rules.
#include <gtest/gtest.h>

#include "Platform/ml/ModelError.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/AsrModelsError.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "Sonavex/vocabulary/CtcTokenizer.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/ctc/SyntheticCtc.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testsupport::SyntheticCtc;

using sonavex::testsupport::B;

// Runs `call` and returns the exception of type E it throws, so a test can check its kind and
// description. Any other std::exception is recorded as a failure and rethrown. A call that returns
// normally is recorded as a failure and then ends the test with a logic_error, since there is no E
// to return.
template <class E, class F>
E errorOf(F&& call) {
    try {
        call();
    } catch (const E& e) {
        return e;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
        // Rethrowing keeps the unexpected error visible to gtest after the failure is recorded,
        // because there is no value of type E to hand back.
        throw;
    }
    ADD_FAILURE() << "nothing thrown";
    throw std::logic_error("nothing thrown");
}

// Fixture giving each test a fresh temporary root. The per-user data directory is redirected under
// it, the loopback hub serves a synthetic CTC repository folder, and the registry scope points
// repository lookups at that hub.
class CtcModelSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kernels for the synthetic models are registered before any bundle is written or loaded.
        SyntheticCtc::registerKernels();
        // The previous XDG_DATA_HOME is kept so TearDown can restore it, or unset it if it was
        // absent. Redirecting it is what puts the default cache under root/data, the path models()
        // mirrors.
        previousData_ = platform::env::get("XDG_DATA_HOME");
        platform::env::set("XDG_DATA_HOME", (root / "data").string());
        // Downloads in these tests resolve against the loopback hub's base URL.
        registry_.point(hub.baseURL());
        // Offline mode is process-wide state, so it is cleared here and again in TearDown,
        // whatever a previous test left behind.
        ModelHub::setOfflineMode(false);
        // The 110m variant's repository supplies the folder name, remote path and revision the hub
        // has to serve.
        const Repo repo = CtcModelVariant(CtcModelVariant::ctc110m).repo();
        const fs::path source = root / "hub" / repo.folderName();
        SyntheticCtc::writeFolder(source);
        // The same tree is published under the repository's own revision and, when that is not
        // "main", under "main" as well, so a lookup by either revision finds the files.
        hub.addTree(repo.remotePath(), source, "", repo.revision());
        if (repo.revision() != "main") hub.addTree(repo.remotePath(), source, "", "main");
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        if (previousData_) {
            platform::env::set("XDG_DATA_HOME", *previousData_);
        } else {
            platform::env::unset("XDG_DATA_HOME");
        }
        // Removing the root also removes the downloaded cache, so no test sees another test's
        // files.
        fs::remove_all(root);
    }

    // Expected parent of every default cache folder: the data home set in SetUp, then
    // Sonavex/Models.
    fs::path models() const { return root / "data" / "Sonavex" / "Models"; }

    // Member initialisers run at construction, so each fixture instance has its own temporary
    // directory before SetUp uses it.
    fs::path root = platform::fs::makeTemporaryDirectory("ctc-models");
    testing::LoopbackHub hub;
    testing::RegistryScope registry_;

private:
    std::optional<std::string> previousData_;
};

// A default download lands in the variant's default cache folder together with tokenizer.json. The
// set loads with the 40-entry synthetic vocabulary and the default compute configuration, and the
// loaded models plus the tokenizer spot a designed utterance of "orbit" exactly once.
TEST_F(CtcModelSetTest, DownloadThenLoadSpotsDesignedAudio) {
    const fs::path folder = CtcModels::download(std::nullopt);
    EXPECT_EQ(folder, models() / "parakeet-ctc-110m-coreml");
    EXPECT_EQ(folder, CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));

    CtcModels loaded = CtcModels::load(folder);
    EXPECT_EQ(loaded.vocabulary.size(), 40u);
    EXPECT_EQ(loaded.variant, CtcModelVariant::ctc110m);
    EXPECT_EQ(loaded.configuration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(loaded.configuration.allowLowPrecisionAccumulationOnGPU);

    // The term's last argument is the tokenizer's own encoding of "orbit", so its ids are those
    // the spotter compares against the audio.
    const auto tokenizer = CtcTokenizer::load();
    CustomVocabularyContext vocabulary({CustomVocabularyTerm("orbit", std::nullopt, std::nullopt, std::nullopt,
                                                             tokenizer->encode("orbit"))});
    // The second argument is the loaded vocabulary's size, 40 here.
    CtcKeywordSpotter spotter(loaded, static_cast<int64_t>(loaded.vocabulary.size()));
    // The audio is made from the two token ids that spell "orbit"; the detection below is expected
    // to start at frame 13.
    const auto audio = SyntheticCtc::audio(
        SyntheticCtc::say({SyntheticCtc::tokenId(B + "or"), SyntheticCtc::tokenId("bit")}, 12 * 1280), 48000);
    const auto result = spotter.spotKeywordsWithLogProbs(audio, vocabulary);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].startFrame, 13);

    // Everything present (even without the tokenizer): no request at all.
    fs::remove(folder / "tokenizer.json");
    // Requests are cleared so the emptiness checks count only the calls that follow.
    hub.clearRequests();
    EXPECT_EQ(CtcModels::download(std::nullopt), folder);
    EXPECT_TRUE(hub.requests().empty());
    // downloadAndLoad also treats the folder as complete without tokenizer.json and makes no
    // request.
    EXPECT_NO_THROW(CtcModels::downloadAndLoad());
    EXPECT_TRUE(hub.requests().empty());
}

// A forced download into a caller folder refetches only the variant's repository folder. The stray
// file there disappears, while the caller folder's own files and other files in the models
// directory survive.
TEST_F(CtcModelSetTest, ForcedDownloadRefetchesOnlyTheRepositoryFolder) {
    const fs::path folder = CtcModels::download(std::nullopt);
    platform::fs::writeFile(folder / "stray.txt", "x");
    // A caller folder beside the repository folder is the target, but not the folder the hub fills.
    const fs::path callerFolder = models() / "my-ctc";
    fs::create_directories(callerFolder);
    platform::fs::writeFile(callerFolder / "notes.txt", "keep");
    platform::fs::writeFile(models() / "other.txt", "keep");
    hub.clearRequests();

    // The call returns the caller folder, yet the refetch happens in the repository folder. This
    // is shown by stray.txt being removed there and by the encoder bundle being requested again.
    EXPECT_EQ(CtcModels::download(callerFolder, CtcModelVariant::ctc110m, true), callerFolder);
    EXPECT_TRUE(fs::exists(callerFolder / "notes.txt"));
    EXPECT_TRUE(fs::exists(models() / "other.txt"));
    EXPECT_FALSE(fs::exists(folder / "stray.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_GE(hub.countRequests("AudioEncoder.mlmodelc"), 1u);

    // A trailing separator names the same folder.
    hub.clearRequests();
    // The repository folder given with a trailing "/" is still forced and refetched, and the
    // sibling caller folder is left untouched.
    CtcModels::download(folder.string() + "/", CtcModelVariant::ctc110m, true);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_TRUE(fs::exists(callerFolder / "notes.txt"));
    EXPECT_GE(hub.countRequests("MelSpectrogram.mlmodelc"), 1u);
}

// In offline mode, both download and load of the default folder throw DownloadError, the hub gets
// no request and no complete model folder appears. Once the files are on disk, load succeeds
// offline without a request.
TEST_F(CtcModelSetTest, OfflineModeFailsCleanlyAndLoadsWhatIsOnDisk) {
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(CtcModels::download(std::nullopt), DownloadError);
    // Loading a folder that holds nothing yet goes through the download path, so offline it fails
    // with DownloadError and not with a model-not-found error.
    EXPECT_THROW(CtcModels::load(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)), DownloadError);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));

    ModelHub::setOfflineMode(false);
    const fs::path folder = CtcModels::download(std::nullopt);
    ModelHub::setOfflineMode(true);
    hub.clearRequests();
    // The 40-entry vocabulary shows the models and vocab.json were read from disk while the hub
    // stayed unused.
    EXPECT_EQ(CtcModels::load(folder).vocabulary.size(), 40u);
    EXPECT_TRUE(hub.requests().empty());
}

// load(folder) reads vocab.json from the given folder but takes the model bundles from the
// variant's default folder. A given folder without vocab.json fails with modelNotFound, naming the
// full file path.
TEST_F(CtcModelSetTest, LoadTakesModelsFromTheVariantFolderAndTheVocabularyFromTheGivenOne) {
    CtcModels::download(std::nullopt);
    const fs::path other = models() / "elsewhere";
    fs::create_directories(other);
    // A two-entry vocabulary, unlike the synthetic 40-entry one, proves which vocab.json was read.
    platform::fs::writeFile(other / "vocab.json", R"({"0": "x", "1": "y"})");
    const CtcModels loaded = CtcModels::load(other);
    EXPECT_EQ(loaded.vocabulary, (CtcVocabulary{{0, "x"}, {1, "y"}}));
    // The mel bundle's parent is the default variant folder, not `other`.
    EXPECT_EQ(loaded.melSpectrogram->bundlePath().parent_path(), models() / "parakeet-ctc-110m-coreml");

    fs::remove(other / "vocab.json");
    // The lambda discards load's result; only the thrown AsrModelsError is inspected.
    const auto missing = errorOf<AsrModelsError>([&] { CtcModels::load(other); });
    EXPECT_EQ(missing.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(missing.description(), "ASR model 'vocab.json' not found at: " + (other / "vocab.json").string());
}

// loadDirect works on a plain folder with no hub involved. A damaged compiled header is recovered
// by compiling, a damaged manifest surfaces the compilation error, and a missing encoder bundle is
// reported by name and path.
TEST_F(CtcModelSetTest, DirectLoadingCompilesADamagedBundleOnce) {
    const fs::path folder = root / "direct";
    SyntheticCtc::writeFolder(folder);
    EXPECT_EQ(CtcModels::loadDirect(folder).vocabulary.size(), 40u);

    // A damaged header fails the load; the manifest still compiles, so the set loads.
    platform::fs::writeFile(folder / "MelSpectrogram.mlmodelc" / "coremldata.bin", "damaged");
    // Loading the bundle by itself fails, which confirms the damage before loadDirect is tried on
    // the whole set.
    EXPECT_THROW(platform::MLModel::load(folder / "MelSpectrogram.mlmodelc"), platform::MLModelError);
    EXPECT_NO_THROW(CtcModels::loadDirect(folder));

    // A damaged manifest fails the compilation too: that error is the one reported.
    platform::fs::writeFile(folder / "MelSpectrogram.mlmodelc" / "model.json", "{ damaged");
    const auto compileError = errorOf<platform::MLModelError>([&] { CtcModels::loadDirect(folder); });
    // The description is matched by substring only, so text after "Failed to compile model" is
    // free to vary.
    EXPECT_NE(compileError.description().find("Failed to compile model"), std::string::npos);

    // Rewriting the folder repairs the mel bundle; removing the encoder afterwards means the load
    // below can fail only on the missing encoder.
    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    SyntheticCtc::writeFolder(folder);  // the mel bundle again
    fs::remove_all(folder / "AudioEncoder.mlmodelc");
    const auto missing = errorOf<AsrModelsError>([&] { CtcModels::loadDirect(folder); });
    // The message names the encoder without its .mlmodelc extension, while the path keeps it.
    EXPECT_EQ(missing.description(),
              "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
}

// loadWithCtcTokens reads a terms file and recomputes each term's CTC ids from its text with the
// tokenizer. It drops the file's tokenIds, keeps aliases, weight and alpha, and returns the loaded
// model set alongside the terms.
TEST_F(CtcModelSetTest, LoadingWithCtcTokensReplacesTheFilesTokenIds) {
    const fs::path file = root / "terms.json";
    platform::fs::writeFile(file, R"({"terms": [
        {"text": "Nebula", "tokenIds": [1, 2], "ctcTokenIds": [9], "aliases": ["nebulla"], "weight": 2},
        {"text": "cat"}], "alpha": 0.25})");
    const auto loaded = CustomVocabularyContext::loadWithCtcTokens(file.string());
    ASSERT_EQ(loaded.vocab.terms.size(), 2u);
    const auto& nebula = loaded.vocab.terms[0];
    EXPECT_EQ(nebula.text(), "Nebula");
    // The file's [9] is replaced by the encoding of the text; "Nebula" gives the same two pieces
    // as "nebula", matching the case-insensitive encode checked in the tokenizer test.
    EXPECT_EQ(nebula.ctcTokenIds(), (std::vector<int64_t>{SyntheticCtc::tokenId(B + "neb"), SyntheticCtc::tokenId("ula")}));
    // The file's tokenIds [1, 2] are not carried over.
    EXPECT_FALSE(nebula.tokenIds().has_value());
    EXPECT_EQ(nebula.aliases(), (std::vector<std::string>{"nebulla"}));
    EXPECT_EQ(nebula.weight(), 2.0f);
    // A term given only as text still receives CTC ids.
    EXPECT_EQ(loaded.vocab.terms[1].ctcTokenIds(), (std::vector<int64_t>{SyntheticCtc::tokenId(B + "cat")}));
    EXPECT_EQ(loaded.vocab.alpha, 0.25f);
    // Forty entries means the synthetic model set was loaded together with the terms.
    EXPECT_EQ(loaded.models.vocabulary.size(), 40u);
}

// ---- Files and values without the hub ---------------------------------------------------------------------------

TEST(CtcModelVariants, RawValuesAndNames) {
    // There are exactly two variants, and a raw value matches only when it is exact: case changes,
    // a trailing blank and the empty string give no variant.
    EXPECT_EQ(CtcModelVariant::allCases().size(), 2u);
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc110m"), CtcModelVariant(CtcModelVariant::ctc110m));
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant(CtcModelVariant::ctc06b));
    for (const char* wrong : {"CTC110M", "ctc06B", "", "ctc110m "}) EXPECT_FALSE(CtcModelVariant::fromRawValue(wrong));
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).displayName(), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).repo(), Repo::parakeetCtc110m);
}

// Pins parseVocabulary's key and shape rules. Keys that read as a whole signed decimal int64 map
// to their string values, and other keys are skipped. A non-object top level or any non-string
// value gives an empty vocabulary, and malformed JSON throws.
TEST(CtcVocabularyFile, KeysAndShapes) {
    struct Case {
        const char* json;
        CtcVocabulary expected;
    };
    // Case one accepts both an explicit plus sign and a minus sign and skips "x" and the empty
    // key. Case three shows that a single non-string value empties the whole result rather than
    // skipping that entry. Leading zeros parse, so "07" and "7" collide on 7.
    const Case cases[] = {
        {R"({"0": "a", "1": "b", "x": "c", "": "d", "+2": "e", "-1": "f"})", {{0, "a"}, {1, "b"}, {2, "e"}, {-1, "f"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 5})", {}},
        {R"({"1 ": "a", " 1": "b", "1.0": "c", "99999999999999999999": "d", "0x1": "e"})", {}},
        {R"({"07": "padded seven", "7": "seven"})", {{7, "seven"}}},  // the later key in order wins
        {R"({"9223372036854775807": "max", "-9223372036854775808": "min"})",
         {{INT64_MAX, "max"}, {INT64_MIN, "min"}}},
        {"42", {}},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the JSON of its case.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(CtcModels::parseVocabulary(c.json), c.expected);
    }
    // Malformed JSON raises Error, whereas the well-formed but wrongly shaped inputs above yield
    // an empty vocabulary.
    EXPECT_THROW(CtcModels::parseVocabulary("{ not json"), Error);
}

// A tokenizer loaded from a synthetic folder encodes case-insensitively, offers a form without B,
// and returns two variants with the plain encoding first. Loading fails with tokenizerNotFound
// when the file is absent and with initializationFailed for a non-BPE model.
TEST(CtcTokenizerFiles, EncodingsAndErrors) {
    platform::fs::TemporaryDirectory dir("ctc-tokenizer");
    SyntheticCtc::writeFolder(dir.path());
    const auto tokenizer = CtcTokenizer::load(dir.path());
    const int64_t neb = SyntheticCtc::tokenId(B + "neb"), ula = SyntheticCtc::tokenId("ula");
    EXPECT_EQ(tokenizer->encode("nebula"), (std::vector<int64_t>{neb, ula}));
    EXPECT_EQ(tokenizer->encode("NEBULA"), tokenizer->encode("nebula"));
    // Without B, the first piece is spelled letter by letter as n, e, b, while ula is the same
    // token in both encodings.
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("nebula"),
              (std::vector<int64_t>{SyntheticCtc::tokenId("n"), SyntheticCtc::tokenId("e"), SyntheticCtc::tokenId("b"), ula}));
    // Only the count and the first variant are pinned; the second variant's contents are not
    // checked here.
    EXPECT_EQ(tokenizer->encodeVariants("nebula").size(), 2u);
    EXPECT_EQ(tokenizer->encodeVariants("nebula")[0], tokenizer->encode("nebula"));
    // Empty text still encodes to one token, the id of B alone, while the form without B is empty;
    // encodeVariants still returns two entries.
    EXPECT_EQ(tokenizer->encode(""), (std::vector<int64_t>{SyntheticCtc::tokenId(B)}));
    EXPECT_TRUE(tokenizer->encodeWithoutBoundary("").empty());
    EXPECT_EQ(tokenizer->encodeVariants("").size(), 2u);

    platform::fs::TemporaryDirectory empty("ctc-tokenizer-empty");
    // A directory without tokenizer.json gives tokenizerNotFound, naming the full expected path.
    const auto missing = errorOf<CtcTokenizer::Error>([&] { CtcTokenizer::load(empty.path()); });
    EXPECT_EQ(missing.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    EXPECT_EQ(missing.description(), "tokenizer.json not found at " + (empty.path() / "tokenizer.json").string());

    // A file whose model type is not BPE is refused at initialisation, and the message echoes the
    // type.
    platform::fs::writeFile(empty.path() / "tokenizer.json", R"({"model": {"type": "Unigram"}})");
    const auto wrong = errorOf<CtcTokenizer::Error>([&] { CtcTokenizer::load(empty.path()); });
    EXPECT_EQ(wrong.kind(), CtcTokenizer::Error::Kind::initializationFailed);
    EXPECT_EQ(wrong.description(), "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: Unigram. "
                                   "Only 'BPE' is supported.");
    // The two remaining error factories are checked only for their message text.
    EXPECT_EQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").description(), "Missing required file 'vocab.json' in /m");
    EXPECT_EQ(CtcTokenizer::Error::applicationSupportNotFound().description(), "Application Support directory not found");
}

}  // namespace
}  // namespace sonavex

/*
 * Tests ParakeetLanguageModels against the fixture's hub, which serves five echo models and a
 * three-entry vocabulary under the Japanese repository's remote path. XDG_DATA_HOME points into
 * the temporary tree, so default downloads land in defaultFolder(). The tests cover downloading
 * and loading from the default folder, the rule that places a set in a sub-folder named after the
 * repository, which files count as a present set, the vocabulary JSON formats and their errors,
 * and offline mode. Each test starts from the same Japanese configuration, which names both an
 * 8-bit and a 32-bit float encoder so a test can tell which one was loaded.
 */
#include <gtest/gtest.h>

#include "Platform/ml/Model.hpp"
#include "Sonavex/asr/AsrModelsError.hpp"
#include "Sonavex/asr/parakeet/ParakeetLanguageModels.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;
using sonavex::testing::expectError;
using sonavex::testing::expectErrorDescription;
namespace fs = std::filesystem;

namespace {

// Blank id 3072 and the v2 decoder and joint names are what the assertions below compare against;
// hasFp32Encoder with fp32EncoderFile lets a load pick the second encoder.
ParakeetLanguageModelConfig japanese() {
    ParakeetLanguageModelConfig c;
    c.blankTokenId = 3072;
    c.repo = Repo::parakeetJa;
    c.languageName = "Japanese";
    c.loggerCategory = "ParakeetJa";
    c.preprocessorFile = "Preprocessor.mlmodelc";
    c.encoderFile = "Encoder.mlmodelc";
    c.decoderFile = "Decoderv2.mlmodelc";
    c.vocabularyFile = "vocab.json";
    c.jointFile = "Jointerv2.mlmodelc";
    c.hasFp32Encoder = true;
    c.fp32EncoderFile = "EncoderFp32.mlmodelc";
    return c;
}

// The tests only read model names and configurations, so a float32 pass-through with a 1x2 input
// is all each published model needs.
void writeEcho(const fs::path& folder, const std::string& name) {
    using F = MLFeatureSpec;
    MLBundleWriter(echoKernelId)
        .input(F::array("x", platform::MLMultiArrayDataType::float32, {1, 2}))
        .output(F::array("x_out", platform::MLMultiArrayDataType::float32, {1, 2}))
        .writeCompiled(folder, name);
}

class ParakeetLanguageModelsTest : public sonavex::testing::HubTest {
protected:
    ParakeetLanguageModelsTest() {
        registerStandardKernels();
        const fs::path published = temp.path() / "published";
        // EncoderFp32 is published too, so a later load or download can fetch it on demand.
        for (const char* name : {"Preprocessor", "Encoder", "EncoderFp32", "Decoderv2", "Jointerv2"}) {
            writeEcho(published, name);
        }
        // An array vocabulary: each entry's index becomes its token id, giving ids 0 to 2 as the
        // first test checks.
        write(published / "vocab.json", R"(["<unk>", "\u2581\u3053", "\u3093"])");
        hub.addTree(Repo(Repo::parakeetJa).remotePath(), published);
    }
    // Held for the fixture's lifetime, so defaultCacheDirectory resolves to
    // <temp>/data/Sonavex/Models/parakeet-ja, as defaultFolder() spells out.
    platform::env::ScopedEnv dataHome{"XDG_DATA_HOME", (temp.path() / "data").string()};
    fs::path defaultFolder() const { return temp.path() / "data" / "Sonavex" / "Models" / "parakeet-ja"; }
};

}  // namespace

TEST_F(ParakeetLanguageModelsTest, DownloadAndLoadFromTheDefaultFolder) {
    const auto config = japanese();
    EXPECT_EQ(ParakeetLanguageModels::defaultCacheDirectory(config), defaultFolder());
    auto set = ParakeetLanguageModels::downloadAndLoad(config);
    EXPECT_EQ(set.encoder->name(), "Encoder");
    EXPECT_EQ(set.preprocessor->name(), "Preprocessor");
    EXPECT_EQ(set.decoder->name(), "Decoderv2");
    ASSERT_TRUE(set.joint);
    EXPECT_EQ(set.joint->name(), "Jointerv2");
    EXPECT_EQ(set.blankId, 3072);
    EXPECT_EQ(set.vocabulary, (TokenVocabulary{{0, "<unk>"}, {1, "\u2581\u3053"}, {2, "\u3093"}}));
    // The set's default configuration: CPU and Neural Engine, with low-precision GPU accumulation
    // allowed.
    EXPECT_EQ(set.configuration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(config, defaultFolder()));
    // Only the chosen encoder was fetched; presence is satisfied by either encoder.
    EXPECT_FALSE(platform::fs::exists(defaultFolder() / "EncoderFp32.mlmodelc"));

    // The 32-bit float encoder is fetched on demand by the load.
    platform::MLModelConfiguration cpu;
    cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
    // With false as the third argument the 32-bit float encoder is chosen; it is absent locally,
    // so the load fetches it, and the given CPU-only configuration reaches both that encoder and
    // the set.
    auto fp32 = ParakeetLanguageModels::load(config, defaultFolder(), false, cpu);
    EXPECT_EQ(fp32.encoder->name(), "EncoderFp32");
    EXPECT_EQ(fp32.encoder->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(fp32.configuration.computeUnits, platform::MLComputeUnits::cpuOnly);

    // A complete folder is returned without the hub.
    hub.clearRequests();
    EXPECT_EQ(ParakeetLanguageModels::download(config), defaultFolder());
    EXPECT_EQ(hub.countRequests(""), 0u);
}

TEST_F(ParakeetLanguageModelsTest, TheCheckedFolderIsTheDownloadedFolder) {
    const auto config = japanese();
    // A folder not named after the repository holds the set in a sub-folder of that name; every operation agrees.
    const fs::path custom = temp.path() / "custom";
    const fs::path setFolder = custom / "parakeet-ja";
    // A folder gets the repository's folder name appended unless it already ends with it; a
    // trailing slash makes no difference.
    EXPECT_EQ(ParakeetLanguageModels::setFolder(config, custom), setFolder);
    EXPECT_EQ(ParakeetLanguageModels::setFolder(config, setFolder), setFolder);
    EXPECT_EQ(ParakeetLanguageModels::setFolder(config, fs::path(setFolder.string() + "/")), setFolder);
    // With these flags the 32-bit float encoder is fetched as well, as the next check shows.
    EXPECT_EQ(ParakeetLanguageModels::download(config, custom, true, true), setFolder);
    EXPECT_TRUE(platform::fs::exists(setFolder / "EncoderFp32.mlmodelc"));
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(config, custom));
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(config, setFolder));
    auto set = ParakeetLanguageModels::load(config, custom);
    EXPECT_EQ(set.vocabulary.size(), 3u);

    // A forced download removes the set's folder and nothing beside it.
    write(custom / "keep.txt", "mine");
    write(setFolder / "stale.txt", "old");
    // The fifth argument forces a fresh download.
    EXPECT_EQ(ParakeetLanguageModels::download(config, custom, true, false, true), setFolder);
    EXPECT_TRUE(platform::fs::exists(custom / "keep.txt"));
    EXPECT_FALSE(platform::fs::exists(setFolder / "stale.txt"));
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(config, setFolder));
}

TEST_F(ParakeetLanguageModelsTest, PresenceRules) {
    auto config = japanese();
    const fs::path folder = temp.path() / "parakeet-ja";
    // Each entry is written as a directory holding one file, since the check looks for these names
    // inside the folder; no encoder is present yet.
    for (const char* name : {"Preprocessor.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"}) {
        write(folder / name / "x", "");
    }
    EXPECT_FALSE(ParakeetLanguageModels::modelsExist(config, folder));
    // The 32-bit float encoder alone satisfies presence while fp32EncoderFile is set.
    write(folder / "EncoderFp32.mlmodelc" / "x", "");
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(config, folder));
    config.fp32EncoderFile.reset();  // then only the 8-bit encoder counts
    EXPECT_FALSE(ParakeetLanguageModels::modelsExist(config, folder));
    // A joint that is configured but absent fails the check even once the 8-bit encoder exists;
    // clearing jointFile drops the requirement.
    config.jointFile = "Missing.mlmodelc";
    write(folder / "Encoder.mlmodelc" / "x", "");
    EXPECT_FALSE(ParakeetLanguageModels::modelsExist(config, folder));
    config.jointFile.reset();
    EXPECT_TRUE(ParakeetLanguageModels::modelsExist(config, folder));
}

TEST_F(ParakeetLanguageModelsTest, VocabularyFormats) {
    auto config = japanese();
    const fs::path folder = temp.path() / "parakeet-ja";
    struct Case {
        const char* json;
        std::optional<TokenVocabulary> expected;  // absent: the parse error
    };
    // Object keys are read as integers with at most one sign: "+7" gives 7 and "-2" gives -2,
    // while "x", "+-3" and a 20-digit key that does not fit in int64_t are skipped. A scalar,
    // malformed JSON and a non-string array entry all raise the same error.
    const std::vector<Case> cases{
        {R"(["a", "b", "c"])", TokenVocabulary{{0, "a"}, {1, "b"}, {2, "c"}}},
        {R"({"5": "five", "x": "skip", "+7": "seven", "-2": "minus", "+-3": "no", "99999999999999999999": "big"})",
         TokenVocabulary{{5, "five"}, {7, "seven"}, {-2, "minus"}}},
        {"42", std::nullopt},
        {"{not json", std::nullopt},
        {R"(["a", 1])", std::nullopt},
    };
    for (const auto& c : cases) {
        write(folder / "vocab.json", c.json);
        if (c.expected) {
            EXPECT_EQ(ParakeetLanguageModels::loadVocabulary(config, folder), *c.expected) << c.json;
        } else {
            SCOPED_TRACE(c.json);
            expectErrorDescription<AsrModelsError>(
                [&] { ParakeetLanguageModels::loadVocabulary(config, folder); },
                "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        }
    }
    // The configured file name decides the path that is read, so a missing tokens.json raises
    // modelNotFound with that full path.
    config.vocabularyFile = "tokens.json";
    expectError<AsrModelsError>([&] { ParakeetLanguageModels::loadVocabulary(config, folder); },
                                AsrModelsError::Kind::modelNotFound,
                                "ASR model 'vocab.json' not found at: " + (folder / "tokens.json").string());
}

TEST_F(ParakeetLanguageModelsTest, OfflineModeWithoutTheSet) {
    // With offline mode on and nothing stored locally, the download fails before any request
    // reaches the hub.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(ParakeetLanguageModels::downloadAndLoad(japanese()), DownloadError);
    EXPECT_EQ(hub.countRequests(""), 0u);
}

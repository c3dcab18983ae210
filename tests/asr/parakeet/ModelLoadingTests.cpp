// Parakeet model versions, file layout, vocabulary parsing, the local loader and the existence checks.
#include <gtest/gtest.h>

#include <fstream>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using sonavex::testing::caughtError;
using testsupport::SyntheticFolderOptions;
using testsupport::SyntheticParakeet;

// Each instance makes a fresh temporary folder and removes it, with everything in it, when
// destroyed.
struct TempFolder {
    fs::path path = platform::fs::makeTemporaryDirectory("parakeet-models");
    ~TempFolder() { fs::remove_all(path); }
};

// Writes the text as-is in binary mode, with no newline translation; an empty string leaves an
// empty file.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(AsrModelVersionTest, ConstantsAndRepositories) {
    using V = AsrModelVersion;
    // tdtCtc110m has one decoder layer, blank id 1024, hidden size 512 and a fused front end.
    EXPECT_EQ(AsrModelVersions::decoderLayers(V::tdtCtc110m), 1);
    EXPECT_EQ(AsrModelVersions::blankId(V::tdtCtc110m), 1024);
    EXPECT_EQ(AsrModelVersions::encoderHiddenSize(V::tdtCtc110m), 512);
    EXPECT_TRUE(AsrModelVersions::hasFusedEncoder(V::tdtCtc110m));
    // v3 and tdtJa have their own blank ids, 8192 and 3072.
    EXPECT_EQ(AsrModelVersions::blankId(V::v3), 8192);
    EXPECT_EQ(AsrModelVersions::blankId(V::tdtJa), 3072);
    EXPECT_EQ(AsrModelVersions::repo(V::v2), Repo::parakeetV2);
    EXPECT_EQ(AsrModelVersions::repo(V::v3), Repo::parakeetV3);
    EXPECT_EQ(AsrModelVersions::repo(V::tdtCtc110m), Repo::parakeetTdtCtc110m);
    EXPECT_EQ(AsrModelVersions::repo(V::tdtJa), Repo::parakeetJa);
    // Built with null bundles, the set still reports a fused layout from its version.
    AsrModels fused(nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, V::tdtCtc110m);
    EXPECT_FALSE(fused.usesSplitFrontend());
    EXPECT_EQ(AsrModels::requiredModelNames(), ModelNames::ASR::requiredModels());
}

TEST(AsrModelVersionTest, FileLayout) {
    using P = ParakeetEncoderPrecision;
    // For v3 the precision picks both the encoder bundle name and a variant label.
    auto v3int4 = AsrModelFileLayout::of(AsrModelVersion::v3, P::int4);
    EXPECT_EQ(v3int4.encoder, "EncoderInt4.mlmodelc");
    EXPECT_EQ(v3int4.variant, "int4");
    EXPECT_EQ(v3int4.joint, "JointDecisionv3.mlmodelc");
    EXPECT_EQ(AsrModelFileLayout::of(AsrModelVersion::v3, P::int8V2).variant, "int8-v2");
    // v2 ignores the requested precision: it gets the plain encoder name and no variant.
    auto v2int4 = AsrModelFileLayout::of(AsrModelVersion::v2, P::int4);
    EXPECT_EQ(v2int4.encoder, "Encoder.mlmodelc");
    EXPECT_FALSE(v2int4.variant.has_value());
    // tdtJa has its own vocabulary file and v2-suffixed decoder and joint names.
    auto ja = AsrModelFileLayout::of(AsrModelVersion::tdtJa);
    EXPECT_EQ(ja.vocabulary, "vocab.json");
    EXPECT_EQ(ja.decoder, "Decoderv2.mlmodelc");
    EXPECT_EQ(ja.joint, "Jointerv2.mlmodelc");
    // The fused family has no encoder file at all.
    EXPECT_FALSE(AsrModelFileLayout::of(AsrModelVersion::tdtCtc110m).encoder.has_value());
}

TEST(VocabularyTest, ParsesTheTwoShapes) {
    TempFolder dir;
    struct Case {
        const char* name;
        std::string text;
        std::optional<TokenVocabulary> expected;
        std::string detail;
    };
    // Array form uses positions as ids. Object form parses each key as an integer: "x" and " 3"
    // are dropped, "+2" becomes 2, "-1" is kept, and "07" and "7" both mean 7, so the later one
    // wins. Non-string values give the format error, while empty, bare or broken JSON gives the
    // parsing error.
    const std::vector<Case> cases{
        {"array", R"(["a", "b"])", TokenVocabulary{{0, "a"}, {1, "b"}}, ""},
        {"object", R"({"0": "a", "x": "b", "+2": "c", "-1": "n", " 3": "s"})",
         TokenVocabulary{{-1, "n"}, {0, "a"}, {2, "c"}}, ""},
        {"object, later key wins", R"({"07": "a", "7": "b"})", TokenVocabulary{{7, "b"}}, ""},
        {"number value", R"({"0": 1})", std::nullopt, "Vocabulary file has unexpected format"},
        {"number in array", R"(["a", 2])", std::nullopt, "Vocabulary file has unexpected format"},
        {"empty file", "", std::nullopt, "Vocabulary parsing failed"},
        {"bare number", "42", std::nullopt, "Vocabulary parsing failed"},
        {"malformed", "{", std::nullopt, "Vocabulary parsing failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is overwritten for each case.
        writeText(dir.path / "vocab.json", c.text);
        if (c.expected) {
            EXPECT_EQ(AsrModels::parseVocabulary(dir.path / "vocab.json"), *c.expected);
        } else {
            if (auto e = caughtError<AsrModelsError>([&] { AsrModels::parseVocabulary(dir.path / "vocab.json"); })) {
                EXPECT_EQ(e->kind(), AsrModelsError::Kind::loadingFailed);
                EXPECT_EQ(e->detail(), c.detail);
            }
        }
    }
    // A missing file is modelNotFound, with just the file name as detail.
    if (auto e = caughtError<AsrModelsError>([&] { AsrModels::parseVocabulary(dir.path / "missing.json"); })) {
        EXPECT_EQ(e->kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e->detail(), "missing.json");
    }
}

class LocalLoadingTest : public ::testing::Test {
protected:
    // Kernels are registered before every test so the written bundles can be loaded.
    void SetUp() override { SyntheticParakeet::registerKernels(); }
    TempFolder dir;
};

TEST_F(LocalLoadingTest, LoadsACompleteFolder) {
    SyntheticParakeet synth(AsrModelVersion::v3);
    // Also writes the optional CTC head, so all five bundles can be checked.
    synth.writeFolder(dir.path, {.withCtcHead = true, .omit = {}});
    platform::MLModelConfiguration base;
    base.computeUnits = platform::MLComputeUnits::all;
    base.allowLowPrecisionAccumulationOnGPU = true;
    // Passes a base configuration for all bundles, the int8 encoder, and a separate compute-unit
    // choice that only the encoder takes.
    auto models = AsrModels::loadLocal(dir.path, AsrModelVersion::v3, base, ParakeetEncoderPrecision::int8,
                                       platform::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    ASSERT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint && models.ctcHead);
    // The preprocessor runs on CPU only whatever the base says; the encoder takes the override,
    // and the decoder and joint take the base.
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.decoder->configuration().computeUnits, platform::MLComputeUnits::all);
    EXPECT_TRUE(models.joint->configuration().allowLowPrecisionAccumulationOnGPU);
    // The set keeps the base configuration unchanged by the per-bundle choices.
    EXPECT_EQ(models.configuration.computeUnits, platform::MLComputeUnits::all);
    // Ids 0 to 8191 cover everything below the v3 blank id 8192.
    EXPECT_EQ(models.vocabulary.size(), 8192u);
    EXPECT_EQ(models.vocabulary.at(7883), ".");
}

TEST_F(LocalLoadingTest, ReportsEachMissingPiece) {
    SyntheticParakeet synth(AsrModelVersion::v3);
    struct Case {
        std::vector<std::string> omit;
        std::string reported;
    };
    // When both front-end bundles are missing, the encoder is reported first. The location is the
    // folder joined with the reported name.
    const std::vector<Case> cases{
        {{"parakeet_vocab.json"}, "parakeet_vocab.json"},
        {{"Encoder.mlmodelc"}, "Encoder.mlmodelc"},
        {{"Encoder.mlmodelc", "Preprocessor.mlmodelc"}, "Encoder.mlmodelc"},
        {{"Preprocessor.mlmodelc"}, "Preprocessor.mlmodelc"},
        {{"Decoder.mlmodelc"}, "Decoder.mlmodelc"},
        {{"JointDecisionv3.mlmodelc"}, "JointDecisionv3.mlmodelc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        TempFolder folder;
        synth.writeFolder(folder.path, {.omit = c.omit});
        if (auto e = caughtError<AsrModelsError>([&] { AsrModels::loadLocal(folder.path, AsrModelVersion::v3); })) {
            EXPECT_EQ(e->kind(), AsrModelsError::Kind::modelNotFound);
            EXPECT_EQ(e->detail(), c.reported);
            EXPECT_EQ(e->location(), folder.path / c.reported);
        }
    }
}

TEST_F(LocalLoadingTest, VocabularyMustCoverEveryIdBelowBlank) {
    SyntheticParakeet synth(AsrModelVersion::v3);
    synth.writeFolder(dir.path);
    auto vocabulary = synth.vocabulary();
    // Removes only the last id below the blank, 8191.
    vocabulary.erase(8191);
    std::string object = "{";
    for (const auto& [id, piece] : vocabulary) {
        if (object.size() > 1) object += ",";
        // Rebuilds the vocabulary as a JSON object keyed by id.
        object += "\"" + std::to_string(id) + "\":\"" + piece + "\"";
    }
    object += "}";
    // The one-gap object and an empty object fail the same completeness check.
    for (const std::string& text : {object, std::string("{}")}) {
        writeText(dir.path / "parakeet_vocab.json", text);
        if (auto e = caughtError<AsrModelsError>([&] { AsrModels::loadLocal(dir.path, AsrModelVersion::v3); })) {
            EXPECT_EQ(e->kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(e->detail(), "Local vocabulary must contain every token before the blank ID");
        }
    }
}

TEST_F(LocalLoadingTest, CorruptCtcHeadFailsTheLocalLoad) {
    SyntheticParakeet synth(AsrModelVersion::v3);
    synth.writeFolder(dir.path, {.corruptCtcHead = true, .omit = {}});
    // A damaged CTC head, though optional, aborts the load with the platform's error rather than
    // an AsrModelsError.
    EXPECT_THROW(AsrModels::loadLocal(dir.path, AsrModelVersion::v3), platform::Error);
}

TEST_F(LocalLoadingTest, FusedFrontEndOpensNoEncoder) {
    SyntheticParakeet synth(AsrModelVersion::tdtCtc110m);
    synth.writeFolder(dir.path);
    platform::MLModelConfiguration base;
    base.computeUnits = platform::MLComputeUnits::cpuAndGPU;
    // The compute-unit override is cpuOnly, but with no encoder to take it, the fused preprocessor
    // keeps the base cpuAndGPU.
    auto models = AsrModels::loadLocal(dir.path, AsrModelVersion::tdtCtc110m, base, ParakeetEncoderPrecision::int8,
                                       platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder, nullptr);
    EXPECT_EQ(models.ctcHead, nullptr);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
}

TEST_F(LocalLoadingTest, ExistenceChecksUseTheRepositoryFolder) {
    const fs::path models = dir.path / "Models";
    SyntheticParakeet v3(AsrModelVersion::v3);
    // Repository folders sit under Models, named by Repo::folderName.
    const fs::path v3Folder = models / Repo(Repo::parakeetV3).folderName();
    v3.writeFolder(v3Folder);
    EXPECT_TRUE(AsrModels::modelsExist(v3Folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    // The int8 files exist here, but no int4 encoder was written.
    EXPECT_FALSE(AsrModels::modelsExist(v3Folder, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    // Any folder name: the check looks next to it, in the repository folder.
    EXPECT_TRUE(AsrModels::modelsExist(models / "elsewhere", AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_TRUE(AsrModels::modelsExist(v3Folder));
    EXPECT_TRUE(AsrModels::modelsExist(models / "no-version-here"));  // v3 with int8

    SyntheticParakeet ja(AsrModelVersion::tdtJa);
    const fs::path jaFolder = models / Repo(Repo::parakeetJa).folderName();
    ja.writeFolder(jaFolder);
    EXPECT_TRUE(AsrModels::modelsExist(jaFolder));
    // Removing the vocabulary file alone makes the check fail, for tdtJa's vocab.json as for v3's
    // parakeet_vocab.json.
    fs::remove(jaFolder / "vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(jaFolder));
    fs::remove(v3Folder / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(v3Folder));
}

TEST_F(LocalLoadingTest, ValidityOpensEveryBundleOfTheDefaultFolder) {
    // Points XDG_DATA_HOME at the test folder, so defaultCacheDirectory resolves inside it.
    const platform::env::ScopedEnv data("XDG_DATA_HOME", dir.path.string());
    SyntheticParakeet fused(AsrModelVersion::tdtCtc110m);
    fused.writeFolder(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m));
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
    SyntheticParakeet v3(AsrModelVersion::v3);
    const fs::path v3Folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));  // nothing there yet
    v3.writeFolder(v3Folder);
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
    // Damaging one bundle's model.json makes the check fail though every file still exists.
    writeText(v3Folder / "Decoder.mlmodelc" / "model.json", "{ damaged");
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));
}

TEST(ConfigurationPresetsTest, OptimizedFollowsCi) {
    const auto previous = platform::env::get("CI");
    // With CI set to an empty string and false passed, the result is CPU only, without
    // low-precision accumulation.
    platform::env::set("CI", "");
    auto cpu = AsrModels::optimizedConfiguration(false);
    EXPECT_EQ(cpu.computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(cpu.allowLowPrecisionAccumulationOnGPU);
    // With CI unset and true passed, the result uses CPU and Neural Engine, with low-precision
    // accumulation allowed.
    platform::env::unset("CI");
    auto ane = AsrModels::optimizedConfiguration(true);
    EXPECT_EQ(ane.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(ane.allowLowPrecisionAccumulationOnGPU);
    // Restores an earlier CI value; if there was none, CI stays unset.
    if (previous) platform::env::set("CI", *previous);
    auto def = AsrModels::defaultConfiguration();
    EXPECT_EQ(def.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(def.allowLowPrecisionAccumulationOnGPU);
    // The prediction options preset no output backings.
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

}  // namespace
}  // namespace sonavex

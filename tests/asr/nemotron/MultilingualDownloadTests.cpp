// Fetching multilingual variants through the loopback hub: compiled bundles only, the cache rule, the repair of a
// vocabulary with a second "<blank>", and a download cut short.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/nemotron/SyntheticNemotron.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Engine = StreamingNemotronMultilingualAsrManager;
using testsupport::NemotronModel;
using testsupport::NemotronMultilingualFolderOptions;
using testsupport::SyntheticNemotron;
using M = NemotronModel;

// Each test gets a fresh fixture. It has its own temporary root, and a loopback hub that serves
// one synthetic latin/1120ms variant holding compiled encoder and decoder_joint bundles plus an
// encoder package.
class NemotronVariantDownload : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticNemotron::registerKernels();
        registry_.point(hub.baseURL());
        // Offline mode is set through a static call and the repair test turns it on, so each test
        // starts online to let downloads reach the hub.
        ModelHub::setOfflineMode(false);
        const Repo repo = Repo::nemotronMultilingual;
        const fs::path source = root / "hub";
        NemotronMultilingualFolderOptions options;
        options.models = {M::encoder, M::decoderJoint};
        SyntheticNemotron::writeMultilingualFolder(source / "latin" / "1120ms", options);
        // A package beside the bundles: never fetched.
        NemotronMultilingualFolderOptions package;
        package.models = {M::encoder};
        package.packaged = {M::encoder};
        package.withMetadata = false;
        package.withTokenizer = false;
        // This second write into the same folder adds only the encoder package. With metadata and
        // tokenizer turned off, it leaves the first write's side files as they were.
        SyntheticNemotron::writeMultilingualFolder(source / "latin" / "1120ms", package);
        // The served tokenizer text is kept so the repair test can check that the restored file
        // matches it byte for byte.
        published = platform::fs::readFile(source / "latin" / "1120ms" / "tokenizer.json");
        hub.addTree(repo.remotePath(), source, "", repo.revision());
    }
    void TearDown() override {
        // Offline mode is reset here as well, so a failing repair test cannot leave it on for the
        // next test.
        ModelHub::setOfflineMode(false);
        fs::remove_all(root);
    }
    // Downloads for any latin language at 1120 ms are expected to land in this one folder under
    // the models root.
    fs::path variantFolder() const { return root / "models" / "nemotron-multilingual" / "latin" / "1120ms"; }
    // Overwrites the downloaded tokenizer with a vocabulary that also maps id 5 to "<blank>". That
    // second blank is what the damage check looks for.
    void corruptVocabulary() {
        platform::fs::writeFile(variantFolder() / "tokenizer.json",
                                SyntheticNemotron::vocabularyJson(SyntheticNemotron::multilingualVocab,
                                                                  {{5, "<blank>"}}));
    }

    fs::path root = platform::fs::makeTemporaryDirectory("nemotron-download");
    testing::LoopbackHub hub;
    testing::RegistryScope registry_;
    std::string published;
};

// "de-AT" is fetched as compiled bundles only, and no ".mlpackage" is ever requested. The later
// "en" and "fr" calls fall in the same latin group, so they must find the folder complete and make
// no request at all.
TEST_F(NemotronVariantDownload, FetchesCompiledBundlesOnceAndReusesTheCache) {
    const fs::path folder = Engine::downloadVariant("de-AT", 1120, root / "models");
    EXPECT_EQ(folder, variantFolder());
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / "decoder_joint.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "encoder.mlpackage"));
    EXPECT_EQ(hub.countRequests(".mlpackage"), 0u);

    // The request log is cleared so the next checks see only what the second call asked for.
    hub.clearRequests();
    EXPECT_EQ(Engine::downloadVariant("en", 1120, root / "models"), folder);
    EXPECT_TRUE(hub.requests().empty());

    auto shared = Engine::downloadAndPreloadShared("fr", 1120, root / "models");
    EXPECT_TRUE(shared.decoderJoint);
    EXPECT_TRUE(hub.requests().empty());
}

// A folder that holds only metadata.json stands for a download cut short. The next download must
// treat it as incomplete and fetch the rest, and loadModels then succeeds on the result.
TEST_F(NemotronVariantDownload, ADownloadCutAfterTheMetadataIsCompletedNextTime) {
    fs::create_directories(variantFolder());
    platform::fs::writeFile(variantFolder() / "metadata.json", SyntheticNemotron::multilingualMetadataJson());
    Engine::downloadVariant("es", 1120, root / "models");
    EXPECT_TRUE(fs::exists(variantFolder() / "tokenizer.json"));
    EXPECT_TRUE(fs::exists(variantFolder() / "encoder.mlmodelc" / "coremldata.bin"));
    Engine engine;
    engine.loadModels(variantFolder());
}

TEST_F(NemotronVariantDownload, ADuplicateBlankIsRepairedAndAFailedRepairRestoresTheFile) {
    Engine::downloadVariant("it", 1120, root / "models");
    corruptVocabulary();
    const fs::path vocabulary = variantFolder() / "tokenizer.json";
    const fs::path metadata = variantFolder() / "metadata.json";
    EXPECT_TRUE(Engine::tokenizerHasCorruptBlankEntry(vocabulary, metadata));

    // While offline, the repair cannot refetch. The call must still return the folder, leave the
    // damaged file untouched, and leave no "tokenizer.json.corrupt" behind.
    ModelHub::setOfflineMode(true);
    const std::string damaged = platform::fs::readFile(vocabulary);
    EXPECT_EQ(Engine::downloadVariant("it", 1120, root / "models"), variantFolder());
    EXPECT_EQ(platform::fs::readFile(vocabulary), damaged);
    EXPECT_FALSE(fs::exists(variantFolder() / "tokenizer.json.corrupt"));

    // Back online, the same call replaces the vocabulary with the published one, so the damage
    // check turns false.
    ModelHub::setOfflineMode(false);
    Engine::downloadVariant("it", 1120, root / "models");
    EXPECT_EQ(platform::fs::readFile(vocabulary), published);
    EXPECT_FALSE(fs::exists(variantFolder() / "tokenizer.json.corrupt"));
    EXPECT_FALSE(Engine::tokenizerHasCorruptBlankEntry(vocabulary, metadata));
}

TEST_F(NemotronVariantDownload, LanguageGroupsAndTheDamageTest) {
    // Codes are matched without regard to case, with regional suffixes after '-' or '_'. Per these
    // cases "itx" also maps to latin, while empty and unlisted codes fall back to "multilingual".
    for (const char* code : {"en", "ES", "de-AT", "pt_BR", "itx"}) EXPECT_EQ(Engine::languageDirectory(code), "latin");
    for (const char* code : {"ja", "zh-CN", "nl", ""}) EXPECT_EQ(Engine::languageDirectory(code), "multilingual");

    const fs::path metadata = root / "metadata.json";
    // A vocab_size of 10 makes id 10 the expected blank. A "<blank>" at any other parsed id counts
    // as damage.
    platform::fs::writeFile(metadata, R"({"vocab_size": 10})");
    // A blank at 10 alone is fine, but a second one at 3 is damage. "+4" is read as id 4 and
    // counts as damage. A non-numeric key is ignored. A non-string value, an overflowing key and
    // unparsable text all give false.
    struct Case {
        const char* vocabulary;
        bool damaged;
    } cases[] = {
        {R"({"10": "<blank>", "1": "a"})", false},
        {R"({"10": "<blank>", "3": "<blank>"})", true},
        {R"({"+4": "<blank>"})", true},
        {R"({"x": "<blank>", "10": "<blank>"})", false},
        {R"({"3": "<blank>", "4": 5})", false},
        {R"({"99999999999999999999": "<blank>"})", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        platform::fs::writeFile(root / "tokenizer.json", c.vocabulary);
        // The vocabulary text is streamed on failure so the case that failed is named.
        EXPECT_EQ(Engine::tokenizerHasCorruptBlankEntry(root / "tokenizer.json", metadata), c.damaged) << c.vocabulary;
    }
    // Missing metadata makes the check answer false rather than throw.
    EXPECT_FALSE(Engine::tokenizerHasCorruptBlankEntry(root / "tokenizer.json", root / "absent.json"));
}

}  // namespace
}  // namespace sonavex

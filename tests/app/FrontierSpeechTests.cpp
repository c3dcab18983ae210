// The Frontier engine over the scripted Canary models: the language-token table and prompt, transcription in one
// language, and loading with its download and free-space rules against a loopback hub.
#include <gtest/gtest.h>

#include <algorithm>

#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/speech/FrontierSpeech.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/asr/CanaryScriptedModels.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using sonavex::Repo;

// One gibibyte, 1,073,741,824 bytes; the free-space cases below use multiples of it.
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

// A free-space query that ignores the path and reports a fixed size, so load's storage rule is
// tested without a real volume.
FrontierSpeech::FreeSpaceQuery freeBytes(std::uint64_t bytes) {
    return [bytes](const fs::path&) { return std::optional<std::uint64_t>(bytes); };
}

// Passes only when the call throws CorvaneError of kind unavailable; a normal return is recorded
// as a failure, and any other exception leaves the helper and fails the test.
template <class F>
void expectFrontierUnavailable(F&& call) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown";
    } catch (const CorvaneError& error) {
        EXPECT_EQ(error.kind(), CorvaneError::Kind::unavailable);
    }
}

TEST(FrontierSpeechTable, LanguageTokensAreTwoLetterCodes) {
    const std::map<std::int64_t, std::string> vocabulary{
        {5, "<|nospeech|>"}, {20, "<|en|>"}, {21, "<|de|>"}, {22, "<|eng|>"}, {23, "<|e1|>"},
        {24, "<|en|>"},      {25, "en"},     {26, "<|ü|>"},  {27, "<|éa|>"},  {28, "<||>"}};
    // Only tokens of the form <|xx|> with exactly two letters count: "eng", "e1", "ü", a bare "en"
    // and "<||>" are dropped, non-ASCII letters as in "éa" are kept, and the repeated "<|en|>"
    // keeps the lower id, 20.
    EXPECT_EQ(FrontierSpeech::languageTokenTable(vocabulary),
              (std::map<std::string, std::int32_t>{{"de", 21}, {"en", 20}, {"éa", 27}}));
}

// Each test gets a models root in its temporary directory, a published Canary set served by the
// loopback hub at the canary1bV2 path, and CORVANE_CANARY_COMPUTE cleared for the test, so model
// placement takes its defaults.
class FrontierSpeechTest : public sonavex::testing::HubTest {
protected:
    fs::path root = temp.path() / "storage" / "models";
    fs::path folder = root / "canary-1b-v2";
    platform::env::ScopedEnv compute{"CORVANE_CANARY_COMPUTE", std::nullopt};

    FrontierSpeechTest() {
        testsupport::registerSpeechKernels();
        testsupport::writeCanarySet(temp.path() / "published");
        hub.addTree(Repo(Repo::canary1bV2).remotePath(), temp.path() / "published");
    }
};

TEST_F(FrontierSpeechTest, TranscribesInTheNamedLanguageOnly) {
    // The set is written straight into the models folder, so the engine loads it without the hub.
    testsupport::writeCanarySet(folder);
    const FrontierSpeech engine(folder);
    EXPECT_EQ(engine.languageTokens(), (std::map<std::string, std::int32_t>{{"de", 21}, {"en", 20}}));

    std::vector<std::int32_t> expected(sonavex::CanaryConfig::promptEnTranscribePnc.begin(),
                                       sonavex::CanaryConfig::promptEnTranscribePnc.end());
    // The prompt is the English transcription prompt with positions 4 and 5 set to the language's
    // token id: 20 for "en", 21 for "de"; "fr" has no token, so there is no prompt.
    expected[4] = expected[5] = 20;
    EXPECT_EQ(engine.prompt("en"), expected);
    expected[4] = expected[5] = 21;
    EXPECT_EQ(engine.prompt("de"), expected);
    EXPECT_EQ(engine.prompt("fr"), std::nullopt);

    const auto audio = sonavex::testsupport::canaryToneAudio({150, 100}, 4000);
    EXPECT_EQ(engine.transcribe(audio, "en"), std::optional<std::string>("Hello, World!"));
    // A language without a token gives nothing back instead of a transcription in another
    // language.
    EXPECT_EQ(engine.transcribe(audio, "fr"), std::nullopt);
    // The four bundles stay off the Neural Engine unless asked for.
    EXPECT_EQ(engine.models().preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(engine.models().encoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(engine.models().decoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(engine.models().projection->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);

    // The variable lasts to the end of the test; with "neural-engine" only the three large bundles
    // move, and the preprocessor stays on the CPU.
    platform::env::ScopedEnv neural{"CORVANE_CANARY_COMPUTE", "neural-engine"};
    const FrontierSpeech placed(folder);
    EXPECT_EQ(placed.models().encoder->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(placed.models().preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
}

TEST_F(FrontierSpeechTest, AnUnknownLanguageNeverRunsCanary) {
    testsupport::CanarySetOptions broken;
    broken.brokenDecoder = true;
    testsupport::writeCanarySet(folder, broken);
    const FrontierSpeech engine(folder);
    const auto audio = sonavex::testsupport::canaryToneAudio({150}, 4000);
    // The decoder is broken, yet "fr" returns nothing without error, so the language is checked
    // before any model runs; "en" reaches the decoder and throws.
    EXPECT_EQ(engine.transcribe(audio, "fr"), std::nullopt);
    EXPECT_THROW(engine.transcribe(audio, "en"), platform::Error);
}

TEST_F(FrontierSpeechTest, LoadsWhatIsPresentAndDownloadsOnlyWhenAllowedAndRoomy) {
    // Absent, no download: unavailable, and the hub is never asked.
    expectFrontierUnavailable([&] { FrontierSpeech::load(root, false, freeBytes(100 * kGiB)); });
    // Absent, download allowed, 4 GiB free: unavailable before any request.
    expectFrontierUnavailable([&] { FrontierSpeech::load(root, true, freeBytes(4 * kGiB)); });
    // A volume that does not report its free size counts as full.
    expectFrontierUnavailable([&] { FrontierSpeech::load(root, true, [](const fs::path&) { return std::nullopt; }); });
    // None of the three refusals sent a request or created the models folder.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(platform::fs::exists(folder));

    // Exactly 5 GiB is enough: the set is fetched into its folder and loaded.
    const auto engine = FrontierSpeech::load(root, true, freeBytes(5 * kGiB));
    ASSERT_TRUE(engine);
    EXPECT_TRUE(sonavex::CanaryModels::modelsExist(folder, sonavex::CanaryPrecision::int4));
    EXPECT_GT(hub.countRequests("/resolve/"), 0u);

    // Present: loaded without the hub, even without download.
    hub.clearRequests();
    // A set already present loads even with zero free bytes, so free space is checked only when a
    // download is needed.
    EXPECT_TRUE(FrontierSpeech::load(root, false, freeBytes(0)));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FrontierSpeechTest, ADamagedSetIsFetchedOnceAndLoadedOnceMore) {
    testsupport::writeCanarySet(folder);
    platform::fs::removeAll(folder / "Projection.mlmodelc" / "model.json");
    // Removing one file from the projection bundle still passes the presence check, so load goes
    // on to load the models and fails there.
    ASSERT_TRUE(sonavex::CanaryModels::modelsExist(folder, sonavex::CanaryPrecision::int4));

    // Without download the load error itself comes back.
    try {
        FrontierSpeech::load(root, false, freeBytes(100 * kGiB));
        ADD_FAILURE() << "nothing thrown";
    } catch (const CorvaneError&) {
        ADD_FAILURE() << "the model error should pass through";
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(hub.requests().empty());

    const auto engine = FrontierSpeech::load(root, true, freeBytes(100 * kGiB));
    ASSERT_TRUE(engine);
    // One repository download: one listing of its root, and only the missing file fetched.
    const auto requests = hub.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.path.ends_with("/tree/main"); }),
              1);
    EXPECT_EQ(hub.countRequests("/resolve/"), 1u);
    EXPECT_EQ(hub.countRequests("Projection.mlmodelc/model.json"), 1u);
    const auto audio = sonavex::testsupport::canaryToneAudio({100}, 4000);
    EXPECT_EQ(engine->transcribe(audio, "de"), std::optional<std::string>("World!"));

    // Still damaged after the download: the second load's error is thrown.
    platform::fs::removeAll(folder / "Projection.mlmodelc" / "model.json");
    hub.removeFile(Repo(Repo::canary1bV2).remotePath(), "Projection.mlmodelc/model.json");
    // The file is now gone on the hub as well, so after the download the second load fails and its
    // error is thrown.
    EXPECT_THROW(FrontierSpeech::load(root, true, freeBytes(100 * kGiB)), std::exception);
}

TEST_F(FrontierSpeechTest, OfflineModeForbidsTheDownload) {
    // Offline mode makes a needed download throw platform::Error without any request, even with
    // enough room.
    sonavex::ModelHub::setOfflineMode(true);
    EXPECT_THROW(FrontierSpeech::load(root, true, freeBytes(100 * kGiB)), platform::Error);
    EXPECT_TRUE(hub.requests().empty());
}

TEST(FrontierSpeechStorage, ChecksTheRealVolume) {
    platform::fs::TemporaryDirectory temp("frontier-storage");
    const auto nested = temp.path() / "a" / "b";
    // Uses the real file system, so the free space is only required to be non-zero.
    const auto free = FrontierSpeech::fileSystemFreeSpace(temp.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    // Creating the folder is checked only when the volume really has the required space, since
    // verifyDownloadStorage would refuse otherwise.
    if (*free >= FrontierSpeech::requiredFreeBytes) {
        FrontierSpeech::verifyDownloadStorage(nested);
        EXPECT_TRUE(platform::fs::isDirectory(nested));
    }
    EXPECT_THROW(FrontierSpeech::fileSystemFreeSpace(temp.path() / "missing"), std::system_error);
    // A folder that cannot be created is the file system's error.
    platform::fs::writeFile(temp.path() / "file", "x");
    // A path beneath a regular file cannot be created, and that file-system error is what comes
    // out.
    EXPECT_THROW(FrontierSpeech::verifyDownloadStorage(temp.path() / "file" / "models"), std::exception);
}

}  // namespace
}  // namespace corvane

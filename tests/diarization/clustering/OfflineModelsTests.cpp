// The offline diarizer model set: loading through the hub (download, cache, offline mode, per-model compute units)
// and the PLDA psi file.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerModels.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/stages/StagesFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;

using OfflineScope = testing::OfflineModeScope;

// Publishes a fixture model set on a loopback hub, downloads it into an empty cache with a
// progress callback, and then reloads it from that cache in offline mode. The request log must
// stay empty across both offline loads.
TEST(OfflineDiarizerModelsLoad, DownloadsThenLoadsOfflineWithPerModelComputeUnits) {
    // Registers the kernels that the StagesModelSet bundles are written against, so the downloaded
    // models can be loaded.
    testsupport::registerStagesKernels();
    testing::LoopbackHub hub;
    // For the lifetime of this scope, the registry resolves repositories against the loopback hub
    // instead of a remote host.
    testing::RegistryScope registry(hub.baseURL());
    const Repo repo(Repo::diarizer);
    platform::fs::TemporaryDirectory published("offline-models-hub");
    testsupport::StagesModelSet set;
    set.psi = {0.5, 1.5, 2.5};
    set.write(published.path());
    // Serves the published folder at the repository's remote path, under the revision the registry
    // maps for it, so the download finds these exact files.
    hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));

    platform::fs::TemporaryDirectory cache("offline-models-cache");
    platform::MLModelConfiguration configuration;
    // The configuration differs from both the default `all` and the FBank model's `cpuOnly`. That
    // makes it visible which models take the caller's compute units and which keep their own.
    configuration.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
    std::vector<double> fractions;
    auto models = OfflineDiarizerModels::load(cache.path(), configuration, [&](const DownloadProgress& progress) {
        fractions.push_back(progress.fractionCompleted);
    });
    // The download lands in a `speaker-diarization` subfolder of the cache. The PLDA parameters
    // file and the compiled FBank bundle are both checked there.
    EXPECT_TRUE(fs::exists(cache.path() / "speaker-diarization" / "plda-parameters.json"));
    EXPECT_TRUE(fs::exists(cache.path() / "speaker-diarization" / "FBank.mlmodelc" / "model.json"));
    EXPECT_EQ(models.segmentationModel->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.pldaRhoModel->configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    // FBank stays on the CPU whatever configuration the caller passes.
    EXPECT_EQ(models.fbankModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.pldaPsi, (std::vector<double>{0.5, 1.5, 2.5}));
    // The compilation time is measured, not fixed, so only its sign is checked.
    EXPECT_GE(models.compilationDuration, 0.0);
    ASSERT_FALSE(fractions.empty());
    // The callback must receive at least one report, and the last one must say the download is
    // complete.
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // Offline, from the cache: nothing is fetched; the default configuration means all compute units.
    hub.clearRequests();
    {
        // Requests are cleared just before this block, so the emptiness check after it covers both
        // offline loads and nothing else.
        OfflineScope offline(true);
        // With no configuration given, the default one is used. The three main models get `all`,
        // but FBank still runs on `cpuOnly`.
        auto again = OfflineDiarizerModels::load(cache.path());
        EXPECT_EQ(again.segmentationModel->configuration().computeUnits, platform::MLComputeUnits::all);
        EXPECT_EQ(again.fbankModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
        // Offline with an empty folder: the missing models are reported, nothing is fetched.
        platform::fs::TemporaryDirectory empty("offline-models-empty");
        // Offline mode cannot fetch what the folder lacks, so `load` must throw DownloadError with
        // the `modelMissing` kind. Reaching FAIL means no throw happened.
        try {
            OfflineDiarizerModels::load(empty.path());
            FAIL() << "expected a throw";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::modelMissing);
        }
    }
    EXPECT_TRUE(hub.requests().empty());
}

// The default models folder is derived from XDG_DATA_HOME. Pointing it at a temporary folder makes
// the expected path `<data>/Sonavex/Models`.
TEST(OfflineDiarizerModelsLoad, DefaultDirectoryIsTheToolkitModelsFolder) {
    platform::fs::TemporaryDirectory data("offline-models-xdg");
    platform::env::ScopedEnv xdg("XDG_DATA_HOME", data.path().string());
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), data.path() / "Sonavex" / "Models");
}

// Returns the raw host-order bytes of the floats, four per value, so that {1.5f, -2.0f} gives 8
// bytes. The test uses this to build psi payloads byte for byte.
std::string floatBytes(std::vector<float> values) {
    std::string bytes(values.size() * 4, '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Checks which file `loadPLDAPsi` picks and how it decodes the payload. The payload is base64 of
// 4-byte floats; a trailing 1–3 bytes are dropped, and an empty result, malformed JSON or base64,
// or a non-finite value is refused with a description.
TEST(OfflineDiarizerModelsPsi, FileCandidatesAndDecoding) {
    // Base64 of 8 bytes is 12 characters, and this test later splits them as 4 + 3 + 5.
    const std::string twoValues = testsupport::base64Encode(floatBytes({1.5f, -2.0f}));
    // Wraps a base64 payload in the minimal JSON shape the loader reads:
    // `tensors.psi.data_base64`.
    auto fileWith = [](const std::string& dataBase64) {
        return R"({"tensors": {"psi": {"data_base64": ")" + dataBase64 + R"("}}})";
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // relative path, contents
        std::vector<double> expected;
        // An empty `error` means the case must succeed and return `expected`.
        std::string error;  // description; "<dir>" stands for the models directory
    };
    // The C++ "\\n" puts a backslash-n escape into the JSON text, which the JSON parser turns into
    // a real newline inside the string. The base64 decoder therefore has to skip newline, space
    // and carriage-return characters.
    const std::string withBreaks = twoValues.substr(0, 4) + "\\n" + twoValues.substr(4, 3) + " \\r\\n" + twoValues.substr(7);
    // Worked sizes: 8 bytes + "ab" is 10 bytes, which gives two floats and 2 dropped bytes. "abc"
    // is 3 bytes, which gives no float at all. "AAAAAAAAA" is 9 characters, leaving one lone
    // character in its final group.
    const std::vector<Case> cases = {
        {"top-level file wins over the repository folder",
         {{"plda-parameters.json", fileWith(twoValues)},
          {"speaker-diarization/plda-parameters.json", fileWith(testsupport::base64Encode(floatBytes({9.0f})))}},
         {1.5, -2.0},
         ""},
        {"repository folder", {{"speaker-diarization/plda-parameters.json", fileWith(twoValues)}}, {1.5, -2.0}, ""},
        {"repository's own name", {{"speaker-diarization-coreml/plda-parameters.json", fileWith(twoValues)}}, {1.5, -2.0}, ""},
        {"offline folder", {{"speaker-diarization-offline/plda-parameters.json", fileWith(twoValues)}}, {1.5, -2.0}, ""},
        {"line breaks and spaces are ignored", {{"plda-parameters.json", fileWith(withBreaks)}}, {1.5, -2.0}, ""},
        {"ten bytes give two values",
         {{"plda-parameters.json", fileWith(testsupport::base64Encode(floatBytes({1.5f, -2.0f}) + "ab"))}},
         {1.5, -2.0},
         ""},
        {"three bytes are empty", {{"plda-parameters.json", fileWith(testsupport::base64Encode("abc"))}}, {},
         "Processing failed: PLDA psi tensor is empty"},
        {"no tensors", {{"plda-parameters.json", R"({"psi": {}})"}}, {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"number instead of text", {{"plda-parameters.json", R"({"tensors": {"psi": {"data_base64": 12}}})"}}, {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"root not an object", {{"plda-parameters.json", "[1, 2]"}}, {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"= before the end", {{"plda-parameters.json", fileWith("AAAA=AAA")}}, {}, "Processing failed: Failed to decode PLDA psi parameters"},
        {"lone trailing 6-bit group", {{"plda-parameters.json", fileWith("AAAAAAAAA")}}, {},
         "Processing failed: Failed to decode PLDA psi parameters"},
        {"no file", {}, {}, "Processing failed: PLDA parameters file not found in <dir>"},
        // A non-finite value would silently undo VBx's warm start: refused when read.
        {"a NaN value",
         {{"plda-parameters.json",
           fileWith(testsupport::base64Encode(floatBytes({1.5f, std::numeric_limits<float>::quiet_NaN()})))}},
         {},
         "Processing failed: PLDA psi value 1 is not finite"},
        {"an infinite value",
         {{"plda-parameters.json",
           fileWith(testsupport::base64Encode(floatBytes({-std::numeric_limits<float>::infinity(), 1.0f})))}},
         {},
         "Processing failed: PLDA psi value 0 is not finite"},
    };
    // Each case gets a fresh folder, so no candidate file from one case can leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::fs::TemporaryDirectory dir("offline-psi");
        for (const auto& [path, contents] : c.files) {
            // Nested paths such as `speaker-diarization/plda-parameters.json` need their parent
            // folder created first.
            platform::fs::createDirectories((dir.path() / path).parent_path());
            platform::fs::writeFile(dir.path() / path, contents);
        }
        try {
            EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir.path()), c.expected);
            // This line is only reached without a throw, so a case that expects an error fails
            // here.
            EXPECT_TRUE(c.error.empty());
        } catch (const OfflineDiarizationError& error) {
            std::string expected = c.error;
            // The error text contains the real folder path, so the placeholder `<dir>` (5
            // characters) is replaced with it before comparing.
            if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, dir.path().string());
            EXPECT_EQ(error.description(), expected);
        }
    }
}

}  // namespace
}  // namespace sonavex

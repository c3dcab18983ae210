// Loading the Sortformer model through the model hub: a loopback hub serves the synthetic bundle.
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/streaming/SortformerDiarizer.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/ExpectError.hpp"

using sonavex::testing::expectError;
using sonavex::testing::expectErrorDescription;

namespace sonavex {
namespace {

namespace fs = std::filesystem;

using OfflineScope = testing::OfflineModeScope;

TEST(SortformerHub, LoadsDownloadsOnceAndHonoursOfflineMode) {
    testsupport::registerSortformerKernel();
    testing::LoopbackHub hub;
    // The registry scope points model lookups at the loopback hub's base URL.
    testing::RegistryScope registry(hub.baseURL());
    const Repo repo(Repo::sortformer);
    platform::fs::TemporaryDirectory published("sortformer-hub");
    // The bundle is published under v3/fp16, and the hub serves that tree at the revision the
    // registry maps for this repo.
    testsupport::SortformerTestBundle{}.writeCompiled(published.path() / "v3" / "fp16", "Sortformer_v2.1");
    hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));

    platform::fs::TemporaryDirectory cache("sortformer-cache");
    const auto config = SortformerConfig::defaults();
    std::vector<double> fractions;
    // The first load downloads into cache.path() under the repo's folder name, and the last
    // progress report reaches 1.0.
    auto models = SortformerModels::loadFromHuggingFace(
        config, cache.path(), platform::MLComputeUnits::cpuOnly,
        [&](const DownloadProgress& progress) { fractions.push_back(progress.fractionCompleted); });
    EXPECT_TRUE(fs::exists(cache.path() / repo.folderName() / "v3/fp16/Sortformer_v2.1.mlmodelc/model.json"));
    EXPECT_EQ(models.mainModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    SortformerDiarizer diarizer;
    diarizer.initialize(models);
    diarizer.addAudio(testsupport::renderVoice(testsupport::Voice::high, 3.0));
    diarizer.finalizeSession();
    EXPECT_EQ(diarizer.timeline()->speakers().size(), 1u);

    // A second load is served from the cache.
    const size_t fileRequests = hub.countRequests("/resolve/");
    SortformerModels::loadFromHuggingFace(config, cache.path());
    EXPECT_EQ(hub.countRequests("/resolve/"), fileRequests);

    // A cached bundle that no longer loads is purged and fetched again.
    const auto manifest = cache.path() / repo.folderName() / "v3/fp16/Sortformer_v2.1.mlmodelc/model.json";
    // A manifest that is not valid JSON makes the cached bundle fail to load. The loader then
    // purges it and downloads again, so the request count rises.
    platform::fs::writeFile(manifest, "{ not json");
    auto recovered = SortformerModels::loadFromHuggingFace(config, cache.path());
    EXPECT_TRUE(recovered.embeddedConfig().has_value());
    EXPECT_GT(hub.countRequests("/resolve/"), fileRequests);

    // Offline with an empty cache: the missing model is reported and nothing is fetched.
    platform::fs::TemporaryDirectory empty("sortformer-empty");
    // Requests are cleared so the offline check below sees only requests made during that block.
    hub.clearRequests();
    {
        OfflineScope offline(true);
        expectError<DownloadError>([&] { SortformerModels::loadFromHuggingFace(config, empty.path()); },
                                   DownloadError::Kind::modelMissing);
    }
    EXPECT_TRUE(hub.requests().empty());

    // A configuration without a variant fails before any file access.
    const SortformerConfig noVariant(std::nullopt, SortformerConfig::ModelPrecision::fp16, 6, 1, 7, 40, 188, 31, 0.2f,
                                     3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    expectErrorDescription<SortformerError>([&] { SortformerModels::loadFromHuggingFace(noVariant, empty.path()); },
                                            "Failed to load Sortformer model: Unsupported Sortformer configuration");
    EXPECT_TRUE(fs::is_empty(empty.path()));
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonavex

// Loading the chunked diarizer's models through the model hub: a loopback hub serves the synthetic pair.
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/diarization/clustering/diarizers/DiarizerModels.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/diarizers/SyntheticChunkDiarizer.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;

// Publishes a synthetic segmentation and embedding pair on a loopback hub, downloads it into a
// temporary cache, then corrupts the cached embedding bundle and expects a second download to
// fetch it again.
TEST(DiarizerModelsHub, DownloadsLoadsAndRecoversFromABrokenCache) {
    testing::LoopbackHub hub;
    testing::RegistryScope registry(hub.baseURL());
    const Repo repo(Repo::diarizer);
    platform::fs::TemporaryDirectory published("chunked-hub");
    testsupport::SyntheticChunkDiarizer kit;
    kit.writeSegmentation(published.path());
    kit.writeEmbedding(published.path());
    // The tree is registered under the repo's remote path at the revision the registry maps for
    // it, so the download below resolves to the files just written.
    hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));

    platform::fs::TemporaryDirectory cache("chunked-cache");
    const auto folder = cache.path() / repo.folderName();
    const auto models = DiarizerModels::download(folder);
    ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
    EXPECT_TRUE(fs::exists(folder / "wespeaker_v2.mlmodelc"));
    // A positive compilation time shows the bundles were compiled or loaded on this run, not only
    // copied into the folder.
    EXPECT_GT(models.compilationDuration, 0.0);

    // A cached bundle that no longer loads: the folder is purged and fetched once more.
    const size_t fileRequests = hub.countRequests("/resolve/");
    bool broke = false;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "wespeaker_v2.mlmodelc")) {
        if (entry.path().filename() == "model.json") {
            platform::fs::writeFile(entry.path(), "{ not json");
            broke = true;
        }
    }
    // Without a model.json in the bundle nothing would be corrupted and the recovery checks would
    // pass with no recovery taking place.
    ASSERT_TRUE(broke);
    const auto recovered = DiarizerModels::download(folder);
    EXPECT_TRUE(recovered.embeddingModel);
    EXPECT_GT(hub.countRequests("/resolve/"), fileRequests);
}

}  // namespace
}  // namespace sonavex

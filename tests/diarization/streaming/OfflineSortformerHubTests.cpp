// Loading the offline Sortformer model through the model hub's load-or-download policy from a loopback hub.
#include <gtest/gtest.h>

#include "Sonavex/diarization/streaming/OfflineSortformer.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/diarization/OfflineSortformerFixtures.hpp"

namespace sonavex {
namespace {

// Fixture built on the hub test base, whose `temp`, `hub` and `models` members the tests use as
// the scratch folder, the loopback hub and the local models root.
class OfflineSortformerHubTest : public testing::HubTest {
protected:
    // The bundles written in `publish` name this kernel's id, so any model loaded from them
    // answers with the outputs scripted on `kernel`.
    testsupport::ScriptedKernel kernel{"test.offlineSortformer.hub"};

    // Writes a compiled bundle and adds it to the sortformer repository on the hub at
    // `pathInRepo`, so one test can publish several variants under different paths.
    void publish(const std::string& pathInRepo) {
        const auto written =
            testsupport::writeOfflineSortformerBundle(temp.path() / "published", "bundle", kernel.id());
        hub.addTree(Repo(Repo::sortformer).remotePath(), written, pathInRepo);
    }
};

TEST_F(OfflineSortformerHubTest, LoadsThePrecisionsBundleIntoTheRepositoryFolder) {
    publish("v3/fp16/SortformerOffline_v2.1.mlmodelc");
    // Published only so the test can check that loading fetches just the bundle the config names
    // and leaves this sibling on the hub.
    publish("v3/fp16/Sortformer_v2.1.mlmodelc");  // another variant: not fetched
    const auto loaded = OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(), models,
                                                                     platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.mainModel->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_GE(loaded.compilationDuration, 0.0);
    EXPECT_TRUE(platform::fs::exists(models / "sortformer" / "v3" / "fp16" / "SortformerOffline_v2.1.mlmodelc"));
    EXPECT_FALSE(platform::fs::exists(models / "sortformer" / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc"));

    // One window's output: 384 output frames times 4 speaker slots.
    kernel.then({{"speaker_preds", std::vector<float>(384 * 4, 0.25f)}});
    OfflineSortformerDiarizer diarizer;
    diarizer.initialize(loaded);
    // One second at 16 kHz gives 101 mel frames, which subsample by 8 to (101 + 7) / 8 = 13 output
    // frames.
    const auto timeline = diarizer.processComplete(std::vector<float>(16000, 0.0f));
    EXPECT_EQ(timeline->numFinalizedFrames(), 13);
}

TEST_F(OfflineSortformerHubTest, AMissingBundleIsTheHubsError) {
    // Only the fp16 bundle is published, so asking for the palettized precision leaves the hub
    // nothing to serve.
    const OfflineSortformerConfig palettized(OfflineSortformerConfig::ModelPrecision::palettized, 100);
    publish("v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_ANY_THROW(
        OfflineSortformerModels::loadFromHuggingFace(palettized, models, platform::MLComputeUnits::cpuOnly));
    // In offline mode with an empty local folder nothing can be downloaded, and the failure must
    // surface as `DownloadError`.
    HFClient::setOfflineMode(true);
    EXPECT_THROW(OfflineSortformerModels::loadFromHuggingFace(OfflineSortformerConfig::offlineV2_1(),
                                                              temp.path() / "Empty", platform::MLComputeUnits::cpuOnly),
                 DownloadError);
}

}  // namespace
}  // namespace sonavex

// Loading LS-EEND models through the model hub: the bundle's repository folder is fetched from a loopback hub into the
// repository's own cache folder, where the loader then finds it.
#include <gtest/gtest.h>

#include "Sonavex/diarization/streaming/LSEENDDiarizer.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/diarization/LSEENDFixtures.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

using ModelNames::LSEEND::StepSize;
using ModelNames::LSEEND::Variant;
using sonavex::testing::caughtError;

class LSEENDHubTest : public testing::HubTest {
protected:
    void SetUp() override { testsupport::registerLSEENDKernel(); }

    // Publishes the tiny bundle as the variant's bundle for the step.
    void publish(Variant variant, StepSize step) {
        const auto written = testsupport::LSEENDTestBundle{}.writeCompiled(temp.path() / "published", "bundle");
        const Repo repo = variant.repo();
        hub.addTree(repo.remotePath(), written, *repo.subPath() + "/" + variant.fileName(step));
    }
};

TEST_F(LSEENDHubTest, DownloadsIntoTheRepositoryFolderOnceAndLoads) {
    publish(Variant::ami, StepSize::step300ms);
    const auto model = LSEENDModel::loadFromHuggingFace(Variant::ami, StepSize::step300ms, models);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->metadata(), testsupport::tinyLSEENDMetadata());
    EXPECT_TRUE(platform::fs::exists(models / "ls-eend" / "ami" / "optimized" / "ami" / "300ms" /
                                     "ls_eend_ami_300ms.mlmodelc" / "model.json"));

    // Present now: no request at all the second time.
    hub.clearRequests();
    LSEENDDiarizer diarizer;
    diarizer.initialize(Variant::ami, StepSize::step300ms, models);
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(LSEENDHubTest, ABundleTheHubDoesNotHaveIsAClearError) {
    // An empty folder downloads nothing: the loader names where it looked.
    const std::string pathInRepo = "optimized/dih2/100ms/ls_eend_dih2_100ms.mlmodelc";
    hub.setTreePages(Repo(Repo::lseendDihard2).remotePath(), "main", pathInRepo, {{"[]"}});
    if (auto error = caughtError<LSEENDError>(
            [&] { LSEENDModel::loadFromHuggingFace(Variant::dihard2, StepSize::step100ms, models); })) {
        EXPECT_EQ(error->kind(), LSEENDError::Kind::initializationFailed);
        const auto modelPath = models / "ls-eend" / "dih2" / pathInRepo;
        EXPECT_EQ(error->detail(), "HF download completed but mlmodelc missing at " + modelPath.string() +
                                       ". Expected HF path: " + pathInRepo);
    }

    // A folder the hub does not know and offline mode are the download's own errors, passed on.
    EXPECT_THROW(LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, models), DownloadError);
    HFClient::setOfflineMode(true);
    EXPECT_THROW(LSEENDModel::loadFromHuggingFace(Variant::callhome, StepSize::step100ms, models), DownloadError);
}

}  // namespace
}  // namespace sonavex

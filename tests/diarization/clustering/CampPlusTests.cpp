// The CAM++ embedder on its synthetic pair: scaling, normalisation, element types, silent output, the dot product,
// packages and the download rules against the loopback hub.
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/diarization/clustering/campplus/CampPlus.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/offline/OfflineFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;

// Euclidean length, used to check that embeddings are unit vectors.
float norm(const std::vector<float>& v) {
    float s = 0;
    for (float x : v) s += x * x;
    return std::sqrt(s);
}

TEST(CampPlusEmbedder, UnitLengthEmbeddingsOfScaledSamples) {
    // Runs once with full-width and once with half-width embedding output from the synthetic set.
    for (const bool half : {false, true}) {
        platform::fs::TemporaryDirectory folder("campplus");
        testsupport::SyntheticCampPlusSet set;
        set.halfEmbedding = half;
        CampPlusEmbedder embedder(CampPlusModels::load(set.write(folder.path())));
        // The preprocessor is loaded for CPU only, the embedding model for CPU and GPU.
        EXPECT_EQ(embedder.models().preprocessor->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
        EXPECT_EQ(embedder.models().model->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);

        std::vector<float> audio(1600, 0.0f);
        // A single unit impulse among 1600 otherwise silent samples.
        audio[10] = 1.0f;
        testsupport::clearOfflineKernelLog();
        const auto embedding = embedder.embed(audio);
        // The logged peak of 32768 shows the samples are scaled by 32768 before preprocessing.
        EXPECT_EQ(testsupport::offlineKernelLog().waveformPeaks, (std::vector<float>{32768.0f}));
        ASSERT_EQ(embedding.size(), 192u);
        EXPECT_NEAR(norm(embedding), 1.0f, 1e-5f);
        // (peak, mean, rms, 1 …) normalised: the peak dominates.
        const float raw = 32768.0f / std::sqrt(1600.0f);
        EXPECT_NEAR(embedding[2] / embedding[0], raw / 32768.0f, half ? 2e-3f : 1e-5f);
        EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, embedding), 1.0f, 1e-5f);
    }
}

TEST(CampPlusEmbedder, ZerosStayZerosAndTheDotProductTable) {
    platform::fs::TemporaryDirectory folder("campplus-zero");
    testsupport::SyntheticCampPlusSet set;
    set.zeroEmbedding = true;
    CampPlusEmbedder embedder(CampPlusModels::load(set.write(folder.path())));
    // An all-zero model output comes back as zeros rather than being normalised.
    EXPECT_EQ(embedder.embed(std::vector<float>(1600, 0.5f)), std::vector<float>(192, 0.0f));

    // cosine is a plain dot product over the shorter length. An empty side gives 0, and {1, 2,
    // 3}·{4, 5} = 4 + 10 = 14. {0.6, 0.8} with itself gives 0.36 + 0.64 = 1.
    const std::vector<std::tuple<std::vector<float>, std::vector<float>, float>> cases = {
        {{}, {1, 2}, 0.0f},
        {{1, 2}, {}, 0.0f},
        {{1, 2, 3}, {4, 5}, 14.0f},
        {{0.6f, 0.8f}, {0.6f, 0.8f}, 1.0f},
    };
    for (const auto& [a, b, expected] : cases) EXPECT_NEAR(CampPlusEmbedder::cosine(a, b), expected, 1e-6f);
}

TEST(CampPlusModels, PackagesAndMissingBundles) {
    platform::fs::TemporaryDirectory folder("campplus-packages");
    testsupport::SyntheticCampPlusSet set;
    set.modelAsPackage = true;
    set.write(folder.path());
    // modelsExist reports false for the package layout, yet load still succeeds.
    EXPECT_FALSE(CampPlusModels::modelsExist(folder.path()));
    CampPlusEmbedder embedder(CampPlusModels::load(folder.path()));
    EXPECT_EQ(embedder.embed(std::vector<float>(160, 0.25f)).size(), 192u);
    // Loading from the package leaves no compiled bundle in the folder.
    EXPECT_FALSE(fs::exists(folder.path() / "CamPlusPlus.mlmodelc"));

    platform::fs::TemporaryDirectory empty("campplus-empty");
    testing::expectError<ASRError>([&] { CampPlusModels::load(empty.path()); }, ASRError::Kind::processingFailed,
                                   "ASR processing failed: CAM++ model not found: CamPlusPreprocessor");
}

TEST(CampPlusDownload, BothBundlesPresentMeansNoRequest) {
    testing::LoopbackHub hub;
    testing::RegistryScope registry(hub.baseURL());
    const Repo repo(Repo::campPlus);
    platform::fs::TemporaryDirectory published("campplus-published");
    testsupport::SyntheticCampPlusSet{}.write(published.path());
    platform::fs::writeFile(published.path() / "README.txt", "published");
    // The loopback hub serves the published tree at the revision the registry maps for this
    // repository.
    hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    platform::fs::TemporaryDirectory xdg("campplus-xdg");
    // Redirects the data home, so downloads land in xdg/Sonavex/Models/campplus.
    platform::env::ScopedEnv data("XDG_DATA_HOME", xdg.path().string());
    const fs::path folder = xdg.path() / "Sonavex/Models/campplus";

    auto embedder = CampPlusEmbedder::load();
    // The first load has no local bundles and must fetch them.
    EXPECT_GT(hub.requests().size(), 0u);
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));

    // Other repository files may be missing: the two bundles are enough.
    platform::fs::removeAll(folder / "README.txt");
    // Clears the log so the checks below count only new requests.
    hub.clearRequests();
    EXPECT_EQ(CampPlusModels::download(), folder);
    EXPECT_EQ(CampPlusModels::downloadAndLoad().model->configuration().computeUnits, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(hub.requests().empty());

    // Passing true forces a fetch even though both bundles are present.
    CampPlusModels::download(true);
    EXPECT_GT(hub.requests().size(), 0u);
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
}

}  // namespace
}  // namespace sonavex

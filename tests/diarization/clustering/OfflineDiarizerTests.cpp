// The offline diarizer end to end: a WAV file through preparation (segmentation streaming into embedding
// extraction) and clustering, progress, cancellation and stage failures, and model installation with its purge and
// retry.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Sonavex/diarization/clustering/DiarizationDER.hpp"
#include "Sonavex/diarization/clustering/diarizers/OfflineDiarizerManager.hpp"
#include "tests/support/diarization/SortformerFixtures.hpp"
#include "tests/support/diarizers/SyntheticChunkDiarizer.hpp"
#include "tests/support/stages/StagesFixtures.hpp"

namespace sonavex {
namespace {

using testsupport::Voice;

// Registers the test kernels before loading, so the compiled test models in the folder have
// kernels to run on. It then loads the four models and the PLDA psi parameters from that one
// folder.
OfflineDiarizerModels loadSet(const std::filesystem::path& folder) {
    testsupport::registerStagesKernels();
    auto load = [&](const char* name) { return platform::MLModel::load(folder / name); };
    OfflineDiarizerModels models;
    models.segmentationModel = load("Segmentation.mlmodelc");
    models.fbankModel = load("FBank.mlmodelc");
    models.embeddingModel = load("Embedding.mlmodelc");
    models.pldaRhoModel = load("PldaRho.mlmodelc");
    models.pldaPsi = OfflineDiarizerModels::loadPLDAPsi(folder);
    return models;
}

// Owns a temporary folder of generated test models and the models loaded from it. Every manager it
// hands out is initialized with these models, so tests skip model installation.
struct Fixture {
    platform::fs::TemporaryDirectory folder{"offline-diarizer"};
    OfflineDiarizerModels models;
    // A default model set gives working stages. Tests pass an altered set to break a stage.
    explicit Fixture(testsupport::StagesModelSet set = {}) {
        set.write(folder.path());
        models = loadSet(folder.path());
    }
    // Each call builds a separate manager from the given config and the fixture's shared models.
    std::unique_ptr<OfflineDiarizerManager> manager(OfflineDiarizerConfig config = {}) const {
        auto m = std::make_unique<OfflineDiarizerManager>(config);
        m->initialize(models);
        return m;
    }
};

// The standard dialogue plus two more alternating turns, with the last one ending at 39.2 s inside
// a 40 s render.
std::vector<testsupport::DialogueTurn> fortySeconds() {
    auto turns = testsupport::standardDialogue();
    turns.push_back({Voice::low, 30.4, 34.0});
    turns.push_back({Voice::high, 34.4, 39.2});
    return turns;
}

// Lists the files in the temporary directory whose names start with "sonavex-streaming-".
// Comparing this set before and after a call shows whether the call left any such file behind.
std::set<std::filesystem::path> temporaryRawFiles() {
    std::set<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(platform::paths::tempDir())) {
        if (entry.path().filename().string().starts_with("sonavex-streaming-")) files.insert(entry.path());
    }
    return files;
}

TEST(OfflineDiarizer, DiarizesAWavFileAndLeavesNoTemporaryFile) {
    Fixture fixture;
    OfflineDiarizerConfig config;
    config.zeroVoteReembed.enabled = true;  // short turns get an embedding of their own
    auto manager = fixture.manager(config);
    const auto turns = fortySeconds();
    const auto wav = fixture.folder.path() / "dialogue.wav";
    testsupport::writeWav16(wav, testsupport::renderDialogue(turns, 40.0));

    // A temporary folder of this test's own, so other test programs' files cannot come and go in it.
    platform::fs::TemporaryDirectory scratch("offline-diarizer-tmp");
    // TMPDIR points at scratch only for this scope, so both the manager and temporaryRawFiles see
    // the same private directory.
    platform::env::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    const auto before = temporaryRawFiles();
    std::vector<std::pair<int64_t, int64_t>> progress;
    std::mutex progressLock;
    // The callback may be called from the pipeline's worker threads, hence the mutex around the
    // shared vector.
    const auto result = manager->process(wav, [&](int64_t chunk, int64_t total) {
        std::lock_guard lock(progressLock);
        progress.push_back({chunk, total});
    });
    // After a successful run, no streaming file remains in the temporary directory.
    EXPECT_EQ(temporaryRawFiles(), before);

    std::vector<DERSpeakerSegment> reference, hypothesis;
    // Reference labels come from the voice of each rendered turn. DER matching does not depend on
    // the names the diarizer chooses.
    for (const auto& t : turns) reference.emplace_back(t.voice == Voice::low ? "low" : "high", t.start, t.end);
    std::set<std::string> speakers;
    for (const auto& s : result.segments) {
        hypothesis.emplace_back(s.speakerId, s.startTimeSeconds, s.endTimeSeconds);
        speakers.insert(s.speakerId);
    }
    // Exactly two speakers are found, matching the two voices.
    EXPECT_EQ(speakers.size(), 2u);
    EXPECT_LT(DiarizationDER::compute(reference, hypothesis, 0.01, 1.0).der, 0.05);

    // 40 s in steps of 2 s: an estimated 20 chunks, reported in order.
    ASSERT_FALSE(progress.empty());
    // Progress reports arrive as 1, 2, 3 and so on, with a constant total of 20: 40 s is 640000
    // samples, and 640000 / 32000 per step is 20.
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i], (std::pair<int64_t, int64_t>(i + 1, 20)));
    // Timings are present, and loading a file takes measurable time.
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_GT(result.timings->audioLoadingSeconds, 0.0);

    // A missing file fails without leaving anything behind either.
    EXPECT_ANY_THROW(manager->process(fixture.folder.path() / "missing.wav"));
    EXPECT_EQ(temporaryRawFiles(), before);
}

// prepare() takes samples already in memory, so nothing is loaded from a file. The first progress
// report already carries the chunk estimate.
TEST(OfflineDiarizer, ProgressEstimatesAndEmptyAudio) {
    Fixture fixture;
    auto manager = fixture.manager();
    struct Case {
        size_t samples;
        int64_t total;
    };
    // The estimates agree with the sample count divided by the 32000-sample step, rounded up:
    // 960000 gives 30, 1 sample gives 1, and 32001 gives 2 because one sample spills past the
    // first step.
    for (const Case& c : {Case{960000, 30}, Case{1, 1}, Case{32001, 2}}) {
        std::vector<std::pair<int64_t, int64_t>> progress;
        std::mutex lock;
        const auto prepared = manager->prepare(std::vector<float>(c.samples, 0.0f), [&](int64_t chunk, int64_t total) {
            std::lock_guard guard(lock);
            progress.push_back({chunk, total});
        });
        ASSERT_FALSE(progress.empty()) << c.samples;
        EXPECT_EQ(progress.front(), (std::pair<int64_t, int64_t>(1, c.total))) << c.samples;
        // Samples handed in directly report zero audio-loading time.
        EXPECT_EQ(prepared.audioLoadingSeconds, 0.0);
    }
    int calls = 0;
    try {
        // Empty audio fails with noSpeechDetected before any progress is reported; calls stays 0.
        manager->prepare(std::vector<float>{}, [&](int64_t, int64_t) { ++calls; });
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_STREQ(error.what(), "No speech detected in audio");
    }
    EXPECT_EQ(calls, 0);
}

// A failing stage and a cancelled run each end the whole prepare() call with exactly one
// exception.
TEST(OfflineDiarizer, StageFailuresAndCancellationGiveOneError) {
    {
        testsupport::StagesModelSet broken;
        broken.segmentationRank = 4;  // the segmentation stage cannot decode its output
        Fixture fixture(broken);
        auto manager = fixture.manager();
        try {
            manager->prepare(testsupport::renderVoice(Voice::low, 30.0));
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& error) {
            // rfind(prefix, 0) == 0 is a prefix test: the message must start with the segmentation
            // shape error, and any detail after it is free.
            EXPECT_EQ(std::string(error.what()).rfind("Processing failed: Unexpected segmentation output shape", 0), 0u)
                << error.what();
        }
    }
    Fixture fixture;
    auto manager = fixture.manager();
    // The scope makes the token the current cancellation token for this thread while prepare()
    // runs.
    const platform::CancellationToken token;
    platform::CancellationScope scope(token);
    std::atomic<int> chunks{0};
    try {
        manager->prepare(testsupport::renderDialogue(fortySeconds(), 40.0), [&](int64_t, int64_t) {
            // Cancels from inside the third progress report, while the pipeline is still running.
            if (++chunks == 3) token.cancel();
        });
        ADD_FAILURE() << "no error";
    } catch (const platform::CancellationError&) {
        SUCCEED();
    }
    // Both workers have ended: nothing reports progress after the call returned.
    const int seen = chunks.load();
    // At least the three reports before the cancel took effect, and the count no longer changes
    // once prepare() has returned.
    EXPECT_GE(seen, 3);
    EXPECT_EQ(chunks.load(), seen);
}

// prepareModels calls the loader once. If that throws, it deletes the "speaker-diarization" folder
// under the root and tries once more. A second failure is rethrown and leaves no models installed.
TEST(OfflineDiarizer, ModelInstallationPurgesAndRetriesOnce) {
    Fixture fixture;
    platform::fs::TemporaryDirectory root("offline-models-root");
    std::filesystem::create_directories(root.path() / "speaker-diarization");
    // A sibling folder that must survive every purge: only "speaker-diarization" is removed.
    std::filesystem::create_directories(root.path() / "other-repo");
    struct Case {
        int failures;
        bool succeeds;
    };
    // failures is how many leading loader calls throw: none, only the first, or both allowed
    // attempts.
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(c.failures);
        // Recreated for each case, because an earlier case's purge deleted it.
        std::filesystem::create_directories(root.path() / "speaker-diarization");
        OfflineDiarizerManager manager;
        int attempts = 0;
        manager.setModelLoader([&](const std::filesystem::path& directory, const auto&) {
            // The loader receives the root in lexically normalized form.
            EXPECT_EQ(directory, root.path().lexically_normal());
            // attempts is incremented before the message is built, so the first throw says
            // "attempt 1" and the second "attempt 2".
            if (attempts++ < c.failures) throw OfflineDiarizationError::modelNotLoaded("attempt " + std::to_string(attempts));
            return fixture.models;
        });
        if (c.succeeds) {
            manager.prepareModels(root.path());
            EXPECT_TRUE(manager.models().has_value());
        } else {
            try {
                manager.prepareModels(root.path());
                ADD_FAILURE();
            } catch (const OfflineDiarizationError& error) {
                EXPECT_EQ(error.detail(), "attempt 2");  // the second error
            }
            EXPECT_FALSE(manager.models().has_value());
        }
        // Never more than two attempts: one load and one retry.
        EXPECT_EQ(attempts, std::min(c.failures + 1, 2));
        // The folder survives only when the first attempt succeeds, so the purge happens after a
        // failure and before the retry.
        EXPECT_EQ(std::filesystem::exists(root.path() / "speaker-diarization"), c.failures == 0);
        EXPECT_TRUE(std::filesystem::exists(root.path() / "other-repo"));
    }
    // Installed models are kept unless a redownload is forced, which purges first.
    OfflineDiarizerManager manager;
    int attempts = 0;
    manager.setModelLoader([&](const auto&, const auto&) {
        ++attempts;
        return fixture.models;
    });
    // Models installed through initialize() make the next prepareModels() a no-op: the loader is
    // not called and the path is never read.
    manager.initialize(fixture.models);
    manager.prepareModels(root.path() / "never-read");
    EXPECT_EQ(attempts, 0);
    std::filesystem::create_directories(root.path() / "speaker-diarization");
    // The third argument forces a redownload: the folder is purged and the loader runs once, even
    // though models are already installed.
    manager.prepareModels(root.path(), std::nullopt, true);
    EXPECT_EQ(attempts, 1);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "speaker-diarization"));
}

}  // namespace
}  // namespace sonavex

// The sliding-window recognizer with a vocabulary boosting session: the synthetic Parakeet voice says "hello" while
// the synthetic CTC voice spells the vocabulary term "Helo" at the same time, so rescoring replaces the word; a term
// the audio never spells is detected nowhere. Also the recognizer's own download-and-load road through the loopback hub.
#include <gtest/gtest.h>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/asr/streaming/window/SlidingWindowAsrManager.hpp"
#include "tests/support/ctc/SyntheticCtc.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using testsupport::SyntheticCtc;
using testsupport::SyntheticParakeet;

using sonavex::testsupport::B;

// Each test gets a synthetic CTC model and a synthetic Parakeet v3 model, both loaded, under a
// temporary root. XDG_DATA_HOME points into that root while the test runs.
class SlidingWindowBoostingTest : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticCtc::registerKernels();
        // The old value is saved so TearDown can put the environment back as it was.
        previousData = platform::env::get("XDG_DATA_HOME");
        platform::env::set("XDG_DATA_HOME", (root / "data").string());
        // Asked for after XDG_DATA_HOME is set, so the folder it returns lies under this test's
        // root.
        const fs::path ctcFolder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
        SyntheticCtc::writeFolder(ctcFolder);
        // The CTC models are loaded straight from the folder just written into the default cache
        // location.
        ctcModels.emplace(CtcModels::loadDirect(ctcFolder));
        synth.writeFolder(root / "parakeet");
        models.emplace(AsrModels::loadLocal(root / "parakeet", AsrModelVersion::v3));
    }
    void TearDown() override {
        // Restores the saved value, or unsets the variable if it was absent before the test.
        if (previousData) {
            platform::env::set("XDG_DATA_HOME", *previousData);
        } else {
            platform::env::unset("XDG_DATA_HOME");
        }
        fs::remove_all(root);
    }

    // 100000 samples (one window): Parakeet says "hello" (frames 10-19) and "world" (frames 40-41); with `spell`,
    // the CTC voice spells "helo" over frames 10-19, more quietly.
    std::vector<float> audio(bool spell) const {
        // Each mark gives the text, its first frame, its frame count and its amplitude, so "hel"
        // (10-14) and "lo" (15-19) make up the word frames 10-19.
        auto samples = synth.audio({{B + "hel", 10, 5, 0.6f}, {"lo", 15, 5, 0.6f}, {B + "world", 40, 2, 0.6f}}, 100000);
        if (spell) {
            std::vector<int64_t> ids;
            // The CTC token ids are the word-start piece followed by the letters h, e, l, o.
            for (const char* piece : {"\xE2\x96\x81", "h", "e", "l", "o"}) ids.push_back(SyntheticCtc::tokenId(piece));
            auto spoken = SyntheticCtc::say(ids, 10 * SyntheticCtc::samplesPerFrame, 2);
            // 0.12 is well below the Parakeet voice's 0.6, so the main transcription still hears
            // "hello".
            for (auto& s : spoken) s.amplitude = 0.12f;
            const auto ctc = SyntheticCtc::audio(spoken, 100000);
            // The two voices are mixed by adding them sample by sample, up to the shorter of the
            // two signals.
            for (size_t i = 0; i < samples.size() && i < ctc.size(); ++i) samples[i] += ctc[i];
        }
        return samples;
    }

    // Builds a fresh recognizer each time, enables boosting with a single term, streams all the
    // audio as one buffer, finishes, then collects whatever updates are already queued.
    std::vector<SlidingWindowTranscriptionUpdate> run(bool spell, const std::string& term, std::string& transcript) {
        auto recognizer = SlidingWindowAsrManager::make();
        recognizer->loadModels(*models);
        recognizer->configureVocabularyBoosting(CustomVocabularyContext({CustomVocabularyTerm(term)}), *ctcModels);
        EXPECT_TRUE(recognizer->vocabularyBoosting());
        recognizer->startStreaming(AudioSource::microphone);
        auto updates = recognizer->transcriptionUpdates();
        const auto samples = audio(spell);
        // A single 16 kHz mono buffer. Its frame length is set to the full sample count before the
        // samples are copied in.
        auto buffer = AudioPcmBuffer::make(*AudioFormat::standard(16000, 1), static_cast<uint32_t>(samples.size()));
        buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
        std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
        recognizer->streamAudio(buffer);
        transcript = recognizer->finish();
        std::vector<SlidingWindowTranscriptionUpdate> out;
        while (auto u = updates->tryNext()) out.push_back(*u);
        return out;
    }

    // Made when the fixture is constructed, so the path already exists when SetUp writes into it.
    fs::path root = platform::fs::makeTemporaryDirectory("sliding-window-boosting");
    std::optional<std::string> previousData;
    SyntheticParakeet synth{AsrModelVersion::v3};
    std::optional<CtcModels> ctcModels;
    std::optional<AsrModels> models;
};

TEST_F(SlidingWindowBoostingTest, AMisspeltTermIsReplaced) {
    std::string transcript;
    const auto updates = run(true, "Helo", transcript);
    // The 100000 samples fit in a single window, so there is one update.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].text, "Helo world");
    EXPECT_EQ(updates[0].ctcDetectedTerms, std::optional<std::vector<std::string>>({"Helo"}));
    EXPECT_EQ(updates[0].ctcAppliedTerms, std::optional<std::vector<std::string>>({"Helo"}));
    // The update's timings still describe the recognized tokens; the transcript carries the replacement.
    EXPECT_EQ(updates[0].tokenIds.size(), 3u);
    EXPECT_EQ(transcript, "Helo world");
}

TEST_F(SlidingWindowBoostingTest, NothingHeardGivesAnEmptyListAndNoAppliedTerms) {
    std::string transcript;
    const auto updates = run(false, "orbit", transcript);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].text, "hello world");
    // With boosting on, the detected terms are an empty list rather than absent, while the applied
    // terms stay absent.
    ASSERT_TRUE(updates[0].ctcDetectedTerms);  // boosting on: a list, empty
    EXPECT_TRUE(updates[0].ctcDetectedTerms->empty());
    EXPECT_FALSE(updates[0].ctcAppliedTerms);
    EXPECT_EQ(transcript, "hello world");
}

TEST_F(SlidingWindowBoostingTest, DownloadsAndLoadsItsModelsThroughTheHub) {
    // The registry scope points model lookups at the loopback hub for the life of this test.
    testing::LoopbackHub hub;
    testing::RegistryScope registry(hub.baseURL());
    // Offline mode is turned off so that loadModels downloads the models from the hub.
    ModelHub::setOfflineMode(false);
    const Repo repo = AsrModelVersions::repo(AsrModelVersion::v3);
    const fs::path published = root / "hub" / repo.folderName();
    synth.writeFolder(published);
    hub.addTree(repo.remotePath(), published, "", repo.revision());
    // When the pinned revision is not "main", the same tree is also published under "main".
    if (repo.revision() != "main") hub.addTree(repo.remotePath(), published, "", "main");

    auto recognizer = SlidingWindowAsrManager::make();
    int reports = 0;
    // With no local folder given, the recognizer downloads its models; each progress report the
    // callback receives is counted.
    recognizer->loadModels(std::nullopt, [&](const DownloadProgress&) { ++reports; });
    EXPECT_GT(reports, 0);
    // After the download, the int8 encoder files exist in the default v3 cache directory, which
    // lies under this test's XDG_DATA_HOME.
    EXPECT_TRUE(AsrModels::modelsExist(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), AsrModelVersion::v3,
                                       ParakeetEncoderPrecision::int8));
    recognizer->startStreaming(AudioSource::system);
    const auto samples = audio(false);
    auto buffer = AudioPcmBuffer::make(*AudioFormat::standard(16000, 1), static_cast<uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    recognizer->streamAudio(buffer);
    EXPECT_EQ(recognizer->finish(), "hello world");
}

}  // namespace
}  // namespace sonavex

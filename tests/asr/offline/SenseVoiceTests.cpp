// The SenseVoice recognizer on the tone-slot set: CTC collapse, tag removal, the ids sent to the encoder, buckets
// and the frame cap.
#include <gtest/gtest.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/offline/SenseVoice.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/offline/OfflineFixtures.hpp"

namespace sonavex {
namespace {

// ctcCollapse drops blank id 0 and merges runs of an equal id. A blank between two equal ids keeps
// both, so {0,5,5,0,5,7,7} becomes {5,5,7}.
TEST(SenseVoiceDecoding, CtcCollapseAndTagRemoval) {
    const std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> collapse = {
        {{0, 5, 5, 0, 5, 7, 7}, {5, 5, 7}},
        {{}, {}},
        {{0, 0}, {}},
        {{3, 3, 3}, {3}},
        {{3, 4, 3}, {3, 4, 3}},
    };
    for (const auto& [ids, kept] : collapse) EXPECT_EQ(SenseVoiceManager::ctcCollapse(ids), kept);

    // Only "<|…|>" spans whose inner text holds no bar are removed, empty inner text included. An
    // unclosed "<|" stays, and the result is trimmed of surrounding whitespace.
    const std::vector<std::pair<std::string, std::string>> tags = {
        {"<|en|><|NEUTRAL|>hello <|x|>world", "hello world"},
        {"a < b | c", "a < b | c"},
        {"<|a|b|>x", "<|a|b|>x"},  // a tag's text holds no bar
        {"<||>", ""},
        {"  <|en|> tail\t", "tail"},
        {"<|open", "<|open"},
    };
    for (const auto& [text, cleaned] : tags) EXPECT_EQ(SenseVoiceManager::removeTags(text), cleaned) << text;
    EXPECT_EQ(senseVoiceEncoderPrecisionFromRawValue("fp32"), SenseVoiceEncoderPrecision::fp32);
    EXPECT_FALSE(senseVoiceEncoderPrecisionFromRawValue("fp8"));
}

TEST(SenseVoiceRecognition, DesignedAudioAndTheIdsSent) {
    platform::fs::TemporaryDirectory folder("sensevoice");
    testsupport::SyntheticSenseVoiceSet set;
    set.encoderName = "SenseVoiceSmall_fp32";
    set.slotPieces = {{1, "▁hello"}, {2, "▁wor"}, {3, "ld"}};
    set.write(folder.path());
    auto models = SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp32);
    EXPECT_EQ(models.encoder->configuration().computeUnits, platform::MLComputeUnits::all);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder.path(), SenseVoiceEncoderPrecision::fp32));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder.path(), SenseVoiceEncoderPrecision::fp16));
    // The two numbers 3 and 14 reach the encoder as its language and text-normalization ids, as
    // the log below shows.
    SenseVoiceManager manager(std::move(models), 3, 14);

    testsupport::clearOfflineKernelLog();
    // Repeated frames of one tone collapse; a gap between two equal tones keeps both.
    EXPECT_EQ(manager.transcribe(testsupport::toneSlotAudio({1, 2, 3, 3})), "hello worldld");
    auto log = testsupport::offlineKernelLog();
    EXPECT_EQ(log.languages, (std::vector<int32_t>{3}));
    EXPECT_EQ(log.textNorms, (std::vector<int32_t>{14}));
    EXPECT_EQ(log.encoderBuckets, (std::vector<int64_t>{128}));
    // Four slots make 1 + 4 × 5 = 21 frames, in the 128 bucket.
    EXPECT_EQ(log.encoderLengths, (std::vector<int64_t>{21}));

    // 1000 frames: the 1024 bucket; 2000 frames are cut to 1800.
    testsupport::clearOfflineKernelLog();
    EXPECT_EQ(manager.transcribe(std::vector<float>(1000 * testsupport::toneFrameSamples, 0.0f)), "");
    auto longAudio = std::vector<float>(2000 * testsupport::toneFrameSamples, 0.0f);
    const auto early = testsupport::toneSlotAudio({1});
    std::copy(early.begin(), early.end(), longAudio.begin());
    const auto late = testsupport::toneSlotAudio({2});
    // The tone at frame 1900 lies past the 1800-frame cap, so only "hello" is heard.
    std::copy(late.begin(), late.end(), longAudio.begin() + 1900 * testsupport::toneFrameSamples);
    EXPECT_EQ(manager.transcribe(longAudio), "hello");
    log = testsupport::offlineKernelLog();
    EXPECT_EQ(log.encoderBuckets, (std::vector<int64_t>{1024, 1800}));
    EXPECT_EQ(log.encoderLengths, (std::vector<int64_t>{1000, 1800}));

    testsupport::clearOfflineKernelLog();
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");
    // Empty audio runs no model.
    EXPECT_TRUE(testsupport::offlineKernelLog().waveformLengths.empty());

    // Only the fp32 encoder was written, so asking for int8 fails on the name with the _int8
    // suffix.
    testing::expectError<ASRError>([&] { SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::int8); },
                                   ASRError::Kind::processingFailed,
                                   "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_int8");
}

}  // namespace
}  // namespace sonavex

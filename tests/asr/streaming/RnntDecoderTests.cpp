// The end-of-utterance decoder over the synthetic prediction, joint and fused models: symbols per frame, the stop at
// the end-of-utterance token, the state it keeps, the valid-length limit and its checks of model outputs.
#include <gtest/gtest.h>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/streaming/eou/RnntDecoder.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/eou/SyntheticEou.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::MLModel;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testsupport::SyntheticEou;
using testsupport::SyntheticEouOptions;
using sonavex::testing::expectError;

constexpr int32_t kRnntBlank = RnntDecoder::blankId;
constexpr int32_t kRnntEou = RnntDecoder::eouId;

// An encoder output [1, 4, frames] whose frame t holds the symbols of frames[t].
std::shared_ptr<MLMultiArray> encoderOutput(const std::vector<std::vector<int32_t>>& frames) {
    auto out = MLMultiArray::make({1, SyntheticEou::hidden, static_cast<int64_t>(frames.size())},
                                  MLMultiArrayDataType::float32);
    for (size_t t = 0; t < frames.size(); ++t) {
        for (int64_t k = 0; k < 2; ++k) {
            const int32_t v = k < static_cast<int64_t>(frames[t].size()) ? frames[t][static_cast<size_t>(k)] : kRnntBlank;
            out->set({0, k, static_cast<int64_t>(t)}, v);
        }
    }
    return out;
}

class RnntDecoderTest : public ::testing::Test {
protected:
    void SetUp() override { root = platform::fs::makeTemporaryDirectory("rnnt-decoder"); }
    void TearDown() override { fs::remove_all(root); }

    // A decoder over a fresh synthetic folder; `fused` selects the fused model.
    RnntDecoder make(bool fused, SyntheticEouOptions options = {}) {
        const fs::path folder = root / std::to_string(count++);
        SyntheticEou::writeFolder(folder, options);
        return RnntDecoder(MLModel::load(folder / "decoder.mlmodelc"), MLModel::load(folder / "joint_decision.mlmodelc"),
                           fused ? MLModel::load(folder / "decoder_joint_decision_fused.mlmodelc") : nullptr);
    }
    static double kept(const RnntDecoder& d) { return d.hState()->get(int64_t{0}); }

    fs::path root;
    int count = 0;
};

TEST_F(RnntDecoderTest, SymbolsPerFrameAndTheEndOfUtterance) {
    struct Case {
        const char* name;
        std::vector<std::vector<int32_t>> frames;
        std::optional<int64_t> validOutLen;
        int64_t skipFrames;
        DecodeResult expected;
        double keptTokens;  // tokens whose state the decoder kept
        int32_t lastToken;
    };
    const std::vector<Case> cases{
        {"two tokens on one frame, no third request", {{10, 11}, {12}}, std::nullopt, 0, {{10, 11, 12}, {0, 0, 1}, false}, 3, 12},
        {"a token then the end: stop at once", {{10, kRnntEou}, {12}}, std::nullopt, 0, {{10}, {0}, true}, 1, 10},
        {"the end first: nothing changes", {{kRnntEou}, {12}}, std::nullopt, 0, {{}, {}, true}, 0, kRnntBlank},
        {"blank frames emit nothing", {{}, {10}, {}}, std::nullopt, 0, {{10}, {1}, false}, 1, 10},
        {"valid length beyond the frames", {{10}, {11}, {12}}, 9, 0, {{10, 11, 12}, {0, 1, 2}, false}, 3, 12},
        {"valid length 2 of 4 frames", {{10}, {11}, {12}, {13}}, 2, 0, {{10, 11}, {0, 1}, false}, 2, 11},
        {"skipped frames count from the output's start", {{10}, {11}, {12}}, std::nullopt, 1, {{11, 12}, {1, 2}, false}, 2, 12},
        {"skip past the end", {{10}, {11}}, 1, 1, {{}, {}, false}, 0, kRnntBlank},
    };
    for (const bool fused : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fused ? " (fused)" : " (reference)"));
            RnntDecoder decoder = make(fused);
            EXPECT_EQ(decoder.hasFusedModel(), fused);
            // The time offset never moves the frames.
            const auto result = decoder.decodeWithEOU(*encoderOutput(c.frames), 37, c.skipFrames, c.validOutLen);
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(kept(decoder), c.keptTokens);
            EXPECT_EQ(decoder.lastToken(), c.lastToken);
        }
    }
}

TEST_F(RnntDecoderTest, StateCarriesAcrossCallsUntilReset) {
    RnntDecoder decoder = make(false);
    EXPECT_EQ(decoder.lastToken(), kRnntBlank);
    EXPECT_EQ(decoder.hState()->shape(), (std::vector<int64_t>{1, 1, 640}));
    decoder.decodeWithEOU(*encoderOutput({{10}}));
    // The joint is conditioned on the last token of the previous call (10), so the next frame's first request
    // picks its second symbol, and the second request (conditioned on 11) its first.
    EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput({{10, 11}})).tokenIds, (std::vector<int64_t>{11, 10}));
    EXPECT_EQ(kept(decoder), 3);
    decoder.resetState();
    EXPECT_EQ(decoder.lastToken(), kRnntBlank);
    EXPECT_EQ(kept(decoder), 0);
    EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput({{10, 11}})).tokenIds, (std::vector<int64_t>{10, 11}));
}

TEST_F(RnntDecoderTest, APredictionOutputOfSeveralStepsIsCutToItsLast) {
    SyntheticEouOptions options;
    options.decoderSteps = 3;  // earlier steps hold -5; the joint accepts only one step
    RnntDecoder decoder = make(false, options);
    EXPECT_EQ(decoder.decodeWithEOU(*encoderOutput({{10, 11}, {12}})).tokenIds, (std::vector<int64_t>{10, 11, 12}));
}

TEST_F(RnntDecoderTest, OutputsAreCheckedBeforeTheyAreRead) {
    SyntheticEouOptions empty;
    empty.emptyTokenId = true;
    RnntDecoder decoder = make(false, empty);
    expectError<RnntDecoderError>([&] { decoder.decodeWithEOU(*encoderOutput({{10}})); },
                                  RnntDecoderError::Kind::missingOutput,
                                  "RNNT decoder missing expected output: token_id");
    EXPECT_EQ(decoder.lastToken(), kRnntBlank);

    RnntDecoder plain = make(false);
    auto rank2 = MLMultiArray::make({SyntheticEou::hidden, 3}, MLMultiArrayDataType::float32);
    expectError<ASRError>([&] { plain.decodeWithEOU(*rank2); }, ASRError::Kind::processingFailed);
}

}  // namespace
}  // namespace sonavex

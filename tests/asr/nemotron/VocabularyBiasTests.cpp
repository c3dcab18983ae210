// The multilingual engine's vocabulary bias: usable surfaces, piece forms, candidates from the trie and the emitted
// tail, the token choice with its stderr line, and the engine's rebuild rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ml/MultiArray.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/nemotron/NemotronVocabularyBias.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/nemotron/SyntheticNemotron.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Bias = NemotronVocabularyBias;
using platform::env::ScopedEnv;
using testsupport::NemotronModel;
using testsupport::NemotronMultilingualFolderOptions;
using testsupport::SyntheticNemotron;
using M = NemotronModel;

using sonavex::testsupport::B;

// Builds a CustomVocabularyTerm with the weight and aliases left out by default, so each case
// names only what it tests.
CustomVocabularyTerm term(std::string text, std::optional<float> weight = std::nullopt,
                          std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), weight, std::move(aliases));
}

// Reduces a candidate list to its token ids, so the checks ignore order, boosts and repeated ids.
std::set<int64_t> ids(const std::vector<Bias::Candidate>& candidates) {
    std::set<int64_t> out;
    for (const auto& c : candidates) out.insert(c.tokenId);
    return out;
}

// With a default boost of 4.5, the cases expect "ab" and "a b" to yield no surface while "abc"
// does. The alias "k" is dropped while "okay" is kept, and the term text "ok" is not returned
// beside its aliases. A weight of 0 or below drops the term, and a weight of 7 still keeps "New
// York" with its double space as given.
TEST(NemotronVocabularyBiasTest, UsableSurfacesAndBoosts) {
    struct Case {
        CustomVocabularyTerm term;
        std::vector<std::string> surfaces;
    } cases[] = {
        {term("ab"), {}},
        {term("abc"), {"abc"}},
        {term("a b"), {}},
        {term("\xE6\x9D\xB1\xE4\xBA\xAC"), {"\xE6\x9D\xB1\xE4\xBA\xAC"}},  // 東京: two CJK characters
        {term("ok", std::nullopt, std::vector<std::string>{"okay", "k"}), {"okay"}},
        {term("Kubernetes", 0.0f), {}},
        {term("Kubernetes", -2.0f), {}},
        {term("New  York", 7.0f), {"New  York"}},
    };
    // Each failure is tagged with the term's text, so the failing case can be found in the list.
    for (const auto& c : cases) EXPECT_EQ(Bias::usableSurfaces(c.term, 4.5f), c.surfaces) << c.term.text();
    // Weights of 7.0 and 6.5 come back as the 4.5 default, while 6.0 and 2.0 come back unchanged.
    EXPECT_EQ(Bias::termBoost(term("x", 7.0f), 4.5f), 4.5f);
    EXPECT_EQ(Bias::termBoost(term("x", 6.0f), 4.5f), 6.0f);
    EXPECT_EQ(Bias::termBoost(term("x", 6.5f), 4.5f), 4.5f);
    EXPECT_EQ(Bias::termBoost(term("x", 2.0f), 4.5f), 2.0f);
    // The piece form lowercases, drops the doubled space and puts U+2581 before each word: "New
    // York" becomes "▁new▁york".
    const std::u32string newYork = U"\u2581new\u2581york";
    EXPECT_EQ(Bias::pieceForm("New  York"), std::vector<char32_t>(newYork.begin(), newYork.end()));
    // CJK text gets no word markers: the space is dropped and the three characters follow one
    // another.
    const auto cjk = Bias::pieceForm("\xE6\x9D\xB1\xE4\xBA\xAC \xE9\x83\xBD");
    EXPECT_EQ(cjk, (std::vector<char32_t>{U'\u6771', U'\u4EAC', U'\u90FD'}));
    // make yields nothing when no term survives: "ab" has no usable surface and "x" has a negative
    // weight.
    EXPECT_FALSE(Bias::make({term("ab"), term("x", -1.0f)}, {{1, "ab"}}));
}

TEST(NemotronVocabularyBiasTest, KubernetesCandidatesFollowTheTail) {
    // Pieces 6 ("<de>") and 9 ("cat") are not part of "kubernetes"; they test the language tag and
    // an unrelated word.
    const std::map<int64_t, std::string> pieces{{1, B + "k"},   {2, B + "ku"}, {3, "ber"}, {4, "net"},
                                                {5, "es"},      {6, "<de>"},   {7, B + "KUB"}, {8, "b"},
                                                {9, B + "cat"}};
    auto bias = Bias::make({term("Kubernetes")}, pieces);
    ASSERT_TRUE(bias);
    // Word-initial single letters do not start a term; "▁KUB" normalises to "▁kub".
    EXPECT_EQ(ids(bias->candidates()), (std::set<int64_t>{2, 7}));
    // After "ku" the continuations "ber" (3) and "b" (8) join the fresh starts 2 and 7; "net" (4)
    // waits until "ber" is emitted.
    bias->observe(2);
    EXPECT_EQ(ids(bias->candidates()), (std::set<int64_t>{2, 3, 7, 8}));
    // A language tag changes neither the tail nor the memoised list.
    const auto* before = &bias->candidates();
    bias->observe(6);
    // Comparing addresses shows that the memoised list was kept rather than rebuilt.
    EXPECT_EQ(&bias->candidates(), before);
    // The tail now reads "kuber" with the tag skipped, so "net" (4) is offered and "ber" and "b"
    // are not.
    bias->observe(3);
    EXPECT_EQ(ids(bias->candidates()), (std::set<int64_t>{2, 4, 7}));
    bias->observe(9);  // an unrelated word: back to the fresh starts
    EXPECT_EQ(ids(bias->candidates()), (std::set<int64_t>{2, 7}));
    // However many pieces are observed, the tail never grows past tailCap.
    EXPECT_LE(bias->tail().size(), bias->tailCap());
    bias->resetMatchState();
    EXPECT_TRUE(bias->tail().empty());

    // Terms whose first scalar is CJK take single-character pieces from the start.
    auto cjk = Bias::make({term("\xE6\x9D\xB1\xE4\xBA\xAC")}, {{10, "\xE6\x9D\xB1"}, {11, "\xE4\xBA\xAC"}});
    ASSERT_TRUE(cjk);
    // Only the first character's piece (10) can start the term; 11 is offered only after 10 has
    // been seen.
    EXPECT_EQ(ids(cjk->candidates()), (std::set<int64_t>{10}));
    cjk->observe(10);
    EXPECT_EQ(ids(cjk->candidates()), (std::set<int64_t>{10, 11}));

    // Of two terms proposing one id, the larger boost wins.
    auto two = Bias::make({term("Kubernetes", 2.0f), term("kubectl", 5.0f)}, pieces);
    ASSERT_TRUE(two);
    // Both terms start with piece 2 ("ku"); the fresh-start map keeps the 5.0 of "kubectl" over
    // the 2.0 of "Kubernetes".
    EXPECT_EQ(two->freshStartCandidates().at(2), 5.0f);
}

// Each call to variant writes a new synthetic model folder under one temporary root, named by a
// rising counter so folders never clash.
class NemotronBiasEngineTest : public ::testing::Test {
protected:
    // The synthetic kernels are registered before any test loads a model.
    void SetUp() override { SyntheticNemotron::registerKernels(); }
    // Resetting the log state after each test makes the next test read SONAVEX_BIAS_LOG afresh.
    void TearDown() override {
        fs::remove_all(root);
        resetNemotronBiasLogForTesting();
    }
    fs::path variant(std::set<NemotronModel> models) {
        NemotronMultilingualFolderOptions options;
        options.models = std::move(models);
        const fs::path out = root / ("v" + std::to_string(counter++));
        SyntheticNemotron::writeMultilingualFolder(out, options);
        return out;
    }
    // Logits over the synthetic vocabulary and blank, all at -5 but the given values.
    static std::shared_ptr<platform::MLMultiArray> logits(std::map<int64_t, float> values) {
        // The last index, multilingualVocab, is the blank. Setting by flat id works because every
        // dimension but the last is 1.
        auto out = platform::MLMultiArray::make({1, 1, 1, SyntheticNemotron::multilingualVocab + 1},
                                                platform::MLMultiArrayDataType::float32);
        out->fill(-5.0);
        for (const auto& [id, v] : values) out->set(id, v);
        return out;
    }

    fs::path root = platform::fs::makeTemporaryDirectory("nemotron-bias");
    int counter = 0;
};

TEST_F(NemotronBiasEngineTest, ABoostedCandidateBeatsTheBlankOnlyWhenItScoresHigher) {
    const int64_t blank = SyntheticNemotron::multilingualVocab;
    const int64_t kube = SyntheticNemotron::tokenId(B + "kube");
    StreamingNemotronMultilingualAsrManager engine;
    engine.setCustomVocabulary({term("Kubernetes")});  // before loading: takes effect with the models
    // The vocabulary is stored, but no bias exists until the models are loaded.
    EXPECT_FALSE(engine.hasVocabularyBias());
    engine.loadModels(variant({M::encoder, M::decoderJointNoEncProj}));
    EXPECT_TRUE(engine.hasVocabularyBias());
    // With the decoderJointNoEncProj layout the bias does not ask for the logits decoder.
    EXPECT_FALSE(engine.vocabularyBiasPrefersLogits());

    // "no" switches the log on (see the switch test). The reset makes the switch read this value
    // now.
    ScopedEnv log("SONAVEX_BIAS_LOG", "no");
    resetNemotronBiasLogForTesting();
    ::testing::internal::CaptureStderr();
    // The default boost of 4.5 lifts kube from -1.0 to 3.5, which is above the blank's 2.0.
    EXPECT_EQ(engine.selectToken(*logits({{blank, 2.0f}, {kube, -1.0f}})), kube);  // 3.5 > 2.0
    // The line gives the plain choice and the boosted choice, each with its raw, unboosted logit.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bias-flip: '<blank>'(2.0) -> '" + B + "kube'(-1.0)\n");

    engine.setCustomVocabulary({term("Kubernetes", 3.0f)});
    ::testing::internal::CaptureStderr();
    // A weight of 3.0 lifts kube from -1.0 to exactly 2.0, which ties the blank, so nothing flips
    // and nothing is logged.
    EXPECT_EQ(engine.selectToken(*logits({{blank, 2.0f}, {kube, -1.0f}})), blank);  // 2.0 is not above 2.0
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // An empty vocabulary removes the bias, so the plain maximum decides: 2.0 beats 1.9.
    engine.setCustomVocabulary({});
    EXPECT_FALSE(engine.hasVocabularyBias());
    EXPECT_EQ(engine.selectToken(*logits({{blank, 2.0f}, {kube, 1.9f}})), blank);
}

TEST_F(NemotronBiasEngineTest, TheLogSwitchIsReadOncePerProcess) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    } cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"FALSE", false},
                 {"False", false},      {"no", true}, {"1", true},  {"yes", true}};
    for (const auto& c : cases) {
        ScopedEnv set("SONAVEX_BIAS_LOG", c.value);
        // Resetting makes the first reading happen under this case's value.
        resetNemotronBiasLogForTesting();
        EXPECT_EQ(nemotronBiasLogEnabled(), c.on) << c.value.value_or("(unset)");
        // The first reading holds for the rest of the process.
        ScopedEnv flipped("SONAVEX_BIAS_LOG", c.on ? "0" : "1");
        EXPECT_EQ(nemotronBiasLogEnabled(), c.on);
    }
}

TEST_F(NemotronBiasEngineTest, AnArgmaxOnlyVariantLoadsTheLogitsDecoderForTheBias) {
    StreamingNemotronMultilingualAsrManager engine;
    // The folder holds both the argmax decoder and the logits decoder.
    engine.loadModels(variant({M::encoder, M::decoderJointArgmax, M::decoderJoint}));
    EXPECT_FALSE(engine.loadedModels().decoderJoint);  // the argmax model wins the layout
    // Setting a vocabulary loads the logits decoder, which the bias needs for full scores.
    engine.setCustomVocabulary({term("Kubernetes")});
    EXPECT_TRUE(engine.loadedModels().decoderJoint);
    EXPECT_TRUE(engine.hasVocabularyBias());
    EXPECT_TRUE(engine.vocabularyBiasPrefersLogits());

    StreamingNemotronMultilingualAsrManager without;
    // With no logits decoder in the folder, the vocabulary cannot build a bias and no decoder is
    // loaded.
    without.loadModels(variant({M::encoder, M::decoderJointArgmax}));
    without.setCustomVocabulary({term("Kubernetes")});
    EXPECT_FALSE(without.hasVocabularyBias());
    EXPECT_FALSE(without.loadedModels().decoderJoint);
}

}  // namespace
}  // namespace sonavex

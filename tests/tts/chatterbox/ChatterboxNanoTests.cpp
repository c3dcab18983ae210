// Chatterbox Nano's byte-level BPE tokenizer, punctuation normaliser, sampler and output capacity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/system/Error.hpp"
#include "Sonavex/hub/names/ChatterboxNanoOutputCapacity.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoSynthesizer.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxNanoTokenizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/chatterbox/SyntheticChatterboxNano.hpp"

namespace sonavex {
namespace {

using testing::caughtError;
using Ids = std::vector<std::int64_t>;
using Nano = testsupport::SyntheticChatterboxNano;
constexpr float kInf = std::numeric_limits<float>::infinity();

const ChatterboxNanoTokenizer& nanoTokenizer() {
    static const ChatterboxNanoTokenizer t =
        ChatterboxNanoTokenizer::fromContents(Nano::vocabJson(), Nano::mergesText(), Nano::addedTokensJson());
    return t;
}

TEST(ChatterboxNanoTokenizerTest, Encoding) {
    const auto& v = nanoTokenizer().vocab();
    EXPECT_EQ(nanoTokenizer().encode("Hello world"), (Ids{v.at("Hello"), v.at("\u0120world")}));
    EXPECT_EQ(nanoTokenizer().encode("Hello world."), (Ids{v.at("Hello"), v.at("\u0120world"), v.at(".")}));
    // Added tokens are split out first, wherever they stand.
    EXPECT_EQ(nanoTokenizer().encode("a[laugh]b<|endoftext|>"), (Ids{v.at("a"), 300, v.at("b"), 301}));
    // Bytes of other scripts become their byte symbols.
    EXPECT_EQ(nanoTokenizer().encode("\xC3\xA9"), (Ids{0xC3, 0xA9}));
    EXPECT_TRUE(nanoTokenizer().encode("").empty());
    // Ill-formed UTF-8 reads as U+FFFD, as the tokenizer's own character split reads it.
    EXPECT_EQ(nanoTokenizer().encode("Hello\xC3 world"), nanoTokenizer().encode("Hello\uFFFD world"));

    // The longest added token first; symbols missing from the vocabulary are skipped.
    const auto t = ChatterboxNanoTokenizer::fromContents(R"({"a": 0, "b": 1, "c": 2, "d": 3})", "",
                                                         R"({"ab": 10, "abc": 11})");
    EXPECT_EQ(t.encode("abcd"), (Ids{11, 3}));
    // Past a budget, encoding stops one id beyond it.
    EXPECT_EQ(t.encode("abcdabcdabcd", 2), (Ids{11, 3, 11}));
    EXPECT_EQ(t.encode("abcd", 5), (Ids{11, 3}));
    EXPECT_EQ(t.encode("xaby"), (Ids{10}));
    EXPECT_EQ(t.addedTokens().front().content, "abc");
}

TEST(ChatterboxNanoTokenizerTest, FileAndValidationFailures) {
    using Kind = ChatterboxError::Kind;
    const struct {
        std::string vocab, added, detail;
    } cases[] = {
        {"[]", "{}", "vocab.json: not an object"},
        {R"({"a": 1.5})", "{}", "vocab.json: non-integer id for 'a'"},
        {R"({"a": true})", "{}", "vocab.json: non-integer id for 'a'"},
        {"{}", "[1]", "added_tokens.json: not an object"},
        {"{}", R"({"x": "1"})", "added_tokens.json: non-integer id for 'x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        if (auto e = caughtError<ChatterboxError>([&] { ChatterboxNanoTokenizer::fromContents(c.vocab, "", c.added); })) {
            EXPECT_EQ(e->kind(), Kind::malformedAsset);
            EXPECT_EQ(e->detail(), c.detail);
        }
    }
    EXPECT_THROW(ChatterboxNanoTokenizer::fromContents("{", "", "{}"), platform::Error);

    EXPECT_NO_THROW(nanoTokenizer().validate(302));
    if (auto e = caughtError<ChatterboxError>([&] { nanoTokenizer().validate(301); })) {
        EXPECT_EQ(e->detail(), "added-token id 301 for '<|endoftext|>' outside 0..<301");
    }
    if (auto e = caughtError<ChatterboxError>([&] { nanoTokenizer().validate(264); })) {
        EXPECT_EQ(e->detail(), "vocab id 264 for '\u0120world' outside 0..<264");
    }
}

TEST(ChatterboxNanoTokenizerTest, PunctuationNormaliser) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "You need to add some text for me to talk."},
        {"hello   world", "Hello world."},
        {"  hello", "hello."},
        {"Wait\u2026", "Wait,"},
        {"Time: now", "Time, now."},
        {"\u201Cword\u201D", "\"word\"."},
        {"Hi!", "Hi!"},
        {"Why?", "Why?"},
        {"   \n", ""},
        {"a;b", "A;b."},
        {"x , y", "X, y."},
        {"it\u2019s", "It's."},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(c.in), c.out) << c.in;
    EXPECT_TRUE(nanoTokenizer().encode(ChatterboxNanoTokenizer::puncNorm("  \t ")).empty());
}

TEST(ChatterboxNanoSamplerTest, FilterStagesAndDraw) {
    SplitMix64 rng(1);
    const auto run = [&](std::vector<float> logits, std::vector<std::int64_t> generated, float temperature,
                         std::int64_t topK, float topP, float penalty) {
        ChatterboxNanoSynthesizer::sample(logits, generated, temperature, topK, topP, penalty, rng);
        return logits;
    };
    // Penalty 1.2 at temperature 1: 2.4 becomes 2.0, -2.0 becomes -2.4; ids not generated keep their score.
    const auto penalised = run({2.4f, -2.0f, 1.0f}, {0, 1, 0}, 1.0f, 0, 1.0f, 1.2f);
    EXPECT_FLOAT_EQ(penalised[0], 2.0f);
    EXPECT_FLOAT_EQ(penalised[1], -2.4f);
    EXPECT_EQ(penalised[2], 1.0f);
    // Top-k keeps every score equal to the k-th largest.
    EXPECT_EQ(run({3, 5, 5, 1}, {}, 1.0f, 1, 1.0f, 1.0f), (std::vector<float>{-kInf, 5, 5, -kInf}));
    EXPECT_EQ(run({3, 5, 4, 1}, {}, 1.0f, 2, 1.0f, 1.0f), (std::vector<float>{-kInf, 5, 4, -kInf}));
    // k of 0 or of the vocabulary size filters nothing.
    EXPECT_EQ(run({3, 5, 4, 1}, {}, 1.0f, 0, 1.0f, 1.0f), (std::vector<float>{3, 5, 4, 1}));
    EXPECT_EQ(run({3, 5, 4, 1}, {}, 1.0f, 4, 1.0f, 1.0f), (std::vector<float>{3, 5, 4, 1}));
    // Top-p of 0 keeps only the most probable token; 0.5 keeps the prefix that reaches it.
    EXPECT_EQ(run({1, 3, 2}, {}, 1.0f, 0, 0.0f, 1.0f), (std::vector<float>{-kInf, 3, -kInf}));
    const auto nucleus = run({std::log(0.3f), std::log(0.45f), std::log(0.25f)}, {}, 1.0f, 0, 0.7f, 1.0f);
    EXPECT_EQ(nucleus[2], -kInf);
    EXPECT_TRUE(std::isfinite(nucleus[0]) && std::isfinite(nucleus[1]));
    // The running mass stops where it reaches top-p exactly: four equal tokens at 0.5 keep two, not three.
    EXPECT_EQ(run({0, 0, 0, 0}, {}, 1.0f, 0, 0.5f, 1.0f), (std::vector<float>{0, 0, -kInf, -kInf}));
    // Penalties leave filtered scores alone; temperature 0 leaves scores unscaled.
    EXPECT_EQ(run({3, 5, 4, 1}, {0}, 0.0f, 1, 1.0f, 2.0f), (std::vector<float>{-kInf, 5, -kInf, -kInf}));

    // The draw: target = sum × u over exp(L - max), walked from index 0; one uniform per draw.
    int counts[2] = {0, 0};
    for (int i = 0; i < 2000; ++i) {
        std::vector<float> logits = {0.0f, std::log(3.0f)};
        SplitMix64 copy = rng;
        const float u = static_cast<float>(copy.nextUniform());
        const float p0 = 1.0f / 3.0f;  // exp(0 - ln 3)
        const std::int64_t expected = (1.0f / 3.0f + 1.0f) * u - p0 <= 0 ? 0 : 1;
        const auto token = ChatterboxNanoSynthesizer::sample(logits, {}, 1.0f, 0, 1.0f, 1.0f, rng);
        EXPECT_EQ(token, expected);
        EXPECT_EQ(rng.state, copy.state);
        ++counts[token];
    }
    EXPECT_NEAR(counts[1] / 2000.0, 0.75, 0.05);
}

TEST(ChatterboxNanoCapacityTest, RawValuesBucketsAndBudget) {
    EXPECT_EQ(ChatterboxNanoOutputCapacity::fromRawValue("extended"), ChatterboxNanoOutputCapacity::extended);
    EXPECT_EQ(ChatterboxNanoOutputCapacity::fromRawValue("standard"), ChatterboxNanoOutputCapacity::standard);
    EXPECT_FALSE(ChatterboxNanoOutputCapacity::fromRawValue("Extended"));
    EXPECT_FALSE(ChatterboxNanoOutputCapacity::fromRawValue(""));
    const ChatterboxNanoOutputCapacity standard = ChatterboxNanoOutputCapacity::standard;
    const ChatterboxNanoOutputCapacity extended = ChatterboxNanoOutputCapacity::extended;
    EXPECT_EQ(standard.flowTokenBucket(), 500);
    EXPECT_EQ(extended.melFrameBucket(), 2000);
    EXPECT_EQ(extended.flowBundle(), "FlowMean-N1000-fp16.mlmodelc");
    EXPECT_EQ(standard.vocoderBundle(), "HiFT-T1000-fp16.mlmodelc");
    const struct {
        ChatterboxNanoOutputCapacity capacity;
        std::int64_t prompt, budget;
    } budgets[] = {{standard, 150, 347}, {extended, 150, 847}, {standard, 497, 0},
                   {standard, 600, 0},   {standard, 0, 497},   {extended, 997, 0}};
    for (const auto& b : budgets) EXPECT_EQ(b.capacity.generationBudget(b.prompt), b.budget) << b.prompt;
}

}  // namespace
}  // namespace sonavex

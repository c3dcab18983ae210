// The rescorer over hand-made CTC matrices: configuration and adaptive boost, word timings, the constrained-CTC
// comparison (with untrusted timings), admission thresholds, the two passes, the rescue and arbitration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

#include "Sonavex/vocabulary/VocabularyRescorer.hpp"
#include "tests/support/rescoring/RescoringFixtures.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

using R = VocabularyRescorer;
using Range = VocabularyRescorer::Range;
using Origin = VocabularyRescorer::CandidateOrigin;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
namespace fx = testsupport::rescoring;
using sonavex::testsupport::B;
// Non-finite values used for the broken-timing cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// adaptiveCbw with the second field 3 and the third 4, read from the cases as reference count and
// taper pivot. Below the pivot the boost is scaled by (tokens/pivot)^2, with zero treated as one:
// 1, 2 and 3 tokens give b/16, b/4 and 9b/16. Above the reference count it grows as b·(1 +
// 0.3·log2(tokens/3)), so 6 tokens give 1.3b and 12 give 1.6b. With the first field false the
// boost stays b.
TEST(RescorerConfig, AdaptiveBoost) {
    const float b = 2.0f;
    const R::Config taper{true, 3, 4, 2.0f, 0, 0, true};
    // Four tokens exceed the reference count 3, so growth applies: 2 × (1 + 0.3 × log2(4/3)) ≈
    // 2.249.
    const float grown4 = b * (1.0f + 0.3f * std::log2(4.0f / 3.0f));
    struct Case {
        R::Config config;
        int64_t tokens;
        float expected;
    } cases[] = {
        {taper, 0, b / 16}, {taper, 1, b / 16}, {taper, 2, b / 4}, {taper, 3, 9 * b / 16},
        {taper, 4, grown4},  // at the pivot: not tapered, grown
        {{true, 3, 1, 2.0f, 0, 0, true}, 3, b},
        {{true, 3, 1, 2.0f, 0, 0, true}, 4, grown4},
        {{true, 3, 1, 2.0f, 0, 0, true}, 6, 1.3f * b},
        {{true, 3, 1, 2.0f, 0, 0, true}, 12, 1.6f * b},
        {{true, 1, 4, 2.0f, 0, 0, true}, 2, b / 4},  // the taper wins over the growth below the pivot
        {{false, 3, 4, 2.0f, 0, 0, true}, 1, b},
        {{false, 3, 4, 2.0f, 0, 0, true}, 12, b},
    };
    // The tolerance of 1e-5 absorbs float rounding in log2 and in the power.
    for (const auto& c : cases) {
        EXPECT_NEAR(c.config.adaptiveCbw(b, c.tokens), c.expected, 1e-5f) << c.tokens;
    }
}

TEST(RescorerConfig, DefaultsReadTheEnvironmentOnceInAChild) {
    // The defaults are a process-wide value fixed on first use, so each environment runs in a forked child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After the first defaults() call the pivot variable is changed to 9, yet both reads report 4,
    // so the value is fixed on first use. The multi-word similarity, never set, stays 0 while the
    // single-word one takes 0.6, and "off" disables the rescue.
    EXPECT_EXIT(
        {
            setenv("SONAVEX_CBW_TAPER_PIVOT", "4", 1);
            setenv("SONAVEX_CBW_TAPER_EXP", "1.5", 1);
            setenv("SONAVEX_SPOTTER_MIN_SIM", "0.6", 1);
            setenv("SONAVEX_SPOTTER_RESCUE", "off", 1);
            const R::Config first = R::Config::defaults();
            setenv("SONAVEX_CBW_TAPER_PIVOT", "9", 1);
            const bool ok = first.shortTermCbwTaperPivot == 4 && first.shortTermCbwTaperExponent == 1.5f &&
                            first.spotterRescueMinSimilarity == 0.6f &&
                            first.spotterRescueMultiWordMinSimilarity == 0.0f && !first.spotterRescueEnabled &&
                            R::Config::defaults().shortTermCbwTaperPivot == 4;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Unparseable values fall back to defaults: "four" leaves the pivot at 1 and "maybe" leaves
    // the rescue on. The remaining fields show the defaults: adaptive thresholds on, reference
    // count 3, exponent 2.
    EXPECT_EXIT(
        {
            setenv("SONAVEX_CBW_TAPER_PIVOT", "four", 1);
            setenv("SONAVEX_SPOTTER_RESCUE", "maybe", 1);
            const R::Config c = R::Config::defaults();
            std::exit(c.shortTermCbwTaperPivot == 1 && c.spotterRescueEnabled && c.useAdaptiveThresholds &&
                              c.referenceTokenCount == 3 && c.shortTermCbwTaperExponent == 2.0f
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Ranges are half-open indices into the token list and count blanks and pads, so "is" after one
// blank gets {3, 4}. A word whose pieces are split by a blank keeps its text and times but loses
// its range. Leading-space pieces split words too, and empty or blank-only words are dropped.
TEST(RescorerWordTimings, GroupsTokensIntoWords) {
    // Only the piece and times vary; the other two fields are fixed at 0 and 1.0f.
    auto t = [](std::string piece, double s, double e) { return TokenTiming{std::move(piece), 0, s, e, 1.0f}; };
    using W = R::WordTiming;
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<W> expected;
    } cases[] = {
        {"pieces join, boundaries split",
         {t(B + "neb", 0, 1), t("ula", 1, 2), t(" is", 2, 3)},
         {W{"nebula", 0, 2, Range{0, 2}}, W{"is", 2, 3, Range{2, 3}}}},
        {"a blank inside a word removes its token range only",
         {t(B + "neb", 0, 1), t("<blank>", 1, 1.5), t("ula", 1.5, 2), t(B + "is", 2, 3)},
         {W{"nebula", 0, 2, std::nullopt}, W{"is", 2, 3, Range{3, 4}}}},
        {"a blank between words is harmless",
         {t(B + "a", 0, 1), t("<pad>", 1, 2), t(B + "b", 2, 3)},
         {W{"a", 0, 1, Range{0, 1}}, W{"b", 2, 3, Range{2, 3}}}},
        {"only blanks and pads give no words", {t("<blank>", 0, 1), t("<pad>", 1, 2), t("", 2, 3)}, {}},
        {"a first token without a boundary opens a word",
         {t("neb", 0, 1), t("ula", 1, 2)},
         {W{"nebula", 0, 2, Range{0, 2}}}},
        {"a bare boundary opens an empty word the next piece replaces",
         {t(B, 0, 1), t("cat", 1, 2)},
         {W{"cat", 1, 2, Range{1, 2}}}},
        {"blank-only words are dropped, text is trimmed",
         {t(B + " ", 0, 1), t(B + "cat\t", 1, 2)},
         {W{"cat", 1, 2, Range{1, 2}}}},
    };
    // The case name labels each mismatch.
    for (const auto& c : cases) EXPECT_EQ(R::buildWordTimings(c.tokens), c.expected) << c.name;
}

// A candidate for `term` over the one word `phrase` spanning [start, end].
R::CTCMatchCandidate candidate(const std::string& phrase, const std::string& term, double start, double end,
                               int64_t spanLength = 1) {
    R::CTCMatchCandidate c;
    c.origin = Origin::termCentricSingleWord;
    c.originalPhrase = phrase;
    c.vocabTerm = term;
    // The vocabulary tokens are the fixtures' tokenizer encoding of the term, so the comparison
    // uses the same pieces the matrices are spelled in.
    c.vocabTokens = fx::tokenizer()->encode(term);
    c.similarity = 0.8f;
    c.spanLength = spanLength;
    // Span indices just count 0 to spanLength − 1.
    for (int64_t i = 0; i < spanLength; ++i) c.spanIndices.push_back(i);
    c.spanStartTime = start;
    c.spanEndTime = end;
    return c;
}

// "nebula" is spoken at frames 10..13 and the window 0.8–1.12 s with a 0.5 s margin covers them.
// The term scores near 0, the original word scores negative, and the 3.0 boost is applied
// unchanged. The replacement takes the capital of "Nebulo".
TEST(RescorerEvaluation, ComparesTermAndOriginalInTheWindow) {
    auto r = fx::rescorer({fx::term("nebula")});
    const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 40);  // frames 10..13
    const auto result = r.evaluateCTCMatch(candidate("Nebulo", "nebula", 0.8, 1.12), matrix, fx::frameSeconds, 3.0f, 0.5);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_TRUE(result.shouldReplace);
    EXPECT_EQ(result.replacement, "Nebula");  // capitalised as the replaced word
    ASSERT_TRUE(result.rawVocabularyCTCScore && result.rawOriginalCTCScore && result.effectiveBoost);
    EXPECT_GT(*result.rawVocabularyCTCScore, -0.01f);
    EXPECT_FLOAT_EQ(*result.effectiveBoost, 3.0f);
    EXPECT_FLOAT_EQ(result.boostedVocabScore, *result.rawVocabularyCTCScore + 3.0f);
    // The reason gives the term's score first, then the original's negative score, each with two
    // decimals.
    EXPECT_TRUE(std::regex_match(result.reason, std::regex(R"(CTC-vs-CTC: 'nebula'=\d+\.\d\d > 'Nebulo'=-\d+\.\d\d)")))
        << result.reason;

    // A window that misses the spoken term: the term cannot beat itself being absent plus nothing.
    const auto far = r.evaluateCTCMatch(candidate("Nebulo", "nebula", 2.5, 2.9), fx::spell({}, 60), fx::frameSeconds,
                                        0.0f, 0.1);
    EXPECT_FALSE(far.shouldReplace);
}

// The phrase equals the term, so both sides score alike; the strict comparison fails and the
// reason shows " <= ".
TEST(RescorerEvaluation, EqualScoresKeepTheOriginal) {
    auto r = fx::rescorer({fx::term("cat")});
    const auto matrix = fx::spell(fx::sayPieces({B + "cat"}, 5), 20);
    const auto result = r.evaluateCTCMatch(candidate("cat", "cat", 0.4, 0.56), matrix, fx::frameSeconds, 0.0f, 0.2);
    EXPECT_TRUE(result.comparisonWasPerformed);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_NE(result.reason.find(" <= "), std::string::npos) << result.reason;
}

TEST(RescorerEvaluation, AContinuationFormThatOnlyTiesKeepsTheOwnTokens) {
    // Every log-probability 0: the term's own tokens (▁neb ula) and its continuation form (n e b ula) both score 0.
    // The tie keeps the own two tokens, so the boost is that of two tokens, not the grown boost of four.
    auto r = fx::rescorer({fx::term("nebula")});
    auto matrix = fx::spell({}, 20);
    for (auto& row : matrix) std::fill(row.begin(), row.end(), 0.0f);
    const auto result =
        r.evaluateCTCMatch(candidate("nebulo", "nebula", 0.4, 1.0), matrix, fx::frameSeconds, 2.0f, 0.2);
    ASSERT_TRUE(result.rawVocabularyCTCScore && result.effectiveBoost);
    EXPECT_EQ(*result.rawVocabularyCTCScore, 0.0f);
    EXPECT_EQ(*result.effectiveBoost, r.config.adaptiveCbw(2.0f, 2));
    EXPECT_NE(*result.effectiveBoost, r.config.adaptiveCbw(2.0f, 4));
}

TEST(RescorerEvaluation, WindowIsClampedToTheMatrix) {
    auto r = fx::rescorer({fx::term("nebula")});
    // Spoken at the very start and at the very end: margins reaching past either end are cut, not refused.
    for (const auto& [frame, start] : {std::pair<int64_t, double>{0, 0.0}, std::pair<int64_t, double>{16, 1.28}}) {
        const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, frame), 20);
        const auto result =
            r.evaluateCTCMatch(candidate("nebulo", "nebula", start, start + 0.3), matrix, fx::frameSeconds, 1.0f, 5.0);
        ASSERT_TRUE(result.rawVocabularyCTCScore) << frame;
        EXPECT_GT(*result.rawVocabularyCTCScore, -0.01f) << frame;
        EXPECT_TRUE(result.shouldReplace) << frame;
    }
}

TEST(RescorerEvaluation, UntrustedTimingsNeverReplace) {
    auto r = fx::rescorer({fx::term("nebula")});
    const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 40);
    struct Case {
        const char* name;
        double start, end, frameDuration, margin;
    } cases[] = {
        {"NaN start", kNaN, 1.1, 0.08, 0.5},
        {"infinite end", 0.8, kInf, 0.08, 0.5},
        {"NaN margin", 0.8, 1.1, 0.08, kNaN},
        {"zero frame duration", 0.8, 1.1, 0.0, 0.5},
        {"negative frame duration", 0.8, 1.1, -0.08, 0.5},
        {"NaN frame duration", 0.8, 1.1, kNaN, 0.5},
        {"times beyond 64-bit frames", 1e300, 1e300, 0.08, 0.5},
        {"unordered times", 3.0, 0.1, 0.08, 0.0},
    };
    for (const auto& c : cases) {
        const auto result = r.evaluateCTCMatch(candidate("nebulo", "nebula", c.start, c.end), matrix, c.frameDuration,
                                               4.5f, c.margin);
        EXPECT_FALSE(result.shouldReplace) << c.name;
        EXPECT_FALSE(result.rawVocabularyCTCScore) << c.name;
        EXPECT_FALSE(result.rawOriginalCTCScore) << c.name;
    }
    // A negative start is only clamped to frame 0.
    const auto early = r.evaluateCTCMatch(candidate("nebulo", "nebula", -5.0, 1.1), matrix, 0.08, 4.5f, 0.5);
    EXPECT_TRUE(early.shouldReplace);
}

// Without a tokenizer no comparison runs, the original score stays infinite, and the replacement
// is the term in its own lower case.
TEST(RescorerEvaluation, NoTokenizerAndReasonRewording) {
    auto r = fx::rescorer({fx::term("nebula")});
    r.ctcTokenizer = nullptr;
    const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 40);
    const auto result = r.evaluateCTCMatch(candidate("Nebulo", "nebula", 0.8, 1.1), matrix, 0.08, 4.5f, 0.5);
    EXPECT_FALSE(result.comparisonWasPerformed);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_EQ(result.reason, "No tokenizer available");
    EXPECT_EQ(result.replacement, "nebula");  // no capitalisation without a comparison
    EXPECT_TRUE(std::isinf(result.originalScore));

    // nonNumericComparisonReason rewrites reasons carrying -inf. An unperformed comparison keeps
    // "No tokenizer available" but otherwise reports missing evidence. A performed one says passed
    // or rejected according to `passed`.
    struct Case {
        const char* reason;
        bool performed, passed;
        const char* expected;
    } cases[] = {
        {"No tokenizer available", false, false, "No tokenizer available"},
        {"CTC-vs-CTC: 'a'=1.00 > 'b'=-inf", false, false,
         "CTC comparison unavailable: required finite score evidence was missing"},
        {"CTC-vs-CTC: 'a'=1.00 > 'b'=-inf", true, true,
         "CTC comparison passed: one or more finite diagnostic scores were unavailable"},
        {"CTC-vs-CTC: 'a'=-inf <= 'b'=1.00", true, false,
         "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
    };
    for (const auto& c : cases) EXPECT_EQ(R::nonNumericComparisonReason(c.reason, c.performed, c.passed), c.expected);
}

// Only the first word's initial decides capitalisation, and a two-word span switches the reason to
// the multi-word prefix.
TEST(RescorerEvaluation, CapitalisationFollowsTheFirstWordOnly) {
    auto r = fx::rescorer({fx::term("nebula")});
    const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 40);
    const auto upper = r.evaluateCTCMatch(candidate("Neb ula", "nebula", 0.8, 1.1, 2), matrix, 0.08, 4.5f, 0.5);
    const auto lower = r.evaluateCTCMatch(candidate("neb Ula", "nebula", 0.8, 1.1, 2), matrix, 0.08, 4.5f, 0.5);
    EXPECT_EQ(upper.replacement, "Nebula");
    EXPECT_EQ(lower.replacement, "nebula");
    EXPECT_EQ(upper.reason.rfind("CTC-vs-CTC (multi-word): ", 0), 0u) << upper.reason;
}

// Base phrases of the candidates the term-centric pass evaluates for `text` (one word per 0.4 s).
std::vector<std::string> evaluated(const R& r, const std::string& text, float minSimilarity = 0.5f,
                                   std::vector<int64_t>* spans = nullptr) {
    // Each word gets 0.4 s. The matrix is 100 silent frames, since only which candidates are
    // collected matters here, not their scores.
    const auto words = fx::evenlyTimed(text, 0.4);
    const auto out = r.ctcTokenEvaluateCandidates(text, fx::tokens(words), fx::spell({}, 100), 0.08, 4.5f, 0.5,
                                                  minSimilarity);
    std::vector<std::string> phrases;
    for (const auto& c : out.candidates) {
        phrases.push_back(c.basePhrase);
        // The span in words is the width of the half-open word range.
        if (spans) spans->push_back(c.wordRange.upperBound - c.wordRange.lowerBound);
    }
    return phrases;
}

// Each case runs the term-centric pass at the default 0.5 floor and lists the base phrases
// evaluated; an empty list means no candidate was produced. The 0.3 given to fx::term is the
// term's own minimum, which the short-word rule overrides.
TEST(RescorerThresholds, StopwordShortWordAndMultiWordRules) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        CustomVocabularyTerm term;
        const char* text;
        V expected;
    } cases[] = {
        {"a one-word stopword is never a candidate", fx::term("then"), "the", {}},
        {"a short word needs 0.8 even below the term's own minimum", fx::term("nebula", {}, 0.3f), "nebu", {}},
        {"a five-character word is not short", fx::term("nebula", {}, 0.3f), "nebul", {"nebul"}},
        {"the rapy runs together into therapy, needing 0.85", fx::term("therapy"), "the rapy", {"the rapy"}},
        {"the rupo stays below the raised 0.85", fx::term("therapy"), "the rupo", {}},
        {"without a stopword the floor is 0.55", fx::term("therapy"), "tho rupo", {"tho rupo"}},
        {"new alone is a stopword", fx::term("news"), "new", {}},
        {"new inside a span does not raise the threshold", fx::term("newsroom"), "new sroon", {"new sroon", "sroon"}},
    };
    for (const auto& c : cases) {
        const auto r = fx::rescorer({c.term});
        EXPECT_EQ(evaluated(r, c.text), c.expected) << c.name;
    }
}

TEST(RescorerTermCentric, SpanLengthsFollowTheMultiWordForms) {
    std::vector<int64_t> spans;
    // Only a two-word form: spans of two and three words, never one or four.
    const auto twoWord = fx::rescorer({fx::term("red cat")});
    // Five alternating words give many windows; every collected span must be two or three words
    // wide.
    evaluated(twoWord, "red cap red cap red", 0.5f, &spans);
    ASSERT_FALSE(spans.empty());
    for (int64_t s : spans) EXPECT_TRUE(s == 2 || s == 3) << s;
    // A four-word form with a two-word alias: four-word spans are tried too.
    spans.clear();
    const auto fourWord = fx::rescorer({fx::term("one two three four", {"one two"})});
    // With a two-word alias present, at least one four-word span is evaluated for the four-word
    // form.
    evaluated(fourWord, "one two three fore", 0.5f, &spans);
    EXPECT_NE(std::find(spans.begin(), spans.end(), 4), spans.end());
    // A five-word term is out of reach of the multi-word spans, but its one-word alias is still a candidate.
    spans.clear();
    const auto fiveWord = fx::rescorer({fx::term("one two three four five", {"quintet"})});
    // Only "quintel" is evaluated, as a one-word span; no multi-word window reaches the five-word
    // text.
    EXPECT_EQ(evaluated(fiveWord, "one two three four fife quintel", 0.5f, &spans),
              std::vector<std::string>{"quintel"});
    EXPECT_EQ(spans, std::vector<int64_t>{1});
}

// The term's length decides how many adjacent words may run together: seven characters allow pairs
// only, eight allow triples. In the last case "nebula" itself is the term, so "nebul nebula" is
// not joined and only "nebul" is tried.
TEST(RescorerTermCentric, CompoundsOfAdjacentWords) {
    struct Case {
        const char* name;
        const char* term;
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"seven characters: two words run together, not three", "kalimba", "ka lim ba", {"ka lim", "lim ba"}},
        {"eight characters: three words run together", "kalimbas", "ka lim bas", {"ka lim bas", "lim bas"}},
        {"the next word alone is the term: no compound", "nebula", "nebul nebula", {"nebul"}},
    };
    for (const auto& c : cases) {
        const auto r = fx::rescorer({fx::term(c.term)});
        EXPECT_EQ(evaluated(r, c.text), c.expected) << c.name;
    }
    // A word equal to another term is left to that term; an alias of the same term is a candidate.
    const auto r = fx::rescorer({fx::term("nebula", {"nebyula"}), fx::term("nebulo")});
    const auto phrases = evaluated(r, "nebulo nebyula");
    // The alias is offered once, under "nebula"; "nebulo" equals a term and is never a candidate.
    EXPECT_EQ(std::count(phrases.begin(), phrases.end(), "nebyula"), 1);  // for "nebula" only, as its alias
    EXPECT_EQ(std::count(phrases.begin(), phrases.end(), "nebulo"), 0);
}

// Similarity is set on both the pending entry and its candidate, and the span length is taken from
// the indices.
R::PendingReplacement pending(int64_t id, float similarity, std::vector<int64_t> span) {
    R::PendingReplacement p;
    p.candidateID = id;
    p.similarity = similarity;
    p.candidate.similarity = similarity;
    p.candidate.spanLength = static_cast<int64_t>(span.size());
    p.candidate.spanIndices = std::move(span);
    return p;
}

TEST(RescorerArbitration, BucketsThenShorterSpansThenSimilarity) {
    struct Case {
        const char* name;
        std::vector<R::PendingReplacement> input;
        std::vector<int64_t> acceptedIds;
    } cases[] = {
        {"0.81 and 0.79 share bucket 16: the shorter span wins", {pending(0, 0.81f, {0, 1}), pending(1, 0.79f, {1})}, {1}},
        {"equal spans: the higher similarity wins", {pending(0, 0.79f, {1}), pending(1, 0.81f, {1})}, {1}},
        {"0.90 (bucket 18) beats 0.84 (17) despite a longer span", {pending(0, 0.84f, {1}), pending(1, 0.90f, {0, 1})}, {1}},
        {"full ties keep collection order", {pending(0, 0.8f, {2}), pending(1, 0.8f, {2})}, {0}},
        {"disjoint spans are all accepted", {pending(0, 0.6f, {0}), pending(1, 0.9f, {2, 3})}, {1, 0}},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> ids;
        for (const auto& p : R::arbitratePendingReplacements(c.input, {})) ids.push_back(*p.candidateID);
        EXPECT_EQ(ids, c.acceptedIds) << c.name;
    }
    // Occupied words block whatever covers them.
    EXPECT_TRUE(R::arbitratePendingReplacements({pending(0, 0.9f, {3})}, {3}).empty());
}

// Words 1..3 collapse into the single replacement, and their commas and "!" go with them. The
// result records the candidate's original phrase, the result's replacement, boost and reason, and
// a 0 original score. The replaced set gains every covered index.
TEST(RescorerFinalisation, SpansCollapseAndTextIsRebuilt) {
    auto r = fx::rescorer({});
    std::vector<R::ModifiedWord> words{{"A", 0, 1}, {"neb,", 1, 2}, {"u", 2, 3}, {"la!", 3, 4}, {"end", 4, 5}};
    auto p = pending(0, 0.9f, {1, 2, 3});
    p.candidate.originalPhrase = "neb, u la!";
    p.result.replacement = "nebula";
    p.result.boostedVocabScore = 1.5f;
    p.result.reason = "why";
    std::set<int64_t> replaced;
    std::vector<R::RescoringResult> results;
    const auto out = r.finalizeReplacements({p}, words, replaced, results, nullptr);
    EXPECT_EQ(out.text, "A nebula end");  // punctuation goes with the replaced words, no double blanks
    EXPECT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0], (R::RescoringResult{"neb, u la!", 0.0f, "nebula", 1.5f, true, "why"}));
    EXPECT_EQ(replaced, (std::set<int64_t>{1, 2, 3}));

    // Nothing accepted: still rebuilt with single blanks.
    const auto words2 = fx::evenlyTimed("some   spaced text", 0.4);
    const auto plain = fx::rescorer({fx::term("zzzzzz")}).ctcTokenRescore("some   spaced  text", fx::tokens(words2),
                                                                         fx::spell({}, 50), 0.08, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(plain.text, "some spaced text");
    EXPECT_FALSE(plain.wasModified);
    // Empty timings or matrix: the transcript as it is.
    EXPECT_EQ(fx::rescorer({}).ctcTokenRescore("a  b", {}, fx::spell({}, 5), 0.08, 4.5f, 0.5, 0.5f).text, "a  b");
    EXPECT_EQ(fx::rescorer({}).ctcTokenRescore("a  b", fx::tokens(words2), {}, 0.08, 4.5f, 0.5, 0.5f).text, "a  b");
}

TEST(RescorerRescue, WordsUnderADetection) {
    const auto words = fx::wordTimings({{"alpha", 0.0, 1.0}, {"beta", 2.0, 3.0}, {"gamma", 3.0, 4.0}});
    struct Case {
        const char* name;
        double start, end;
        std::vector<int64_t> expected;
    } cases[] = {
        {"overlapping two words", 2.5, 3.5, {1, 2}},
        {"touching a word's end", 0.5, 1.0, {0}},
        {"start not below end", 2.0, 2.0, {}},
        {"NaN start", kNaN, 3.0, {}},
    };
    // Overlap selects words, so touching alpha's end at 1.0 still counts. A zero-length or NaN
    // detection selects none, even at beta's start.
    for (const auto& c : cases) EXPECT_EQ(R::wordIndices(words, c.start, c.end, 0.5), c.expected) << c.name;
    // A detection in a pause: alpha's midpoint is 0.3; centred 0.3 s away it anchors there, 0.6 s away it is dropped.
    const auto pause = fx::wordTimings({{"alpha", 0.0, 0.6}, {"beta", 2.2, 3.0}});
    // The pause cases fit the last argument 0.5 acting as the largest distance to a word's
    // midpoint: 0.3 is within it and 0.6 is not.
    EXPECT_EQ(R::wordIndices(pause, 0.55, 0.65, 0.5), (std::vector<int64_t>{0}));
    EXPECT_EQ(R::wordIndices(pause, 0.85, 0.95, 0.5), (std::vector<int64_t>{}));
    // Unordered word times: the walk stops at the first word starting after the detection, and only the leading
    // run of consecutive indices counts.
    const auto unordered = fx::wordTimings({{"a", 1.0, 2.0}, {"b", 5.0, 6.0}, {"c", 1.5, 2.5}});
    EXPECT_EQ(R::wordIndices(unordered, 1.2, 2.2, 0.5), (std::vector<int64_t>{0}));
    const auto gap = fx::wordTimings({{"a", 1.0, 2.0}, {"b", 0.0, 0.5}, {"c", 1.5, 2.5}});
    EXPECT_EQ(R::wordIndices(gap, 1.2, 2.2, 0.5), (std::vector<int64_t>{0}));
    // An empty word list has no nearest word.
    EXPECT_FALSE(R::nearestWord({}, 1.0));
}

// Rescue candidates evaluated when "nebula" is spoken at frames 10..13 over the given words.
std::vector<R::CandidateEvidence> rescued(const std::vector<fx::TimedWord>& words, int repetitions = 1) {
    // The second argument enables the rescue. Each repetition of "nebula" starts 8 frames after
    // the previous one, from frame 10.
    auto r = fx::rescorer({fx::term("nebula")}, true);
    std::vector<fx::SpelledPiece> pieces;
    for (int i = 0; i < repetitions; ++i) {
        const auto said = fx::sayPieces({B + "neb", "ula"}, 10 + 8 * i);
        pieces.insert(pieces.end(), said.begin(), said.end());
    }
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w.text;
    const auto out =
        r.ctcTokenEvaluateCandidates(text, fx::tokens(words), fx::spell(pieces, 60), fx::frameSeconds, 4.5f, 0.5, 0.5f);
    std::vector<R::CandidateEvidence> rescue;
    for (const auto& c : out.candidates) {
        // Only rescue candidates are kept, so term-centric matches of the same words are ignored.
        if (c.origin == Origin::spotterRescue) rescue.push_back(c);
    }
    return rescue;
}

TEST(RescorerRescue, AnchorsDetectionsToFourWordsAtMost) {
    // Words laid evenly inside the detection's own time span.
    const auto r = fx::rescorer({fx::term("nebula")}, true);
    // The spotter runs directly with a −10 threshold to obtain the detection's own start and end,
    // and the words are then placed inside that span.
    const auto detections = r.spotter.spotKeywordsFromLogProbs(fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 60),
                                                               fx::frameSeconds, r.vocabulary, -10.0f)
                                .detections;
    ASSERT_FALSE(detections.empty());
    const double start = detections[0].startTime, end = detections[0].endTime;
    auto inside = [&](int n) {
        std::vector<fx::TimedWord> words;
        const double step = (end - start) / n;
        for (int i = 0; i < n; ++i) {
            // Each word is shrunk by 1 ms at both ends, so neighbours and the detection edges
            // never touch.
            words.push_back({std::string("x") + static_cast<char>('a' + i), start + step * i + 0.001,
                             start + step * (i + 1) - 0.001});
        }
        return words;
    };
    const auto four = rescued(inside(4));
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].basePhrase, "xa xb xc xd");
    EXPECT_EQ(four[0].wordRange, (Range{0, 4}));
    // Five words under one detection exceed the limit and produce no rescue.
    EXPECT_TRUE(rescued(inside(5)).empty());
    // Stopwords alone are never rescued; with one other word they may be.
    EXPECT_TRUE(rescued({{"the", start, end}}).empty());
    // "the" alone is never rescued; together with "nebo" the pair yields one candidate.
    EXPECT_EQ(rescued({{"the", start, start + 0.05}, {"nebo", start + 0.06, end}}).size(), 1u);
    // The words already say the term: nothing to rescue.
    EXPECT_TRUE(rescued({{"Nebula", start, end}}).empty());
}

TEST(RescorerRescue, ADuplicateDetectionIsEvaluatedOnce) {
    // Spoken twice inside one long word: two detections, one key.
    const auto twice = rescued({{"zzz", 0.0, 0.7}, {"qqqqq", 0.75, 2.5}}, 2);
    ASSERT_EQ(twice.size(), 1u);
    // The single candidate covers the long word, not "zzz".
    EXPECT_EQ(twice[0].basePhrase, "qqqqq");
}

// "qqqqq" is far from every term: with the rescue off it yields nothing, so the one candidate
// comes from the rescue. Eleven terms disable the rescue even when it is enabled.
TEST(RescorerRescue, OnlySmallVocabulariesAndOnlyWhenEnabled) {
    std::vector<CustomVocabularyTerm> eleven{fx::term("nebula")};
    for (const char* t : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii", "jjjj"}) {
        eleven.push_back(fx::term(t));
    }
    const std::vector<fx::TimedWord> words{{"qqqqq", 0.75, 1.2}};
    const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 40);
    for (const auto& [terms, rescue, expected] :
         {std::tuple{std::vector<CustomVocabularyTerm>{fx::term("nebula")}, true, size_t{1}},
          std::tuple{std::vector<CustomVocabularyTerm>{fx::term("nebula")}, false, size_t{0}},
          std::tuple{eleven, true, size_t{0}}}) {
        const auto r = fx::rescorer(terms, rescue);
        const auto out = r.ctcTokenEvaluateCandidates("qqqqq", fx::tokens(words), matrix, fx::frameSeconds, 4.5f, 0.5, 0.5f);
        EXPECT_EQ(out.candidates.size(), expected) << terms.size() << " terms, rescue " << rescue;
    }
}

TEST(RescorerWordCentric, LinearAndTreeModesAgreeOnTheReplacement) {
    const auto words = fx::wordTimings({{"We", 0.0, 0.5}, {"saw", 0.5, 0.78}, {"Nebulo", 0.8, 1.12}, {"today", 1.2, 1.6}});
    const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 40);
    auto r = fx::rescorer({fx::term("nebula"), fx::term("orbit")});
    // useBKTree is set but no tree is built yet, so the first run goes linear; the tree built
    // below gives the second run.
    r.useBKTree = true;
    const auto linear = r.rescoreWithConstrainedCTCWordCentric("We saw Nebulo today", words, matrix, 0.08, 4.5f,
                                                               0.5, 0.5f, nullptr);
    r.bkTree = BKTree(r.vocabulary.terms);
    const auto tree = r.rescoreWithConstrainedCTCWordCentric("We saw Nebulo today", words, matrix, 0.08, 4.5f, 0.5,
                                                             0.5f, nullptr);
    EXPECT_EQ(linear.text, "We saw Nebula today");
    // The whole outputs must match, not just the text.
    EXPECT_EQ(tree, linear);
    // ctcTokenRescore follows useBKTree.
    EXPECT_EQ(r.ctcTokenRescore("We saw Nebulo today",
                                fx::tokens({{"We", 0.0, 0.5}, {"saw", 0.5, 0.78}, {"Nebulo", 0.8, 1.12},
                                            {"today", 1.2, 1.6}}),
                                matrix, 0.08, 4.5f, 0.5, 0.5f)
                  .text,
              "We saw Nebula today");
}

TEST(RescorerCandidateMatching, RadiusFromTheSearchFloorIsCapped) {
    // "nezzzz" is four edits from "nebula" (similarity 0.33): admitted by a term minimum of 0.3, found by a tree
    // search only when the radius (0.7 × 6 = 4) is not capped below 4.
    auto r = fx::rescorer({fx::term("nebula", {}, 0.3f)});
    r.useBKTree = true;
    // Without a built tree the search is linear, and the term minimum 0.3 admits similarity 0.33.
    EXPECT_EQ(r.findCandidateTermsForWord("nezzzz", {}, 0.52f, 0.3f).size(), 1u);  // linear: no tree yet
    r.bkTree = BKTree(r.vocabulary.terms);
    EXPECT_TRUE(r.findCandidateTermsForWord("nezzzz", {}, 0.52f, 0.3f).empty());     // cap 3
    r.bkTreeMaxDistance = 10;
    EXPECT_EQ(r.findCandidateTermsForWord("nezzzz", {}, 0.52f, 0.3f).size(), 1u);
    // A floor of 0.52 leaves a radius below four edits, so the tree search misses "nezzzz".
    EXPECT_TRUE(r.findCandidateTermsForWord("nezzzz", {}, 0.52f, 0.52f).empty());    // floor 0.52: radius 2
    // An empty word gives no candidates even when next words are supplied.
    EXPECT_TRUE(r.findCandidateTermsForWord("", {"x"}, 0.52f, 0.3f).empty());
}

TEST(RescorerCandidateMatching, LinearModeSpansAndOrder) {
    auto r = fx::rescorer({fx::term("nebula"), fx::term("red cat")});
    // No tree is built, so these searches run in linear mode even though useBKTree is set.
    r.useBKTree = true;
    using M = std::vector<std::tuple<std::string, float, int64_t>>;
    auto run = [&](const std::string& w, const std::vector<std::string>& next) {
        M out;
        for (const auto& m : r.findCandidateTermsForWord(w, next, 0.5f, std::nullopt)) {
            out.emplace_back(m.term.text(), m.similarity, m.spanLength);
        }
        return out;
    };
    // Two halves of a compound: the joined text matches exactly; the length factor is 1.
    const auto halves = run("neb", {"ula"});
    ASSERT_FALSE(halves.empty());
    // "neb" + "ula" equals the term exactly, so the match has similarity 1.0 over two words.
    EXPECT_EQ(halves.front(), (std::tuple<std::string, float, int64_t>{"nebula", 1.0f, 2}));
    // A two-word term comes from the word and the next one, never from the first word alone.
    const auto red = run("red", {"cat"});
    ASSERT_FALSE(red.empty());
    EXPECT_EQ(red.front(), (std::tuple<std::string, float, int64_t>{"red cat", 1.0f, 2}));
    EXPECT_TRUE(run("red", {}).empty());
    // join3 shorter than 6 characters is never tried: "ne"+"b"+"u" has 4.
    for (const auto& m : run("ne", {"b", "u"})) EXPECT_NE(std::get<2>(m), 3);
    // Equal similarity: the longer span first.
    auto tie = fx::rescorer({fx::term("abcd"), fx::term("abxy")});
    tie.useBKTree = true;
    // A floor of 0.0 keeps every match, so the whole ordering can be checked: similarity
    // descending, with ties put longer span first.
    const auto ordered = tie.findCandidateTermsForWord("abcd", {"xy"}, 0.0f, std::nullopt);
    for (size_t i = 1; i < ordered.size(); ++i) {
        EXPECT_TRUE(ordered[i - 1].similarity > ordered[i].similarity ||
                    (ordered[i - 1].similarity == ordered[i].similarity &&
                     ordered[i - 1].spanLength >= ordered[i].spanLength));
    }
}

// With the rescue on, every pairing of broken token times and frame durations (0, negative, NaN,
// infinite) leaves "Nebulo" unchanged. Neither entry point throws.
TEST(RescorerSafety, RescoreNeverThrowsOnUntrustedTimings) {
    const auto matrix = fx::spell(fx::sayPieces({B + "neb", "ula"}, 10), 40);
    auto r = fx::rescorer({fx::term("nebula")}, true);
    const std::vector<std::vector<TokenTiming>> timings{
        {TokenTiming{B + "Nebulo", 0, kNaN, kNaN, 1}},
        {TokenTiming{B + "Nebulo", 0, -kInf, kInf, 1}},
        {TokenTiming{B + "Nebulo", 0, 5.0, -3.0, 1}},
        {TokenTiming{B + "Nebulo", 0, 1e308, 1e308, 1}},
    };
    for (const auto& t : timings) {
        for (double frame : {0.08, 0.0, -1.0, kNaN, kInf}) {
            R::RescoreOutput out;
            EXPECT_NO_THROW(out = r.ctcTokenRescore("Nebulo", t, matrix, frame, 4.5f, 0.5, 0.5f));
            EXPECT_EQ(out.text, "Nebulo") << t[0].startTime << " frame " << frame;
            EXPECT_NO_THROW(r.ctcTokenEvaluateCandidates("Nebulo", t, matrix, frame, 4.5f, 0.5, 0.5f));
        }
    }
}

}  // namespace
}  // namespace sonavex

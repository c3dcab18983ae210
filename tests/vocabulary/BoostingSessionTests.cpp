// The boosting session, the evidence entry point and the Canary keyword booster end to end over the synthetic CTC
// model folder: designed audio spells a term while the token timings spell a near miss.
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/system/Env.hpp"
#include "Sonavex/vocabulary/CanaryKeywordBooster.hpp"
#include "Sonavex/vocabulary/VocabularyBoostingSession.hpp"
#include "tests/support/ctc/SyntheticCtc.hpp"
#include "tests/support/rescoring/RescoringFixtures.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
namespace fx = testsupport::rescoring;
using testsupport::SyntheticCtc;
using R = VocabularyRescorer;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
using sonavex::testsupport::B;
// A synthetic frame is F samples long, so frame k starts at sample k × F.
constexpr int64_t F = SyntheticCtc::samplesPerFrame;

class BoostingSessionTest : public ::testing::Test {
protected:
    // Each test writes the synthetic CTC folder into its own root, named by process id and test
    // name, with XDG_DATA_HOME pointed there. The default cache directory then falls inside that
    // root.
    void SetUp() override {
        SyntheticCtc::registerKernels();
        root = fs::temp_directory_path() / ("boosting-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The old value is kept so TearDown can restore it or unset the variable.
        previousData = platform::env::get("XDG_DATA_HOME");
        platform::env::set("XDG_DATA_HOME", (root / "data").string());
        // This is resolved after the variable is set, so the cache directory lands under the
        // test's root.
        folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
        SyntheticCtc::writeFolder(folder);
        models.emplace(CtcModels::loadDirect(folder));
    }
    // Restores the environment before deleting the root, so later tests see the original data
    // directory.
    void TearDown() override {
        if (previousData) {
            platform::env::set("XDG_DATA_HOME", *previousData);
        } else {
            platform::env::unset("XDG_DATA_HOME");
        }
        fs::remove_all(root);
    }

    // 4 s of audio (50 frames) speaking the given pieces, each two frames long, from the given frames.
    static std::vector<float> audio(const std::vector<std::pair<std::vector<std::string>, int64_t>>& words) {
        std::vector<testsupport::SpokenToken> spoken;
        for (const auto& [pieces, frame] : words) {
            std::vector<int64_t> ids;
            for (const auto& p : pieces) ids.push_back(SyntheticCtc::tokenId(p));
            // Each word's pieces start at its frame and last two frames each.
            const auto said = SyntheticCtc::say(ids, frame * F, 2);
            spoken.insert(spoken.end(), said.begin(), said.end());
        }
        return SyntheticCtc::audio(spoken, 50 * F);
    }
    // The terms carry only their text, so the session has to tokenise them itself.
    static CustomVocabularyContext plain(const std::vector<std::string>& texts) {
        std::vector<CustomVocabularyTerm> terms;
        for (const auto& t : texts) terms.emplace_back(t);
        return CustomVocabularyContext(std::move(terms));
    }

    fs::path root, folder;
    std::optional<std::string> previousData;
    // Held as an optional so the models can be loaded in SetUp, after the folder has been written.
    std::optional<CtcModels> models;
};

// "Nebulo" sits where the audio says "nebula" (frames 10..13); "cab" where it says "cab" (frames 20..23).
const std::vector<fx::TimedWord> kWords{{"We", 0.0, 0.3},       {"saw", 0.32, 0.7}, {"the", 0.72, 0.78},
                                        {"Nebulo", 0.8, 1.12},  {"cab", 1.6, 1.88}, {"tonight", 2.0, 2.5}};

TEST_F(BoostingSessionTest, ReplacesTheNearMissAndListsTheTerm) {
    // The session tokenises both terms with the folder's tokenizer.
    const VocabularyBoostingSession session(plain({"nebula", "orbit"}), *models);
    // Terms without ids were tokenised with the folder's tokenizer.
    const auto tokenizer = CtcTokenizer::load(folder);
    ASSERT_EQ(session.vocabulary().terms.size(), 2u);
    EXPECT_EQ(session.vocabulary().terms[0].ctcTokenIds(), tokenizer->encode("nebula"));
    EXPECT_EQ(session.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.5f, 4.5f}));

    // The audio says "nebula" at frame 10 (0.8 s) and "cab" at frame 20 (1.6 s); these are the
    // times of "Nebulo" and "cab" in kWords.
    const auto samples = audio({{{B + "neb", "ula"}, 10}, {{B + "ca", "b"}, 20}});
    const auto out = session.rescore("We saw the Nebulo, cab tonight.", fx::tokens(kWords), samples);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "We saw the Nebula cab tonight");  // rebuilt from the words; "cab" and "tonight" untouched
    EXPECT_TRUE(out->wasModified);
    ASSERT_EQ(out->replacements.size(), 1u);
    EXPECT_EQ(out->replacements[0].originalWord, "Nebulo");
    EXPECT_EQ(out->replacements[0].replacementWord, "Nebula");
    // Detected terms are reported in lower case, once each; "orbit" is in the vocabulary but was
    // not heard.
    EXPECT_EQ(out->detectedTerms, (std::vector<std::string>{"nebula"}));
}

TEST_F(BoostingSessionTest, AStopwordAloneIsNeverReplaced) {
    const VocabularyBoostingSession session(plain({"cat"}), *models);
    const auto samples = audio({{{B + "cat"}, 10}});
    // "can" (0.8..0.96 s) sits where "cat" is spoken. The term is detected, yet that word is left
    // alone.
    const std::vector<fx::TimedWord> words{{"I", 0.0, 0.5}, {"can", 0.8, 0.96}, {"go", 1.2, 1.5}};
    const auto out = session.rescore("I can go", fx::tokens(words), samples);
    ASSERT_TRUE(out);  // the term was heard
    EXPECT_EQ(out->text, "I can go");
    EXPECT_FALSE(out->wasModified);
    EXPECT_EQ(out->detectedTerms, (std::vector<std::string>{"cat"}));
}

TEST_F(BoostingSessionTest, ATermAlreadyWrittenGivesTheInputText) {
    const VocabularyBoostingSession session(plain({"nebula"}), *models);
    const auto samples = audio({{{B + "neb", "ula"}, 10}});
    const std::vector<fx::TimedWord> words{{"the", 0.4, 0.7}, {"nebula", 0.8, 1.12}, {"glows", 1.2, 1.6}};
    // The text comes back exactly as given, double space and "!" included. Nothing is rebuilt when
    // nothing changes.
    const auto out = session.rescore("the  nebula glows!", fx::tokens(words), samples);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "the  nebula glows!");
    EXPECT_FALSE(out->wasModified);
    EXPECT_TRUE(out->replacements.empty());
    EXPECT_EQ(out->detectedTerms, (std::vector<std::string>{"nebula"}));
}

TEST_F(BoostingSessionTest, AbsentResults) {
    const auto samples = audio({{{B + "neb", "ula"}, 10}});
    const auto tokens = fx::tokens(kWords);
    const VocabularyBoostingSession session(plain({"nebula"}), *models);
    // Missing token timings or missing audio each give no result.
    EXPECT_FALSE(session.rescore("We saw the Nebulo", {}, samples));
    EXPECT_FALSE(session.rescore("We saw the Nebulo", tokens, {}));
    // A damaged encoder: the spotter fails, the caller keeps its transcript.
    CtcModels damaged = *models;
    // Using the mel model as the encoder makes spotting fail. The session then returns no result
    // instead of throwing.
    damaged.encoder = damaged.melSpectrogram;
    const VocabularyBoostingSession broken(plain({"nebula"}), damaged);
    EXPECT_FALSE(broken.rescore("We saw the Nebulo", tokens, samples));
    // No terms left in force.
    const VocabularyBoostingSession empty(plain({}), *models);
    EXPECT_TRUE(empty.vocabulary().terms.empty());
    EXPECT_FALSE(empty.rescore("We saw the Nebulo", tokens, samples));
}

TEST_F(BoostingSessionTest, CreationNeedsTheTokenizer) {
    // Without tokenizer.json the session cannot tokenise its terms and throws CtcTokenizer::Error.
    fs::remove(folder / "tokenizer.json");
    EXPECT_THROW(VocabularyBoostingSession(plain({"nebula"}), *models), CtcTokenizer::Error);
    // Terms that all carry ids need no tokenisation, but the rescorer still loads its tokenizer.
    std::vector<CustomVocabularyTerm> withIds{CustomVocabularyTerm("nebula", std::nullopt, std::nullopt,
                                                                   std::nullopt, std::vector<int64_t>{30, 33})};
    // The ids spare the tokenising of terms, but building the rescorer still needs the tokenizer
    // file, so this throws too.
    EXPECT_THROW(VocabularyBoostingSession(CustomVocabularyContext(withIds), *models), CtcTokenizer::Error);
}

TEST_F(BoostingSessionTest, DetectedTermsOncePerLowerCasedTextInTimeOrder) {
    auto detection = [](const std::string& text, double start) {
        CtcKeywordSpotter::KeywordDetection d{CustomVocabularyTerm(text)};
        d.startTime = start;
        return d;
    };
    // Texts are grouped case-insensitively and ordered by each group's earliest start: nebula at
    // 0.5 comes before orbit at 0.7.
    EXPECT_EQ(VocabularyBoostingSession::detectedTermTexts(
                  {detection("orbit", 2.0), detection("Nebula", 1.0), detection("nebula", 0.5), detection("orbit", 0.7),
                   detection("NEBULA", 0.5)}),
              (std::vector<std::string>{"nebula", "orbit"}));
}

TEST_F(BoostingSessionTest, EvidenceOfTheSameInput) {
    const VocabularyBoostingSession session(plain({"nebula", "cat"}), *models);
    const auto samples = audio({{{B + "neb", "ula"}, 10}, {{B + "ca", "b"}, 20}});
    // Log-probs are spotted once and shared by the evaluation and the rescore, so both judge the
    // same evidence.
    const auto spotted = session.spotter().spotKeywordsWithLogProbs(samples, session.vocabulary());
    const std::string text = "We saw the Nebulo, cab tonight.";
    const auto tokens = fx::tokens(kWords);
    R rescorer = session.rescorer();
    ASSERT_TRUE(rescorer.config.spotterRescueEnabled);
    const auto evidence = rescorer.ctcTokenEvaluateCandidates(text, tokens, spotted.logProbs, spotted.frameDuration,
                                                              3.0f, 0.5, 0.5f);
    EXPECT_EQ(evidence.baseText, text);
    EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"We", "saw", "the", "Nebulo", "cab", "tonight"}));
    std::set<Outcome> outcomes;
    for (size_t i = 0; i < evidence.candidates.size(); ++i) {
        const auto& c = evidence.candidates[i];
        // Candidate ids are their positions in the list.
        EXPECT_EQ(c.candidateID, static_cast<int64_t>(i));
        outcomes.insert(c.legacyOutcome);
        if (c.comparisonPassed) {
            EXPECT_TRUE(c.legacyOutcome == Outcome::applied || c.legacyOutcome == Outcome::supersededByOverlap);
        }
        if (c.legacyOutcome == Outcome::applied) {
            EXPECT_EQ(c.basePhrase, "Nebulo");
            ASSERT_TRUE(c.baseTextUTF8Range);
            // "We saw the " is 11 bytes long, so the range must be 11..17 and cut exactly "Nebulo"
            // out of the raw text.
            EXPECT_EQ(text.substr(static_cast<size_t>(c.baseTextUTF8Range->lowerBound),
                                  static_cast<size_t>(c.baseTextUTF8Range->upperBound - c.baseTextUTF8Range->lowerBound)),
                      "Nebulo");
            // The token range is a half-open span of words: index 3 is "Nebulo".
            EXPECT_EQ(c.tokenRange, (R::Range{3, 4}));
        }
        if (c.legacyOutcome == Outcome::rejectedByComparison) {
            // The audio says "cab", so the candidate replacing it with "cat" is the one that loses
            // the comparison.
            EXPECT_EQ(c.canonicalTerm, "cat");
        }
    }
    EXPECT_TRUE(outcomes.count(Outcome::applied));
    EXPECT_TRUE(outcomes.count(Outcome::supersededByOverlap));  // the rescue's candidate for the same word
    EXPECT_TRUE(outcomes.count(Outcome::rejectedByComparison));  // "cab" is what was said

    // Every applied record has its replacement in the rescore output.
    const auto output = rescorer.ctcTokenRescore(text, tokens, spotted.logProbs, spotted.frameDuration, 3.0f, 0.5, 0.5f);
    size_t applied = 0;
    for (const auto& c : evidence.candidates) {
        if (c.legacyOutcome != Outcome::applied) continue;
        ++applied;
        EXPECT_TRUE(std::any_of(output.replacements.begin(), output.replacements.end(), [&](const auto& r) {
            return r.originalWord == c.basePhrase && r.replacementWord == "Nebula";
        }));
    }
    EXPECT_EQ(applied, output.replacements.size());

    // Without a tokenizer no comparison can be made.
    R noTokenizer = rescorer;
    noTokenizer.ctcTokenizer = nullptr;
    const auto unavailable = noTokenizer.ctcTokenEvaluateCandidates(text, tokens, spotted.logProbs,
                                                                    spotted.frameDuration, 3.0f, 0.5, 0.5f);
    ASSERT_FALSE(unavailable.candidates.empty());
    for (const auto& c : unavailable.candidates) EXPECT_EQ(c.legacyOutcome, Outcome::unavailableEvidence);

    // A punctuation word that can be placed twice: no byte ranges at all, the decisions stay.
    auto ambiguousWords = kWords;
    // A "-" word is placed before "tonight", and the text holds two dashes, so the word fits two
    // byte positions. Every byte range is dropped, but the applied decision stays.
    ambiguousWords.insert(ambiguousWords.begin() + 5, {"-", 1.9, 1.95});
    const auto ambiguous = rescorer.ctcTokenEvaluateCandidates("We saw the Nebulo, cab - - tonight.",
                                                               fx::tokens(ambiguousWords), spotted.logProbs,
                                                               spotted.frameDuration, 3.0f, 0.5, 0.5f);
    ASSERT_FALSE(ambiguous.candidates.empty());
    bool sawApplied = false;
    for (const auto& c : ambiguous.candidates) {
        EXPECT_FALSE(c.baseTextUTF8Range) << c.basePhrase;
        sawApplied = sawApplied || c.legacyOutcome == Outcome::applied;
    }
    EXPECT_TRUE(sawApplied);
}

// The booster is checked case by case: replacing, skipping, inserting and rebuilding text. The
// 0.97 is the similarity at or above which no replacement is made, per the case names below.
TEST_F(BoostingSessionTest, CanaryBooster) {
    const CtcKeywordSpotter spotter(*models, SyntheticCtc::blankId());
    const auto tokenizer = CtcTokenizer::load(folder);
    auto booster = [&](bool insert) { return CanaryKeywordBooster(spotter, tokenizer, -5.0f, 0.5f, 0.97f, insert, -5.0f); };
    const auto nebula = audio({{{B + "neb", "ula"}, 10}});
    const auto atStart = audio({{{B + "neb", "ula"}, 0}});
    // "orbit" is spoken at frame 4 and "nebula" at frame 20.
    const auto both = audio({{{B + "or", "bit"}, 4}, {{B + "neb", "ula"}, 20}});
    const auto silent = audio({});
    using Res = CanaryKeywordBooster::Result;
    // Each expected result holds the text, the detected terms and the terms written into the text.
    // When a term is detected the text is rebuilt with single spaces; with no detection it is kept
    // verbatim.
    struct Case {
        const char* name;
        std::string transcript;
        const std::vector<float>* samples;
        bool insert;
        Res expected;
    } cases[] = {
        {"replaces the most similar window", "we saw the nebulo tonight", &nebula, false,
         {"we saw the nebula tonight", {"nebula"}, {"nebula"}}},
        {"already present (inside a longer word)", "the nebulas glow", &nebula, true,
         {"the nebulas glow", {"nebula"}, {}}},
        {"at or above 0.97 nothing is replaced", "we saw neb-ula today", &nebula, false,
         {"we saw neb-ula today", {"nebula"}, {}}},
        {"then it is inserted where it was heard", "we saw neb-ula today", &nebula, true,
         {"we nebula saw neb-ula today", {"nebula"}, {"nebula"}}},
        {"heard at time 0: inserted first", "alpha beta", &atStart, true, {"nebula alpha beta", {"nebula"}, {"nebula"}}},
        {"a detection makes the text rebuilt", "  no   match  ", &nebula, false, {"no match", {"nebula"}, {}}},
        {"no detection keeps every blank", "  no   match  ", &silent, true, {"  no   match  ", {}, {}}},
        {"an empty transcript stays empty", "", &nebula, true, {"", {"nebula"}, {}}},
        {"detected terms are sorted", "orbits and nebulas", &both, false, {"orbits and nebulas", {"nebula", "orbit"}, {}}},
    };
    // The vocabulary lists "orbit" first, yet the detected terms come back sorted.
    CustomVocabularyContext vocabulary = plain({"orbit", "nebula"});
    for (const auto& c : cases) {
        EXPECT_EQ(booster(c.insert).boost(c.transcript, *c.samples, vocabulary), c.expected) << c.name;
    }
    // Spotter failures are thrown.
    CtcModels damaged = *models;
    damaged.encoder = damaged.melSpectrogram;
    const CanaryKeywordBooster broken(CtcKeywordSpotter(damaged, SyntheticCtc::blankId()), tokenizer, -5.0f, 0.5f,
                                      0.97f, false, -5.0f);
    // The booster raises the spotter's failure, where the session answers with no result.
    EXPECT_ANY_THROW(broken.boost("we saw it", nebula, vocabulary));
}

}  // namespace
}  // namespace sonavex

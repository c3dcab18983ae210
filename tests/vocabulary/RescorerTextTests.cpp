// The rescorer's text rules (normalisation, similarity, forms, capitalisation, placing words in the transcript text
// as byte ranges) and the BK-tree. Tables of cases; each row names what it shows.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>

#include "Sonavex/foundation/NumericUtils.hpp"
#include "Sonavex/vocabulary/BKTree.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"
#include "tests/support/rescoring/RescoringFixtures.hpp"

namespace sonavex {
namespace {

using R = VocabularyRescorer;
using Range = VocabularyRescorer::Range;
namespace fx = testsupport::rescoring;

TEST(RescorerText, NormalizeForSimilarity) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  Hello,   World!  ", "hello world"},   // case folded, runs of blanks collapse, ends trimmed
        {"...!! ?", ""},                           // punctuation and blanks only
        {"Dr.Smith", "drsmith"},                   // punctuation between letters joins them
        {"Dr. Smith", "dr smith"},                 // a blank next to punctuation keeps the words apart
        {"don't", "don't"},                        // straight apostrophe survives
        {"don\u2019t", "dont"},                    // U+2019 does not
        {"re-enter", "re-enter"},                  // hyphen survives
        {"a\rb", "ab"},                            // carriage return dropped without a blank
        {"a\nb\tc", "a b c"},                      // line feed and tab become blanks
        {"a\u00A0b", "ab"},                        // no-break space is dropped
        {"Caf\u00E9 42", "caf\u00E9 42"},          // precomposed letters and digits survive
        {"Cafe\u0301", "cafe\u0301"},              // combining marks survive
        {"\u00C0B", "\u00E0b"},                    // full lower-case mapping
    };
    for (const auto& c : cases) EXPECT_EQ(R::normalizeForSimilarity(c.input), c.expected) << c.input;
}

TEST(RescorerText, StringSimilarity) {
    struct Case {
        const char* a;
        const char* b;
        float expected;
    } cases[] = {
        {"", "", 1.0f},
        {"abc", "", 0.0f},
        {"Nebula", "nEBULA", 1.0f},                 // ignores case
        {"caf\u00E9", "cafe", 0.75f},               // but not accents
        {"cafe\u0301", "caf\u00E9", 1.0f},          // characters compare by canonical equivalence
        {"nebulo", "nebula", 1.0f - 1.0f / 6.0f},
        {"\U0001F468\u200D\U0001F469", "x", 0.0f},  // one character (a grapheme cluster) against one
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(R::stringSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(RescorerText, WordBoundaryMarks) {
    EXPECT_TRUE(isWordBoundary("\xE2\x96\x81neb"));
    EXPECT_TRUE(isWordBoundary(" neb"));
    EXPECT_FALSE(isWordBoundary("neb"));
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_EQ(stripWordBoundaryPrefix("\xE2\x96\x81neb"), "neb");
    EXPECT_EQ(stripWordBoundaryPrefix(" neb"), "neb");
    EXPECT_EQ(stripWordBoundaryPrefix("neb"), "neb");
}

TEST(RescorerText, NormalizedFormsDropDuplicatesAndEmptyForms) {
    const auto forms = R::normalizedForms("Nebula", {"nebula!", "...", "Neb Ula", "NEB ula"});
    ASSERT_EQ(forms.size(), 2u);
    EXPECT_EQ(forms[0], (R::NormalizedForm{"nebula", 1, std::nullopt}));  // the alias "nebula!" collapsed into it
    EXPECT_EQ(forms[1], (R::NormalizedForm{"neb ula", 2, std::string("Neb Ula")}));  // first spelling wins
}

TEST(RescorerText, FormsOfATermGatherAliasesOfTermsWithTheSameText) {
    auto r = fx::rescorer({fx::term("Nebula", {"nebyula"}), fx::term("nebula", {"neb ula"}), fx::term("orbit", {"orbyt"})});
    const auto forms = r.buildNormalizedForms(r.vocabulary.terms[0]);
    std::vector<std::string> normalized;
    for (const auto& f : forms) normalized.push_back(f.normalized);
    EXPECT_EQ(normalized, (std::vector<std::string>{"nebula", "nebyula", "neb ula"}));
    EXPECT_EQ(r.buildVocabularyNormalizedSet(),
              (std::unordered_set<std::string>{"nebula", "nebyula", "neb ula", "orbit", "orbyt"}));
}

TEST(RescorerText, PreserveCapitalization) {
    auto r = fx::rescorer({});
    struct Case {
        const char* original;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"Nebulo", "nebula", "Nebula"},
        {"NEBULO", "nebula", "Nebula"},   // only the first character, never all capitals
        {"nebulo", "nebula", "nebula"},
        {"Nebulo", "4ever", "4ever"},     // replacement starting with a digit
        {"Nebulo", "Orbit", "Orbit"},     // already upper-case
        {"", "nebula", "nebula"},
        {"Nebulo", "", ""},
        {"\u00C9t\u00E9", "\u00E9clair", "\u00C9clair"},
        {"1abc", "nebula", "nebula"},     // original not starting with a capital
    };
    for (const auto& c : cases) EXPECT_EQ(r.preserveCapitalization(c.original, c.replacement), c.expected);
}

TEST(RescorerText, SafeLexicalBoundaries) {
    struct Case {
        const char* ch;
        bool safe;
    } cases[] = {
        {"a", true}, {"7", true}, {"\u00BD", true}, {"\u20AC", true}, {"+", true}, {"=", true}, {"#", true},
        {"\u2019", true}, {"!", false}, {"?", false}, {":", false}, {")", false}, {"(", false}, {"\"", false},
        {"e\u0301", true}, {"+\u0301", true},
    };
    for (const auto& c : cases) EXPECT_EQ(R::isSafeLexicalBoundary(c.ch), c.safe) << c.ch;
}

TEST(RescorerText, AlignWordsToByteRanges) {
    using Ranges = std::vector<std::optional<Range>>;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> words;
        Ranges expected;
    } cases[] = {
        {"trailing punctuation is cut", "Hello, world.", {"Hello,", "world."}, {Range{0, 5}, Range{7, 12}}},
        {"guillemets and comma", "\u00ABNebula\u00BB, yes", {"\u00ABNebula\u00BB,", "yes"}, {Range{2, 8}, Range{12, 15}}},
        {"question mark is unsafe", "Why? ok", {"Why?", "ok"}, {std::nullopt, Range{5, 7}}},
        {"currency sign alone", "costs \u20AC", {"costs", "\u20AC"}, {Range{0, 5}, Range{6, 9}}},
        {"letter before the first word", "x hello", {"hello"}, {std::nullopt}},
        {"letter between two words", "hello x there", {"hello", "there"}, {std::nullopt, std::nullopt}},
        {"letter after the last word", "hello there", {"hello"}, {std::nullopt}},
        {"repeated word with a comma", "go, go now", {"go,", "go", "now"}, {Range{0, 2}, Range{4, 6}, Range{7, 10}}},
        {"ambiguous punctuation word", "a - - b", {"a", "-", "b"}, {std::nullopt, std::nullopt, std::nullopt}},
        {"an empty word", "a b", {"a", ""}, {std::nullopt, std::nullopt}},
        {"a match inside a cluster does not count", "e\u0301 e", {"e"}, {std::nullopt}},
        {"no words", "anything", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(R::alignBaseWordsToUTF8Ranges(c.text, c.words), c.expected) << c.name;
}

TEST(RescorerText, AlignmentOfManyPunctuationWordsStaysFast) {
    // Every placement of 400 dashes among 410 fails at the end (a letter stands before the last word): without
    // remembering failed states this is a combinatorial search.
    std::vector<std::string> words(400, "-");
    words.push_back("x");
    std::string text;
    for (int i = 0; i < 410; ++i) text += "- ";
    text += "y x";
    const auto ranges = R::alignBaseWordsToUTF8Ranges(text, words);
    ASSERT_EQ(ranges.size(), words.size());
    for (const auto& r : ranges) EXPECT_FALSE(r.has_value());
    // And a unique placement of many such words is still found.
    const std::vector<std::string> three{"-", "--", "---"};
    std::vector<std::string> many;
    std::string joined;
    for (int i = 0; i < 300; ++i) {
        many.push_back(three[static_cast<size_t>(i % 3)]);
        joined += (i ? " " : "") + many.back();
    }
    const auto unique = R::alignBaseWordsToUTF8Ranges(joined, many);
    ASSERT_EQ(unique.size(), many.size());
}

TEST(RescorerText, SubstringNeverSplitsACharacter) {
    const std::string text = "n\u00E9e\u0301x";  // n, é (2 bytes), e + combining acute (3 bytes), x
    struct Case {
        Range range;
        std::optional<std::string> expected;
    } cases[] = {
        {{0, 1}, std::string("n")},
        {{1, 3}, std::string("\u00E9")},
        {{0, 2}, std::nullopt},   // splits é
        {{3, 4}, std::nullopt},   // splits the cluster e + U+0301
        {{3, 6}, std::string("e\u0301")},
        {{-1, 1}, std::nullopt},
        {{0, 8}, std::nullopt},   // beyond the end
        {{2, 1}, std::nullopt},   // reversed
        {{7, 7}, std::string()},
    };
    for (const auto& c : cases) {
        const auto got = R::substring(text, c.range);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected)
            << c.range.lowerBound << ".." << c.range.upperBound;
    }
}

std::vector<CustomVocabularyTerm> plainTerms(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& t : texts) terms.emplace_back(t);
    return terms;
}

std::multiset<std::pair<std::string, int64_t>> found(const std::vector<BKTree::SearchResult>& results) {
    std::multiset<std::pair<std::string, int64_t>> out;
    for (const auto& r : results) out.insert({r.normalizedText, r.distance});
    return out;
}

TEST(BKTree, EmptyTreeAndRadiusEdges) {
    const BKTree empty(std::vector<CustomVocabularyTerm>{});
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_TRUE(empty.search("anything", 10).empty());

    const BKTree tree(plainTerms({"Nebula", "orbit", "nebula", "cat", "NEBULA"}));
    EXPECT_EQ(tree.count(), 5);
    // Radius 0: exactly the equal keys, every duplicate; the query is lower-cased.
    EXPECT_EQ(found(tree.search("NeBuLa", 0)),
              (std::multiset<std::pair<std::string, int64_t>>{{"nebula", 0}, {"nebula", 0}, {"nebula", 0}}));
    EXPECT_TRUE(tree.search("nebula", -1).empty());
    // Punctuation and blanks count as characters of the key.
    const BKTree spaced(plainTerms({"neb ula", "neb-ula"}));
    EXPECT_EQ(found(spaced.search("nebula", 1)),
              (std::multiset<std::pair<std::string, int64_t>>{{"neb ula", 1}, {"neb-ula", 1}}));
}

TEST(BKTree, SearchAgreesWithALinearScan) {
    std::vector<std::string> words;
    const std::string letters = "abcde";
    for (char a : letters)
        for (char b : letters)
            for (char c : letters) words.push_back(std::string{a, b, c} + (a == b ? "x" : ""));
    const BKTree tree(plainTerms(words));
    for (const std::string query : {"abc", "aax", "eeeee", "b", ""}) {
        for (int64_t radius = 0; radius <= 3; ++radius) {
            std::multiset<std::pair<std::string, int64_t>> expected;
            for (const auto& w : words) {
                const int64_t d = StringUtils::levenshteinDistance(query, w);
                if (d <= radius) expected.insert({w, d});
            }
            EXPECT_EQ(found(tree.search(query, radius)), expected) << query << " r=" << radius;
        }
    }
}

TEST(BKTree, ManyIdenticalTermsBuildSearchAndFreeWithoutDeepRecursion) {
    // Equal keys form one chain as deep as it is long. Build, search, copy and free it on a thread with a small stack:
    // any recursion over the depth would overflow it.
    struct Outcome {
        int64_t count = 0;
        size_t found = 0;
        size_t foundInCopy = 0;
    } outcome;
    auto body = [](void* arg) -> void* {
        auto* out = static_cast<Outcome*>(arg);
        const BKTree tree(plainTerms(std::vector<std::string>(2000, "same")));
        out->count = tree.count();
        out->found = tree.search("SAME", 0).size();
        const BKTree copy = tree;  // copies share the nodes
        out->foundInCopy = copy.search("same", 0).size();
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &outcome), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(outcome.count, 2000);
    EXPECT_EQ(outcome.found, 2000u);
    EXPECT_EQ(outcome.foundInCopy, 2000u);
}

}  // namespace
}  // namespace sonavex

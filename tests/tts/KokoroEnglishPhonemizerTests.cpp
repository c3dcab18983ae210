// The Kokoro English phonemizer over small dictionaries and a scripted fallback that records the keys it is asked.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/kokoro/VudiriDarEnglishPhonemizer.hpp"
#include "tests/support/ExpectError.hpp"

namespace {

using namespace sonavex;
using sonavex::testing::caughtError;
using Pieces = std::optional<std::vector<std::string>>;

struct ScriptedFallback {
    std::map<std::string, Pieces> answers;
    std::vector<std::string> asked;
    VudiriDarEnglishPhonemizer::Fallback function() {
        return [this](const std::string& key) -> Pieces {
            asked.push_back(key);
            if (key == "boom") throw std::runtime_error("g2p exploded");
            auto found = answers.find(key);
            return found == answers.end() ? std::nullopt : found->second;
        };
    }
};

VudiriDarEnglishPhonemizer phonemizer() {
    VudiriDarEnglishPhonemizer p;
    p.wordToPhonemes = {{"hello", {"hə", "lO"}}, {"world", {"wɜɹld"}}, {"cat", {"kæt"}}, {"dog", {"dɔg"}},
                        {"church", {"ʧɜɹ", "ʧ"}}, {"us", {"ʌs"}},   {"blue", {"blu"}},  {"green", {"gɹin"}},
                        {"kokoro", {"kOkOɹO"}},   {"mother-in-law", {"mʌðəɹɪnlɔ"}}, {"silent", {}},
                        {"don't", {"dOnt"}},      {"'twas", {"twʌz"}}};
    p.caseSensitiveWordToPhonemes = {{"N", {"ɛn"}}, {"A", {"A"}}, {"S", {"ɛs"}}, {"T", {"ti"}},
                                     {"O", {"O"}},  {"U", {"ju"}}, {"E", {"i"}}};
    p.allowedPunctuation = {",", ".", "!", "-"};
    return p;
}

TEST(KokoroEnglishPhonemizer, EdgeCases) {
    struct Case {
        const char* text;
        const char* expected;
        std::vector<std::string> asked;  // keys the fallback saw, in order
    };
    const Case cases[] = {
        {"Hello, world.", "həlO, wɜɹld.", {}},
        {", hello", ", həlO", {}},
        {"don\u2019t", "dOnt", {}},
        {"'twas", "twʌz", {}},
        {"'hello'", "həlO", {}},  // the quotes are tokens of their own, outside the allowed set
        {"NASA", "ɛn A ɛs A", {}},
        {"NATOS", "ɛn A ti O ɛs", {}},
        {"NATOES", "", {"natoes"}},       // six letters: no spelling, so the fallback
        {"NaSA", "", {"nasa"}},           // one lower-case letter: no spelling
        {"US", "ju ɛs", {}},              // a letter-name override beats the dictionary's "us"
        {"cat's", "kæts", {}},
        {"dog's", "dɔgz", {}},
        {"church's", "ʧɜɹʧᵻz", {}},
        {"zorp's", "zɔɹps", {"zorp's"}},  // the base never reaches the fallback; the whole word does
        {"blue-green", "blu gɹin", {}},
        {"blue-zorp", "zɔɹp", {"zorp", "bluezorp"}},
        {"mother-in-law's", "mʌðəɹɪnlɔz", {}},
        {"a - b", "-", {"a", "b"}},  // a free-standing "-" is punctuation; "a" and "b" give nothing
        {"-- hello", "həlO", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptedFallback fallback;
        fallback.answers = {{"zorp's", std::vector<std::string>{"zɔɹ", "ps"}},
                            {"zorp", std::vector<std::string>{}},
                            {"bluezorp", std::vector<std::string>{"zɔɹp"}}};
        const auto p = phonemizer();
        if (std::string(c.expected).empty()) {
            EXPECT_THROW(p.phonemize(c.text, fallback.function()), VudiriDarError);
        } else {
            EXPECT_EQ(p.phonemize(c.text, fallback.function()), c.expected);
        }
        EXPECT_EQ(fallback.asked, c.asked);
    }
}

// A chain of possessive endings is stripped in a loop: 25,000 endings overflowed the stack and 10,000 took most of a
// minute, and a hyphenated compound with 800 endings re-resolved the chain at every ending (half a minute).
TEST(KokoroEnglishPhonemizer, LongPossessiveChains) {
    const auto p = phonemizer();
    ScriptedFallback fallback;
    std::string endings;
    for (int i = 0; i < 25000; ++i) endings += "'s";
    std::string sibilantEndings;
    for (int i = 1; i < 25000; ++i) sibilantEndings += "\u1D7Bz";
    EXPECT_EQ(p.resolveWord("cat's's", true, fallback.function()), "kæts\u1D7Bz");
    EXPECT_EQ(p.resolveWord("cat" + endings, true, fallback.function()), "kæts" + sibilantEndings);
    EXPECT_EQ(p.resolveWord("Cat's'S", true, fallback.function()), "kæts\u1D7Bz");
    EXPECT_TRUE(fallback.asked.empty());

    const std::string some = endings.substr(0, 1600);
    EXPECT_EQ(p.resolveWord("blue-cat" + some, true, fallback.function()),
              "blu kæts" + sibilantEndings.substr(0, 799 * std::string("\u1D7Bz").size()));
    EXPECT_TRUE(fallback.asked.empty());
    // Nothing resolves "zorp": the compound's last piece and then the whole word go to the fallback, once each.
    EXPECT_EQ(p.resolveWord("hello-zorp" + some, true, fallback.function()), std::nullopt);
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zorp" + some, "hellozorp" + some}));
}

TEST(KokoroEnglishPhonemizer, LexiconRulesAndFailures) {
    auto p = phonemizer();
    p.customLexicon = {{"Kokoro", "kəˈkɔɹO"}, {"zorp", "ZZ"}};
    ScriptedFallback fallback;
    EXPECT_EQ(p.phonemize("Kokoro", fallback.function()), "kəˈkɔɹO");  // the user's entry wins
    EXPECT_EQ(p.phonemize("Zorp!", fallback.function()), "ZZ!");       // found by its key
    EXPECT_TRUE(fallback.asked.empty());

    if (auto e = caughtError<VudiriDarError>([&] { p.phonemize("   ", fallback.function()); })) {
        EXPECT_EQ(e->text(), "(empty input)");
    }
    auto bare = phonemizer();
    bare.allowedPunctuation.clear();
    if (auto e = caughtError<VudiriDarError>([&] { bare.phonemize("?!", fallback.function()); })) {
        EXPECT_EQ(e->text(), "produced no phonemes for input '?!'");
    }
    // An empty dictionary entry is no pronunciation and later dictionaries are not tried: the fallback decides.
    fallback.answers = {{"silent", std::vector<std::string>{"saɪ", "lənt"}}};
    EXPECT_EQ(p.phonemize("silent", fallback.function()), "saɪlənt");
    // A fallback failure ends phonemizing with that failure.
    EXPECT_THROW(p.phonemize("hello boom world", fallback.function()), std::runtime_error);
}

TEST(KokoroEnglishPhonemizer, TokensAndKeys) {
    using P = VudiriDarEnglishPhonemizer;
    EXPECT_EQ(P::splitWords("dogs' well-known 'til x"),
              (std::vector<std::string>{"dogs", "'", "well-known", "'til", "x"}));
    EXPECT_EQ(P::splitWords("'em,'zz"), (std::vector<std::string>{"'em", ",", "'", "zz"}));
    EXPECT_EQ(P::normalizeKey("Rock-n-Roll!"), "rocknroll");
    EXPECT_EQ(P::normalizeKey("Don't"), "don't");
    EXPECT_EQ(P::normalizeApostrophes("a\u2018b\u02BCc"), "a'b'c");
}

}  // namespace

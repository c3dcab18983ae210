// StyleTTS2 English phonemizer over a small lexicon and the scripted G2P bundles.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/tts/G2PScriptedModels.hpp"

using namespace sonavex;
using namespace sonavex::testsupport;
using platform::env::ScopedEnv;
using sonavex::testing::expectError;
namespace fs = std::filesystem;

namespace {

// G2P: ABCDEF → "Af" (shorthand A expands), zz → ɛ, qx → nothing, q → the decoder fails.
const char* vocabJson = R"({
  "grapheme_to_id": {"A": 5, "B": 6, "C": 7, "D": 8, "E": 9, "F": 10, "q": 11, "x": 12, "z": 13},
  "id_to_phoneme": {"14": "ɛ", "15": "f", "16": "A"},
  "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3})";

// Each row maps a bos-wrapped id sequence to output ids: ABCDEF (5 to 10) gives 16, 15, read as
// "A" then "f"; zz gives ɛ; qx gives nothing; the last row's flag makes the model call for q fail.
G2PScript script() {
    G2PScript s;
    s.table = {
        {{1, 5, 6, 7, 8, 9, 10, 2}, {16, 15}},
        {{1, 13, 13, 2}, {14}},
        {{1, 11, 12, 2}, {}},
        {{1, 11, 2}, {14}, true},
    };
    return s;
}

struct G2PFolder {
    platform::fs::TemporaryDirectory root{"styletts2-g2p"};
    fs::path cacheHome() const { return root.path() / "cache"; }
    // Writes the vocabulary and scripted English bundles under the cache's sonavex/Models/kokoro
    // folder, where the phonemizer looks once XDG_CACHE_HOME points at the root.
    G2PFolder() {
        const fs::path assets = cacheHome() / "sonavex" / "Models" / "kokoro";
        platform::fs::createDirectories(assets);
        platform::fs::writeFile(assets / "g2p_vocab.json", vocabJson);
        registerG2PKernels();
        writeEnglishG2PBundles(assets, script());
    }
};

// A function-local static builds the folder once, on first use, and keeps it until the program
// ends, so all tests share it.
G2PFolder& folder() {
    static G2PFolder f;
    return f;
}

// Letter names used when a word is spelled out.
StyleTTS2Phonemizer::Lexicon letters() {
    return {{"A", {"A"}}, {"I", {"I"}}, {"U", {"j", "u"}}, {"S", {"ɛ", "s"}}, {"N", {"ɛ", "n"}},
            {"T", {"t", "i"}}, {"O", {"O"}}};
}

StyleTTS2Phonemizer::Lexicon words() {
    return {{"yes", {"j", "ɛ", "s"}}, {"no", {"n", "O"}},         {"ai", {"W"}},
            {"us", {"ʌ", "s"}},       {"nato", {"n", "A", "t", "O"}}, {"don't", {"d", "O", "n", "t"}}};
}

class StyleTTS2PhonemizerTest : public ::testing::Test {
protected:
    // Each test points the cache at the shared folder and clears CI only for its own lifetime.
    ScopedEnv cache{"XDG_CACHE_HOME", folder().cacheHome().string()};
    ScopedEnv ci{"CI", std::nullopt};
    StyleTTS2Phonemizer phonemizer{words(), letters()};
};

}  // namespace

TEST_F(StyleTTS2PhonemizerTest, ResolvesWordsInRuleOrder) {
    // The cases trace the rule order: "AI" is spelled despite the "ai" entry, four-letter "NASA"
    // without an entry is spelled, "NATO" takes its entry, six-letter "ABCDEF" goes to the model
    // and its A expands to eɪ, and punctuation stands as separate tokens.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ""},
        {"   ", ""},
        {"yes, no.", "jɛs , noʊ ."},
        {"AI", "eɪ aɪ"},                  // override spelled although "ai" has an entry
        {"US", "ju ɛs"},
        {"NASA", "ɛn eɪ ɛs eɪ"},          // short initialism without an entry
        {"NATO", "neɪtoʊ"},               // the entry wins over spelling
        {"ABCDEF", "eɪf"},                // six letters go to the model
        {"Don't", "doʊnt"},
        {"?!", "? !"},
        {"zz qx", "ɛ qx"},                // an empty model result passes the letters through
        {"q yes", "q jɛs"},               // a failing model call passes the letters through
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(phonemizer.phonemize(input), expected) << input;
    // encode puts pad id 0 before the ids of "?", the space and "!".
    EXPECT_EQ(phonemizer.encode("?!"), (std::vector<int32_t>{0, 6, 16, 5}));
    EXPECT_TRUE(g2pViolations().empty()) << g2pViolations().front();
}

TEST_F(StyleTTS2PhonemizerTest, UnresolvedTextFailsQuotingItsStart) {
    expectError<StyleTTS2Error>([&] { phonemizer.phonemize("qx q"); }, StyleTTS2Error::Kind::phonemizationFailed,
                                "StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='qx q')");
    // Two 30-letter words make 61 characters, and the detail quotes only the first 40.
    const std::string longText(30, 'q');
    const std::string input = longText + " " + longText;
    const auto error = sonavex::testing::caughtError<StyleTTS2Error>([&] { phonemizer.phonemize(input); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->detail(), "no words resolved by lexicon or G2P (input='" + input.substr(0, 40) + "')");
}

TEST_F(StyleTTS2PhonemizerTest, EmptyLexiconLeavesEverythingToTheModel) {
    const StyleTTS2Phonemizer bare({}, {});
    // With no letter names "AI" can't be spelled and passes through as graphemes, while "zz" and
    // "ABCDEF" still go to the model.
    EXPECT_EQ(bare.phonemize("AI zz"), "AI ɛ");  // no letter names: AI falls through as graphemes
    EXPECT_EQ(bare.phonemize("ABCDEF"), "eɪf");
}

TEST(StyleTTS2PhonemizerParts, SplitAndShorthand) {
    // Apostrophes and hyphens stay inside words; commas, brackets and what they enclose become
    // their own tokens, and the newline only separates.
    EXPECT_EQ(StyleTTS2Phonemizer::splitWords("it's well-known,ok\n(2)"),
              (std::vector<std::string>{"it's", "well-known", ",", "ok", "(", "2", ")"}));
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYWx"), "eɪoʊaɪɔɪaʊx");
}

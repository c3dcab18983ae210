#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"
#include "tests/support/luxtts/LuxFixtures.hpp"

using sonavex::luxtts::LuxTtsG2p;
using namespace sonavex::testing::luxtts;

namespace {

const char* kTextLexicon =
    "cat\tkˈæt\n"
    "dog\tdˈɔɡ\tdˈɔɡF\t\t\tdˈɔɡP\n"
    "egg\tˈɛɡ\n"
    "five\tfˈaɪv\n"
    "a\tɐ\n"
    "lot\tlˈɑːt\n";

class LuxTtsText : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new LuxFolder();  // here, not at start-up: a run that filters the suite out leaves no folder
        g2p_ = new LuxTtsG2p(folder_->load(kTextLexicon, auxJson(R"({"a lot":{"mid":"P2"}})", "{}", "{}",
                                                             letterNamesJson())));
    }
    static void TearDownTestSuite() {
        delete g2p_;
        delete folder_;
    }
    static inline LuxFolder* folder_ = nullptr;
    static inline LuxTtsG2p* g2p_ = nullptr;
};

TEST_F(LuxTtsText, PunctuationAndSpacing) {
    const std::pair<const char*, const char*> cases[] = {
        {"cat, dog.", "kˈæt, dˈɔɡF."},
        {"Cat. Dog.", "kˈæt.dˈɔɡF."},
        {"cat; dog: egg!", "kˈæt; dˈɔɡF: ˈɛɡ!"},
        {"  cat   dog  ", "kˈæt dˈɔɡF"},
        {"cat.dog", "kˈæt dˈɑːt dˈɔɡF"},             // glued full stop is spoken
        {"cat!dog", "kˈæt ˈɛkskləmˌeɪʃən dˈɔɡF"},
        {"cat,dog", "kˈæt dˈɔɡF"},                    // glued comma: one clause
        {"cat?dog", "kˈætdˈɔɡF"},                     // glued question mark: a silent clause end
        {"cat \u2014 dog", "kˈæt; dˈɔɡF"},
        {"cat\u2013dog", "kˈæt; dˈɔɡF"},
        {"cat... dog", "kˈætdˈɔɡF"},                  // an ellipsis ends the clause without a mark
        {"dog \"cat\"", "dˈɔɡP kˈæt"},                // a quote sets breakBefore: pause form before it
        {"dog cat", "dˈɔɡ kˈæt"},
        {"\"dog cat", "dˈɔɡ kˈæt"},                   // a quote at the clause start sets nothing
        {"a (lot", "ɐ lˈɑːt"},                        // no phrase across a bracket
        {"a lot cat", "P2 kˈæt"},
        {"a lot", "ɐ lˈɑːt"},                         // a phrase without a final form ends word by word
        {"cat-dog-egg", "kˈætdˈɔɡˈɛɡ"},
        {"cat - dog", "kˈæt dˈɔɡF"},
        {"cat -dog", "kˈæt dˈɔɡF"},
        {"cat-5", "kˈæt fˈaɪv"},                      // a number never joins a compound
        {"", ""},
        {"   \n\t ", ""},
        {"! ... ? -- % $ ()", ""},                   // no letters or digits: nothing at all
        {"cat \xff dog", "kˈæt dˈɔɡF"},               // ill-formed UTF-8 reads as U+FFFD and drops
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(g2p_->phonemize(in), want) << in;
    }
}

TEST_F(LuxTtsText, RawTokens) {
    using T = LuxTtsG2p::RawToken;
    EXPECT_EQ(LuxTtsG2p::rawTokens("don't 'cat café 12٣4x"),
              (std::vector<T>{{"don't", 0, 5}, {"'", 6, 7}, {"cat", 7, 10}, {"caf", 11, 14}, {"é", 14, 15},
                              {"12٣4", 16, 20}, {"x", 20, 21}}));
    // A lone combining mark and symbols vanish; a huge digit run reads as zero.
    EXPECT_EQ(g2p_->phonemize("\u0301 \u00a9 \u2603"), "");
    EXPECT_FALSE(g2p_->phonemize("12345678901234567890123").empty());
}

TEST(LuxTtsPackaged, EverydayParagraphHasNoSpelledWords) {
    const LuxTtsG2p g2p;
    const std::string paragraph =
        "On Saturday morning we walked down to the market near the river, because my sister wanted fresh bread "
        "and a few apples for the week. The weather was cold but bright, and the streets were already busy with "
        "families, dogs and people carrying coffee. I don't usually get up that early, but it's nice to see the "
        "town before it gets crowded. We bought two loaves, some cheese, a bag of potatoes and flowers for our "
        "mother, who is always happy when someone remembers her birthday. After that we sat on a bench in the "
        "park and talked about work, school and the holidays. My sister said she would like to travel next "
        "summer, maybe to the mountains or to a quiet village by the sea. I told her that I had read about a "
        "small hotel where the rooms are cheap and the food is very good. She laughed and asked whether I had "
        "ever actually stayed anywhere like that. Honestly, I haven't, but I would like to try it one day. When "
        "the church bell rang at noon, we walked home slowly, carrying our bags and planning dinner. In the "
        "evening we cooked soup together, listened to music and called our parents to tell them about the day. "
        "It was a simple weekend, yet it reminded us how much we enjoy spending time together.";
    std::vector<std::string> spelled;
    for (const auto& t : LuxTtsG2p::rawTokens(paragraph)) {
        if (!std::isalpha(static_cast<unsigned char>(t.text[0]))) continue;
        if (!g2p.lookup(t.text) && g2p.oovPron(t.text) == g2p.spellLetters(t.text)) spelled.push_back(t.text);
    }
    EXPECT_TRUE(spelled.empty()) << spelled.front();
    const std::string out = g2p.phonemize(paragraph);
    EXPECT_GT(out.size(), paragraph.size() / 2);
    EXPECT_EQ(out.find("  "), std::string::npos);
    EXPECT_TRUE(out.ends_with(".")) << out;
}

}  // namespace

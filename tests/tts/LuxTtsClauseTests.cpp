#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"
#include "tests/support/luxtts/LuxFixtures.hpp"

using sonavex::luxtts::LuxTtsG2p;
using namespace sonavex::testing::luxtts;

namespace {

// word, mid, final, unstr, vowel, pause, start, rvar
const char* kLexicon =
    "the\tðə\tðˈiː\tðɪ\tði\n"
    "far\tfɑː\tfˈɑː\tfəː\tfɑːɹ\n"
    "at\tæt\tˈæt\tɐt\tæɾ\n"
    "odd\tɔd\t\tɔt\tɔdz\n"
    "um\tʌm\n"
    "cat\tkˈæt\n"
    "dog\tdˈɔɡ\tdˈɔɡF\t\t\tdˈɔɡP\n"
    "egg\tˈɛɡ\n"
    "red\tɹˈɛd\n"
    "so\tsoʊ\tsˈoʊ\t\tsoʊV\t\tsoʊS\tsoʊR\n"
    "read\tɹˈiːdL\n"
    "lead\tlˈiːdL\n"
    "big\tbˈɪɡ\n"
    "small\tsmˈɔːl\n"
    "to\ttə\n"
    "have\thæv\n"
    "not\tnɑːt\n"
    "he\thiː\n"
    "we'll\twiːl\n"
    "and\tænd\n"
    "a\tɐ\n"
    "lot\tlˈɑːt\n"
    "of\tʌv\n"
    "all\tˈɔːl\n"
    "thank\tθˈæŋk\n"
    "you\tjuː\n"
    "new\tnˈuː\n"
    "york\tjˈɔːɹk\n"
    "it\tɪt\tˈɪt\n"
    "don't\tdˈoʊnt\n"
    "well-known\twˈɛlnˈoʊn\n"
    "well\twˈɛl\n"
    "bus\tbˈʌs\n"
    "Donald\tdˈɑːnəld\n"
    "phone\tfˈoʊn\n"
    "i\tˈaɪ\n";

std::string aux() {
    return auxJson(
        R"({"a lot":{"mid":"P2"},"a lot of":{"mid":"P3"},"at all":{"final":"AAF"},
            "thank you":{"start":"TY","flags":["$atend"]},"new york":{"mid":"NY","midcap":"NYC"},
            "so far":{"vowel":"SFV"}})",
        R"({"read":{"verb":"ɹˈiːd","past":"ɹˈɛd"},"reads":{"verb":"ɹˈiːdz"},"lead":{"noun":"lˈɛd"}})",
        R"({"verbf":["to","will","do","i"],"pastf":["have","is"],"verbsf":["he"],"nounf":["the"],
            "verbextend":["not"],"pause":["and"],"allcaps":["it"]})",
        letterNamesJson());
}

class LuxTtsClause : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new LuxFolder();  // here, not at start-up: a run that filters the suite out leaves no folder
        g2p_ = new LuxTtsG2p(folder_->load(kLexicon, aux()));
    }
    static void TearDownTestSuite() {
        delete g2p_;
        delete folder_;
    }
    // Words of one clause; a leading "|" marks a quote or bracket just before the word.
    static std::string say(const std::vector<std::string>& words) {
        std::vector<LuxTtsG2p::Item> items;
        std::vector<bool> brk;
        for (const auto& w : words) {
            const bool b = w.starts_with("|");
            items.push_back(LuxTtsG2p::Word{b ? w.substr(1) : w});
            brk.push_back(b);
        }
        std::string out;
        for (const auto& s : g2p_->phonemizeClause(items, true, brk)) {
            if (s.empty()) continue;
            out += (out.empty() ? "" : " ") + s;
        }
        return out;
    }
    static inline LuxFolder* folder_ = nullptr;
    static inline LuxTtsG2p* g2p_ = nullptr;
};

TEST_F(LuxTtsClause, VariantsByContext) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"the"}, "ðˈiː"},                 // alone: final, never unstr, vowel or start
        {{"odd"}, "ɔd"},                   // alone without final: mid
        {{"so"}, "sˈoʊ"},
        {{"the", "cat"}, "ðə kˈæt"},       // stressed word after: mid
        {{"the", "um"}, "ðɪ ʌm"},          // nothing stressed after: unstr (vowel form is no linking form)
        {{"far", "um"}, "fəːɹ ʌm"},        // linking r
        {{"at", "um"}, "ɐɾ ʌm"},           // linking flap
        {{"odd", "um"}, "ɔt ʌm"},          // other vowel form: unstr unchanged
        {{"far", "cat"}, "fɑː kˈæt"},
        {{"the", "|cat"}, "ðə kˈæt"},      // before a quote: pause form, else mid
        {{"dog", "|cat"}, "dˈɔɡP kˈæt"},
        {{"so", "red"}, "soʊR ɹˈɛd"},      // before ɹ: rvar
        {{"so", "egg"}, "soʊV ˈɛɡ"},       // before a vowel: vowel
        {{"so", "cat"}, "soʊS kˈæt"},      // at the clause start: start
        {{"cat", "so", "cat"}, "kˈæt soʊ kˈæt"},
    };
    for (const auto& [words, want] : cases) EXPECT_EQ(say(words), want) << words.front() << " " << words.size();
}

TEST_F(LuxTtsClause, HomographWindows) {
    // The pronunciation of the clause's last word after the given words.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"read"}, "ɹˈiːdL"},
        {{"to", "read"}, "ɹˈiːd"},
        {{"have", "read"}, "ɹˈɛd"},
        {{"have", "big", "read"}, "ɹˈɛd"},  // the past window covers two words
        {{"have", "big", "small", "read"}, "ɹˈiːdL"},
        {{"to", "big", "read"}, "ɹˈiːdL"},
        {{"to", "not", "read"}, "ɹˈiːd"},  // verbextend prolongs the window
        {{"he", "reads"}, "ɹˈiːdz"},
        {{"he", "read"}, "ɹˈiːdL"},        // the s-verb window needs a final s
        {{"we'll", "read"}, "ɹˈiːd"},      // 'll acts as will
        {{"we've", "read"}, "ɹˈɛd"},       // 've acts as have
        {{"he's", "read"}, "ɹˈɛd"},        // 's acts as is
        {{"don't", "read"}, "ɹˈiːd"},      // n't: do
        {{"won't", "read"}, "ɹˈiːd"},      // won't: will
        {{"i", "read"}, "ɹˈiːdL"},         // lower-case i never opens a window
        {{"I", "read"}, "ɹˈiːd"},
        {{"the", "lead"}, "lˈɛd"},
        {{"to", "lead"}, "lˈiːdL"},        // no verb form listed: the lexicon
    };
    for (const auto& [words, want] : cases) {
        const std::string got = say(words);
        const size_t blank = got.rfind(' ');
        EXPECT_EQ(blank == std::string::npos ? got : got.substr(blank + 1), want) << words[0];
    }
}

TEST_F(LuxTtsClause, PauseWords) {
    EXPECT_EQ(say({"cat", "dog", "and", "egg"}), "kˈæt dˈɔɡP ænd ˈɛɡ");
    EXPECT_EQ(say({"cat", "dog", "dog", "and", "egg"}), "kˈæt dˈɔɡ dˈɔɡP ænd ˈɛɡ");
    EXPECT_EQ(say({"dog", "and", "egg"}), "dˈɔɡ ænd ˈɛɡ");            // one counted item only
    EXPECT_EQ(say({"cat", "dog", "and"}), "kˈæt dˈɔɡ ænd");           // last item of the clause
    EXPECT_EQ(say({"cat", "|dog", "and", "egg"}), "kˈæt dˈɔɡ ænd ˈɛɡ");  // the quote restarts the count
}

TEST_F(LuxTtsClause, Phrases) {
    EXPECT_EQ(say({"a", "lot", "of", "cat"}), "P3 kˈæt");   // longest first
    EXPECT_EQ(say({"a", "lot", "cat"}), "P2 kˈæt");
    EXPECT_EQ(say({"a", "|lot", "cat"}), "ɐ lˈɑːt kˈæt");   // never across a quote
    EXPECT_EQ(say({"cat", "at", "all"}), "kˈæt AAF");        // final-only entry at the end
    EXPECT_EQ(say({"at", "all", "cat"}), "æɾ ˈɔːl kˈæt");
    EXPECT_EQ(say({"thank", "you"}), "TY");                  // atEndOnly start: the whole clause
    EXPECT_EQ(say({"thank", "you", "cat"}), "θˈæŋk juː kˈæt");
    EXPECT_EQ(say({"cat", "New", "York", "dog"}), "kˈæt NYC dˈɔɡF");
    EXPECT_EQ(say({"cat", "new", "york", "dog"}), "kˈæt NY dˈɔɡF");
    EXPECT_EQ(say({"cat", "so", "far", "egg"}), "kˈæt SFV ˈɛɡ");
    // A vowel-only entry before a consonant falls back to the words.
    EXPECT_EQ(say({"cat", "so", "far", "dog"}), "kˈæt soʊ fɑː dˈɔɡF");
    // Phrases do not span compounds or literals.
    const auto out = g2p_->phonemizeClause({LuxTtsG2p::Word{"a"}, LuxTtsG2p::Literal{"LIT"}, LuxTtsG2p::Word{"lot"}},
                                           true, {false, false, false});
    EXPECT_EQ(out, (std::vector<std::string>{"ɐ", "LIT", "lˈɑːt"}));
}

TEST_F(LuxTtsClause, AcronymsAndCompounds) {
    EXPECT_EQ(say({"NASA"}), "ˌɛnˌeɪˌɛsˈeɪ");
    EXPECT_EQ(say({"IT"}), "ˈɪt");                // allcaps exception: looked up
    EXPECT_EQ(say({"DON'T"}), "dˈoʊnt");          // apostrophe: looked up
    EXPECT_EQ(say({"A", "cat"}), "ɐ kˈæt");       // one capital letter: looked up
    const auto hy = [&](std::vector<std::string> parts, bool atEnd) {
        std::vector<LuxTtsG2p::Item> items{LuxTtsG2p::Hyph{std::move(parts)}};
        if (!atEnd) items.push_back(LuxTtsG2p::Word{"um"});
        return g2p_->phonemizeClause(items, true, std::vector<bool>(items.size(), false)).front();
    };
    EXPECT_EQ(hy({"well", "known"}, true), "wˈɛlnˈoʊn");
    EXPECT_EQ(hy({"cat", "dog"}, true), "kˈætdˈɔɡF");
    EXPECT_EQ(hy({"dog", "cat", "dog"}, false), "dˈɔɡkˈætdˈɔɡ");
    EXPECT_EQ(hy({"cat", "FBI"}, true), "kˈætˌɛfbˌiːˈaɪ");
}

TEST_F(LuxTtsClause, OutOfVocabulary) {
    const std::pair<const char*, const char*> cases[] = {
        {"cat's", "kˈæts"},
        {"dogs'", "dˈɔɡz"},
        {"bus's", "bˈʌsɪz"},
        {"cats", "kˈæts"},
        {"eggs", "ˈɛɡz"},
        {"FBI", "ˌɛfbˌiːˈaɪ"},
        {"zq", "zˌiːkjˈuː"},                       // one part: spelled
        {"CatDog", "kˈæt dˈɔɡ"},
        {"McDonald", "ˌɛmsˈiː dˈɑːnəld"},          // Mc spelled, Donald known
        {"iPhone", "ˈaɪ fˈoʊn"},
        {"XYZ'W", "ˌɛkswˈaɪ zˈiː dˈʌbəljuː"},
        {"123", ""},
    };
    for (const auto& [w, want] : cases) EXPECT_EQ(g2p_->oovPron(w), want) << w;
    const std::pair<const char*, std::vector<std::string>> cuts[] = {
        {"McXxxx", {"Mc", "Xxxx"}},  {"iXxxx", {"i", "Xxxx"}},      {"ABCDef", {"ABC", "Def"}},
        {"XYZ'W", {"XY", "Z'", "W"}}, {"hello", {"hello"}},         {"HELLO", {"HELLO"}},
        {"ab12", {"ab", "1", "2"}},   {"ÉtéÀ", {"Été", "À"}},
    };
    for (const auto& [w, want] : cuts) EXPECT_EQ(LuxTtsG2p::camelParts(w), want) << w;
    EXPECT_EQ(LuxTtsG2p::suffixS(""), "");
    EXPECT_EQ(LuxTtsG2p::suffixS("fˈiː"), "fˈiːz");
    EXPECT_EQ(LuxTtsG2p::suffixS("kˈæt"), "kˈæts");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("dˈʌbəljuː", U'\u02CC'), "dˌʌbəljuː");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ŋ", U'\u02C8'), "ˈŋ");
    EXPECT_EQ(g2p_->spellLetters("a1!"), "ˈeɪ");
}

}  // namespace

/*
 * Checks how LuxTtsG2p builds its word lexicon from a tab-separated text and its side tables from
 * an aux JSON, mostly through the LuxFolder fixture, which loads both from a scratch folder.
 * Separate tests cover rows and fields, lookup rules, aux tables, malformed aux, broken lexicon
 * streams and the bundled resources. The helper failure turns a thrown LuxTtsError into its detail
 * text, so each case reads as one string comparison.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Platform/system/Env.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsG2p.hpp"
#include "tests/support/luxtts/LuxFixtures.hpp"

using sonavex::LuxTtsError;
using sonavex::luxtts::LuxTtsG2p;
using namespace sonavex::testing::luxtts;

namespace {

// The tokenizerFailed text of what `f` throws, or "<no LuxTtsError>".
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const LuxTtsError& e) {
        // EXPECT rather than ASSERT, so a wrong kind is reported and the detail is still returned
        // for the caller's comparison.
        EXPECT_EQ(e.kind(), LuxTtsError::Kind::tokenizerFailed);
        return e.detail();
    } catch (...) {
        // Any other exception, such as a platform::Error from the JSON parser or the file system,
        // collapses to this one marker.
        return "<other error>";
    }
    return "<no error>";
}

TEST(LuxTtsLexicon, RowsFieldsDuplicatesAndCarriageReturn) {
    LuxFolder dir;
    // Columns after the word fill mid, final, unstr, vowel, pause, start and rvar in that order,
    // as the "full" row shows; columns past the eighth are dropped.
    const std::string tsv =
        "two\tmˈid\n"
        "gap\tmid\t\tunstr\n"
        "full\tm\tf\tu\tv\tp\ts\tr\textra\n"
        "dup\tfirst\n"
        "\n"
        "lonely\n"
        "dup\tsecond\n"
        "crlf\tmid\tfinal\r\n"
        "emptymid\t\n"
        "last\tnoNewline";
    const auto g2p = dir.load(tsv, auxJson());
    const auto* two = g2p.lookup("two");
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->mid, "mˈid");
    EXPECT_FALSE(two->final || two->unstr || two->vowel || two->pause || two->start || two->rvar);
    const auto* gap = g2p.lookup("gap");
    ASSERT_NE(gap, nullptr);
    // An empty third column leaves final absent, yet the next non-empty column still lands in
    // unstr.
    EXPECT_FALSE(gap->final);
    EXPECT_EQ(gap->unstr, "unstr");
    const auto* full = g2p.lookup("full");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->final, "f");
    EXPECT_EQ(full->unstr, "u");
    EXPECT_EQ(full->vowel, "v");
    EXPECT_EQ(full->pause, "p");
    EXPECT_EQ(full->start, "s");
    EXPECT_EQ(full->rvar, "r");
    // A repeated word keeps its last row and is counted once.
    EXPECT_EQ(g2p.lookup("dup")->mid, "second");
    // A row with no tab has no pronunciation and is not stored; the blank line above is skipped
    // too.
    EXPECT_EQ(g2p.lookup("lonely"), nullptr);
    // Only the newline splits rows, so the carriage return stays in the row's last field.
    EXPECT_EQ(g2p.lookup("crlf")->final, "final\r");
    ASSERT_NE(g2p.lookup("emptymid"), nullptr);
    // Unlike an empty final, an empty mid is stored as present and empty.
    EXPECT_EQ(g2p.lookup("emptymid")->mid, "");
    EXPECT_EQ(g2p.lookup("last")->mid, "noNewline");
    // Seven words: two, gap, full, dup, crlf, emptymid and last; lonely and the blank line are
    // left out.
    EXPECT_EQ(g2p.entries().size(), 7u);
}

TEST(LuxTtsLexicon, LookupApostropheAndCase) {
    LuxFolder dir;
    const auto g2p = dir.load("don't\tdˈoʊnt\nNASA\tnˈæsə\napple\tˈæpəl\n", auxJson());
    // The typographic apostrophe finds the entry spelled with an ASCII apostrophe.
    ASSERT_NE(g2p.lookup("don\u2019t"), nullptr);
    EXPECT_EQ(g2p.lookup("DON'T")->mid, "dˈoʊnt");
    EXPECT_NE(g2p.lookup("NASA"), nullptr);
    // An all-capitals entry is reached only by its exact spelling, while a lowercase entry is
    // reached from any capitalisation.
    EXPECT_EQ(g2p.lookup("nasa"), nullptr);
    EXPECT_EQ(g2p.lookup("Nasa"), nullptr);
    EXPECT_NE(g2p.lookup("Apple"), nullptr);
    EXPECT_NE(g2p.lookup("APPLE"), nullptr);
}

TEST(LuxTtsLexicon, AuxTables) {
    LuxFolder dir;
    // auxJson takes phrases, homographs, flag sets and letter names in that order, as the
    // malformed cases below also show.
    const auto g2p = dir.load("x\tx\n", auxJson(
        R"({"at all":{"final":"æɾ ˈɔːl","flags":["$atend","other"]},
            "a  b":{"mid":"ab"},
            "of course":{"mid":"m","midcap":7,"r":"rr","flags":"notalist"},
            "one two three":{"start":"s"}})",
        R"({"read":{"verb":"ɹˈiːd","past":"ɹˈɛd"}})",
        R"({"verbf":["to"],"pause":["and"],"brk":["when"],"allcaps":["us","it"],"abbrev":["us"],"unknown":["z"]})",
        letterNamesJson()));
    // The "$atend" flag marks the phrase as valid only at the end, and the unknown flag beside it
    // is ignored.
    EXPECT_TRUE(g2p.phrases().at("at all").atEndOnly);
    EXPECT_EQ(g2p.phrases().at("at all").flagWords, (std::vector<std::string>{"at", "all"}));
    // The double space yields no empty word, so "a  b" still has two flag words.
    EXPECT_EQ(g2p.phrases().at("a  b").flagWords.size(), 2u);
    const auto& course = g2p.phrases().at("of course");
    EXPECT_FALSE(course.midcap);  // mistyped fields count as absent
    EXPECT_FALSE(course.atEndOnly);
    EXPECT_EQ(course.rvar, "rr");
    // The longest phrase, "one two three", has three words.
    EXPECT_EQ(g2p.maxPhraseLength(), 3);
    EXPECT_EQ(g2p.homographs().at("read").at("past"), "ɹˈɛd");
    EXPECT_TRUE(g2p.verbf().contains("to"));
    EXPECT_TRUE(g2p.nounf().empty());
    // Words listed under brk join pauseWords.
    EXPECT_TRUE(g2p.pauseWords().contains("and") && g2p.pauseWords().contains("when"));
    EXPECT_TRUE(g2p.allcapsWords().contains("it"));
    // Words in abbrev are taken out of allcapsWords, so "us" is dropped while "it" stays.
    EXPECT_FALSE(g2p.allcapsWords().contains("us"));
    EXPECT_EQ(g2p.letters().size(), 26u);

    const auto plain = dir.load("x\tx\n", auxJson());
    // With no phrases the longest phrase counts as one word.
    EXPECT_EQ(plain.maxPhraseLength(), 1);
}

TEST(LuxTtsLexicon, MalformedAux) {
    LuxFolder dir;
    const std::string malformed = "malformed G2P aux JSON";
    const std::pair<std::string, std::string> cases[] = {
        {"no letters", R"({"phrases":{},"homographs":{},"flag_sets":{}})"},
        {"top-level array", "[]"},
        {"phrases not object", auxJson("[]")},
        {"phrase not object", auxJson(R"({"a b":"x"})")},
        {"homograph form not string", auxJson("{}", R"({"read":{"verb":1}})")},
        {"homograph not object", auxJson("{}", R"({"read":"x"})")},
        {"flag set not array", auxJson("{}", "{}", R"({"verbf":"to"})")},
        {"flag set member not string", auxJson("{}", "{}", R"({"verbf":[1]})")},
        {"letter not string", auxJson("{}", "{}", "{}", R"({"a":null})")},
    };
    // Every case loads the same valid lexicon, so the only failure comes from the aux text, and
    // each gives the same detail.
    for (const auto& [name, aux] : cases) EXPECT_EQ(failure([&] { dir.load("x\tx\n", aux); }), malformed) << name;
    // A JSON syntax error is the parser's own error, not a tokenizer failure.
    EXPECT_THROW(dir.load("x\tx\n", "{\"phrases\":"), platform::Error);
    EXPECT_EQ(failure([&] { dir.load("x\tx\n", "{"); }), "<other error>");
}

TEST(LuxTtsLexicon, BadLexiconStreams) {
    LuxFolder dir;
    const auto aux = dir.writeRaw("aux.json", auxJson());
    const std::string good = deflateRaw("word\tw\n");
    const auto loadBytes = [&](const std::string& bytes) {
        return failure([&] { LuxTtsG2p(dir.writeRaw("lex.zz", bytes), aux); });
    };
    EXPECT_EQ(loadBytes(good), "<no error>");
    // Half of a valid stream ends early and is rejected, not read as a shorter lexicon.
    EXPECT_TRUE(loadBytes(good.substr(0, good.size() / 2)).starts_with("cannot decompress lexicon: "));
    EXPECT_TRUE(loadBytes("").starts_with("cannot decompress lexicon: "));
    EXPECT_TRUE(loadBytes(std::string("\xff\xff\xff\xff garbage", 12)).starts_with("cannot decompress lexicon: "));
    // A zlib-wrapped stream is not a raw one.
    EXPECT_TRUE(loadBytes(std::string("\x78\x9c", 2) + good).starts_with("cannot decompress lexicon: "));
    // The byte after "caf" is not valid UTF-8, so decompression succeeds but decoding fails.
    EXPECT_EQ(loadBytes(deflateRaw("caf\xe9\tx\n")), "lexicon is not UTF-8");
    // A decompression bomb stops at the cap instead of filling memory.
    const std::string bomb = deflateRepeated('a', LuxTtsG2p::maxLexiconBytes + 1);
    // The message quotes the cap as a byte count.
    EXPECT_EQ(loadBytes(bomb), "cannot decompress lexicon: output exceeds 268435456 bytes");
    // A missing file is the file system's error.
    EXPECT_EQ(failure([&] { LuxTtsG2p(dir.path() / "absent.zz", aux); }), "<other error>");
}

TEST(LuxTtsLexicon, PackagedResources) {
    {
        LuxFolder empty;
        // The default constructor finds its resources through SONAVEX_RESOURCES_DIR, pointed here
        // at an empty folder for the inner block only.
        platform::env::ScopedEnv env("SONAVEX_RESOURCES_DIR", empty.path().string());
        EXPECT_EQ(failure([] { LuxTtsG2p g; }), "bundled G2P resources missing");
    }
    // Outside the block the default constructor loads the packaged resources, which must hold a
    // full-size word list and all 26 letter names.
    const LuxTtsG2p g2p;
    EXPECT_GT(g2p.entries().size(), 90000u);
    EXPECT_EQ(g2p.letters().size(), 26u);
    EXPECT_GT(g2p.maxPhraseLength(), 1);
}

}  // namespace

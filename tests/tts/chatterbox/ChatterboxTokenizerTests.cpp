// The grapheme tokenizer and the punctuation normaliser, over the synthetic tokenizer file (letters, digits,
// punctuation, the merges "h e", "l l", "he ll", "o r", added tokens "[en]", "[fr]", "[SPACE]", "[UNK]").
#include <gtest/gtest.h>

#include "Platform/system/Error.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxTokenizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/chatterbox/SyntheticChatterbox.hpp"

namespace sonavex {
namespace {

using testing::caughtError;
using Ids = std::vector<std::int64_t>;

const ChatterboxTokenizer& tokenizer() {
    static const ChatterboxTokenizer t = ChatterboxTokenizer::fromJson(testsupport::SyntheticChatterbox::tokenizerJson());
    return t;
}

std::int64_t id(const std::string& piece) { return tokenizer().vocab().at(piece); }

TEST(ChatterboxTokenizerTest, Encoding) {
    const std::int64_t en = 3, fr = 4, space = 2, unk = 1;
    const struct {
        std::string text;
        std::string language;
        Ids ids;
    } cases[] = {
        // Merges apply lowest rank first: "h e" -> "he", "l l" -> "ll", "he ll" -> "hell"; "o r" inside "world".
        {"hello world", "EN", {en, id("hell"), id("o"), space, id("w"), id("or"), id("l"), id("d")}},
        {"Mr.Smith", "en", {en, id("m"), id("r"), id("."), id("s"), id("m"), id("i"), id("t"), id("h")}},
        {"don't", "en", {en, id("d"), id("o"), id("n"), id("'"), id("t")}},
        // Added tokens match after lower-casing: "[fr]" in the text is the tag, "[UNK]" becomes plain "[unk]".
        {"a[fr]b", "en", {en, id("a"), fr, id("b")}},
        {"[UNK]", "en", {en, id("["), id("u"), id("n"), id("k"), id("]")}},
        {"a[b", "en", {en, id("a"), id("["), id("b")}},
        // NFKD: é is e + U+0301, one word run.
        {"\xC3\xA9", "en", {en, id("e"), id("\xCC\x81")}},
        // Line breaks and tabs fall outside every run; two spaces are two tokens.
        {"a\nb\tc", "en", {en, id("a"), id("b"), id("c")}},
        {"a  b", "fr", {fr, id("a"), space, space, id("b")}},
        // Pieces missing from the vocabulary read as [UNK]; compatibility forms decompose (the ligature ﬁ is f i).
        {"\xC3\x9F", "en", {en, unk}},
        {"\xEF\xAC\x81", "en", {en, id("f"), id("i")}},
        {"", "en", {en}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer().encode(c.text, c.language), c.ids);
    }
    // An unknown language tag is no added token: it is encoded as text.
    EXPECT_EQ(tokenizer().encode("a", "xx"), (Ids{id("["), id("x"), id("x"), id("]"), id("a")}));
}

TEST(ChatterboxTokenizerTest, AddedTokensLongestFirstAndUnknownId) {
    std::vector<std::string> order;
    for (const auto& t : tokenizer().addedTokens()) order.push_back(t.content);
    EXPECT_EQ(order, (std::vector<std::string>{"[SPACE]", "[UNK]", "[en]", "[fr]"}));
    EXPECT_EQ(tokenizer().unkId(), 1);
    // Without "[UNK]" the unknown id is 1; of two equal merges the first keeps its rank (see ByteLevelBpe.hpp).
    const auto t = ChatterboxTokenizer::fromJson(
        R"({"model": {"vocab": {"a": 5, "b": 6, "c": 7, "ab": 8, "bc": 9}, "merges": ["b c", "a b", "b c"]}})");
    EXPECT_EQ(t.unkId(), 1);
    // "b c" (rank 0) beats "a b" (rank 1); "[x]" is no added token here, and none of its pieces is known.
    EXPECT_EQ(t.encode("abc", "x"), (Ids{1, 1, 1, 5, 9}));
}

// One word of 32,000 letters merges quickly (rescanning every pair after each merge took seconds), and past a
// budget encoding stops one id beyond it.
TEST(ChatterboxTokenizerTest, LongWordAndEarlyStop) {
    const auto t = ChatterboxTokenizer::fromJson(
        R"({"model": {"vocab": {"aaaa": 6, "[UNK]": 1}, "merges": ["a a", "aa aa"]}})");
    Ids want{1, 1, 1, 1};
    want.insert(want.end(), 8000, 6);
    EXPECT_EQ(t.encode(std::string(32000, 'a'), "en"), want);
    EXPECT_EQ(t.encode(std::string(32000, 'a'), "en", 10), Ids(want.begin(), want.begin() + 11));
}

TEST(ChatterboxTokenizerTest, LoadAndValidationFailures) {
    using Kind = ChatterboxError::Kind;
    const struct {
        std::string json;
        std::string detail;
    } cases[] = {
        {"[]", "tokenizer json missing model.vocab"},
        {R"({"model": {}})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": [1]}})", "tokenizer json missing model.vocab"},
        {R"({"model": 5})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": {"a": true}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {"a": 1.5}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {"a": "1"}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "x"}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": 5, "id": 1}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "x", "id": true}]})",
         "tokenizer json: malformed added_tokens entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (auto e = caughtError<ChatterboxError>([&] { ChatterboxTokenizer::fromJson(c.json); })) {
            EXPECT_EQ(e->kind(), Kind::malformedAsset);
            EXPECT_EQ(e->detail(), c.detail);
        }
    }
    EXPECT_THROW(ChatterboxTokenizer::fromJson("{nope"), platform::Error);
    // An added_tokens value that is not a list of objects adds nothing.
    EXPECT_TRUE(ChatterboxTokenizer::fromJson(R"({"model": {"vocab": {}}, "added_tokens": "x"})").addedTokens().empty());
    EXPECT_TRUE(
        ChatterboxTokenizer::fromJson(R"({"model": {"vocab": {}}, "added_tokens": [1, {"content": "x", "id": 2}]})")
            .addedTokens()
            .empty());

    // Every id must index the text table.
    EXPECT_NO_THROW(tokenizer().validate(64));
    const struct {
        std::string json;
        std::int64_t rows;
        std::string detail;
    } ranges[] = {
        {testsupport::SyntheticChatterbox::tokenizerJson(), 63, "tokenizer vocab id 63 for 'or' outside 0..<63"},
        {R"({"model": {"vocab": {"a": -1, "[UNK]": 0}}})", 5, "tokenizer vocab id -1 for 'a' outside 0..<5"},
        {R"({"model": {"vocab": {"a": 0, "[UNK]": 1}}, "added_tokens": [{"content": "[x]", "id": 9}]})", 5,
         "tokenizer added-token id 9 for '[x]' outside 0..<5"},
        {R"({"model": {"vocab": {"a": 0}}})", 1, "tokenizer [UNK] id 1 out of range"},
        {R"({"model": {"vocab": {"a": 4294967296}}})", 2454, "tokenizer vocab id 4294967296 for 'a' outside 0..<2454"},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.detail);
        const auto t = ChatterboxTokenizer::fromJson(c.json);
        if (auto e = caughtError<ChatterboxError>([&] { t.validate(c.rows); })) {
            EXPECT_EQ(e->detail(), c.detail);
        }
    }
}

TEST(ChatterboxTokenizerTest, PunctuationNormaliser) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "You need to add some text for me to talk."},
        {"   ", "."},
        {"hello", "Hello."},
        {"ok;fine", "Ok, fine."},
        {"Hi!", "Hi!"},
        {"a - b", "A, b."},
        {"x , y", "X, y."},
        {"hello;", "Hello,"},
        {"wait... what", "Wait,  what."},
        {"  spaced \n\t out  ", "spaced out."},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9."},
        {"a\xE2\x80\xA6", "A,"},
        {"time: now", "Time, now."},
        {"x\xE2\x80\x94y\xE2\x80\x93z", "X-y-z."},
        {"\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x98s\xE2\x80\x99", "\"q\" 's'."},
        {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
        {"Why?", "Why?"},
        {"end-", "End-"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatterboxTokenizer::puncNorm(c.in), c.out) << c.in;
    // After normalising, "wait... what" yields two [SPACE] tokens between the words.
    const auto ids = tokenizer().encode(ChatterboxTokenizer::puncNorm("wait... what"), "en");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 2), 2);
}

}  // namespace
}  // namespace sonavex

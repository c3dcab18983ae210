// The vocabulary tokenizer (ids to text) and the BPE tokenizer (text to ids) on small files written by the tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/BpeTokenizer.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"
#include "tests/support/ExpectError.hpp"

namespace {

using sonavex::BpeTokenizer;
using sonavex::Tokenizer;
using sonavex::testing::expectError;
using sonavex::testing::expectErrorDescription;

class VocabularyTokenizer : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& json) {
        auto path = folder_.path() / "vocab.json";
        platform::fs::writeFile(path, json);
        return path;
    }
    platform::fs::TemporaryDirectory folder_{"sonavex-vocab"};
};

TEST_F(VocabularyTokenizer, DecodesPiecesWithWordBoundariesAsBlanks) {
    const Tokenizer tokenizer(write(R"({
        "0": "▁hello", "1": "▁world", "2": "!", "3": "▁", "4": "\t▁x\n", "5": "\u3000end\u00a0",
        "-3": "▁neg", "+12": "▁plus", "007": "▁seven", "6": "<unk>", "8": "a▁▁b",
        "abc": "▁bad", "": "▁empty", "1.5": "frac", " 9": "blank", "+-1": "signs", "9223372036854775808": "big",
        "9223372036854775807": "max"})"));
    struct Case { std::vector<std::int64_t> ids; const char* text; };
    const Case cases[] = {
        {{0, 1, 2}, "hello world!"},
        {{0, 99, 1}, "hello world"},     // ids without a piece are skipped
        {{}, ""},
        {{99, 100}, ""},
        {{3, 0, 3, 3}, "hello"},         // a lone mark is a blank, trimmed at the ends
        {{4}, "x\n"},                    // tabs and blanks trimmed, line breaks kept
        {{5}, "end"},                    // every space separator counts as a blank
        {{8}, "a  b"},                   // inner blanks stay
        {{-3, 12, 7}, "neg plus seven"}, // signs and leading zeros denote integers
        {{6, 0}, "<unk> hello"},         // control pieces are copied like any other
        {{INT64_MAX}, "max"},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
    const std::vector<int> narrow{0, 1, 2};
    EXPECT_EQ(tokenizer.decode(narrow), "hello world!");

    // Names that are no integer text get no id; everything else is listed by id.
    std::vector<std::int64_t> ids;
    for (const auto& [id, piece] : tokenizer.vocabulary()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 12, INT64_MAX}));
    EXPECT_EQ(tokenizer.piece(1), "▁world");
    EXPECT_EQ(tokenizer.rawToken(3), "▁");
    EXPECT_EQ(tokenizer.piece(9), std::nullopt);
    EXPECT_EQ(tokenizer.rawToken(100), std::nullopt);
}

TEST_F(VocabularyTokenizer, RejectsUnreadableAndMalformedFiles) {
    EXPECT_THROW(Tokenizer(folder_.path() / "missing.json"), platform::Error);
    const char* bad[] = {"{\"0\": \"a\"", "not json", "[\"a\", \"b\"]", R"({"0": "a", "1": 2})", R"({"0": null})"};
    for (const char* json : bad) {
        SCOPED_TRACE(json);
        expectErrorDescription<platform::Error>(
            [&] { Tokenizer tokenizer(write(json)); },
            "The data couldn\u2019t be read because it isn\u2019t in the correct format.");
    }
}

class BpeTokenizerFiles : public ::testing::Test {
protected:
    BpeTokenizer load(const std::string& json) {
        platform::fs::writeFile(folder_.path() / "tokenizer.json", json);
        return BpeTokenizer::load(folder_.path());
    }
    std::string loadError(const std::string& json) {
        try {
            load(json);
        } catch (const BpeTokenizer::Error& e) {
            return e.description();
        }
        return "no error";
    }
    platform::fs::TemporaryDirectory folder_{"sonavex-bpe"};
};

// A small vocabulary: "▁hello" and "▁world" are reachable through merges, "<unk>" is 0, "<mask>" an added token.
const char* kSmallTokenizer = R"({
  "version": "1.0",
  "added_tokens": [{"id": 50, "content": "<mask>", "special": true}, {"id": 51, "content": "l"},
                   {"content": "no id"}, {"id": "7", "content": "string id"}],
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "h": 2, "e": 3, "l": 4, "o": 5, "w": 6, "r": 7, "d": 8, "▁h": 9, "el": 10,
              "ll": 11, "▁he": 12, "llo": 13, "▁hello": 14, "▁w": 15, "or": 16, "▁wor": 17, "▁world": 18,
              "a": 19, "b": 20, "c": 21, "ab": 22, "aa": 23, "fi": 24, "ﬁ": 25},
    "merges": ["▁ h", "l l", "▁h e", "ll o", "▁he llo", "▁ w", "o r", "▁w or", "l d", "▁wor ld",
               "a b", "b c", "a a", "  e l", "single", "x ", "f i"]
  }})";

TEST_F(BpeTokenizerFiles, EncodesByMergeRank) {
    const auto bpe = load(kSmallTokenizer);
    struct Case { const char* text; bool prepend; std::vector<int> ids; };
    const Case cases[] = {
        {"hello world", true, {14, 18}},
        {"HELLO World", true, {14, 18}},         // lower-cased first
        {"ｈｅｌｌｏ", true, {14}},                // NFKC after lower-casing: full-width letters
        {"hello", false, {2, 3, 13}},            // without the leading mark no "▁" merges apply
        {"", false, {}},
        {"", true, {1}},                         // the mark alone
        {"abc", false, {22, 21}},                // (a b) outranks (b c); (ab c) has no rule
        {"aaa", false, {23, 19}},                // one pass merges non-overlapping pairs left to right
        {"aaaa", false, {23, 23}},
        {"el", false, {10}},                     // leading blanks of a merge line are skipped
        {"ﬁ", false, {24}},                      // NFKC turns the ligature into "fi", which merges
        {"lz", false, {51, 0}},                  // added tokens win over the vocabulary; unknown falls back to <unk>
        {"<mask>", false, {0, 0, 19, 0, 0, 0}},  // no merge builds an added token from characters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bpe.encode(c.text, false, c.prepend), c.ids) << c.text;
        EXPECT_EQ(bpe.encode(c.text, true, c.prepend), c.ids) << c.text << " (special tokens have no effect)";
    }
}

// A merges list may give its rules as ["left", "right"] pairs, alone or beside "left right" strings, ranked alike.
TEST_F(BpeTokenizerFiles, MergeRulesMayBePairs) {
    const auto pairs = load(R"({"model": {"type": "BPE",
        "vocab": {"a": 1, "b": 2, "c": 3, "ab": 4, "abc": 5, "bc": 6},
        "merges": [["a", "b"], "ab c", ["b", "c"]]}})");
    EXPECT_EQ(pairs.encode("abc", false, false), (std::vector<int>{5}));
    EXPECT_EQ(pairs.encode("bcb", false, false), (std::vector<int>{6, 2}));
}

TEST_F(BpeTokenizerFiles, UnknownPiecesFallBackInOrder) {
    // Added "<unk>" before the vocabulary's; without either, 0.
    const auto both = load(R"({"added_tokens": [{"id": 9, "content": "<unk>"}],
        "model": {"type": "BPE", "vocab": {"<unk>": 3, "a": 4}, "merges": []}})");
    EXPECT_EQ(both.encode("ab", false, false), (std::vector<int>{4, 9}));
    const auto vocabOnly = load(R"({"model": {"type": "BPE", "vocab": {"<unk>": 3, "a": 4}, "merges": []}})");
    EXPECT_EQ(vocabOnly.encode("ab", false, true), (std::vector<int>{3, 4, 3}));
    const auto none = load(R"({"model": {"type": "BPE", "vocab": {"a": 4}, "merges": []}})");
    EXPECT_EQ(none.encode("ab", false, false), (std::vector<int>{4, 0}));
    // A list of added tokens with a non-object entry is not read at all.
    const auto mixed = load(R"({"added_tokens": [{"id": 9, "content": "a"}, 5],
        "model": {"type": "BPE", "vocab": {"a": 4}, "merges": []}})");
    EXPECT_EQ(mixed.encode("a", false, false), (std::vector<int>{4}));
    // Symbols are characters: a combining mark stays with its base, and "İ" lower-cases to "i̇" as one symbol.
    const auto marks = load(R"({"model": {"type": "BPE", "vocab": {"\u00e9": 1, "i\u0307": 2, "▁": 3},
        "merges": []}})");
    EXPECT_EQ(marks.encode("e\u0301 \u0130", false, false), (std::vector<int>{1, 3, 2}));
}

TEST_F(BpeTokenizerFiles, ReportsWhatIsWrongWithTheFile) {
    struct Case { const char* json; const char* description; };
    const Case cases[] = {
        {"[1, 2]", "Invalid JSON: Root is not a dictionary"},
        {"{}", "Missing required field: model"},
        {R"({"model": []})", "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": 1}})", "Missing required field: model.type"},
        {R"({"model": {"type": "Unigram", "vocab": {}}})", "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {R"({"model": {"type": "bpe"}})", "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": true}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a"]]}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", 2]]}})",
         "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": ["a b", 5]}})",
         "Missing required field: model.merges"},
    };
    for (const auto& c : cases) EXPECT_EQ(loadError(c.json), c.description) << c.json;

    // Integral numbers are integers.
    EXPECT_EQ(loadError(R"({"model": {"type": "BPE", "vocab": {"a": 1.0}, "merges": []}})"), "no error");

    const auto missing = folder_.path() / "nowhere";
    expectError<BpeTokenizer::Error>([&] { BpeTokenizer::load(missing); }, BpeTokenizer::Error::Kind::fileNotFound,
                                     "tokenizer.json not found at " + (missing / "tokenizer.json").string());
    // Not JSON at all: the platform's parse error.
    platform::fs::writeFile(folder_.path() / "tokenizer.json", "{\"model\":");
    EXPECT_THROW(BpeTokenizer::load(folder_.path()), platform::Error);
}

}  // namespace

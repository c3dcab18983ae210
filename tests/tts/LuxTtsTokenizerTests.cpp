/*
 * Tests how the LuxTts tokenizer loads a tab-separated tokens.txt of symbol and integer id and
 * turns phoneme text into ids. loadError turns each load into one comparable string: the error
 * detail, or "<no error>" when construction succeeds, checking along the way that every failure is
 * of kind tokenizerFailed. The text overload of tokenIds maps one Unicode scalar at a time and
 * passes skipped symbols to a report callback. The vector overload looks up whole tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonavex/tts/other/luxtts/LuxTtsConstants.hpp"
#include "Sonavex/tts/other/luxtts/LuxTtsTokenizer.hpp"
#include "tests/support/luxtts/LuxFixtures.hpp"

using sonavex::LuxTtsError;
using sonavex::luxtts::LuxTtsTokenizer;
using sonavex::testing::luxtts::LuxFolder;

namespace {

// Only LuxTtsError is caught, so any other exception type escapes and fails the calling test
// instead of becoming a string.
std::string loadError(const LuxFolder& dir, const std::string& contents) {
    try {
        LuxTtsTokenizer t(dir.writeRaw("tokens.txt", contents));
    } catch (const LuxTtsError& e) {
        EXPECT_EQ(e.kind(), LuxTtsError::Kind::tokenizerFailed);
        return e.detail();
    }
    return "<no error>";
}

TEST(LuxTtsTokenizer, LoadErrors) {
    LuxFolder dir;
    const std::pair<std::string, std::string> cases[] = {
        {"_\t0\na\t1\n", "<no error>"},
        {"_\t0\n\n a\t+1\nb\t-2\nc\t1", "<no error>"},  // empty lines, signs, two tokens sharing an id
        {"_\t0\nnotab\n", "malformed tokens.txt line: notab"},
        {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
        {"_\t0\na\t1x\n", "malformed tokens.txt line: a\t1x"},
        {"_\t0\na\t1 \n", "malformed tokens.txt line: a\t1 "},
        {"_\t0\na\t99999999999999999999\n", "malformed tokens.txt line: a\t99999999999999999999"},
        {"_\t0\na\t1\r\n", "malformed tokens.txt line: a\t1\r"},  // a CR stays in the id
        {"_\t0\na\t1\na\t2\n", "duplicate token: a"},
        {"a\t1\nb\t2\n", "tokens.txt has no pad token '_'"},
        {"", "tokens.txt has no pad token '_'"},
    };
    for (const auto& [contents, want] : cases) EXPECT_EQ(loadError(dir, contents), want) << contents;
    // Byte 0xff is not valid UTF-8, so the failure is a read error naming the file path rather
    // than a malformed line; only that prefix is compared.
    const std::string notUtf8 = loadError(dir, "_\t0\n\xff\t1\n");
    EXPECT_TRUE(notUtf8.starts_with("cannot read " + (dir.path() / "tokens.txt").string() + ": ")) << notUtf8;
    try {
        // No file of this name is written, so construction must throw, and ADD_FAILURE flags the
        // case where it does not.
        LuxTtsTokenizer t(dir.path() / "absent.txt");
        ADD_FAILURE();
    } catch (const LuxTtsError& e) {
        EXPECT_TRUE(e.detail().starts_with("cannot read " + (dir.path() / "absent.txt").string() + ": "));
    }
}

TEST(LuxTtsTokenizer, TokenIds) {
    LuxFolder dir;
    const LuxTtsTokenizer t(dir.writeRaw("tokens.txt", "_\t0\n \t3\na\t5\nˈ\t7\nɪ\t8\ne\t9\nab\t11\n"));
    EXPECT_EQ(t.padId(), 0);
    // The file has seven lines, and the pad is counted among the seven entries.
    EXPECT_EQ(t.vocabSize(), 7u);
    std::vector<std::string> reports;
    const auto report = [&](const std::string& m) { reports.push_back(m); };

    // The space has its own id, 3, so "aˈɪ a" maps scalar by scalar to a, ˈ, ɪ, space, a.
    EXPECT_EQ(t.tokenIds("aˈɪ a", report), (std::vector<int64_t>{5, 7, 8, 3, 5}));
    EXPECT_TRUE(reports.empty());
    // Every symbol missing: nothing, one report with the distinct symbols sorted.
    EXPECT_TRUE(t.tokenIds("zyzx", report).empty());
    EXPECT_EQ(reports, (std::vector<std::string>{"Skipped OOV phoneme tokens: x y z"}));
    reports.clear();
    // A decomposed letter is two scalars: the base maps, the mark is reported.
    EXPECT_EQ(t.tokenIds("e\u0301", report), (std::vector<int64_t>{9}));
    EXPECT_EQ(reports, (std::vector<std::string>{"Skipped OOV phoneme tokens: \u0301"}));
    reports.clear();
    EXPECT_TRUE(t.tokenIds("", report).empty());
    EXPECT_TRUE(reports.empty());
    // Multi-scalar tokens only through whole tokens.
    EXPECT_EQ(t.tokenIds("ab", report), (std::vector<int64_t>{5}));
    // "ab" is a whole token with id 11, "nope" has no id and is dropped, and "_" gives the pad id
    // 0.
    EXPECT_EQ(t.tokenIds(std::vector<std::string>{"ab", "nope", "_"}), (std::vector<int64_t>{11, 0}));
}

}  // namespace

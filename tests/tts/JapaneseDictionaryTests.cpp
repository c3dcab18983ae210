// The MeCab dictionary reader: validators, construction errors, lookups on the compiled fixture, and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/MappedFile.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseMecabDictionary.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseTokenizer.hpp"
#include "tests/support/japanese/MecabFixture.hpp"

namespace {

using namespace sonavex;
namespace fs = std::filesystem;
using Dict = JapaneseMecabDictionary;

// This is a plain if, so it must stand as its own statement. GTEST_SKIP returns from the test when
// the fixture dictionary cannot be built.
#define REQUIRE_FIXTURE()                     \
    if (!sonavex::testing::standardDictionary()) \
    GTEST_SKIP() << "mecab-dict-index is not installed (Debian mecab-utils); skipping"

// The validator message of a modelNotLoaded error, or a failure when something else (or nothing) is thrown.
template <class F>
std::string modelNotLoadedMessage(F&& f) {
    // Returns text(), which the tests compare against the validator messages; description() only
    // labels a wrong kind. On any other outcome it returns an empty string, so the caller's
    // comparison fails too.
    try {
        f();
    } catch (const VudiriDarError& e) {
        EXPECT_EQ(e.kind(), VudiriDarError::Kind::modelNotLoaded) << e.description();
        return e.text();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// Stores v at byte offset at in host byte order; the buffer must already be long enough.
void putU32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void putU16(std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// The defaults form a consistent minimal lexicon: a body of 8 + 16 + 4 = 28 bytes, 100 bytes with
// the header.
struct LexiconHeader {
    uint32_t version = 102, words = 1, left = 1, right = 1, darts = 8, tokens = 16, features = 4;
};

// A lexicon file of the given header; the body is sized to match the header unless `bodySize` says otherwise.
std::string lexicon(const LexiconHeader& h, std::optional<size_t> bodySize = std::nullopt) {
    // The body follows a 72-byte header and is sized darts + tokens + features. The sum is taken
    // in size_t, so counts near 2^32 do not wrap. Fields go at offsets 4, 12, 16, 20, 24, 28 and
    // 32; every other header byte stays zero.
    std::string b(72 + bodySize.value_or(size_t{h.darts} + h.tokens + h.features), '\0');
    putU32(b, 4, h.version);
    putU32(b, 12, h.words);
    putU32(b, 16, h.left);
    putU32(b, 20, h.right);
    putU32(b, 24, h.darts);
    putU32(b, 28, h.tokens);
    putU32(b, 32, h.features);
    return b;
}

std::string matrix(uint16_t l, uint16_t r, size_t extra = 0, size_t missing = 0) {
    // Two bytes per context pair follow the 4-byte L and R fields, so matrix(3, 4) is 4 + 24 = 28
    // bytes; extra and missing shift that size.
    std::string b(4 + 2 * size_t{l} * r + extra - missing, '\0');
    putU16(b, 0, l);
    putU16(b, 2, r);
    return b;
}

std::string charBin(uint32_t n, int64_t delta = 0) {
    // A 4-byte count, 32 bytes per category name, then 4 bytes for each of 65535 code points.
    // int64 keeps a negative delta from wrapping. charBin(0) is 4 + 262140 = 262144 bytes.
    std::string b(static_cast<size_t>(4 + 32 * int64_t{n} + 4 * 65535 + delta), '\0');
    putU32(b, 0, n);
    return b;
}

TEST(JapaneseMecabValidators, LexiconHeaderEdges) {
    auto big = LexiconHeader{};
    // The three section sizes sum to 3·2^32 − 25. With the 72-byte header that is 12884901935, the
    // size the validator must report for a 72-byte file.
    big.darts = 0xFFFFFFF8u, big.tokens = 0xFFFFFFF0u, big.features = 0xFFFFFFFFu;
    LexiconHeader v101;
    v101.version = 101;
    LexiconHeader tokens24;
    tokens24.tokens = 24;
    LexiconHeader darts12;
    darts12.darts = 12;
    LexiconHeader noWords;
    noWords.words = 0;
    LexiconHeader noRight;
    noRight.right = 0;
    // 71 bytes is one short of the header. The empty-section cases keep a body sized to their
    // header, so their message comes from the header values, not the length check. lexicon({}, 27)
    // is 72 + 27 = 99 bytes against the 100 the header implies.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(71, '\0'), "MeCab dictionary sys.dic is truncated"},
        {lexicon(v101), "MeCab dictionary sys.dic has version 101, expected 102"},
        {lexicon(tokens24), "MeCab dictionary sys.dic has an empty section"},
        {lexicon(darts12), "MeCab dictionary sys.dic has an empty section"},
        {lexicon(noWords), "MeCab dictionary sys.dic has an empty section"},
        {lexicon(noRight), "MeCab dictionary sys.dic has an empty section"},
        {lexicon({}, 27), "MeCab dictionary sys.dic is 99 bytes, header implies 100"},
        {lexicon({}, 29), "MeCab dictionary sys.dic is 101 bytes, header implies 100"},
        // Sizes near 2^32 add up in 64 bits instead of wrapping around to the file size.
        {lexicon(big, 0), "MeCab dictionary sys.dic is 72 bytes, header implies 12884901935"},
    };
    for (const auto& [bytes, message] : cases) {
        EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateLexicon(bytes, "sys.dic"); }), message);
    }
    // unk.dic passes the same checks, and its own name appears in the messages.
    EXPECT_NO_THROW(Dict::validateLexicon(lexicon({}), "unk.dic"));
    EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateLexicon(lexicon(v101), "unk.dic"); }),
              "MeCab dictionary unk.dic has version 101, expected 102");
}

TEST(JapaneseMecabValidators, CharCategoriesAndMatrixEdges) {
    // char.bin needs at least the 4-byte count, and then its size must equal 4 + 32·n + 262140.
    // For example, charBin(2, 1) is 4 + 64 + 262140 + 1 = 262209.
    const std::pair<std::string, std::string> charCases[] = {
        {std::string(3, '\0'), "MeCab char.bin is truncated"},
        {charBin(0), "MeCab char.bin is 262144 bytes with 0 categories"},
        {charBin(2, 1), "MeCab char.bin is 262209 bytes with 2 categories"},
        {charBin(2, -1), "MeCab char.bin is 262207 bytes with 2 categories"},
    };
    for (const auto& [bytes, message] : charCases) {
        EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateCharCategories(bytes); }), message);
    }
    std::string hugeCount = charBin(1);
    // With n = 4294967295, 32·n does not fit in 32 bits. The mismatch must still be found,
    // reporting the size of charBin(1).
    putU32(hugeCount, 0, 0xFFFFFFFFu);  // 32·n would overflow 32 bits
    EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateCharCategories(hugeCount); }),
              "MeCab char.bin is 262176 bytes with 4294967295 categories");
    // Any count is accepted when the size matches it.
    EXPECT_NO_THROW(Dict::validateCharCategories(charBin(11)));

    // 1316 × 1316 contexts need 4 + 2·1731856 = 3463716 bytes, and a file of exactly that size
    // must pass.
    const std::string ipadicSized = matrix(1316, 1316);
    EXPECT_EQ(ipadicSized.size(), 3463716u);
    EXPECT_NO_THROW(Dict::validateConnectionMatrix(ipadicSized));
    // A 4-byte file claiming 65535 × 65535 contexts implies 8589672454 bytes; the validator must
    // reject it rather than compute a wrapped size.
    std::string maxSizes(4, '\0');
    putU16(maxSizes, 0, 0xFFFF);
    putU16(maxSizes, 2, 0xFFFF);  // 2·L·R is beyond int
    // Zero on either side is rejected, even though 4 bytes is exactly what 0·4 cells would need.
    const std::pair<std::string, std::string> matrixCases[] = {
        {matrix(1316, 1316, 1), "MeCab matrix.bin is 3463717 bytes for 1316×1316 contexts"},
        {matrix(3, 4, 0, 1), "MeCab matrix.bin is 27 bytes for 3×4 contexts"},
        {std::string(3, '\0'), "MeCab matrix.bin is truncated"},
        {matrix(0, 4), "MeCab matrix.bin is 4 bytes for 0×4 contexts"},
        {matrix(4, 0), "MeCab matrix.bin is 4 bytes for 4×0 contexts"},
        {maxSizes, "MeCab matrix.bin is 4 bytes for 65535×65535 contexts"},
    };
    for (const auto& [bytes, message] : matrixCases) {
        EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateConnectionMatrix(bytes); }), message);
    }
}

// Copies the four files of the compiled fixture into to. copy_file throws when a target exists, so
// callers clear the folder first.
fs::path copyFixture(const fs::path& to) {
    platform::fs::createDirectories(to);
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        fs::copy_file(*sonavex::testing::standardDictionary() / name, to / name);
    }
    return to;
}

// Reads the whole file, lets change edit the bytes in memory, and writes them back.
void mutate(const fs::path& file, const std::function<void(std::string&)>& change) {
    std::string bytes = platform::fs::readFile(file);
    change(bytes);
    platform::fs::writeFile(file, bytes);
}

TEST(JapaneseMecabDictionary, DamagedFilesFailConstructionWithTheValidatorMessage) {
    REQUIRE_FIXTURE();
    platform::fs::TemporaryDirectory tmp("japanese-damaged");
    struct Case {
        const char* file;
        std::function<void(std::string&)> change;
        std::string message;
    };
    // Appending one byte to sys.dic must report the copied size plus one against the size its
    // header implies.
    const std::string sysSize = std::to_string(fs::file_size(*sonavex::testing::standardDictionary() / "sys.dic"));
    const std::string sysPlus = std::to_string(std::stoll(sysSize) + 1);
    // With its count zeroed, the fixture's char.bin reports 262464 bytes, which is 4 + 32·10 +
    // 262140 for its ten categories. A 4×4 matrix.bin is 4 + 2·16 = 36 bytes, so one more byte
    // gives 37.
    const Case cases[] = {
        {"sys.dic", [](std::string& b) { b.resize(71); }, "MeCab dictionary sys.dic is truncated"},
        {"unk.dic", [](std::string& b) { putU32(b, 4, 101); }, "MeCab dictionary unk.dic has version 101, expected 102"},
        {"sys.dic", [](std::string& b) { putU32(b, 28, 24); }, "MeCab dictionary sys.dic has an empty section"},
        {"sys.dic", [](std::string& b) { b.push_back('\0'); },
         "MeCab dictionary sys.dic is " + sysPlus + " bytes, header implies " + sysSize},
        {"char.bin", [](std::string& b) { putU32(b, 0, 0); }, "MeCab char.bin is 262464 bytes with 0 categories"},
        {"char.bin", [](std::string& b) { b.resize(2); }, "MeCab char.bin is truncated"},
        {"matrix.bin", [](std::string& b) { b.push_back('\0'); }, "MeCab matrix.bin is 37 bytes for 4×4 contexts"},
        {"matrix.bin", [](std::string& b) { b.resize(3); }, "MeCab matrix.bin is truncated"},
        // Both lexicons disagree with the matrix; sys.dic is named because it is checked first.
        {"sys.dic",
         [&](std::string& b) {
             // Offset 16 holds the left size and offset 20 the right size. This runs after
             // copyFixture, so case/unk.dic already exists to be changed as well.
             putU32(b, 16, 5);
             mutate(tmp.path() / "case" / "unk.dic", [](std::string& u) { putU32(u, 20, 6); });
         },
         "MeCab dictionary contexts 5×4 do not match matrix.bin 4×4"},
        {"unk.dic", [](std::string& b) { putU32(b, 20, 6); }, "MeCab dictionary contexts 4×6 do not match matrix.bin 4×4"},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh copy, so no mutation carries over to the next.
        platform::fs::removeAll(tmp.path() / "case");
        const fs::path dir = copyFixture(tmp.path() / "case");
        mutate(dir / c.file, c.change);
        EXPECT_EQ(modelNotLoadedMessage([&] { Dict d(dir); }), c.message) << c.file;
        // The downloader's check reports the same fault for the one file.
        if (c.message.find("do not match") == std::string::npos) {
            EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateAsset(c.file, dir / c.file); }), c.message);
        }
    }
}

TEST(JapaneseMecabDictionary, MissingFilesPassThePlatformErrorThrough) {
    REQUIRE_FIXTURE();
    platform::fs::TemporaryDirectory tmp("japanese-missing");
    // A missing file must surface as the platform's POSIX ENOENT error, never as a VudiriDarError;
    // constructing with no exception at all also fails the test.
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        platform::fs::removeAll(tmp.path() / "case");
        const fs::path dir = copyFixture(tmp.path() / "case");
        fs::remove(dir / name);
        try {
            Dict d(dir);
            ADD_FAILURE() << name;
        } catch (const VudiriDarError& e) {
            ADD_FAILURE() << name << ": " << e.description();
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.domain(), "POSIX") << name;
            EXPECT_EQ(e.code(), ENOENT) << name;
        }
    }
}

TEST(JapaneseMecabDictionary, ValidateAssetChecksOtherFilesForContentOnly) {
    REQUIRE_FIXTURE();
    platform::fs::TemporaryDirectory tmp("japanese-assets");
    const fs::path dic = *sonavex::testing::standardDictionary();
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        // Each of the four fixture files passes its own check.
        EXPECT_NO_THROW(Dict::validateAsset(name, dic / name)) << name;
    }
    platform::fs::writeFile(tmp.path() / "words", "x");
    platform::fs::writeFile(tmp.path() / "empty", "");
    // Names other than the four dictionary files only need a non-empty file.
    EXPECT_NO_THROW(Dict::validateAsset("ja_words.txt", tmp.path() / "words"));
    // Any bytes will do for an unknown name, even a matrix that is not one.
    EXPECT_NO_THROW(Dict::validateAsset("matrix.bin.old", tmp.path() / "words"));
    EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateAsset("ja_words.txt", tmp.path() / "empty"); }),
              "Japanese G2P asset ja_words.txt is empty");
    // The name, not the location, selects the check.
    EXPECT_EQ(modelNotLoadedMessage([&] { Dict::validateAsset("char.bin", tmp.path() / "words"); }),
              "MeCab char.bin is truncated");
    // An absent file fails while being read, with the platform error.
    EXPECT_THROW(Dict::validateAsset("ja_words.txt", tmp.path() / "absent"), platform::Error);
}

TEST(JapaneseMecabDictionary, PrefixSearchAndEntriesOnTheFixture) {
    REQUIRE_FIXTURE();
    // The fixture's matrix is 4×4, and the system lexicon's trie starts right after its 72-byte
    // header.
    const Dict dict(*sonavex::testing::standardDictionary());
    EXPECT_EQ(dict.leftSize(), 4);
    EXPECT_EQ(dict.rightSize(), 4);
    EXPECT_EQ(dict.system().dartsOffset(), 72);
    EXPECT_EQ(dict.system().leftSize(), 4);

    const std::string text = "は日本語です";
    // Byte 3 is just after は, which is three bytes in UTF-8. The matches come shortest first.
    const auto matches = dict.system().commonPrefixSearch(text, 3);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].length, 3);  // 日
    EXPECT_EQ(matches[1].length, 6);  // 日本
    EXPECT_EQ(matches[2].length, 9);  // 日本語
    const auto entries = dict.system().entries(text, 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], (Dict::Entry{9, 1, 3, 400, entries[2].featureOffset}));
    EXPECT_EQ(dict.system().feature(entries[2].featureOffset), (Dict::Feature{"noun", "ニホンゴ", "ニホンゴ"}));
    // From byte 0 only は matches, ぬ has no entry, and a start at the end of the text finds
    // nothing.
    EXPECT_EQ(dict.system().entries(text, 0).size(), 1u);  // は
    EXPECT_TRUE(dict.system().entries("ぬ", 0).empty());
    EXPECT_TRUE(dict.system().entries(text, text.size()).empty());
    // A key that runs to the end of the buffer is found by the final check.
    EXPECT_EQ(dict.system().commonPrefixSearch("日本", 0).back().length, 6);

    // Exact keys: "KANJI" is a prefix of "KANJINUMERIC" but only its own two templates come back.
    const auto kanji = dict.unknown().entriesForExactKey("KANJI");
    ASSERT_EQ(kanji.size(), 2u);
    EXPECT_EQ(kanji[0].cost, 8000);
    EXPECT_EQ(kanji[1].cost, 8500);
    EXPECT_EQ(kanji[1].leftID, 3);
    // A prefix search over KANJINUMERIC finds KANJI's two templates plus its own one, three in
    // all. The exact lookup keeps only the one with cost 2000, and a proper prefix such as KANJ
    // finds nothing.
    EXPECT_EQ(dict.unknown().entries(std::string("KANJINUMERIC"), 0).size(), 3u);
    ASSERT_EQ(dict.unknown().entriesForExactKey("KANJINUMERIC").size(), 1u);
    EXPECT_EQ(dict.unknown().entriesForExactKey("KANJINUMERIC")[0].cost, 2000);
    EXPECT_TRUE(dict.unknown().entriesForExactKey("KANJ").empty());
}

TEST(JapaneseMecabDictionary, FeatureFields) {
    REQUIRE_FIXTURE();
    const Dict dict(*sonavex::testing::standardDictionary());
    // Picks the entry that covers the whole word, so a shorter prefix match is not mistaken for
    // it.
    const auto feature = [&](const std::string& word) {
        for (const auto& e : dict.system().entries(word, 0)) {
            if (e.byteLength == static_cast<int64_t>(word.size())) return dict.system().feature(e.featureOffset);
        }
        ADD_FAILURE() << word;
        return Dict::Feature{};
    };
    EXPECT_EQ(feature("こんにちは"), (Dict::Feature{"greeting", "コンニチワ", "コンニチハ"}));
    EXPECT_EQ(feature("星"), (Dict::Feature{"noun", "", "ホシ"}));  // "*" reads as empty
    EXPECT_EQ(feature("空"), (Dict::Feature{"noun", "", ""}));      // no comma at all
    // An offset at or past the end of the feature area, or a negative one, gives an empty Feature.
    EXPECT_EQ(dict.system().feature(dict.system().featuresLength()), Dict::Feature{});
    EXPECT_EQ(dict.system().feature(dict.system().featuresLength() + 1000), Dict::Feature{});
    EXPECT_EQ(dict.system().feature(-1), Dict::Feature{});
}

TEST(JapaneseMecabDictionary, CharacterClasses) {
    REQUIRE_FIXTURE();
    const Dict dict(*sonavex::testing::standardDictionary());
    const std::vector<std::string> expectedNames = {"DEFAULT", "SPACE",    "KANJI",    "SYMBOL",      "NUMERIC",
                                                    "ALPHA",   "HIRAGANA", "KATAKANA", "KANJINUMERIC", "GREEK"};
    EXPECT_EQ(dict.categoryNames(), expectedNames);
    // Names take 32 bytes each after the 4-byte count, so the character map begins at 4 + 320 =
    // 324.
    EXPECT_EQ(dict.charMapOffset(), 4 + 32 * 10);

    // ア has default type 7, KATAKANA in the list above, and a type mask with only bit 7 set. 一
    // defaults to 8, KANJINUMERIC, and also carries bit 2, KANJI.
    const auto katakana = dict.charInfo(U'ア');
    EXPECT_EQ(katakana.defaultType, 7);
    EXPECT_EQ(katakana.type, 1 << 7);
    EXPECT_TRUE(katakana.group);
    EXPECT_TRUE(katakana.invoke);
    EXPECT_EQ(katakana.length, 2);
    const auto one = dict.charInfo(U'一');
    EXPECT_EQ(one.defaultType, 8);
    EXPECT_EQ(one.type, (1 << 8) | (1 << 2));
    EXPECT_EQ(dict.charInfo(U'あ').defaultType, 6);
    EXPECT_EQ(dict.charInfo(U'、').defaultType, 3);
    // U+FFFF and everything above it read the entry of U+0000.
    EXPECT_EQ(dict.charInfo(U'\U0001F600'), dict.charInfo(0));
    EXPECT_EQ(dict.charInfo(0xFFFF), dict.charInfo(0));
    EXPECT_EQ(dict.charInfo(0x10FFFF), dict.charInfo(0));
    EXPECT_EQ(dict.charInfo(0xFFFE).defaultType, 0);
}

TEST(JapaneseMecabDictionary, InvalidUtf8InNamesAndFeaturesReadsAsReplacementCharacters) {
    REQUIRE_FIXTURE();
    platform::fs::TemporaryDirectory tmp("japanese-utf8");
    const fs::path dir = copyFixture(tmp.path() / "dic");
    // Byte 4 + 32·7 starts the eighth category name, and 0xFF can never begin a UTF-8 sequence.
    mutate(dir / "char.bin", [](std::string& b) { b[4 + 32 * 7] = '\xFF'; });  // "KATAKANA"
    mutate(dir / "sys.dic", [](std::string& b) {
        const size_t at = b.find("greeting");
        ASSERT_NE(at, std::string::npos);
        b[at + 1] = '\xC3';  // a lead byte followed by an ASCII byte
    });
    const auto dict = std::make_shared<const Dict>(dir);
    EXPECT_EQ(dict->categoryNames()[7], "\xEF\xBF\xBD" "ATAKANA");
    // The pronunciation field is untouched, so tokenizing still reads コンニチワ; only the damaged lead
    // field changes.
    const auto words = JapaneseTokenizer(dict).tokenize("こんにちは");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].pron, "コンニチワ");
    for (const auto& e : dict->system().entries(std::string("こんにちは"), 0)) {
        if (e.byteLength == 15) {
            // The stray lead byte becomes one U+FFFD and the ASCII e after it is kept, so r is
            // replaced and eeting follows.
            EXPECT_EQ(dict->system().feature(e.featureOffset).lead, "g\xEF\xBF\xBD" "eeting");
        }
    }
}

// Flipped bytes either fail construction or give a dictionary whose lookups stay inside the buffers (the sanitizer
// build turns any stray read into a failure).
TEST(JapaneseMecabDictionary, RandomByteFlipsThrowOrStayInBounds) {
    REQUIRE_FIXTURE();
    platform::fs::TemporaryDirectory tmp("japanese-flips");
    const std::string originals[] = {"sys.dic", "unk.dic", "char.bin", "matrix.bin"};
    // A fixed seed makes the 300 rounds the same on every run.
    std::mt19937 rng(120);
    int opened = 0, refused = 0;
    const std::vector<std::string> probes = {"こんにちは日本語です", "アイウエオカキクケコ", "一二三星空", "、。！？",
                                             "abcXYZ 123", "\xF0\x9F\x98\x80ラーメン"};
    for (int round = 0; round < 300; ++round) {
        platform::fs::removeAll(tmp.path() / "case");
        const fs::path dir = copyFixture(tmp.path() / "case");
        // Each round picks one of the four files and applies one to four single-bit flips to it.
        const std::string& name = originals[rng() % 4];
        mutate(dir / name, [&](std::string& b) {
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                // Half of the flips go to the headers, where they matter most.
                const size_t span = (rng() % 2 == 0) ? std::min<size_t>(b.size(), 80) : b.size();
                b[rng() % span] ^= static_cast<char>(1u << (rng() % 8));
            }
        });
        try {
            // Any exception other than VudiriDarError escapes and fails the test.
            const auto dict = std::make_shared<const Dict>(dir);
            ++opened;
            const JapaneseTokenizer tokenizer(dict);
            for (const auto& p : probes) {
                for (const auto& w : tokenizer.tokenize(p)) EXPECT_FALSE(w.surface.empty());
                // Lookups start at every byte offset, mid-character ones included, and each
                // entry's feature is read.
                for (size_t from = 0; from < p.size(); ++from) {
                    for (const auto& e : dict->system().entries(p, from)) dict->system().feature(e.featureOffset);
                }
            }
            // Exact-key lookups use every category name read from the possibly damaged char.bin.
            for (const auto& n : dict->categoryNames()) dict->unknown().entriesForExactKey(n);
        } catch (const VudiriDarError&) {
            ++refused;
        }
    }
    // Both outcomes must occur across the rounds, so the flips neither all pass nor all fail.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

TEST(MappedFile, MapsReadsAndRefuses) {
    platform::fs::TemporaryDirectory tmp("mapped-file");
    // Seven bytes with an embedded NUL, so the length is given explicitly.
    platform::fs::writeFile(tmp.path() / "data", std::string("abc\0def", 7));
    platform::fs::writeFile(tmp.path() / "empty", "");
    const auto file = platform::fs::MappedFile::open(tmp.path() / "data");
    EXPECT_TRUE(file->isMapped());
    EXPECT_EQ(file->bytes(), std::string_view("abc\0def", 7));
    // Replacing the file by rename leaves the open mapping intact.
    platform::fs::atomicWrite(tmp.path() / "data", "x");
    EXPECT_EQ(file->bytes(), std::string_view("abc\0def", 7));
    // An empty file still opens, with size 0.
    const auto empty = platform::fs::MappedFile::open(tmp.path() / "empty");
    EXPECT_EQ(empty->size(), 0u);
    try {
        platform::fs::MappedFile::open(tmp.path() / "absent");
        ADD_FAILURE();
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), ENOENT);
    }
    // A directory cannot be opened as a mapped file, and the attempt throws a platform error.
    EXPECT_THROW(platform::fs::MappedFile::open(tmp.path()), platform::Error);
}

}  // namespace

/*
 * Tests the loaders and parsers for the Mandarin frontend's data: the binary pinyin single and
 * phrase dictionaries, the Jieba HMM tables, the BERT vocabulary tokenizer, the polyphone catalog
 * and the custom lexicon. The binary inputs come from the shared fixtures `singlesFile` and
 * `phrasesFile`, or are built byte by byte here with `f32`, `emitRecord` and `sampleJiebaFiles`.
 * `errorOf` turns an expected throw into its description text, so a test can compare exact
 * messages. `ExactBuffer` holds a heap copy with no spare bytes, so an out-of-bounds read during
 * parsing shows up under ASan. The truncation and byte-flip test uses both to check that damaged
 * input either parses or raises a LoadError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinCustomLexicon.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2pw.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinJiebaHmm.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinPinyinDict.hpp"
#include "tests/support/mandarin/MandarinFixtures.hpp"

namespace sonavex {
namespace {

using testsupport::phrasesFile;
using testsupport::singlesFile;

// The description of the error `f` throws as E; fails the test when it throws something else or nothing.
template <typename E, typename F>
std::string errorOf(F&& f) {
    // E is caught before std::exception, so an E derived from std::exception still returns its
    // description. An exception not derived from std::exception is not caught here and escapes to
    // the test.
    try {
        f();
    } catch (const E& e) {
        return e.description();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
        return {};
    }
    // Reached only when `f` returned normally.
    ADD_FAILURE() << "no error";
    return {};
}

// Singles are keyed by code point. 0x597D appears twice, and the later record {"hào", ""} replaces
// the earlier one, keeping its empty reading. A record with no readings maps to an empty vector.
TEST(MandarinPinyinDict, ParsesRecordsAndKeepsTheLaterDuplicate) {
    const auto singles = MandarinPinyinDict::parseSingles(
        singlesFile({{0x884C, {"xíng", "háng"}}, {0x597D, {"hǎo"}}, {0x597D, {"hào", ""}}, {0x4E00, {}}}));
    EXPECT_EQ(singles.at(0x884C), (std::vector<std::string>{"xíng", "háng"}));
    EXPECT_EQ(singles.at(0x597D), (std::vector<std::string>{"hào", ""}));
    EXPECT_TRUE(singles.at(0x4E00).empty());

    // Four phrase records but only three keys, because the second "你好" record replaces the first.
    const auto phrases = MandarinPinyinDict::parsePhrases(
        phrasesFile({{"银行", {"yín", "háng"}}, {"你好", {"nǐ", "hǎo"}}, {"你好", {"nǐ", "hao"}}, {"𠀀𠀁", {"a", "b"}}}));
    EXPECT_EQ(phrases.at("你好"), (std::vector<std::string>{"nǐ", "hao"}));
    EXPECT_EQ(phrases.size(), 3u);

    // Two characters of four UTF-8 bytes each count as 2 characters.
    MandarinPinyinDict dict(phrases, singles);
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);
    // An empty dictionary still reports 1.
    EXPECT_EQ(MandarinPinyinDict({}, {}).maxPhraseCharCount(), 1);
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
    // Five bytes form one complete singles record whose reading list is empty.
    EXPECT_EQ(MandarinPinyinDict::parseSingles(std::string("\x4E\x4E\0\0\0", 5)).at(0x4E4E).size(), 0u);
}

// Each input is a few hand-built bytes that end early, or carry invalid UTF-8, inside one field.
// detail() names the field where parsing stopped, and description() wraps it in a fixed sentence.
TEST(MandarinPinyinDict, EveryStructuralFaultIsNamed) {
    struct C {
        std::string data;
        bool singles;
        const char* what;
    };
    // 0xC3 is a two-byte UTF-8 lead byte, but 0x28 is not a continuation byte, so these two bytes
    // are invalid UTF-8 wherever they are placed.
    const std::string bad{"\xC3\x28", 2};
    const C cases[] = {
        {std::string("\x4E\x4E\0\0", 4), true, "singles"},
        {std::string("\x4E\x4E\0\0\x01", 5), true, "singles pinyin"},
        {std::string("\x4E\x4E\0\0\x01\x03" "ab", 8), true, "singles pinyin payload"},
        {std::string("\x4E\x4E\0\0\x01\x02", 6) + bad, true, "singles pinyin utf8"},
        {std::string("\x02\0", 2), false, "phrases"},
        {std::string("\x05\0" "abc", 5), false, "phrases payload"},
        {std::string("\x02\0", 2) + bad + std::string("\0", 1), false, "phrases utf8"},
        {std::string("\x01\0" "a\x02\x01" "b", 6), false, "phrases pinyin"},
        {std::string("\x01\0" "a\x01\x03" "b", 6), false, "phrases pinyin payload"},
        {std::string("\x01\0" "a\x01\x02", 5) + bad, false, "phrases pinyin utf8"},
    };
    for (const auto& c : cases) {
        std::string detail;
        try {
            if (c.singles) MandarinPinyinDict::parseSingles(c.data);
            else MandarinPinyinDict::parsePhrases(c.data);
            // Reached only when the parser accepted the damaged data.
            ADD_FAILURE() << "no error for " << c.what;
        } catch (const MandarinPinyinDict::LoadError& e) {
            EXPECT_EQ(e.detail(), c.what);
            EXPECT_EQ(e.description(), std::string("Mandarin G2P dict ") + c.what + " is truncated");
        }
    }
}

// `load` takes the singles path first and the phrases path second.
TEST(MandarinPinyinDict, LoadReadsSinglesFirstAndPassesFileErrorsThrough) {
    platform::fs::TemporaryDirectory dir;
    platform::fs::writeFile(dir.path() / "pinyin_single.bin", singlesFile({{0x597D, {"hǎo"}}}));
    platform::fs::writeFile(dir.path() / "pinyin_phrases.bin", phrasesFile({{"你好", {"nǐ", "hǎo"}}}));
    const auto dict = MandarinPinyinDict::load(dir.path() / "pinyin_single.bin", dir.path() / "pinyin_phrases.bin");
    EXPECT_EQ(dict.singles().size(), 1u);
    EXPECT_EQ(dict.phrases().size(), 1u);
    // A damaged singles file fails before the (missing) phrases file is read.
    platform::fs::writeFile(dir.path() / "bad.bin", "abc");
    EXPECT_THROW(MandarinPinyinDict::load(dir.path() / "bad.bin", dir.path() / "missing.bin"),
                 MandarinPinyinDict::LoadError);
    // A missing file raises the file layer's own error, not LoadError, so only "some exception" is
    // asserted.
    EXPECT_ANY_THROW(MandarinPinyinDict::load(dir.path() / "pinyin_single.bin", dir.path() / "missing.bin"));
}

// The float's raw bytes in host order. This matches the 32-bit float fields of the Jieba table
// files.
std::string f32(float v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

// Builds one 20-byte emission record: a 4-byte code point followed by four floats in state order
// B, M, E, S.
std::string emitRecord(uint32_t codePoint, float b, float m, float e, float s) {
    std::string r(4, '\0');
    std::memcpy(r.data(), &codePoint, 4);
    return r + f32(b) + f32(m) + f32(e) + f32(s);
}

struct JiebaFiles {
    std::string start, trans, emit;
};

// The start table is 4 floats (16 bytes). The transition table is 16 floats (64 bytes), read row
// by row as from-state × to-state. -3.4e38f sits near the most negative finite float. The emit
// records are in ascending code point order and include U+20000, so a code point above 16 bits
// must round-trip.
JiebaFiles sampleJiebaFiles() {
    JiebaFiles f;
    for (float v : {-0.26f, -3.4e38f, -3.4e38f, -1.47f}) f.start += f32(v);
    const float t[16] = {-3.4e38f, -0.92f, -0.51f, -3.4e38f, -3.4e38f, -1.26f, -0.33f, -3.4e38f,
                         -0.59f, -3.4e38f, -3.4e38f, -0.81f, -0.72f, -3.4e38f, -3.4e38f, -0.67f};
    for (float v : t) f.trans += f32(v);
    f.emit = emitRecord(0x4E00, -3.6f, -6.1f, -5.5f, -4.0f) + emitRecord(0x4EBA, -5.0f, -8.0f, -4.4f, -6.0f) +
             emitRecord(0x20000, -9.0f, -9.5f, -9.2f, -9.9f);
    return f;
}

TEST(MandarinJiebaHmmTables, EncodedReproducesSortedFilesByteForByte) {
    const auto files = sampleJiebaFiles();
    const MandarinJiebaHmmTables tables(files.start, files.trans, files.emit);
    // `encoded()` writes the tables back in file form. Because the input records are already
    // sorted and unique, every byte must match.
    const auto encoded = tables.encoded();
    EXPECT_EQ(encoded.start, files.start);
    EXPECT_EQ(encoded.trans, files.trans);
    EXPECT_EQ(encoded.emit, files.emit);
    // A stored value equals the float widened to double, so loading does not round it any further.
    EXPECT_DOUBLE_EQ(tables.trans()[0][1], double(-0.92f));
    EXPECT_EQ(tables.emit().at("人")[2], double(-4.4f));

    // Out of order and duplicated: sorted, later record wins.
    const std::string shuffled = emitRecord(0x4EBA, 1, 1, 1, 1) + emitRecord(0x4E00, -3.6f, -6.1f, -5.5f, -4.0f) +
                                 emitRecord(0x4EBA, -5.0f, -8.0f, -4.4f, -6.0f);
    // The first 0x4EBA record, with all values 1, is replaced by the later one. Output is sorted
    // by code point, so 0x4E00 comes first.
    EXPECT_EQ(MandarinJiebaHmmTables(files.start, files.trans, shuffled).encoded().emit,
              emitRecord(0x4E00, -3.6f, -6.1f, -5.5f, -4.0f) + emitRecord(0x4EBA, -5.0f, -8.0f, -4.4f, -6.0f));

    platform::fs::TemporaryDirectory dir;
    platform::fs::writeFile(dir.path() / "jieba_hmm_start.bin", files.start);
    platform::fs::writeFile(dir.path() / "jieba_hmm_trans.bin", files.trans);
    platform::fs::writeFile(dir.path() / "jieba_hmm_emit.bin", files.emit);
    EXPECT_EQ(MandarinJiebaHmmTables::load(dir.path()).encoded().emit, files.emit);
    // With one of the three named files gone, `load` throws.
    platform::fs::removeAll(dir.path() / "jieba_hmm_trans.bin");
    EXPECT_ANY_THROW(MandarinJiebaHmmTables::load(dir.path()));
}

// Each case breaks several tables at once. The message expected is the first failing check, in
// this order: start size, trans size, emit size being a multiple of 20, then code points in record
// order.
TEST(MandarinJiebaHmmTables, ErrorsInCheckOrder) {
    const auto ok = sampleJiebaFiles();
    using LE = MandarinJiebaHmmTables::LoadError;
    struct C {
        std::string start, trans, emit, description;
    };
    const C cases[] = {
        {ok.start + "0000", ok.trans + "x", ok.emit + "x", "Jieba HMM table start has size 20 bytes, expected 16"},
        {ok.start, ok.trans.substr(1), ok.emit + "x", "Jieba HMM table trans has size 63 bytes, expected 64"},
        {ok.start, ok.trans, ok.emit + "x", "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {ok.start, ok.trans, ok.emit + emitRecord(0xD800, 0, 0, 0, 0) + emitRecord(0x110000, 0, 0, 0, 0),
         "Jieba HMM table emit codepoint U+D800 is truncated"},
        {ok.start, ok.trans, emitRecord(0x110000, 0, 0, 0, 0), "Jieba HMM table emit codepoint U+110000 is truncated"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<LE>([&] { MandarinJiebaHmmTables(c.start, c.trans, c.emit); }), c.description);
    }
    try {
        // Besides its text, the LoadError carries its kind, the table name, and the expected and
        // actual sizes as fields.
        MandarinJiebaHmmTables(ok.start + "0000", ok.trans, ok.emit);
    } catch (const LE& e) {
        EXPECT_EQ(e.kind(), LE::Kind::wrongSize);
        EXPECT_EQ(e.detail(), "start");
        EXPECT_EQ(e.expected(), 16);
        EXPECT_EQ(e.actual(), 20);
    }
}

// The constructor that takes parsed values signals a wrong shape with std::invalid_argument
// instead of LoadError. It needs 4 start values and 4 rows of 4 transition values. An empty
// emission map is accepted.
TEST(MandarinJiebaHmmTables, WrongShapeIsRefused) {
    const std::vector<std::vector<double>> trans(4, std::vector<double>(4, -1.0));
    EXPECT_NO_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, trans, {}));
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0}, trans, {}), std::invalid_argument);
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, {{0, 0, 0, 0}}, {}), std::invalid_argument);
    auto ragged = trans;
    ragged[2].pop_back();
    EXPECT_THROW(MandarinJiebaHmmTables({0, 0, 0, 0}, ragged, {}), std::invalid_argument);
}

// States are indexed B, M, E, S. Start allows only B (-0.3) and S (-1.5). B goes to M or E, and E
// or S goes to B or S. Each known character has one emission far higher than its others: 你 favours
// B, 好 favours E, 的 favours S. "你好的你好" therefore decodes as B E S B E.
TEST(MandarinJiebaHmm, SegmentsByStartTransitionAndEmission) {
    const double lo = -3.4e38;
    const std::vector<std::vector<double>> trans = {
        {lo, -0.9, -0.5, lo}, {lo, -1.3, -0.3, lo}, {-0.6, lo, lo, -0.8}, {-0.7, lo, lo, -0.7}};
    MandarinJiebaHmmTables::EmitMap emit;
    emit["你"] = {-1, -9, -9, -5};
    emit["好"] = {-9, -9, -1, -5};
    emit["的"] = {-9, -9, -9, -1};
    const MandarinJiebaHmm hmm(MandarinJiebaHmmTables({-0.3, lo, lo, -1.5}, trans, emit));

    EXPECT_TRUE(hmm.segment("").empty());
    EXPECT_EQ(hmm.segment("的"), std::vector<std::string>{"的"});
    EXPECT_EQ(hmm.segment("你好的你好"), (std::vector<std::string>{"你好", "的", "你好"}));
    // Unknown characters are scored by the start and transition values alone.
    EXPECT_EQ(hmm.segment("甲乙"), (std::vector<std::string>{"甲乙"}));
    // A character is a whole grapheme cluster: the emoji sequence stays together.
    const auto words = hmm.segment("你好👍🏽的");
    std::string joined;
    for (const auto& w : words) joined += w;
    EXPECT_EQ(joined, "你好👍🏽的");
    EXPECT_TRUE(std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.find("👍🏽") != w.npos; }));

    // Everything −∞: a path is still found (first listed predecessor, end at the end).
    const double inf = -INFINITY;
    // Every score is −∞, so every comparison ties. The expected split therefore shows only the
    // tie-breaking order.
    const MandarinJiebaHmm dead(MandarinJiebaHmmTables({inf, inf, inf, inf},
                                                       std::vector<std::vector<double>>(4, std::vector<double>(4, inf)), {}));
    EXPECT_EQ(dead.segment("甲乙丙"), (std::vector<std::string>{"甲", "乙丙"}));  // states end, begin, end
}

// Each line's id is its zero-based line number. The four special ids are found by looking up their
// tokens.
TEST(MandarinBertTokenizer, VocabularyFileAndSpecialTokens) {
    auto vocab = MandarinBertTokenizer::parseVocab("[PAD]\n[UNK]\n[CLS]\n[SEP]\n");
    EXPECT_EQ(vocab.size(), 4u);
    const MandarinBertTokenizer tokenizer(vocab);
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.unkId(), 1);
    EXPECT_EQ(tokenizer.clsId(), 2);
    EXPECT_EQ(tokenizer.sepId(), 3);

    // CR removed, an inner empty line counts, later duplicate wins.
    vocab = MandarinBertTokenizer::parseVocab("a\r\n\nb\na\r\n");
    EXPECT_EQ(vocab.at(""), 1);
    EXPECT_EQ(vocab.at("a"), 3);
    EXPECT_EQ(vocab.at("b"), 2);

    using LE = MandarinBertTokenizer::LoadError;
    EXPECT_EQ(errorOf<LE>([] { MandarinBertTokenizer(MandarinBertTokenizer::parseVocab("[PAD]\n[UNK]\n[CLS]\n")); }),
              "BERT vocab is missing required special token '[SEP]'");
    // For an empty vocabulary, the missing token reported is [CLS].
    for (const char* text : {"", "\n"}) {
        EXPECT_EQ(errorOf<LE>([&] { MandarinBertTokenizer(MandarinBertTokenizer::parseVocab(text)); }),
                  "BERT vocab is missing required special token '[CLS]'");
    }
    EXPECT_EQ(LE::emptyVocab("/m/vocab.txt").description(), "BERT vocab at /m/vocab.txt is empty");

    platform::fs::TemporaryDirectory dir;
    // 0xFF can never appear in UTF-8, so loading rejects the file even though all four special
    // tokens are present.
    platform::fs::writeFile(dir.path() / "vocab.txt", std::string("[PAD]\n[UNK]\n[CLS]\n[SEP]\n\xFF\n"));
    EXPECT_ANY_THROW(MandarinBertTokenizer::load(dir.path() / "vocab.txt"));
    EXPECT_ANY_THROW(MandarinBertTokenizer::load(dir.path() / "missing.txt"));
}

// `encode` writes [CLS], one id per character, then [SEP], and pads with [PAD] up to the given
// length. The unknown "X" gets [UNK] (1). The result is 2,4,1,5,3 followed by three 0s. The mask
// marks the five real tokens, and `tokenPositionForChar` gives each character's slot in
// `inputIds`.
TEST(MandarinBertTokenizer, EncodePadsAndCuts) {
    const MandarinBertTokenizer tokenizer(MandarinBertTokenizer::parseVocab("[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n长\n"));
    const auto e = tokenizer.encode({"行", "X", "长"}, 8);
    EXPECT_EQ(e.inputIds, (std::vector<int32_t>{2, 4, 1, 5, 3, 0, 0, 0}));
    EXPECT_EQ(e.attentionMask, (std::vector<int32_t>{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e.tokenTypeIds, std::vector<int32_t>(8, 0));
    EXPECT_EQ(e.tokenPositionForChar, (std::vector<int64_t>{1, 2, 3}));

    // A length of 8 leaves 6 slots after [CLS] and [SEP]. Only the first six characters are kept,
    // and [SEP] still ends the sequence.
    const auto cut = tokenizer.encode(std::vector<std::string>(10, "行"), 8);
    EXPECT_EQ(cut.inputIds, (std::vector<int32_t>{2, 4, 4, 4, 4, 4, 4, 3}));
    EXPECT_EQ(cut.tokenPositionForChar.size(), 6u);
    EXPECT_EQ(tokenizer.encode({}, 2).inputIds, (std::vector<int32_t>{2, 3}));
    // A length of 1 cannot hold both [CLS] and [SEP].
    EXPECT_THROW(tokenizer.encode({"行"}, 1), std::invalid_argument);
}

TEST(MandarinPolyphoneCatalog, ParsesLinesLabelsAndCandidates) {
    // Each line is trimmed, including a stray leading "\r". Comment and blank lines are skipped. A
    // line splits at its first space or tab, and the rest of the line is the label, so "ㄌㄜˋ ㄦ"
    // keeps its inner space.
    const MandarinPolyphoneCatalog catalog(
        "# comment\r\n行 ㄏㄤˊ\r\n\r行\tㄒㄧㄥˊ \n  行 ㄏㄤˊ\n长 ㄓㄤˇ\n长 ㄔㄤˊ\n乐 ㄌㄜˋ ㄦ\n");
    // Characters are listed in order of first appearance. The repeated "行 ㄏㄤˊ" line adds nothing
    // new.
    EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "长", "乐"}));
    // Labels are deduplicated and sorted by their UTF-8 bytes: ㄌ, ㄏ, ㄒ, ㄓ, ㄔ.
    EXPECT_EQ(catalog.labels(), (std::vector<std::string>{"ㄌㄜˋ ㄦ", "ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ"}));
    // Candidates are indexes into `labels()`: ㄏㄤˊ is 1 and ㄒㄧㄥˊ is 2.
    EXPECT_EQ(*catalog.candidates("行"), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(*catalog.candidates("长"), (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(catalog.candidates("好"), nullptr);
    EXPECT_EQ(catalog.charIndex().at("长"), 1);
    EXPECT_EQ(catalog.bopomofo(3), "ㄓㄤˇ");
    EXPECT_EQ(catalog.bopomofoDigitForm(3), "ㄓㄤ3");
    // An index outside 0 to 4 gives an empty result.
    EXPECT_FALSE(catalog.bopomofo(-1));
    EXPECT_FALSE(catalog.bopomofo(5));

    using LE = MandarinPolyphoneCatalog::LoadError;
    EXPECT_EQ(errorOf<LE>([] { MandarinPolyphoneCatalog("行 ㄏㄤˊ\n  行  \n"); }),
              "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'");
    EXPECT_EQ(errorOf<LE>([] { MandarinPolyphoneCatalog("行行 ㄏㄤˊ"); }),
              "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'");
    EXPECT_EQ(errorOf<LE>([] { MandarinPolyphoneCatalog("行 \t \n"); }),  // trims to one column
              "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'");
    // The first line is valid. The second line has no final newline, is still parsed, and trims to
    // a single column.
    EXPECT_EQ(errorOf<LE>([] { MandarinPolyphoneCatalog("行 \t x\n行  \t"); }),
              "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'");
}

// A trailing tone mark becomes its digit: ˊ is 2, ˇ is 3, ˋ is 4 and ˙ is 5. With no trailing
// mark, 1 is appended. A leading ˙ is not treated as a tone, and empty input stays empty.
TEST(MandarinPolyphoneCatalog, ToneDigitForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"}, {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"ㄏㄤˊ", "ㄏㄤ2"},
        {"ㄓㄤˇ", "ㄓㄤ3"},     {"ㄉㄜ˙", "ㄉㄜ5"},   {"˙ㄉㄜ", "˙ㄉㄜ1"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(in), out) << in;
}

std::string lexiconError(std::string_view text) {
    return errorOf<VudiriDarError>([&] { MandarinCustomLexicon::parse(text); });
}

// Pinyin tokens in digit form become syllables, and "Lü4" is stored as "lv". A token starting with
// '@' is kept as one bopomofo token without the '@'. Tabs, surrounding spaces, CRLF, blank lines
// and '#' lines are accepted.
TEST(MandarinCustomLexicon, ParsesFileFormat) {
    const auto lexicon = MandarinCustomLexicon::parse(
        "# names\r\n银行 yin2 hang2\r\n\n  行长\t@ㄏㄤ2ㄓㄤ3  \n吕 Lü4\n哪儿 na3 er5\n混合 hun4 @ㄏㄜ2 @ㄏㄜ2 he2\n");
    using T = MandarinCustomLexicon::Token;
    using S = MandarinPinyinNormalizer::Syllable;
    EXPECT_EQ(lexicon.count(), 5u);
    EXPECT_EQ(lexicon.entries().at("银行"), (std::vector<T>{T::makeSyllable(S("yin", 2, false)),
                                                           T::makeSyllable(S("hang", 2, false))}));
    EXPECT_EQ(lexicon.entries().at("行长"), std::vector<T>{T::makeBopomofo("ㄏㄤ2ㄓㄤ3")});
    EXPECT_EQ(lexicon.entries().at("吕"), std::vector<T>{T::makeSyllable(S("lv", 4, false))});
    EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
    // 混合 mixes two syllable tokens and two bopomofo tokens, four in all.
    EXPECT_EQ(lexicon.entries().at("混合").size(), 4u);

    // Both inputs give an entry-free lexicon, which compares equal to `empty()` and has a maximum
    // key length of 0.
    for (const char* empty : {"", "# only\n\n   \n"}) {
        const auto none = MandarinCustomLexicon::parse(empty);
        EXPECT_TRUE(none.isEmpty());
        EXPECT_EQ(none.maxKeyCharCount(), 0);
        EXPECT_EQ(none, MandarinCustomLexicon::empty());
    }
}

TEST(MandarinCustomLexicon, ErrorTexts) {
    const std::string prefix = "VudiriDar input processing failed: MandarinCustomLexicon: ";
    // Line numbers count from 1 and include comment and blank lines. A duplicate word is reported
    // at its second occurrence.
    const std::pair<std::string, std::string> cases[] = {
        {"# a\n\n台北\n", "line 3 has no tokens: '台北'"},
        {"# a\n北京 bei3 jing1\n\n\n北京 bei3\n", "duplicate word '北京' on line 5"},
        {"中 @", "'中' has a bare '@' token"},
        {"中 @ㄓㄨㄥˋ", "'中' bopomofo token contains char 'ˋ' that is not in the v1.1-zh vocab"},
        {"中 zhong", "'中' has invalid pinyin token 'zhong' (expected base+tone-digit, e.g. 'zi4')"},
        {"中 zhong6", "'中' has invalid pinyin token 'zhong6' (expected base+tone-digit, e.g. 'zi4')"},
        {"嗯 ng5", "'嗯' token 'ng5' parsed but MandarinBopomofoMap can't encode it"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(lexiconError(text), prefix + message) << text;
    // Tone digits and a trailing comma are allowed in a bopomofo token, unlike the tone mark ˋ in
    // the cases above.
    EXPECT_NO_THROW(MandarinCustomLexicon::parse("中 @ㄓㄨㄥ1\n融 @ㄖㄨㄥ2,\n"));

    // The map constructor applies the same token checks but reports no line numbers.
    auto fromTexts = [](std::map<std::string, std::vector<std::string>> entries) {
        return errorOf<VudiriDarError>([&] { MandarinCustomLexicon{entries}; });
    };
    EXPECT_EQ(fromTexts({{"", {"a1"}}}), prefix + "empty word");
    EXPECT_EQ(fromTexts({{"中", {}}}), prefix + "'中' has no tokens");
    EXPECT_EQ(fromTexts({{"中", {""}}}), prefix + "'中' has an empty token");
    // Words are visited in sorted order, so the first invalid one in that order is reported.
    EXPECT_EQ(fromTexts({{"乙", {"x9"}}, {"甲", {"y9"}}}),
              prefix + "'乙' has invalid pinyin token 'x9' (expected base+tone-digit, e.g. 'zi4')");
}

// The UTF-8 check runs on the whole file before any line is parsed, so the message names the path
// instead of a line.
TEST(MandarinCustomLexicon, LoadChecksUtf8) {
    platform::fs::TemporaryDirectory dir;
    const auto bad = dir.path() / "lexicon.txt";
    platform::fs::writeFile(bad, std::string("中 zhong1\n\xC3\x28 a1\n"));
    EXPECT_EQ(errorOf<VudiriDarError>([&] { MandarinCustomLexicon::load(bad); }),
              "VudiriDar input processing failed: MandarinCustomLexicon: file is not valid UTF-8 at " + bad.string());
    platform::fs::writeFile(dir.path() / "ok.txt", "中 zhong1\r\n");
    EXPECT_EQ(MandarinCustomLexicon::load(dir.path() / "ok.txt").count(), 1u);
    EXPECT_ANY_THROW(MandarinCustomLexicon::load(dir.path() / "missing.txt"));
}

// `longestMatch(chars, start)` tries every key that begins at `start` and returns the longest one,
// measured in characters. At index 1 both 北京 and 北京大学 fit, and 4 wins.
TEST(MandarinCustomLexicon, LongestMatchAndMerge) {
    const auto lexicon = MandarinCustomLexicon::parse("北京 bei3 jing1\n北京大学 bei3 jing1 da4 xue2\n");
    const std::vector<std::string> text = {"在", "北", "京", "大", "学"};
    auto hit = lexicon.longestMatch(text, 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->length, 4);
    hit = lexicon.longestMatch({"北", "京", "人"}, 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->length, 2);
    // Index 0 is 在, which starts no key. Index 5 is one past the end.
    EXPECT_FALSE(lexicon.longestMatch(text, 0));
    EXPECT_FALSE(lexicon.longestMatch(text, 5));
    EXPECT_FALSE(MandarinCustomLexicon::empty().longestMatch(text, 1));

    const auto other = MandarinCustomLexicon::parse("北京 @ㄅㄟ3\n上海 shang4 hai3\n");
    // On a shared key the argument's entry wins. The maximum key length is worked out again from
    // the merged entries.
    const auto merged = lexicon.merged(other);
    EXPECT_EQ(merged.count(), 3u);
    EXPECT_EQ(merged.entries().at("北京"), other.entries().at("北京"));
    EXPECT_EQ(merged.maxKeyCharCount(), 4);
    EXPECT_EQ(other.merged(MandarinCustomLexicon::empty()).maxKeyCharCount(), 2);
}

// A heap copy of exactly the data's size, so that a read one byte past the end leaves the allocation and ASan
// reports it (a std::string has its terminator and spare capacity there).
struct ExactBuffer {
    explicit ExactBuffer(std::string_view data) : bytes(new char[data.size()]), size(data.size()) {
        std::memcpy(bytes.get(), data.data(), size);
    }
    std::string_view view() const { return {bytes.get(), size}; }
    std::unique_ptr<char[]> bytes;
    size_t size;
};

// Three checks run in turn. Every prefix of the dictionary files either parses or raises
// LoadError, depending on whether it ends on a record boundary. Every short Jieba table raises
// LoadError. Randomly damaged files never cause an out-of-bounds read.
TEST(MandarinTableParsers, TruncationsAndByteFlipsNeverReadPastTheEnd) {
    const std::string singles = singlesFile({{0x884C, {"xíng", "háng"}}, {0x597D, {"hǎo"}}, {0x20000, {""}}});
    const std::string phrases = phrasesFile({{"银行", {"yín", "háng"}}, {"你好", {"nǐ", "hǎo"}}});
    const auto jieba = sampleJiebaFiles();

    // Every prefix that cuts a record fails with LoadError; prefixes ending on a record boundary parse.
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> singleRecords = {
        {0x884C, {"xíng", "háng"}}, {0x597D, {"hǎo"}}, {0x20000, {""}}};
    const std::vector<std::pair<std::string, std::vector<std::string>>> phraseRecords = {
        {"银行", {"yín", "háng"}}, {"你好", {"nǐ", "hǎo"}}};
    // Encoding the first k records, for k from 0 to n, gives every record-aligned length,
    // including 0. Empty input parses to an empty map.
    std::set<size_t> singleBoundaries, phraseBoundaries;
    for (size_t k = 0; k <= singleRecords.size(); ++k) {
        singleBoundaries.insert(singlesFile({singleRecords.begin(), singleRecords.begin() + long(k)}).size());
    }
    for (size_t k = 0; k <= phraseRecords.size(); ++k) {
        phraseBoundaries.insert(phrasesFile({phraseRecords.begin(), phraseRecords.begin() + long(k)}).size());
    }
    for (size_t n = 0; n <= singles.size(); ++n) {
        // Each prefix is copied into an ExactBuffer, so reading even one byte too far goes past
        // the allocation.
        const ExactBuffer prefix(std::string_view(singles).substr(0, n));
        if (singleBoundaries.count(n)) {
            EXPECT_NO_THROW(MandarinPinyinDict::parseSingles(prefix.view())) << n;
        } else {
            EXPECT_THROW(MandarinPinyinDict::parseSingles(prefix.view()), MandarinPinyinDict::LoadError) << n;
        }
    }
    for (size_t n = 0; n <= phrases.size(); ++n) {
        const ExactBuffer prefix(std::string_view(phrases).substr(0, n));
        if (phraseBoundaries.count(n)) {
            EXPECT_NO_THROW(MandarinPinyinDict::parsePhrases(prefix.view())) << n;
        } else {
            EXPECT_THROW(MandarinPinyinDict::parsePhrases(prefix.view()), MandarinPinyinDict::LoadError) << n;
        }
    }
    // The start and trans tables must have an exact size, so every shorter prefix fails.
    for (size_t n = 0; n < jieba.start.size(); ++n) {
        EXPECT_THROW(MandarinJiebaHmmTables(jieba.start.substr(0, n), jieba.trans, jieba.emit),
                     MandarinJiebaHmmTables::LoadError);
    }
    for (size_t n = 0; n < jieba.trans.size(); ++n) {
        EXPECT_THROW(MandarinJiebaHmmTables(jieba.start, jieba.trans.substr(0, n), jieba.emit),
                     MandarinJiebaHmmTables::LoadError);
    }
    for (size_t n = 0; n < jieba.emit.size(); ++n) {
        // A multiple of 20 bytes is a run of whole emission records, which is valid, so those
        // lengths are skipped.
        if (n % 20 == 0) continue;
        const ExactBuffer prefix(std::string_view(jieba.emit).substr(0, n));
        EXPECT_THROW(MandarinJiebaHmmTables(jieba.start, jieba.trans, prefix.view()),
                     MandarinJiebaHmmTables::LoadError);
    }

    // Random byte flips: tables or LoadError, never a read past the end.
    std::mt19937 rng(42);
    for (int round = 0; round < 3000; ++round) {
        auto flip = [&](std::string data) {
            // Between 1 and 4 bytes are overwritten at random positions with a random value.
            const int flips = 1 + int(rng() % 4);
            for (int k = 0; k < flips; ++k) data[rng() % data.size()] = static_cast<char>(rng());
            return data;
        };
        const ExactBuffer s(flip(singles)), p(flip(phrases)), e(flip(jieba.emit));
        // Only LoadError is expected. Any other exception escapes and fails the test.
        try {
            MandarinPinyinDict::parseSingles(s.view());
        } catch (const MandarinPinyinDict::LoadError&) {
        }
        try {
            MandarinPinyinDict::parsePhrases(p.view());
        } catch (const MandarinPinyinDict::LoadError&) {
        }
        try {
            MandarinJiebaHmmTables(jieba.start, jieba.trans, e.view());
        } catch (const MandarinJiebaHmmTables::LoadError&) {
        }
    }
}

}  // namespace
}  // namespace sonavex

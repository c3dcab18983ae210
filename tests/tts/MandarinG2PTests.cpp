#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2P.hpp"
#include "tests/support/mandarin/MandarinFixtures.hpp"

namespace sonavex {
namespace {

using platform::MLMultiArrayDataType;
using testsupport::G2pwRule;
using testsupport::G2pwScript;

// Vocabulary ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, 行 4, 长 5, 人 6, 好 7, 走 8.
const char* const kVocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n行\n长\n人\n好\n走\n";
// Labels in code point order: ㄏㄤˊ 0, ㄒㄧㄥˊ 1, ㄓㄤˇ 2, ㄔㄤˊ 3. File order puts ㄒㄧㄥˊ before ㄏㄤˊ.
const char* const kCatalog = "行 ㄒㄧㄥˊ\n行 ㄏㄤˊ\n长 ㄓㄤˇ\n长 ㄔㄤˊ\n";

MandarinPinyinDict dictionary() {
    const std::string singles = testsupport::singlesFile({
        {U'你', {"nǐ"}}, {U'好', {"hǎo"}}, {U'行', {"xíng", "háng"}}, {U'长', {"zhǎng", "cháng"}},
        {U'人', {"rén"}}, {U'儿', {"ér"}}, {U'走', {"zǒu"}}, {U'嗯', {"ng"}}, {U'空', {}}, {U'银', {"yín"}},
        {U'北', {"běi"}}, {U'京', {"jīng"}},
    });
    const std::string phrases = testsupport::phrasesFile({{"你好", {"nǐ", "hǎo"}}, {"银行", {"yín", "háng"}}});
    return MandarinPinyinDict(MandarinPinyinDict::parsePhrases(phrases), MandarinPinyinDict::parseSingles(singles));
}

class MandarinG2PTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::clearG2pwRecords(); }

    std::shared_ptr<const MandarinG2pwModel> g2pw(G2pwScript script,
                                                 int64_t maxLength = MandarinBertTokenizer::defaultMaxLength) {
        if (script.rules.empty()) {
            script.rules = {{4, 6, 0}, {4, -1, 1}, {5, 7, 3}};
        }
        const auto folder = dir_.path() / std::to_string(bundles_++);
        const auto bundle = testsupport::writeG2pwBundle(folder, script);
        // The assets as the engine reads them: vocab.txt and POLYPHONIC_CHARS.txt from files.
        platform::fs::writeFile(folder / "vocab.txt", kVocab);
        platform::fs::writeFile(folder / "POLYPHONIC_CHARS.txt", kCatalog);
        return std::make_shared<MandarinG2pwModel>(platform::MLModel::load(bundle),
                                                   MandarinBertTokenizer::load(folder / "vocab.txt"),
                                                   MandarinPolyphoneCatalog::load(folder / "POLYPHONIC_CHARS.txt"),
                                                   maxLength);
    }

    platform::fs::TemporaryDirectory dir_;
    int bundles_ = 0;
};

std::string phonemes(const MandarinG2P& g2p, std::string_view text) {
    try {
        return g2p.phonemize(text);
    } catch (const std::exception& e) {
        return std::string("error: ") + e.what();
    }
}

TEST_F(MandarinG2PTest, PipelineCases) {
    const MandarinG2P g2p(dictionary(), std::nullopt, nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"你好", "ㄋㄧ2ㄏㄠ3"},         // sandhi inside the stretch
        {"你，好", "ㄋㄧ3,ㄏㄠ3"},      // the comma interrupts it
        {"OK，好", "OK,ㄏㄠ3"},
        {"abc", "abc"},
        {"你㐀好", "ㄋㄧ3㐀ㄏㄠ3"},     // no reading: written through as its own literal
        {"空好", "空ㄏㄠ3"},            // an empty reading list counts as no reading
        {"  你 \n\t 好  ", "ㄋㄧ3 ㄏㄠ3"},  // a whitespace run becomes one space
        {"「好」！", "“ㄏㄠ3”!"},
        {"人行儿", "ㄖㄣ2ㄒ应ㄦ2"},     // erhua merges into the default reading
        {"好长", "ㄏㄠ2ㄓㄤ3"},
        {"嗯好", "ㄏㄠ3"},              // an unspellable syllable is dropped
        {"2个", "二个"},                 // numbers normalised first; 二 and 个 have no reading here
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(phonemes(g2p, in), out) << in;

    const std::string prefix = "error: VudiriDar input processing failed: ";
    EXPECT_EQ(phonemes(g2p, ""), prefix + "(empty input)");
    EXPECT_EQ(phonemes(g2p, " \n\u3000 "), prefix + "(empty input)");
    EXPECT_EQ(phonemes(g2p, "嗯"), prefix + "Mandarin G2P produced no phonemes for input '嗯'");
    EXPECT_EQ(phonemes(g2p, " 嗯嗯"), prefix + "Mandarin G2P produced no phonemes for input ' 嗯嗯'");
}

TEST_F(MandarinG2PTest, LooksLikeHanzi) {
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("abc"));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi(""));
    EXPECT_FALSE(MandarinG2P::looksLikeHanzi("ㄋㄧ3"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("abc中"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("〇"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("𠀀"));
    EXPECT_TRUE(MandarinG2P::looksLikeHanzi("𰀀"));
}

TEST_F(MandarinG2PTest, SegmentsAndPolyphoneTargets) {
    const MandarinG2P g2p(dictionary(), std::nullopt, nullptr);
    const auto result = g2p.segment(platform::text::graphemes("ab长,银行人行"));
    using K = MandarinG2P::Segment::Kind;
    std::vector<K> kinds;
    for (const auto& s : result.segments) kinds.push_back(s.kind);
    EXPECT_EQ(kinds, (std::vector<K>{K::literal, K::pinyin, K::punctuation, K::pinyin, K::pinyin, K::pinyin}));
    EXPECT_EQ(result.segments[3].hanziCount, 2);
    EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{1, 2}, {5, 7}}));
}

// Phrase matching tries only the lengths some phrase has: one phrase of 20,000 characters made every position of a
// 2,000-character text build and look up every key up to that length (seconds).
TEST_F(MandarinG2PTest, OneVeryLongPhraseCostsNothingElsewhere) {
    const MandarinPinyinDict plain = dictionary();
    std::string longPhrase;
    for (int i = 0; i < 20000; ++i) longPhrase += "北";
    auto phrases = plain.phrases();
    phrases[longPhrase] = std::vector<std::string>(20000, "běi");
    phrases["北京人"] = {"běi", "jīng", "rén"};
    const MandarinG2P withLong(MandarinPinyinDict(phrases, plain.singles()), std::nullopt, nullptr);
    const auto three = withLong.segment(platform::text::graphemes("北京人好"));
    ASSERT_EQ(three.segments.size(), 2u);
    EXPECT_EQ(three.segments[0].hanziCount, 3);

    std::string text;
    for (int i = 0; i < 500; ++i) text += "你好北京";
    const MandarinG2P g2p(plain, std::nullopt, nullptr);
    EXPECT_EQ(withLong.phonemize(text), g2p.phonemize(text));
    const auto segmented = withLong.segment(platform::text::graphemes(longPhrase + "好"));
    ASSERT_EQ(segmented.segments.size(), 2u);
    EXPECT_EQ(segmented.segments[0].hanziCount, 20000);
}

// Phrase matching walks a trie: a dictionary holding a phrase of every length from 3 to 1,500 made every position of
// a text build and look up a key of each length (minutes on this text); now a character no phrase starts with ends
// the walk at once, and the longest phrase still wins.
TEST_F(MandarinG2PTest, PhrasesOfEveryLengthCostOnlyTheLongestMatch) {
    const MandarinPinyinDict plain = dictionary();
    auto phrases = plain.phrases();
    std::string phrase = "北北";
    for (int length = 3; length <= 1500; ++length) {
        phrase += "北";
        phrases[phrase] = std::vector<std::string>(static_cast<size_t>(length), "běi");
    }
    const MandarinG2P every(MandarinPinyinDict(phrases, plain.singles()), std::nullopt, nullptr);
    std::string text;
    for (int i = 0; i < 15000; ++i) text += "你好";
    const MandarinG2P g2p(plain, std::nullopt, nullptr);
    EXPECT_EQ(every.phonemize(text), g2p.phonemize(text));

    std::string beis;
    for (int i = 0; i < 1600; ++i) beis += "北";
    const auto segmented = every.segment(platform::text::graphemes(beis + "北京"));
    std::vector<int64_t> counts;
    for (const auto& s : segmented.segments) counts.push_back(s.hanziCount);
    EXPECT_EQ(counts, (std::vector<int64_t>{1500, 101, 1}));
}

// A long text is phonemized in pieces cut at sentence ends, each as it would be alone: the polyphone model, which
// encodes the first few hundred characters it is given, settles a polyphone at the start of the second piece (in
// the whole text it stood 21,844 characters in, out of its reach).
TEST_F(MandarinG2PTest, LongTextsArePhonemizedInPieces) {
    const MandarinG2P present(dictionary(), std::nullopt, g2pw({}));
    std::string first, want;
    for (int i = 0; i < 7281; ++i) {
        first += "你好。";
        want += "ㄋㄧ2ㄏㄠ3.";
    }
    ASSERT_LE(first.size(), MandarinG2P::maxPieceBytes);
    ASSERT_GT(first.size() + std::string("人行。").size(), MandarinG2P::maxPieceBytes);
    testsupport::clearG2pwRecords();
    const std::string out = phonemes(present, first + "人行。" + first);
    EXPECT_EQ(out, want + "ㄖㄣ2ㄏㄤ2." + want);
    EXPECT_EQ(testsupport::g2pwTargetPositions(), std::vector<int64_t>{2});

    const MandarinG2P absent(dictionary(), std::nullopt, nullptr);
    EXPECT_EQ(phonemes(absent, std::string(200000, '.')), std::string(200000, '.'));
}

// A text phonemized in pieces reads exactly as it does whole, wherever a cut falls: after the blank before "--" (a
// window with no sentence end or clause mark), after a line break (a sentence end the whole text reads as a blank),
// and inside a blank run longer than a piece. Each row's whole reading is built from its short parts.
TEST_F(MandarinG2PTest, PiecesJoinAsTheWholeTextReads) {
    const MandarinG2P g2p(dictionary(), std::nullopt, nullptr);
    const std::string unit = phonemes(g2p, "北京");
    ASSERT_EQ(phonemes(g2p, "北京北京"), unit + unit);
    const auto times = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    // 10,921 units end 7 bytes short of the first piece's limit: the blank is the last mark in reach.
    const size_t run = (MandarinG2P::maxPieceBytes - 7) / 6;
    const std::string blankCut = times("北京", run) + " --subtype。";
    // The second piece starts at "--subtype"; its last sentence end in reach is the line break.
    const std::string lineCut = "北京。" + times("北京", 1000) + "\n" + times("北京", run);
    const struct {
        const char* name;
        std::string text;
        std::string whole;
        std::vector<std::string> pieceEnds;
    } rows[] = {
        {"blank before --", blankCut + "北京", times(unit, run) + " --subtype." + unit, {" ", "。北京"}},
        {"line break", blankCut + lineCut,
         times(unit, run) + " --subtype." + unit + "." + times(unit, 1000) + " " + times(unit, run),
         {" ", "\n", "北京"}},
        {"blank run", "北京" + std::string(2 * MandarinG2P::maxPieceBytes + 10, ' ') + "北京。", unit + " " + unit + ".",
         {" ", " ", "。"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto pieces = ttstext::splitLongText(row.text, MandarinG2P::maxPieceBytes);
        ASSERT_EQ(pieces.size(), row.pieceEnds.size());
        for (size_t i = 0; i < pieces.size(); ++i) EXPECT_TRUE(pieces[i].ends_with(row.pieceEnds[i])) << i;
        const std::string out = phonemes(g2p, row.text);
        EXPECT_EQ(out.size(), row.whole.size());
        EXPECT_TRUE(out == row.whole) << "the first difference is at byte "
                                      << std::mismatch(out.begin(), out.end(), row.whole.begin(), row.whole.end())
                                                 .first - out.begin();
    }
}

TEST_F(MandarinG2PTest, G2pwSettlesPolyphonesAndFailuresKeepTheDefaults) {
    const MandarinG2P absent(dictionary(), std::nullopt, nullptr);
    const MandarinG2P present(dictionary(), std::nullopt, g2pw({}));
    G2pwScript failing;
    failing.failOnTargetId = 4;
    const MandarinG2P broken(dictionary(), std::nullopt, g2pw(failing));

    EXPECT_EQ(phonemes(absent, "人行儿"), "ㄖㄣ2ㄒ应ㄦ2");
    // ㄏㄤˊ chosen after 人: its digit form stands alone, the erhua stretch is cut on both sides.
    EXPECT_EQ(phonemes(present, "人行儿"), "ㄖㄣ2ㄏㄤ2ㄦ2");
    EXPECT_EQ(testsupport::g2pwTargetPositions(), std::vector<int64_t>{2});
    // After another neighbour the model picks ㄒㄧㄥˊ, still written in the model's own spelling.
    EXPECT_EQ(phonemes(present, "走行"), "ㄗㄡ3ㄒㄧㄥ2");
    // The third-tone stretch before the polyphone is flushed too.
    EXPECT_EQ(phonemes(absent, "好长"), "ㄏㄠ2ㄓㄤ3");
    EXPECT_EQ(phonemes(present, "好长"), "ㄏㄠ3ㄔㄤ2");
    // Inside a phrase there is no target.
    testsupport::clearG2pwRecords();
    EXPECT_EQ(phonemes(present, "银行"), "阴2ㄏㄤ2");
    EXPECT_TRUE(testsupport::g2pwTargetPositions().empty());

    EXPECT_EQ(phonemes(broken, "人行儿"), "ㄖㄣ2ㄒ应ㄦ2");
    EXPECT_EQ(phonemes(broken, "好长行"), "ㄏㄠ2ㄓㄤ3ㄒ应2");  // the failure drops 长's answer too
    EXPECT_TRUE(testsupport::g2pwViolations().empty());

    // Copies share the model object.
    const MandarinG2P copy = present;
    EXPECT_EQ(copy.g2pw().get(), present.g2pw().get());
}

TEST_F(MandarinG2PTest, DisambiguateSkipsWhatItCannotResolve) {
    const auto model = g2pw({}, 6);  // at most 4 characters are encoded
    const std::vector<std::string> chars = {"人", "行", "好", "长", "行"};
    testsupport::clearG2pwRecords();
    EXPECT_TRUE(model->disambiguate(chars, {}).empty());
    EXPECT_TRUE(testsupport::g2pwTargetPositions().empty()) << "no targets: no model run";
    // -1 and 5 outside the text, 4 cut off by the length limit, 0 and 2 without candidates.
    const auto chosen = model->disambiguate(chars, {-1, 5, 4, 0, 2, 1, 3});
    EXPECT_EQ(chosen, (std::map<int64_t, std::string>{{1, "ㄏㄤˊ"}, {3, "ㄔㄤˊ"}}));
    EXPECT_EQ(testsupport::g2pwTargetPositions(), (std::vector<int64_t>{2, 4}));
    EXPECT_TRUE(testsupport::g2pwViolations().empty());
    // Equal scores: the candidate listed first in the file wins (ㄒㄧㄥˊ, although ㄏㄤˊ has the lower index).
    G2pwScript flat;
    flat.rules = {{99, -1, 0}};
    EXPECT_EQ(g2pw(flat)->disambiguate({"走", "行"}, {1}), (std::map<int64_t, std::string>{{1, "ㄒㄧㄥˊ"}}));
    // Candidates outside a short score list are passed over; with none inside, the first candidate stands.
    G2pwScript shortScores;
    shortScores.labelCount = 2;
    shortScores.rules = {{5, -1, 1}};
    EXPECT_EQ(g2pw(shortScores)->disambiguate({"好", "长"}, {1}), (std::map<int64_t, std::string>{{1, "ㄓㄤˇ"}}));
}

TEST_F(MandarinG2PTest, LogitsAreReadThroughStridesInAnyElementType) {
    for (auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float64, MLMultiArrayDataType::float16,
                      MLMultiArrayDataType::int32}) {
        for (bool strided : {false, true}) {
            G2pwScript script;
            script.logitsType = type;
            script.stridedLogits = strided;
            const auto chosen = g2pw(script)->disambiguate({"人", "行", "好", "长"}, {1, 3});
            EXPECT_EQ(chosen, (std::map<int64_t, std::string>{{1, "ㄏㄤˊ"}, {3, "ㄔㄤˊ"}}))
                << platform::dataTypeName(type) << (strided ? " strided" : "");
        }
    }
}

TEST_F(MandarinG2PTest, InferenceErrors) {
    G2pwScript noLogits;
    noLogits.omitLogits = true;
    try {
        g2pw(noLogits)->disambiguate({"人", "行"}, {1});
        ADD_FAILURE() << "no error";
    } catch (const MandarinG2pwModel::InferenceError& e) {
        EXPECT_EQ(e.description(), "g2pW model output 'logits' is missing");
    }
    EXPECT_EQ(MandarinG2pwModel::InferenceError::shapeMismatch("expected 512 elements for shape [1, 512], got 3")
                  .description(),
              "g2pW shape mismatch: expected 512 elements for shape [1, 512], got 3");
    G2pwScript failing;
    failing.failOnTargetId = 5;
    // A prediction error of the runtime passes through.
    EXPECT_THROW(g2pw(failing)->disambiguate({"人", "行", "好", "长"}, {1, 3}), platform::Error);
}

TEST_F(MandarinG2PTest, CustomLexiconComesFirst) {
    MandarinG2P g2p(dictionary(), MandarinCustomLexicon::parse("银 yin4\n北京 bei3 @ㄐ应1\n人人 @ㄖㄣ2\n"));
    // A one-character entry beats the two-character phrase 银行 starting at the same place.
    EXPECT_EQ(phonemes(g2p, "银行"), "阴4ㄒ应2");
    // A run without phrases, then a lexicon word: text order is kept; syllable and phoneme tokens alternate.
    EXPECT_EQ(phonemes(g2p, "走人北京"), "ㄗㄡ3ㄖㄣ2ㄅㄟ3ㄐ应1");
    EXPECT_EQ(phonemes(g2p, "人人好"), "ㄖㄣ2ㄏㄠ3");
    g2p.setCustomLexicon(MandarinCustomLexicon::empty());
    EXPECT_EQ(phonemes(g2p, "银行"), "阴2ㄏㄤ2");

    // Lexicon syllables join the sandhi stretch of their neighbours; erhua written as er5 merges.
    MandarinG2P erhua(dictionary(), MandarinCustomLexicon::parse("哪儿 na3 er5\n"));
    EXPECT_EQ(phonemes(erhua, "你哪儿"), "ㄋㄧ2ㄋㄚㄦ3");
}

TEST_F(MandarinG2PTest, JiebaSplitsUncoveredRuns) {
    const double lo = -3.4e38;
    const std::vector<std::vector<double>> trans = {
        {lo, -0.9, -0.5, lo}, {lo, -1.3, -0.3, lo}, {-0.6, lo, lo, -0.8}, {-0.7, lo, lo, -0.7}};
    MandarinJiebaHmmTables::EmitMap emit;
    emit["走"] = {-1, -9, -9, -9};
    emit["人"] = {-9, -9, -1, -9};
    emit["行"] = {-9, -9, -9, -1};
    const auto dict = dictionary();
    // 走人 becomes one word (no phrase: per-character readings); 行 is a target at its place in the whole text.
    auto phrases = dict.phrases();
    phrases["走人"] = {"zǒu", "rén"};
    const MandarinG2P g2p(MandarinPinyinDict(phrases, dict.singles()),
                          MandarinJiebaHmm(MandarinJiebaHmmTables({-0.3, lo, lo, -1.5}, trans, emit)), nullptr);
    const auto result = g2p.segment(platform::text::graphemes("ab行走人行"));
    EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{1, 2}, {3, 5}}));
    EXPECT_EQ(result.segments[2].hanziCount, 2);
    EXPECT_EQ(phonemes(g2p, "ab行走人行"), "abㄒ应2ㄗㄡ3ㄖㄣ2ㄒ应2");
}

}  // namespace
}  // namespace sonavex

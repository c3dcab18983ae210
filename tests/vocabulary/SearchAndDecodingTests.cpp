// The keyword search (peaks, merging, wildcards, repeats, the constrained window), the spotter's per-term rules on
// given log-probabilities, CTC decoding (greedy and beam with an ARPA model) and ARPA loading.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <limits>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"
#include "Sonavex/vocabulary/CtcDPAlgorithm.hpp"
#include "Sonavex/vocabulary/CtcDecoder.hpp"
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::vector<float>>;
using Detection = CtcDPAlgorithm::Detection;
constexpr float NEG = CtcDPAlgorithm::NEG;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr int64_t W = ContextBiasingConstants::wildcardTokenId;

// Frames over tokens {0: a, 1: b, 2: c} and the blank 3: each frame names the one likely symbol and its
// log-probability; every other symbol gets `other`.
Frames frames(const std::vector<std::pair<int, float>>& peaks, float other = -8.0f) {
    Frames out;
    for (const auto& [symbol, value] : peaks) {
        std::vector<float> row(4, other);
        row[static_cast<size_t>(symbol)] = value;
        out.push_back(row);
    }
    return out;
}
constexpr int a = 0, b = 1, c = 2, blank = 3;

Frames withNaNFrame(Frames rows, size_t index) {
    rows[index].assign(rows[index].size(), std::numeric_limits<float>::quiet_NaN());
    return rows;
}

TEST(KeywordSearch, PeaksMergingWildcardsAndRepeats) {
    struct Case {
        const char* name;
        Frames logProbs;
        std::vector<int64_t> keyword;
        bool merge;
        std::vector<Detection> expected;
    };
    const Case cases[] = {
        // A one-token keyword scores its best single frame; the frames before it cost nothing.
        {"single token", frames({{blank, -0.1f}, {a, -0.5f}, {a, -0.25f}, {blank, -0.1f}}), {a}, true,
         {{-0.25f, 2, 3}}},
        {"two separated occurrences", frames({{a, -0.5f}, {b, -0.5f}, {blank, -0.1f}, {blank, -0.1f},
                                               {a, -0.1f}, {b, -0.1f}}),
         {a, b}, true, {{-0.5f, 0, 2}, {-0.1f, 4, 6}}},
        // Touching detections merge; the stronger one's start frame is kept even though it starts later.
        {"touching occurrences merge", frames({{a, -0.5f}, {b, -0.5f}, {a, -0.1f}, {b, -0.1f}}), {a, b}, true,
         {{-0.1f, 2, 4}}},
        {"touching occurrences unmerged", frames({{a, -0.5f}, {b, -0.5f}, {a, -0.1f}, {b, -0.1f}}), {a, b}, false,
         {{-0.5f, 0, 2}, {-0.1f, 2, 4}}},
        // Of two touching detections with equal scores the earlier one is kept.
        {"touching occurrences of equal score", frames({{a, -0.5f}, {b, -0.5f}, {a, -0.5f}, {b, -0.5f}}), {a, b},
         true, {{-0.5f, 0, 4}}},
        // A NaN frame is no evidence; the match after it is still found.
        {"after a NaN frame", withNaNFrame(frames({{blank, -0.1f}, {blank, 0}, {b, -0.105f}, {blank, -0.1f}}), 1),
         {b}, true, {{-0.105f, 2, 3}}},
        // A lone wildcard scores 0 everywhere: only the last row is a peak.
        {"wildcard only", frames({{a, -1}, {b, -1}, {c, -1}}), {W}, true, {{0.0f, 0, 3}}},
        // Wildcards are not counted in the normalisation.
        {"wildcard inside", frames({{a, -0.4f}, {c, -3}, {b, -0.4f}}), {a, W, b}, true, {{-0.4f, 0, 3}}},
        // Equal tokens in a row need a blank between their emissions.
        {"repeat without blank", frames({{a, -0.1f}, {a, -0.1f}}), {a, a}, true, {}},
        {"repeat with blank", frames({{a, -0.1f}, {blank, -0.1f}, {a, -0.1f}}), {a, a}, true, {{-0.15f, 0, 3}}},
        {"fewer frames than tokens", frames({{a, 0}}), {a, b}, true, {}},
        {"empty keyword", frames({{a, 0}}), {}, true, {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto found = CtcDPAlgorithm::ctcWordSpotMultiple(tc.logProbs, tc.keyword, -5.0f, tc.merge, blank);
        ASSERT_EQ(found.size(), tc.expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_NEAR(found[i].score, tc.expected[i].score, 1e-5);
            EXPECT_EQ(found[i].startFrame, tc.expected[i].startFrame);
            EXPECT_EQ(found[i].endFrame, tc.expected[i].endFrame);
        }
    }
}

TEST(KeywordSearch, OutOfRowIdsAndTheReachabilityLimit) {
    const Frames rows = frames({{a, -0.5f}, {blank, -0.1f}});
    // A token id at or past the row's end never matches: nothing is reachable, every score is NEG.
    EXPECT_TRUE(CtcDPAlgorithm::ctcWordSpotMultiple(rows, {9}, -1e30f, true, blank).empty());
    const auto unreachable = CtcDPAlgorithm::ctcWordSpotMultiple(rows, {9}, -inf, true, blank);
    ASSERT_EQ(unreachable.size(), 1u);
    // The token's own cell is entered (with the NEG emission), so it records its frame.
    EXPECT_EQ(unreachable[0], (Detection{NEG, 0, 1}));
    // Past it nothing is reached at all: the normalised score is NEG / 2 and the frames stay 0.
    const auto halved = CtcDPAlgorithm::ctcWordSpotMultiple(rows, {9, 9}, -inf, true, blank);
    ASSERT_EQ(halved.size(), 1u);
    EXPECT_EQ(halved[0], (Detection{CtcDPAlgorithm::HALF, 0, 0}));
    // A blank outside the row costs nothing.
    const auto freeBlanks = CtcDPAlgorithm::ctcWordSpotMultiple(frames({{a, -0.5f}, {b, -6}}), {a}, -5, true, 99);
    ASSERT_EQ(freeBlanks.size(), 1u);
    EXPECT_EQ(freeBlanks[0], (Detection{-0.5f, 0, 1}));
    EXPECT_EQ(CtcDPAlgorithm::nonWildcardCount({W, 3, W, 4}), 2);
}

TEST(KeywordSearch, ConstrainedWindowIsClampedAndReportsAbsoluteFrames) {
    const CtcKeywordSpotter spotter(
        CtcModels(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m), blank);
    const Frames rows = frames({{a, -0.2f}, {b, -0.2f}, {blank, -0.1f}, {a, -0.4f}, {b, -0.4f}, {blank, -0.1f}});
    struct Case {
        int64_t start, end;
        std::vector<int64_t> keyword;
        float score;
        int64_t from, to;
    };
    const Case cases[] = {
        {-5, 100, {a, b}, -0.2f, 0, 2},   // clamped to all frames: the stronger first occurrence
        {2, 6, {a, b}, -0.4f, 3, 5},      // frames are absolute
        {2, 6, {W, b}, -0.4f, 2, 5},      // the wildcard takes the frames before b and does not count
        {4, 2, {a}, -inf, 4, 4},          // empty window
        {10, 20, {a}, -inf, 10, 10},      // empty after clamping
        {4, 5, {a, b}, -inf, 4, 4},       // fewer frames than tokens
        {0, 6, {}, -inf, 0, 0},
        {0, 2, {9}, std::numeric_limits<float>::lowest(), 0, 0},  // nothing reachable
        {1, 3, {9, 9}, std::numeric_limits<float>::lowest() / 2, 1, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.start) + ".." + std::to_string(tc.end));
        const auto match = spotter.ctcWordSpotConstrained(rows, tc.keyword, tc.start, tc.end);
        if (std::isinf(tc.score)) {
            EXPECT_EQ(match.score, tc.score);
        } else {
            EXPECT_NEAR(match.score, tc.score, std::fabs(tc.score) * 1e-6 + 1e-6);
        }
        EXPECT_EQ(match.startFrame, tc.from);
        EXPECT_EQ(match.endFrame, tc.to);
    }
}

TEST(KeywordSpotting, TermGatesThresholdsAndTimes) {
    const CtcKeywordSpotter spotter(
        CtcModels(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m), blank);
    // Each keyword frame scores -13 per token; blanks around them.
    std::vector<std::pair<int, float>> peaks(10, {blank, -0.01f});
    for (int i = 0; i < 5; ++i) peaks.push_back({i % 2 == 0 ? a : b, -13.0f});
    for (int i = 0; i < 3; ++i) peaks.push_back({blank, -0.01f});
    const Frames rows = frames(peaks, -30.0f);
    using Ids = std::vector<int64_t>;
    CustomVocabularyContext vocabulary({
        CustomVocabularyTerm("five", std::nullopt, std::nullopt, std::nullopt, Ids{a, b, a, b, a}),
        CustomVocabularyTerm("tri", std::nullopt, std::nullopt, Ids{a, b, a}),       // main-recognizer ids
        CustomVocabularyTerm("no", std::nullopt, std::nullopt, std::nullopt, Ids{a}),  // too short
        CustomVocabularyTerm("empty", std::nullopt, std::nullopt, Ids{a}, Ids{}),   // empty CTC ids: no fallback
        CustomVocabularyTerm("none"),
    });
    // With minScore -12: five tokens are searched at -14 and found; three at -12 and not.
    auto relaxed = spotter.spotKeywordsFromLogProbs(rows, 0.08, vocabulary, -12.0f);
    ASSERT_EQ(relaxed.detections.size(), 1u);
    const auto& hit = relaxed.detections[0];
    EXPECT_EQ(hit.term.text(), "five");
    EXPECT_NEAR(hit.score, -13.0f, 1e-4);
    EXPECT_EQ(hit.startFrame, 10);
    EXPECT_EQ(hit.endFrame, 15);
    EXPECT_DOUBLE_EQ(hit.startTime, 10 * 0.08);
    EXPECT_DOUBLE_EQ(hit.endTime, 15 * 0.08);
    EXPECT_EQ(hit.totalFrames, 18);
    EXPECT_EQ(relaxed.totalFrames, 18);
    // Without minScore both use -15.
    auto plain = spotter.spotKeywordsFromLogProbs(rows, 0.08, vocabulary);
    ASSERT_EQ(plain.detections.size(), 2u);
    EXPECT_EQ(plain.detections[1].term.text(), "tri");
    // A two-letter term is searched once the vocabulary's minimum length allows it: its one token occurs three times.
    vocabulary.minTermLength = 2;
    const auto shortTerms = spotter.spotKeywordsFromLogProbs(rows, 0.08, vocabulary).detections;
    ASSERT_EQ(shortTerms.size(), 5u);
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(shortTerms[i].term.text(), "no");
        EXPECT_EQ(shortTerms[i].startFrame, static_cast<int64_t>(10 + 2 * (i - 2)));
    }
    EXPECT_EQ(spotter.spotKeywordsFromLogProbs({}, 0.08, vocabulary).totalFrames, 0);
}

// ---- Decoding ---------------------------------------------------------------------------------------------------

using sonavex::testsupport::B;

TEST(CtcDecoding, TokenIdsToText) {
    const CtcVocabulary vocabulary{{0, B + "hel"}, {1, "lo"}, {2, B + "world"}, {3, B}, {4, "\t"}};
    EXPECT_EQ(decodeCtcTokenIds({0, 1, 2}, vocabulary), "hello world");
    EXPECT_EQ(decodeCtcTokenIds({0, 99, 1, -1}, vocabulary), "hello");
    EXPECT_EQ(decodeCtcTokenIds({3, 3, 3}, vocabulary), "");
    EXPECT_EQ(decodeCtcTokenIds({0, 3, 3, 2, 4}, vocabulary), "hel   world");
}

TEST(CtcDecoding, GreedyCollapsesRepeatsAndDropsBlanks) {
    const CtcVocabulary vocabulary{{0, B + "a"}, {1, B + "b"}, {2, B + "c"}};
    // Argmax ids a, a, blank, a, b, b (and an empty frame, skipped without resetting the previous id).
    Frames rows = frames({{a, -0.1f}, {a, -0.1f}, {blank, -0.1f}, {a, -0.1f}, {b, -0.1f}});
    rows.push_back({});
    rows.push_back(frames({{b, -0.1f}})[0]);
    EXPECT_EQ(ctcGreedyDecode(rows, vocabulary, blank), "a a b");
    EXPECT_EQ(ctcGreedyDecode(frames({{blank, -0.1f}, {blank, -0.1f}}), vocabulary, blank), "");
    // Ties go to the lower id.
    EXPECT_EQ(ctcGreedyDecode(Frames{{0.5f, 0.5f, 0.1f, 0.1f}}, vocabulary, blank), "a");

    // Array form: [1, T, V] read through its strides; a NaN frame is id 0; an empty frame too (never skipped).
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> data{0, 9, 0, 0, nan, nan, nan, nan, 0, 0, 9, 0};
    auto array = platform::MLMultiArray::make(data.data(), {1, 3, 4}, platform::MLMultiArrayDataType::float32, {12, 4, 1});
    EXPECT_EQ(ctcGreedyDecode(*array, vocabulary, blank), "b a c");
    std::vector<float> transposed{0, nan, 0, 9, nan, 0, 0, nan, 9, 0, nan, 0};  // the same frames, stored V-major
    auto strided =
        platform::MLMultiArray::make(transposed.data(), {1, 3, 4}, platform::MLMultiArrayDataType::float32, {12, 1, 3});
    EXPECT_EQ(ctcGreedyDecode(*strided, vocabulary, blank), "b a c");
    auto flat = platform::MLMultiArray::make({3, 4}, platform::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecode(*flat, vocabulary, blank), "");
    auto noTokens = platform::MLMultiArray::make({1, 2, 0}, platform::MLMultiArrayDataType::float32);
    EXPECT_EQ(ctcGreedyDecode(*noTokens, vocabulary, 3), "a");  // V = 0: every frame's index is 0
}

// Six lines: unigrams with one back-off weight, one bigram.
constexpr const char* sixLineArpa =
    "\\1-grams:\n-1.0\tred\t-0.5\n-1.0\tread\t0\n-1.0\tbook\n\\2-grams:\n-0.1\tread\tbook\n";

class BeamSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::fs::writeFile(dir.path() / "lm.arpa", sixLineArpa);
        lm = ARPALanguageModel::load(dir.path() / "lm.arpa");
    }
    platform::fs::TemporaryDirectory dir{"ctc-arpa"};
    ARPALanguageModel lm;
    // "red" sounds slightly more likely than "read"; "book" follows.
    const CtcVocabulary vocabulary{{0, B + "red"}, {1, B + "read"}, {2, B + "book"}};
    const Frames rows{{-0.6f, -0.8f, -5, -3}, {-5, -5, -5, -0.01f}, {-5, -5, -0.1f, -3}};
};

TEST_F(BeamSearchTest, LanguageModelDecidesBetweenCloseWords) {
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, 8, 0, 0, blank, 3), "red book");
    // Without a model the weights change nothing.
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, 8, 5, 3, blank, 3), "red book");
    // "read book" is a known bigram; "red book" backs off: the model turns the choice.
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, &lm, 8, 1, 0, blank, 3), "read book");
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, &lm, 8, 0, 2, blank, 3), "red book");
    // The greedy path agrees with a one-beam search over every candidate.
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, nullptr, 1, 0, 0, blank, 3), ctcGreedyDecode(rows, vocabulary, blank));

    auto array = platform::MLMultiArray::make({1, 3, 4}, platform::MLMultiArrayDataType::float16);
    for (size_t t = 0; t < 3; ++t) {
        for (size_t v = 0; v < 4; ++v) array->set({0, static_cast<int64_t>(t), static_cast<int64_t>(v)}, rows[t][v]);
    }
    EXPECT_EQ(ctcBeamSearch(*array, vocabulary, &lm, 8, 1, 0, blank, 3), "read book");
    EXPECT_EQ(ctcBeamSearch(*platform::MLMultiArray::make({4}, platform::MLMultiArrayDataType::float32), vocabulary,
                            &lm, 8, 1, 0, blank, 3),
              "");
}

TEST_F(BeamSearchTest, DegenerateArgumentsGiveDefinedResults) {
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, &lm, -1, 1, 0, blank, 3), "");   // no beam survives
    EXPECT_EQ(ctcBeamSearch(rows, vocabulary, &lm, 8, 1, 0, blank, -4), "");   // only blanks
    EXPECT_EQ(ctcBeamSearch(Frames{}, vocabulary, &lm, 8, 1, 0, blank, 3), "");
    EXPECT_EQ(ctcBeamSearch(Frames{{}, {0.0f}}, vocabulary, &lm, 8, 1, 0, blank, 3), "");
    // A frame shorter than the first reads -infinity past its end (here: no blank, no "book").
    const Frames ragged{{-0.6f, -0.8f, -5, -3}, {-0.1f}, {-5, -5, -0.1f, -3}};
    EXPECT_EQ(ctcBeamSearch(ragged, vocabulary, nullptr, 8, 0, 0, blank, 3), "red book");
    // A candidate without a vocabulary entry is still an extension.
    const Frames unknown{{-5, -5, -5, -5, -0.01f}};
    EXPECT_EQ(ctcBeamSearch(unknown, vocabulary, &lm, 4, 1, 0, blank, 4), "");
    EXPECT_EQ(logAddExp(-inf, -inf), -inf);
    EXPECT_EQ(logAddExp(-inf, -2.0f), -2.0f);
    EXPECT_FLOAT_EQ(logAddExp(std::log(0.25f), std::log(0.25f)), std::log(0.5f));
}

// ---- ARPA files ---------------------------------------------------------------------------------------------------

class ArpaTest : public ::testing::Test {
protected:
    fs::path write(const std::string& bytes) {
        const fs::path file = dir.path() / ("model" + std::to_string(++files) + ".arpa");
        platform::fs::writeFile(file, bytes);
        return file;
    }
    platform::fs::TemporaryDirectory dir{"ctc-arpa-load"};
    int files = 0;
};

TEST_F(ArpaTest, SectionsFieldsAndScores) {
    const auto model = ARPALanguageModel::load(write(
        "\\data\\\r\nngram 1=4\nngram 2=2\n\n"
        "\\1-grams:\n"
        "-1\talpha\n"
        "-2\tbeta\t-0.5\r\n"
        "-1\tgamma\tnot-a-number\n"
        "-3\n"                       // no word: ignored
        "-1 delta\n"                 // blanks do not separate fields: malformed
        " -1\tepsilon\n"             // trimmed, so it loads
        "\\2-grams:\n"
        "-0.5\talpha\tbeta\n"
        "-0.7\tbeta\n"               // two fields: ignored
        "-0.25\talpha\tbeta\t-1\n"   // a later line replaces the earlier
        "\\3-grams:\n"
        "-0.1\talpha\tbeta\tgamma\n"
        "x\talpha\tbeta\tgamma\n"
        "\\end\\   \n"
        "-1\tafterEnd\n"));
    EXPECT_EQ(model.unigrams.size(), 4u);
    EXPECT_EQ(model.unigrams.at("alpha"), (ARPALanguageModel::Entry{-2.3025851f, 0.0f}));
    EXPECT_FLOAT_EQ(model.unigrams.at("beta").backoff, -0.5f * 2.3025851f);
    EXPECT_EQ(model.unigrams.at("gamma").backoff, 0.0f);
    EXPECT_TRUE(model.unigrams.count("epsilon"));
    EXPECT_FALSE(model.unigrams.count("afterEnd") || model.unigrams.count("delta"));
    ASSERT_EQ(model.bigrams.size(), 1u);
    EXPECT_FLOAT_EQ(model.bigrams.at("alpha").at("beta").logProb, -0.25f * 2.3025851f);

    EXPECT_FLOAT_EQ(model.score("beta", std::string("alpha")), -0.25f * 2.3025851f);  // no back-off added
    EXPECT_FLOAT_EQ(model.score("unknown", std::nullopt), -23.026f);
    EXPECT_FLOAT_EQ(model.score("unknown", std::string("beta")), -0.5f * 2.3025851f - 23.026f);
    EXPECT_FLOAT_EQ(model.score("alpha", std::string("gamma")), -2.3025851f);
    EXPECT_FLOAT_EQ(model.score("alpha", std::string("nobody")), -2.3025851f);
}

TEST_F(ArpaTest, DamagedLinesAreSkippedAndReadErrorsThrown) {
    // A line that is not UTF-8 is skipped like a malformed line; loading goes on past it.
    const auto model = ARPALanguageModel::load(
        write("\\1-grams:\n-1\tbefore\n-1\tbad\xFF\xFE\n-1\tafter\n-1\tlast-without-newline"));
    EXPECT_TRUE(model.unigrams.count("before"));
    EXPECT_FALSE(model.unigrams.count("bad\xFF\xFE"));
    EXPECT_TRUE(model.unigrams.count("after"));
    EXPECT_TRUE(model.unigrams.count("last-without-newline"));

    // Lines that cross the 64 KiB reads.
    std::string big = "\\1-grams:\n";
    for (int i = 0; i < 8000; ++i) big += "-1.5\tword" + std::to_string(i) + "\t-0.25\n";
    ASSERT_GT(big.size(), 2u * 65536u);
    EXPECT_EQ(ARPALanguageModel::load(write(big)).unigrams.size(), 8000u);

    // A long file of short lines is read in linear time (it took seconds when every line was erased from the front
    // of the 64 KiB buffer).
    std::string manyLines = "\\1-grams:\n" + std::string(size_t{1} << 20, '\n') + "-1\tlast\n";
    EXPECT_EQ(ARPALanguageModel::load(write(manyLines)).unigrams.size(), 1u);

    const fs::path missing = dir.path() / "missing.arpa";
    try {
        ARPALanguageModel::load(missing);
        ADD_FAILURE() << "loaded";
    } catch (const ARPAError& e) {
        EXPECT_EQ(e.description(), "Cannot open ARPA file: " + missing.string());
    }
    EXPECT_THROW(ARPALanguageModel::load(dir.path()), ARPAError);  // a folder is not a file
    // Reading this process's memory file from its start fails with an I/O error: thrown, never a silent
    // truncated model.
    try {
        ARPALanguageModel::load("/proc/self/mem");
        ADD_FAILURE() << "loaded";
    } catch (const ARPAError&) {
        ADD_FAILURE() << "a read error is not an open error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
    }
}

// A file that is no ARPA model is refused once its bounded start holds no header, however large it is: read to its
// end, a file of zeros loaded as an empty model after holding several copies of itself. Free text before the header
// is what toolkits write and loads. Within a model, a line past the line bound is skipped without being held.
TEST_F(ArpaTest, AFileWithoutAnArpaHeaderIsRefusedAtItsStart) {
    const size_t preamble = ARPALanguageModel::maxPreambleBytes;
    const std::vector<std::pair<const char*, std::string>> refused{
        {"NULs", std::string(4096, '\0')},
        {"NULs past the line bound", std::string(ARPALanguageModel::maxLineBytes + 100, '\0')},
        {"NULs past the start's bound", std::string(3 * preamble, '\0')},
        {"text only", "hello world\nnot a model\n"},
        {"a misspelt header and no section", "\\dta\\\n-1\tword\n"},
        {"n-gram lines without a section", "-1\tword\n"},
        {"a header past the start's bound",
         std::string(preamble / 64, 'x').append(1, '\n').append(std::string(preamble, '#')) +
             "\n\\data\\\n\\1-grams:\n-1\tword\n"},
    };
    for (const auto& [what, bytes] : refused) {
        SCOPED_TRACE(what);
        const fs::path path = write(bytes);
        try {
            ARPALanguageModel::load(path);
            ADD_FAILURE() << "loaded";
        } catch (const ARPAError& e) {
            EXPECT_EQ(e.kind(), ARPAError::Kind::notARPA);
            EXPECT_EQ(e.description(),
                      "Not an ARPA language model (no \\data\\ or n-gram section in its first 1 MiB): " +
                          path.string());
        }
    }
    const std::vector<std::pair<const char*, std::string>> accepted{
        {"blank lines first", "\n \t\n\\data\\\nngram 1=1\n\\1-grams:\n-1\tword\n"},
        {"a byte order mark", "\xEF\xBB\xBF\\data\\\n\\1-grams:\n-1\tword\n"},
        {"a section first", "\\1-grams:\n-1\tword\n"},
        {"an overlong line inside", "\\data\\\n\\1-grams:\n" + std::string(ARPALanguageModel::maxLineBytes + 1, 'x') +
                                        "\n-1\tword\n" + std::string(3 * ARPALanguageModel::maxLineBytes, '\0')},
        // What language-model toolkits write before the header: a free-text preamble, a comment block.
        {"a toolkit's preamble",
         "Language model created by a toolkit\nThis model based on a corpus of 12 words\n\n\\data\\\nngram 1=1\n\n"
         "\\1-grams:\n-1\tword\n\n\\end\\\n"},
        {"comment lines", "# a comment block\n#############\n\\data\\\n\\1-grams:\n-1\tword\n"},
        {"an overlong preamble line", std::string(ARPALanguageModel::maxLineBytes + 5, '#') +
                                          "\n\\data\\\n\\1-grams:\n-1\tword\n"},
    };
    for (const auto& [what, bytes] : accepted) {
        SCOPED_TRACE(what);
        const auto model = ARPALanguageModel::load(write(bytes));
        EXPECT_EQ(model.unigrams.size(), 1u);
        EXPECT_TRUE(model.unigrams.count("word"));
    }
}

// Free text before the header changes nothing that is read after it: the same model, to the last score.
TEST_F(ArpaTest, APreambleLoadsTheSameModelAsThePlainFile) {
    const std::string body =
        "\\data\\\nngram 1=3\nngram 2=1\n\n\\1-grams:\n-1.5\tthe\t-0.25\n-2\tcat\t-0.5\n-3\tsat\n\n\\2-grams:\n"
        "-0.75\tthe\tcat\n\n\\end\\\n";
    const auto plain = ARPALanguageModel::load(write(body));
    const auto withPreamble = ARPALanguageModel::load(
        write("Language model created by a toolkit on a corpus\n# comment\n\n" + body));
    ASSERT_EQ(plain.unigrams.size(), 3u);
    for (const auto& [word, prev] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"cat", "the"}, {"sat", "cat"}, {"the", std::nullopt}, {"dog", "the"}}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(withPreamble.score(word, prev), plain.score(word, prev));
    }
    EXPECT_EQ(withPreamble.bigrams.size(), plain.bigrams.size());
}

// Only a regular file loads: a device would read until memory runs out, a FIFO without a writer would wait for ever.
// A regular file past the bound is refused before it is read.
TEST_F(ArpaTest, OnlyRegularFilesWithinTheBoundLoad) {
    const fs::path fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fs::path("/dev/zero"), fifo, fs::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        try {
            ARPALanguageModel::load(path);
            ADD_FAILURE() << "loaded";
        } catch (const ARPAError& e) {
            EXPECT_EQ(e.description(), "Cannot open ARPA file: " + path.string());
        }
    }
    const fs::path huge = write("\\1-grams:\n-1\tword\n");
    fs::resize_file(huge, ARPALanguageModel::maxFileBytes + 1);  // sparse: costs no disk
    try {
        ARPALanguageModel::load(huge);
        ADD_FAILURE() << "loaded";
    } catch (const ARPAError&) {
        ADD_FAILURE() << "a file too large is not an open error";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.domain(), "POSIX");
        EXPECT_EQ(e.code(), EFBIG);
        EXPECT_NE(e.description().find("is larger than 268435456 bytes (256 MiB)"), std::string::npos)
            << e.description();
    }
}

}  // namespace
}  // namespace sonavex

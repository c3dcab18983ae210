// Text normalisation and chunking, counted with a tokenizer trained for the test.
#include <gtest/gtest.h>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/pocket/PocketTtsSynthesizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

namespace sonavex {
namespace {

namespace S = PocketTtsSynthesizer;
using S::TextChunk;
using testing::caughtError;
// Tests PocketTTS text preparation: the per-chunk token budget left beside a voice's cache
// position, normalisation of case, punctuation, quotes and whitespace with its end-of-speech frame
// counts, sentence and clause splitting, word packing under token and cache budgets, and the
// chunker that ties them together. Token counts come from a tokenizer built once from the
// synthetic model, so tests that need exact counts derive their budgets from it instead of fixing
// numbers.
constexpr auto english = PocketTtsLanguage::english;
constexpr auto french = PocketTtsLanguage::french24L;

// Built on first use and kept for every test.
const SentencePieceTokenizer& tokenizer() {
    static const SentencePieceTokenizer t(std::string_view(testsupport::SyntheticPocketTts::tokenizerModel()));
    return t;
}
// Counts the tokens of the exact string given, without normalising it.
int64_t tokens(const std::string& s) { return static_cast<int64_t>(tokenizer().encode(s).size()); }

// Joins pieces with single spaces, so a split that drops or adds text will not rebuild the input.
std::string words(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += (out.empty() ? "" : " ") + p;
    return out;
}

TEST(PocketTtsText, TokenBudget) {
    // The budget is the smaller of the requested maximum and 511 minus the voice position: 511 -
    // 126 = 385, 511 - 510 = 1, and 511 with no voice.
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 126), 385);
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 510), 1);
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(512, 0), 511);
    // A request below the cache limit is returned unchanged: 20.
    EXPECT_EQ(S::effectiveMaxTokensPerChunk(20, 0), 20);
    // A voice at 511 leaves no token, and a zero maximum or a negative position is refused.
    const std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> errors{
        {{512, 511}, "PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for generation"},
        {{0, 0}, "PocketTTS maxTokensPerChunk must be greater than zero"},
        {{5, -1}, "PocketTTS voice cache position cannot be negative"},
    };
    for (const auto& [args, detail] : errors) {
        if (auto e = caughtError<PocketTTSError>([&] { S::effectiveMaxTokensPerChunk(args.first, args.second); })) {
            EXPECT_EQ(e->kind(), PocketTTSError::Kind::processingFailed);
            EXPECT_EQ(e->detail(), detail);
        }
    }

    PocketTtsVoiceData cloned;
    cloned.promptLength = 125;
    // A cloned prompt of 125 frames occupies 126 positions, one of them for BOS before the voice.
    EXPECT_EQ(S::voiceCachePosition(cloned), 126);
    EXPECT_EQ(S::voiceCachePosition(PocketTtsVoiceData{}), 0);
    // A cached voice reports its snapshot's position, here 125.
    EXPECT_EQ(S::voiceCachePosition(testsupport::SyntheticPocketTts::voiceAt(6, 125)), 125);
    auto mixed = std::make_shared<PocketTtsVoiceCacheSnapshot>();
    mixed->cacheSeqLen = 9;
    // A snapshot with no layers falls back to cacheSeqLen.
    EXPECT_EQ(S::voiceCachePosition(PocketTtsVoiceData{{}, 0, mixed}), 9);
    mixed->layers = {{{}, 3}, {{}, 7}, {{}, 5}};
    // With layers present the largest layer counter wins: 7 of 3, 7 and 5, over cacheSeqLen 9.
    EXPECT_EQ(S::voiceCachePosition(PocketTtsVoiceData{{}, 0, mixed}), 7);
}

TEST(PocketTtsText, Normalisation) {
    struct Case {
        std::string in;
        bool mid;
        PocketTtsLanguage language;
        std::string out;
        int64_t frames;
    };
    // Short text that is not mid-sentence gets eight leading spaces and 3 frames after end of
    // speech; the six-word case and the mid-sentence pieces get no padding and 1 frame.
    const std::string pad(8, ' ');
    const std::vector<Case> cases{
        {"hello world", false, english, pad + "Hello world.", 3},
        {"one two three four five six", false, english, "One two three four five six.", 1},
        {"\u00ABmot\u00BB, deux;", false, french, pad + "\"mot\", deux.", 3},
        {"\u00ABmot\u00BB, deux;", true, french, "\"mot\", deux;", 1},
        {"\u00ABmot\u00BB, deux;", false, english, pad + "\u00ABmot\u00BB, deux.", 3},
        {"stra\u00DFe ist lang", false, english, pad + "Stra\u00DFe ist lang.", 3},
        {"\u00DFe ist lang", false, english, pad + "SSe ist lang.", 3},
        {"It\u2019s \u201Cfine\u201D", false, english, pad + "It's \"fine\".", 3},
        {"  a\t\n  b\u00A0 c  ", false, english, pad + "A b c.", 3},
        {"wait,;:", false, english, pad + "Wait.", 3},
        {"really?", false, english, pad + "Really?", 3},
        {"and then, ", true, english, "and then,", 1},
        {"   ", false, english, pad, 3},
        {"", true, english, "", 1},
    };
    // Covers capitalising the first letter (a leading ß becomes SS), guillemet replacement only
    // for French, folding of curly quotes and whitespace, a trailing , ; : turned into a period,
    // and mid-sentence text keeping its own ending and lower case.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in);
        const S::NormalizedText n = S::normalizeText(k.in, k.mid, k.language);
        EXPECT_EQ(n.text, k.out);
        EXPECT_EQ(n.framesAfterEos, k.frames);
    }
    // Even empty text reserves 25 frames.
    EXPECT_EQ(S::estimateRequiredCacheFrames(""), 25);
    EXPECT_EQ(S::estimateRequiredCacheFrames("one  two\tthree"), 44);  // ceil(3.5 * 12.5)
    // From one word to five the estimate grows by 50 frames, 12.5 per word, and empty text gives
    // 25.
    EXPECT_EQ(S::estimateMaxFrames("one two three four five"), 87);
    EXPECT_EQ(S::estimateMaxFrames(""), 25);
    EXPECT_EQ(S::estimateMaxFrames("word"), 37);
}

TEST(PocketTtsText, SentencesAndClauses) {
    // Abbreviations such as Dr. and single-letter initials do not end a sentence, and neither does
    // a decimal point; Mme. counts as an abbreviation only in French.
    const std::vector<std::tuple<std::string, PocketTtsLanguage, std::vector<std::string>>> sentences{
        {"Dr. Smith arrived. He sat.", english, {"Dr. Smith arrived.", "He sat."}},
        {"J. R. Tolkien wrote.", english, {"J. R. Tolkien wrote."}},
        {"It costs 3.50 today.", english, {"It costs 3.50 today."}},
        {"Wait! Really? Yes.", english, {"Wait!", "Really?", "Yes."}},
        {"M. Dupont est l\u00E0. Il part.", french, {"M. Dupont est l\u00E0.", "Il part."}},
        {"M. Dupont est l\u00E0. Il part.", english, {"M. Dupont est l\u00E0.", "Il part."}},
        {"Mme. Roux part. Bien.", french, {"Mme. Roux part.", "Bien."}},
        {"Mme. Roux part. Bien.", english, {"Mme.", "Roux part.", "Bien."}},
        {"Line one\nline two. End", english, {"Line one\nline two.", "End"}},
        {"  ", english, {}},
        // Only the word before the period decides: leading blanks of the sentence are not part of it, a tab is.
        {" \tDr. Smith.", english, {"Dr. Smith."}},
        {"\u00A0Dr. Smith.", english, {"Dr. Smith."}},
        {"a\tDr. x.", english, {"a\tDr.", "x."}},
        {"Go  Dr.  X. on.", english, {"Go  Dr.  X. on."}},
        {"1.2.3.4 x. Y", english, {"1.2.3.4 x.", "Y"}},
    };
    for (const auto& [text, language, expected] : sentences) EXPECT_EQ(S::splitSentences(text, language), expected) << text;

    // A sentence of 50,000 characters full of periods that end nothing: re-reading the sentence at each period took
    // minutes.
    std::string titles, numbers;
    while (titles.size() < 50000) titles += "Dr. ";
    while (numbers.size() < 50000) numbers += "1.";
    numbers += "5 end.";
    // Every Dr. stays inside the one sentence that ends at Who.
    EXPECT_EQ(S::splitSentences(titles + "Who.", english), std::vector<std::string>{titles + "Who."});
    // Each period in the repeated 1. is followed by a digit, so the whole text stays one sentence.
    EXPECT_EQ(S::splitSentences(numbers, english), std::vector<std::string>{numbers});

    // A comma between digits does not split, while a comma, semicolon or colon before a word does,
    // and the mark stays with the left piece.
    EXPECT_EQ(S::splitAtClauseBoundaries("We paid 1,000 dollars, then left; quickly."),
              (std::vector<std::string>{"We paid 1,000 dollars,", "then left;", "quickly."}));
    // A comma splits even without a following space.
    EXPECT_EQ(S::splitAtClauseBoundaries("a: b,c"), (std::vector<std::string>{"a:", "b,", "c"}));
}

TEST(PocketTtsText, WordPacking) {
    const std::string sentence = "the quick brown fox jumps over the lazy dog and runs away from the old clockmaker";
    // Three budgets, each small enough to split the sentence into more than one piece.
    for (int64_t maxTokens : {12, 16, 24}) {
        SCOPED_TRACE(maxTokens);
        const auto pieces = S::splitAtWordBoundaries(sentence, tokenizer(), maxTokens, std::nullopt, english);
        // The pieces rejoined by spaces must give back the sentence exactly.
        EXPECT_EQ(words(pieces), sentence);
        EXPECT_GT(pieces.size(), 1u);
        for (const auto& p : pieces) {
            // Only multi-word pieces must fit the budget, counted after normalising; a lone word
            // may exceed it.
            if (p.find(' ') != std::string::npos) {
                EXPECT_LE(tokens(S::normalizeText(p, false, english).text), maxTokens) << p;
            }
        }
        // The cache budget counts as well: with the voice at 490 only a few words fit.
        const auto tight = S::splitAtWordBoundaries(sentence, tokenizer(), maxTokens, 470, english);
        // With the voice at 470, each multi-word piece's tokens plus its estimated cache frames
        // must fit in the remaining 42 of 512 positions.
        for (const auto& p : tight) {
            const auto n = S::normalizeText(p, false, english).text;
            if (p.find(' ') != std::string::npos) {
                EXPECT_LE(tokens(n) + 470 + S::estimateRequiredCacheFrames(n), 512) << p;
            }
        }
    }
    // A single word longer than a budget of 1 token comes back whole.
    EXPECT_EQ(S::splitAtWordBoundaries("supercalifragilistic", tokenizer(), 1, std::nullopt, english),
              (std::vector<std::string>{"supercalifragilistic"}));

    // Tail rebalancing: a lone last word takes the previous piece's last word when both still fit.
    const std::string four = "alpha beta gamma delta";
    // Finds the smallest budget that holds alpha beta gamma after normalising.
    int64_t budget = 1;
    while (tokens(S::normalizeText("alpha beta gamma", false, english).text) > budget) ++budget;
    // The case only applies when all four words overflow that budget yet gamma delta fits; greedy
    // packing would otherwise leave delta alone.
    if (tokens(S::normalizeText("alpha beta gamma delta", false, english).text) > budget &&
        tokens(S::normalizeText("gamma delta", false, english).text) <= budget) {
        EXPECT_EQ(S::splitAtWordBoundaries(four, tokenizer(), budget, std::nullopt, english),
                  (std::vector<std::string>{"alpha beta", "gamma delta"}));
    } else {
        GTEST_SKIP() << "the trained tokenizer does not give the counts this case needs";
    }
}

TEST(PocketTtsText, ChunkingAndMerging) {
    // Blank text: one empty chunk.
    EXPECT_EQ(S::chunkTextWithMetadata("  \n ", tokenizer(), 511, 50, 3, english), (std::vector<TextChunk>{{"", false}}));
    // Short text: the shortcut keeps the cleaned text whole.
    EXPECT_EQ(S::chunkTextWithMetadata(" Hello   world. ", tokenizer(), 511, 50, 3, english),
              (std::vector<TextChunk>{{"Hello world.", false}}));

    // Three sentences over the preferred budget, the first two within it: two chunks.
    const std::string s1 = "Hello world.", s2 = "How are you today?", s3 = "She sells sea shells by the sea shore.";
    // The preferred budget is exactly the count of the first two sentences, so they merge and the
    // third starts a new chunk.
    const int64_t preferred = tokens(s1 + " " + s2);
    ASSERT_GT(tokens(s1 + " " + s2 + " " + s3), preferred);
    EXPECT_EQ(S::chunkTextWithMetadata(s1 + " " + s2 + " " + s3, tokenizer(), 511, preferred, 3, english),
              (std::vector<TextChunk>{{s1 + " " + s2, false}, {s3, false}}));

    // One sentence over the preferred budget that fits comes back whole.
    const std::string longSentence = "A long time ago, in a quiet little town, there lived an old clockmaker.";
    // A preferred budget of 3 does not split a sentence that fits the maximum of 511.
    EXPECT_EQ(S::chunkTextWithMetadata(longSentence, tokenizer(), 511, 3, 3, english),
              (std::vector<TextChunk>{{longSentence, false}}));

    // An oversized sentence splits at clauses; its later pieces are mid-sentence and never join whole sentences.
    const std::string text = "Hi there. " + longSentence + " Bye now.";
    // The maximum is just the first clause's normalised count, so the long sentence must break at
    // clauses.
    const int64_t maxTokens = tokens(S::normalizeText("A long time ago, in a quiet little town,", false, english).text);
    const auto chunks = S::chunkTextWithMetadata(text, tokenizer(), maxTokens, 50, std::nullopt, english);
    ASSERT_GE(chunks.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& c : chunks) texts.push_back(c.text);
    EXPECT_EQ(words(texts), text);
    // The first and last chunks are whole sentences, and at least one clause piece must be marked
    // mid-sentence.
    EXPECT_FALSE(chunks.front().isMidSentence);
    EXPECT_FALSE(chunks.back().isMidSentence);
    EXPECT_EQ(chunks.back().text, "Bye now.");
    int mid = 0;
    for (const auto& c : chunks) mid += c.isMidSentence;
    EXPECT_GE(mid, 1);
    // Each chunk fits after normalising with its own mid-sentence flag.
    for (const auto& c : chunks)
        EXPECT_LE(tokens(S::normalizeText(c.text, c.isMidSentence, english).text), maxTokens) << c.text;

    // The cache budget: near the end of the cache every chunk still fits beside the voice.
    const auto tight = S::chunkTextWithMetadata(longSentence + " " + s3, tokenizer(), 511, 50, 440, english);
    // With the voice at 440, each multi-word chunk's tokens plus its estimated frames stay within
    // 512.
    for (const auto& c : tight) {
        const auto n = S::normalizeText(c.text, c.isMidSentence, english).text;
        if (c.text.find(' ') != std::string::npos) {
            EXPECT_LE(tokens(n) + 440 + S::estimateRequiredCacheFrames(n), 512) << c.text;
        }
    }
}

}  // namespace
}  // namespace sonavex

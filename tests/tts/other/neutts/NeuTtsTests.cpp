// NeuTTS's constants, tokenizer, prompt, speaker references and top-k sampler.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsBpeTokenizer.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsConstants.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsPrompt.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsSynthesizer.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/chatterbox/SyntheticNeuTts.hpp"

namespace sonavex {
namespace {

using testing::caughtError;
using Ids = std::vector<std::int64_t>;
using Fixture = testsupport::SyntheticNeuTts;
using PromptError = NeuTtsPrompt::PromptError;

const NeuTtsBpeTokenizer& tokenizer() {
    static const NeuTtsBpeTokenizer t = NeuTtsBpeTokenizer::fromJson(Fixture::tokenizerJson());
    return t;
}

TEST(NeuTtsConstantsTest, Sizes) {
    EXPECT_EQ(NeuTtsConstants::layerElements, 1'048'576);
    EXPECT_EQ(NeuTtsConstants::emotions.size(), 7u);
    EXPECT_EQ(NeuTtsConstants::emotions[4], "neutral");
    EXPECT_EQ(NeuTtsConstants::defaultSpeaker, NeuTtsConstants::speakers[0]);
    for (const auto s : NeuTtsConstants::speakers) {
        EXPECT_EQ(platform::text::lowercased(s), s);
        EXPECT_TRUE(platform::fs::isSafeComponent(s));
    }
}

TEST(NeuTtsTokenizerTest, LoadingRules) {
    const struct {
        std::string json, detail;
    } bad[] = {
        {"[]", "root is not an object"},
        {R"({"merges": []})", "missing model.vocab"},
        {R"({"model": {"vocab": []}})", "missing model.vocab"},
        {R"({"model": {"vocab": {}}})", "missing model.merges"},
        {R"({"model": {"vocab": {}, "merges": {}}})", "missing model.merges"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.json);
        if (auto e = caughtError<NeuTtsBpeTokenizer::TokenizerError>([&] { NeuTtsBpeTokenizer::fromJson(c.json); })) {
            EXPECT_EQ(e->description(), "Malformed tokenizer.json: " + c.detail);
        }
    }
    // A pattern ICU refuses: its error is passed on.
    const std::string refused =
        R"({"model": {"vocab": {}, "merges": []}, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(a"}}})";
    EXPECT_THROW(NeuTtsBpeTokenizer::fromJson(refused), platform::Error);

    // The split step of a sequence gives the pattern; without one the default is used.
    EXPECT_EQ(tokenizer().splitPattern(), NeuTtsBpeTokenizer::defaultPattern);
    const auto direct = NeuTtsBpeTokenizer::fromJson(
        R"({"model": {"vocab": {}, "merges": []}, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "\\w+"}}})");
    EXPECT_EQ(direct.splitPattern(), "\\w+");
    const auto noSplit = NeuTtsBpeTokenizer::fromJson(
        R"({"model": {"vocab": {}, "merges": []}, "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "ByteLevel"}]}})");
    EXPECT_EQ(noSplit.splitPattern(), NeuTtsBpeTokenizer::defaultPattern);
    EXPECT_EQ(std::string(NeuTtsBpeTokenizer::defaultPattern).size(), 110u);

    // Non-integer ids, and ids beyond 32 bits, are skipped; merges as arrays or strings rank alike.
    const auto skipped = NeuTtsBpeTokenizer::fromJson(
        R"({"model": {"vocab": {"a": 1.5, "b": 4294967296, "c": 3, "ab": 9}, "merges": [["a", "b"]]},
            "added_tokens": [{"content": "<x>", "id": true}, {"content": "<y>", "id": 5}, {"content": "<y>", "id": 6}]})");
    EXPECT_EQ(skipped.vocab().size(), 2u);
    EXPECT_EQ(skipped.addedTokens().size(), 1u);
    EXPECT_EQ(skipped.addedTokens().at("<y>"), 6);
    // "ab" is built by the merge and known; "a" and "b" alone are not in the vocabulary and vanish.
    EXPECT_EQ(skipped.encode("ab c a"), (Ids{9, 3}));

    // A merge string is read as written: a leading blank leaves its first piece empty, so it is no rule.
    const struct {
        const char* merge;
        Ids ids;
    } merges[] = {{"a b", {2}}, {" a b", {0, 1}}, {"a  b", {0, 1}}, {"a b ", {0, 1}}};
    for (const auto& row : merges) {
        const auto t = NeuTtsBpeTokenizer::fromJson(
            std::string(R"({"model": {"vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [")") + row.merge + R"("]}})");
        EXPECT_EQ(t.encode("ab"), row.ids) << '"' << row.merge << '"';
    }
}

// The split pattern comes from the file: one that backtracks without bound on the text ("(a+)+b" over 33 "a" and a
// "c" never ended) is stopped by the search's time limit and reported as a malformed tokenizer file.
TEST(NeuTtsTokenizerTest, FileSplitPatternRunsWithinALimit) {
    const auto catastrophic = NeuTtsBpeTokenizer::fromJson(
        R"({"model": {"vocab": {"aab": 4}, "merges": [["a", "a"], ["aa", "b"]]},
            "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(a+)+b"}}})");
    EXPECT_EQ(catastrophic.encode("aab x aab"), (Ids{4, 4}));
    if (auto e = caughtError<NeuTtsBpeTokenizer::TokenizerError>(
            [&] { catastrophic.encode(std::string(33, 'a') + "c"); })) {
        EXPECT_EQ(e->kind(), NeuTtsBpeTokenizer::TokenizerError::Kind::malformedTokenizerJson);
        EXPECT_EQ(e->description(), "Malformed tokenizer.json: split pattern exceeded its time limit on the text");
    }
}

// Hostile split patterns from the file, and a valid text that once failed as a file fault. Each search is bounded by
// the text's length whatever its matches cost: a pattern that spends a little under ICU's step on every character
// (never charged before: 1 MB ran 302 s), the same behind 30 empty groups (0 ids after 42 s on 20 KB), and a
// back-reference, whose every step compares the whole text, refused when the file is read whatever comment, quote,
// set or escape surrounds it (ICU quotes with \Q inside "(?#...)" and sets, not inside a free-spacing "#" comment,
// and "\c\" is one escape), and a look-ahead that scans to the end from every position (0 ids after 47 s on
// 256 KB: it saves no backtracking state, so only processor time sees it). A run of a million blanks is the text's
// own property: it is encoded ("\s+(?!\S)" keeps a stack frame per blank). Timings are in SynthesisTextBench.
TEST(NeuTtsTokenizerTest, HostileFilePatternsEndWithTheRightErrorOrIds) {
    const auto tokenizerWith = [](const std::string& pattern) {
        nlohmann::json file = nlohmann::json::parse(
            R"({"model": {"vocab": {"a": 1, "\u0120": 2, "\u0120a": 3, "\u010a": 4}, "merges": [["\u0120", "a"]]}})");
        file["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", pattern}}}};
        return NeuTtsBpeTokenizer::fromJson(file.dump());
    };
    std::string groups;
    for (int i = 0; i < 30; ++i) groups += "()";
    std::string references = "(a*)";
    for (int i = 0; i < 30; ++i) references += "\\1";
    std::string prose;
    while (prose.size() < 4000) prose += "The quick brown fox jumps over the lazy dog, and the dog sleeps on. ";
    const std::string gpt2(ByteLevelBpe::gpt2Pattern);
    const auto blankRun = [](std::string_view blank, std::int64_t id) {
        Ids ids{1};
        ids.insert(ids.end(), 999'999, id);
        ids.push_back(blank == " " ? 3 : 4);
        if (blank != " ") ids.push_back(1);
        return ids;
    };
    const std::string timeLimit = "Malformed tokenizer.json: split pattern exceeded its time limit on the text";
    const std::string refused = "Malformed tokenizer.json: split pattern refused: Regular expression ";
    const struct {
        const char* name;
        std::string pattern;
        std::string text;
        Ids ids;            // when no error is expected
        std::string error;  // the start of the expected description
    } rows[] = {
        {"under a step per match", "(?:a{0,90}a{0,90}c)?.", std::string(4000, 'a'), {}, timeLimit},
        {"many empty groups", "(?:.{0,90}.{0,90}" + groups + "\\x{E000})?", prose, {}, timeLimit},
        {"numbered back-references", references + "b", std::string(4000, 'a'), {},
         refused + "\"" + references + "b\" uses the back-reference \\1, which a file may not give"},
        {"named back-reference", "(?<x>a*)\\k<x>b", "aab", {},
         refused + "\"(?<x>a*)\\k<x>b\" uses the back-reference \\k<x>, which a file may not give"},
        {"a reference behind a free-spacing comment", "(?x)(a*)#\\Q\n" + references.substr(4) + "b",
         std::string(4000, 'a'), {}, refused + "\"(?x)(a*)#\\Q\n"},
        {"a reference behind a quote in an inline comment", "(a*)(?#\\Q)\\E)\\1b", "aab", {},
         refused + "\"(a*)(?#\\Q)\\E)\\1b\" uses the back-reference \\1, which a file may not give"},
        {"a reference behind a quote in a set", "(a*)[\\Q]\\E]\\1b", "aab", {},
         refused + "\"(a*)[\\Q]\\E]\\1b\" uses the back-reference \\1, which a file may not give"},
        {"a reference behind a control escape", "(a*)\\c\\\\1b", "aa\x1c" "aab", {},
         refused + "\"(a*)\\c\\\\1b\" uses the back-reference \\1, which a file may not give"},
        {"a named reference in braces", "(?<x>a*)\\k{x}b", "aab", {},
         refused + "\"(?<x>a*)\\k{x}b\" uses the back-reference \\k{x}, which a file may not give"},
        {"a look-ahead scanning to the end", "(?=[^\\x{E000}]*)", prose.substr(0, 4000) + std::string(124'000, 'a'),
         {}, timeLimit},
        {"escaped backslash and digit", "\\\\1|a", "a\\1", {1}, ""},
        {"a million blanks", gpt2, "a" + std::string(1'000'000, ' ') + "a", blankRun(" ", 2), ""},
        {"a million line breaks", gpt2, "a" + std::string(1'000'000, '\n') + "a", blankRun("\n", 4), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            const Ids ids = tokenizerWith(row.pattern).encode(row.text);
            EXPECT_TRUE(row.error.empty()) << "no error";
            EXPECT_EQ(ids.size(), row.ids.size());
            EXPECT_TRUE(ids == row.ids);
        } catch (const NeuTtsBpeTokenizer::TokenizerError& e) {
            EXPECT_EQ(e.description().substr(0, row.error.size()), row.error) << e.description();
            EXPECT_FALSE(row.error.empty()) << e.description();
        } catch (const platform::Error& e) {
            ADD_FAILURE() << e.description();
        }
    }
}

// The split patterns real tokenizers ship encode a long blank run of any kind: its stack grows with the run, and
// o200k's frames are the largest of them (a run over about 210,000 characters was blamed on the file).
TEST(NeuTtsTokenizerTest, CommonSplitPatternsEncodeLongBlankRuns) {
    const std::string o200k =
        "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+(?i:'s|'t|'re|'ve|'m|"
        "'ll|'d)?|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*(?i:'s|'t|"
        "'re|'ve|'m|'ll|'d)?|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    const std::string llama3 =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
        "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    const std::string qwen2 =
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
        "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    const std::pair<const char*, std::string> patterns[] = {
        {"GPT-2", std::string(ByteLevelBpe::gpt2Pattern)},  {"Llama 3", llama3}, {"Qwen2", qwen2}, {"o200k", o200k},
        {"NeuTTS default", std::string(NeuTtsBpeTokenizer::defaultPattern)},
    };
    // One id for every blank ("Ġ", "Ċ", "ĉ", "č") and each "a"; a space before the last "a" merges into "Ġa".
    const std::pair<const char*, std::string> blanks[] = {
        {"spaces", " "}, {"line breaks", "\n"}, {"tabs", "\t"}, {"CRLF", "\r\n"}, {"space and line break", " \n"},
    };
    for (const auto& [patternName, pattern] : patterns) {
        nlohmann::json file = nlohmann::json::parse(
            R"({"model": {"vocab": {"a": 1, "\u0120": 2, "\u0120a": 3, "\u010a": 4, "\u0109": 5, "\u010d": 6},
                          "merges": [["\u0120", "a"]]}})");
        file["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", pattern}}}};
        const auto tokenizer = NeuTtsBpeTokenizer::fromJson(file.dump());
        for (const auto& [blankName, blank] : blanks) {
            SCOPED_TRACE(std::string(patternName) + ", " + blankName);
            std::string run;
            while (run.size() < 250'000) run += blank;
            const size_t expected = run.size() + 2 - (blank.back() == ' ' ? 1 : 0);
            try {
                EXPECT_EQ(tokenizer.encode("a" + run + "a").size(), expected);
            } catch (const platform::Error& e) {
                ADD_FAILURE() << e.description();
            }
        }
    }
}

// The length of the text is never the tokenizer file's fault: the file's ordinary split pattern handles a long
// text of short words (4 MB once failed as a "Malformed tokenizer.json"), and encoding stops splitting at its id
// budget instead of searching the whole text first.
TEST(NeuTtsTokenizerTest, LongTextsStayWithinTheFilePatternLimit) {
    const auto ordinary = NeuTtsBpeTokenizer::fromJson(
        R"({"model": {"vocab": {"a": 1, "\u0120a": 2}, "merges": [["\u0120", "a"]]},
            "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "'s|'t| ?\\p{L}+| ?\\p{N}+|\\s+(?!\\S)|\\s+"}}})");
    std::string text;
    text.reserve(4'000'000);
    while (text.size() < 4'000'000) text += "a ";
    std::vector<std::int64_t> ids;
    ASSERT_NO_THROW(ids = ordinary.encode(text, size_t{511}));
    EXPECT_EQ(ids.size(), 512u);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ordinary.encode(text.substr(0, 200'000)).size(), 100'000u);
}

TEST(NeuTtsTokenizerTest, Encoding) {
    const auto& v = tokenizer().vocab();
    EXPECT_TRUE(tokenizer().encode("").empty());
    // Ill-formed UTF-8 reads as U+FFFD (as in the Nano tokenizer), never as raw bytes of the byte table.
    EXPECT_EQ(tokenizer().encode("Hello\xC3 wo\xFF"), tokenizer().encode("Hello\uFFFD wo\uFFFD"));
    // Past a budget, encoding stops one id beyond it.
    EXPECT_EQ(tokenizer().encode("Hello wo", 2), (Ids{v.at("Hello"), v.at("\u0120"), v.at("w")}));
    // The second word keeps its leading space as U+0120.
    EXPECT_EQ(tokenizer().encode("Hello wo"), (Ids{v.at("Hello"), v.at("\u0120"), v.at("w"), v.at("o")}));
    // Special tokens are never produced by encode: "<|speech_0|>" is plain text.
    const auto ids = tokenizer().encode("<|speech_0|>");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), Fixture::speechBase), 0);
    EXPECT_EQ(tokenizer().special("<|speech_0|>"), Fixture::speechBase);
    EXPECT_FALSE(tokenizer().special("<|nothing|>"));
}

NeuTtsPrompt::SpeakerReference reference(int codes, std::string text = "Hi") {
    NeuTtsPrompt::SpeakerReference r;
    for (int i = 0; i < codes; ++i) r.codes.push_back(i);
    r.text = std::move(text);
    return r;
}

TEST(NeuTtsPromptTest, LayoutEmotionsAndLimits) {
    const auto& t = tokenizer();
    // Neutral: one tokenization of "reference text" joined by a space.
    const auto neutral = NeuTtsPrompt::buildIds(t, "you", reference(2, "Hello"), "neutral");
    Ids expected{Fixture::textPromptStart};
    for (auto id : t.encode("Hello you")) expected.push_back(id);
    expected.insert(expected.end(), {Fixture::textPromptEnd, Fixture::speechGenerationStart, Fixture::speechBase,
                                     Fixture::speechBase + 1});
    EXPECT_EQ(neutral, expected);
    // Another emotion: its token after the start, the two texts tokenized separately, no space between.
    const auto sad = NeuTtsPrompt::buildIds(t, "you", reference(0, "Hello"), "sad");
    Ids expectedSad{Fixture::textPromptStart, 1014};
    for (auto id : t.encode("Hello")) expectedSad.push_back(id);
    for (auto id : t.encode("you")) expectedSad.push_back(id);
    expectedSad.insert(expectedSad.end(), {Fixture::textPromptEnd, Fixture::speechGenerationStart});
    EXPECT_EQ(sad, expectedSad);
    // Curly quotes are straightened and compatibility forms folded.
    EXPECT_EQ(NeuTtsPrompt::normalize("\u2018a\u2019 \u201Cb\u201D \uFB01 \uFF21"), "'a' \"b\" fi A");

    if (auto e = caughtError<PromptError>([&] { NeuTtsPrompt::buildIds(t, "x", reference(1), "Happy"); })) {
        EXPECT_EQ(e->description(),
                  "Unknown emotion 'Happy'. Available: angry, disgusted, fearful, happy, neutral, sad, surprised");
    }
    // 768 ids pass; 769 fail with the exact text. "Hi x" is H, i, Ġ, x: 4 + 3 framing ids + codes.
    EXPECT_EQ(NeuTtsPrompt::buildIds(t, "x", reference(761), "neutral").size(), 768u);
    if (auto e = caughtError<PromptError>([&] { NeuTtsPrompt::buildIds(t, "x", reference(762), "neutral"); })) {
        EXPECT_EQ(e->kind(), PromptError::Kind::promptTooLong);
        EXPECT_EQ(e->description(), "Prompt is 769 tokens; prefill window is 768. Use shorter text.");
    }
    // A tokenizer without the special tokens fails at the first lookup.
    const auto bare = NeuTtsBpeTokenizer::fromJson(R"({"model": {"vocab": {}, "merges": []}})");
    if (auto e = caughtError<PromptError>([&] { NeuTtsPrompt::buildIds(bare, "x", reference(1), "angry"); })) {
        EXPECT_EQ(e->description(), "Special token <|ANGRY|> missing from tokenizer vocabulary");
    }
    if (auto e = caughtError<PromptError>([&] { NeuTtsPrompt::buildIds(bare, "x", reference(1), "neutral"); })) {
        EXPECT_EQ(e->detail(), "<|speech_0|>");
    }
    EXPECT_EQ(PromptError::unknownSpeaker("Alba").description(), "Unknown speaker 'Alba'. Available: alba, bram, cora, dale");

    const std::int64_t base = Fixture::speechBase;
    EXPECT_EQ(NeuTtsPrompt::extractCodes(t, {base - 1, base, base + 65535, base + 65536}), (Ids{0, 65535}));
    EXPECT_THROW(NeuTtsPrompt::extractCodes(bare, {1}), PromptError);
}

TEST(NeuTtsPromptTest, SpeakerReferenceFiles) {
    const auto r = NeuTtsPrompt::SpeakerReference::decode(R"({"text": "Hi", "codes": [0, 65535], "x": 1})");
    EXPECT_EQ(r.codes, (Ids{0, 65535}));
    EXPECT_EQ(r.text, "Hi");
    EXPECT_EQ(r.encode(), R"({"codes":[0,65535],"text":"Hi"})");
    // Codes outside the codebook, missing keys and wrong types make the file unusable.
    for (const char* bad : {R"({"codes": [65536], "text": ""})", R"({"codes": [-1], "text": ""})",
                            R"({"codes": [9223372036854775807], "text": ""})", R"({"codes": [1.5], "text": ""})",
                            R"({"codes": [1]})", R"({"text": "x"})", R"({"codes": 1, "text": "x"})", "[]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(NeuTtsPrompt::SpeakerReference::decode(bad), platform::Error);
    }
    // A reference built in code with an out-of-range code is refused, never turned into another token.
    NeuTtsPrompt::SpeakerReference wild = reference(1);
    wild.codes[0] = std::numeric_limits<std::int64_t>::max();
    EXPECT_THROW(NeuTtsPrompt::buildIds(tokenizer(), "x", wild, "neutral"), PromptError);
}

TEST(NeuTtsSamplerTest, TopKSlotsAndClamping) {
    SplitMix64 rng(4);
    const std::vector<float> logits = {1.0f, 5.0f, 5.0f, 3.0f, -2.0f};
    // Top-1: the first of the largest scores; temperature 0 behaves like a tiny temperature.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 1, 1.0f, std::nullopt, rng), 1);
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK({1.0f, 2.0f, 4.0f}, 3, 0.0f, std::nullopt, rng), 2);
    }
    // An excluded index is never drawn.
    for (int i = 0; i < 50; ++i) EXPECT_NE(NeuTtsSynthesizer::sampleTopK(logits, 2, 1.0f, 1, rng), 1);
    // k of 0 or below is clamped to 1; k above the eligible count never yields an empty slot (-1).
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 0, 1.0f, std::nullopt, rng), 1);
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, -3, 1.0f, std::nullopt, rng), 1);
    for (int i = 0; i < 50; ++i) {
        const auto token = NeuTtsSynthesizer::sampleTopK({0.0f, 0.0f, 0.0f}, 10, 1.0f, 0, rng);
        EXPECT_TRUE(token == 1 || token == 2) << token;
    }
    // One uniform per draw; the same state gives the same token.
    SplitMix64 a(9), b(9);
    const auto first = NeuTtsSynthesizer::sampleTopK(logits, 4, 1.0f, std::nullopt, a);
    EXPECT_EQ(first, NeuTtsSynthesizer::sampleTopK(logits, 4, 1.0f, std::nullopt, b));
    b = SplitMix64(9);
    b.nextUniform();
    EXPECT_EQ(a.state, b.state);
}

TEST(NeuTtsSynthesizerTest, UnreadableOutputsAreMissingOutputs) {
    using platform::MLMultiArray;
    using platform::MLMultiArrayDataType;
    auto ints = MLMultiArray::make({1, 4}, MLMultiArrayDataType::int32);
    if (auto e = caughtError<NeuTtsSynthesizer::SynthesisError>([&] { NeuTtsSynthesizer::floatBuffer(*ints); })) {
        EXPECT_EQ(e->description(), "Model output 'unexpected dataType 131104' missing or has unexpected type");
    }
    std::vector<float> memory(8);
    auto strided = MLMultiArray::make(memory.data(), {2, 2}, MLMultiArrayDataType::float32, {4, 2});
    if (auto e = caughtError<NeuTtsSynthesizer::SynthesisError>([&] { NeuTtsSynthesizer::floatBuffer(*strided); })) {
        EXPECT_EQ(e->kind(), NeuTtsSynthesizer::SynthesisError::Kind::missingOutput);
        EXPECT_EQ(e->detail(), "innermost stride [4, 2] unsupported");
    }
    // Padded float16 rows are read through their strides.
    std::vector<uint16_t> halves = {platform::floatToHalfBits(1), platform::floatToHalfBits(2), 0,
                                    platform::floatToHalfBits(3), platform::floatToHalfBits(4), 0};
    auto padded = MLMultiArray::make(halves.data(), {2, 2}, MLMultiArrayDataType::float16, {3, 1});
    EXPECT_EQ(NeuTtsSynthesizer::floatBuffer(*padded), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(NeuTtsSynthesizer::SynthesisError::noSpeechGenerated().description(),
              "The language model produced no speech tokens");
}

}  // namespace
}  // namespace sonavex

/*
 * Covers the ASR result types. buildWordTimings groups subword pieces into words, ASRConfig
 * supplies defaults and clamps constructor arguments, and TdtDurationMapping maps bin indices.
 * ASRError and AsrModelsError produce their descriptions. ASRResult computes rtfx and applies
 * rescoring, and it round-trips through JSON with specific DecodingError kinds for bad input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/text/Json.hpp"
#include "Sonavex/asr/ASRConfig.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/asr/AsrModelsError.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::expectError;
namespace js = platform::json;

namespace {
// Token id 0 and confidence 0.9 are fixed; only text and times vary, which is all that word
// grouping reads.
TokenTiming tok(std::string text, double start, double end) { return TokenTiming{std::move(text), 0, start, end, 0.9f}; }
}  // namespace

// A piece starting with U+2581 or a space opens a new word, and an unmarked piece extends the open
// word (or opens one if none is open). <blank>, <pad> and empty pieces are skipped without closing
// a word. A word spans its first piece's start to its last piece's end.
TEST(WordTimings, GroupsPiecesIntoWords) {
    struct Case {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<WordTiming> words;
    };
    const std::vector<Case> cases{
        {"empty", {}, {}},
        {"only blank and pad", {tok("<blank>", 0, 1), tok("<pad>", 1, 2), tok("", 2, 3)}, {}},
        {"continuation extends the open word",
         {tok("\u2581the", 0.0, 0.2), tok("\u2581cat", 0.3, 0.5), tok("s", 0.5, 0.7)},
         {{"the", 0.0, 0.2}, {"cats", 0.3, 0.7}}},
        {"lone mark reopens at the next piece",
         {tok(" hello", 0.0, 0.4), tok("\u2581", 0.5, 0.6), tok("world", 0.7, 0.9)},
         {{"hello", 0.0, 0.4}, {"world", 0.7, 0.9}}},
        {"first piece without a mark opens a word", {tok("abc", 1.0, 1.2), tok("de", 1.2, 1.4)}, {{"abcde", 1.0, 1.4}}},
        {"blank-only word is dropped", {tok("\u2581  ", 0.0, 0.1), tok("\u2581ok", 0.2, 0.3)}, {{"ok", 0.2, 0.3}}},
        {"skipped tokens do not end a word",
         {tok("\u2581go", 0.0, 0.1), tok("<blank>", 0.1, 0.2), tok("ne", 0.2, 0.3)},
         {{"gone", 0.0, 0.3}}},
        {"tabs trimmed, order kept", {tok("\u2581b\t", 2.0, 2.1), tok("\u2581a", 1.0, 1.1)}, {{"b", 2.0, 2.1}, {"a", 1.0, 1.1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildWordTimings(c.tokens), c.words) << c.name;
    }
}

TEST(ASRConfigTest, DefaultsAndClamps) {
    const ASRConfig& d = ASRConfig::defaults();
    EXPECT_EQ(d.sampleRate, 16000);
    EXPECT_EQ(d.tdtConfig, TdtConfig::defaults());
    EXPECT_EQ(d.encoderHiddenSize, 1024);
    EXPECT_EQ(d.parallelChunkConcurrency, 4);
    EXPECT_TRUE(d.streamingEnabled);
    EXPECT_EQ(d.streamingThreshold, 480000);
    EXPECT_FALSE(d.melChunkContextOverride.has_value());
    EXPECT_TRUE(d.melChunkContext());
    EXPECT_FALSE(d.dualDecodeArbitration);
    EXPECT_TRUE(d.seamGapRepair);
    EXPECT_EQ(d.seamGapRepairMinGapSeconds, 1.5);
    // defaults() hands back the same object on every call.
    EXPECT_EQ(&ASRConfig::defaults(), &d);

    const TdtConfig& t = TdtConfig::defaults();
    EXPECT_TRUE(t.includeTokenDuration);
    EXPECT_EQ(t.maxSymbolsPerStep, 10);
    EXPECT_EQ(t.durationBins, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.blankId, 8192);
    EXPECT_EQ(t.boundarySearchFrames, 20);
    EXPECT_EQ(t.maxTokensPerChunk, 150);
    EXPECT_EQ(t.consecutiveBlankLimit, 5);

    // Concurrency 0 is raised to 1 and a 0.2 s minimum gap is raised to 0.5. An explicit false
    // override turns melChunkContext off.
    ASRConfig c(16000, t, 512, 0, false, 10, false, true, false, 0.2);
    EXPECT_EQ(c.parallelChunkConcurrency, 1);
    EXPECT_EQ(c.seamGapRepairMinGapSeconds, 0.5);
    EXPECT_EQ(c.melChunkContextOverride, std::optional<bool>(false));
    EXPECT_FALSE(c.melChunkContext());
    EXPECT_FALSE(c.seamGapRepair);
    EXPECT_EQ(c.encoderHiddenSize, 512);

    // Negative concurrency also becomes 1, and a NaN gap falls back to 0.5.
    ASRConfig n(16000, t, 1024, -3, true, 1, true, false, true, std::nan(""));
    EXPECT_EQ(n.parallelChunkConcurrency, 1);
    EXPECT_EQ(n.seamGapRepairMinGapSeconds, 0.5);
    EXPECT_TRUE(n.melChunkContext());

    // With the trailing arguments omitted, seam repair is on with a 1.5 s gap, and concurrency 7
    // is kept as given.
    ASRConfig leftOut(8000, t, 1024, 7, true, 1, std::nullopt, false);
    EXPECT_TRUE(leftOut.seamGapRepair);
    EXPECT_EQ(leftOut.seamGapRepairMinGapSeconds, 1.5);
    EXPECT_EQ(leftOut.parallelChunkConcurrency, 7);
    // A 3.0 s gap passes through, so only values below 0.5 or NaN are replaced.
    EXPECT_EQ(ASRConfig(16000, t, 1024, 4, true, 1, std::nullopt, false, true, 3.0).seamGapRepairMinGapSeconds, 3.0);
}

// The mapping returns bins[index] for indices 0..4. Indices 5 and -1 throw processingFailed, and
// the full description includes the index.
TEST(DurationMapping, MapsOrThrows) {
    const std::vector<int64_t> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, bins), 0);
    for (int64_t bad : {int64_t{5}, int64_t{-1}}) {
        SCOPED_TRACE(bad);
        expectError<ASRError>([&] { TdtDurationMapping::mapDurationBin(bad, bins); }, ASRError::Kind::processingFailed,
                              "ASR processing failed: Duration bin index out of range: " + std::to_string(bad));
    }
}

TEST(ASRErrorTest, Descriptions) {
    auto inner = std::make_exception_ptr(platform::Error("disk gone"));
    struct Case {
        ASRError error;
        std::string text;
    };
    // The loop below checks that each kind's underlying value equals its case position, so this
    // list must follow the Kind declaration order.
    const std::vector<Case> cases{
        {ASRError::processingFailed("x"), "ASR processing failed: x"},
        {ASRError::unsupportedPlatform("x"), "x"},
        {ASRError::streamingConversionFailed(inner), "Streaming audio conversion failed: disk gone"},
        {ASRError::fileAccessFailed("/tmp/a b.wav", inner), "Failed to access audio file at /tmp/a b.wav: disk gone"},
        {ASRError::encoderInstantiationFailed("e"), "Encoder failed to instantiate: e"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet models."},
        {ASRError::modelCompilationFailed(), "Model compilation failed after recovery attempts."},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].error.description(), cases[i].text);
        // what() returns the same text as description().
        EXPECT_STREQ(cases[i].error.what(), cases[i].text.c_str());
        EXPECT_EQ(static_cast<size_t>(cases[i].error.kind()), i);
    }
    // fileAccessFailed keeps the exception_ptr it was given.
    EXPECT_EQ(cases[3].error.underlying(), inner);
}

TEST(ASRResultTest, RtfxAndRescoring) {
    ASRResult r{"hello world", 0.8f, 2.0, 0.5, std::vector<TokenTiming>{{"\u2581hello", 5, 0.0, 0.4, 0.9f}},
                std::nullopt, std::nullopt, std::nullopt};
    // rtfx is duration over processingTime: 2.0 / 0.5 = 4.0; a processing time of zero gives
    // infinity.
    EXPECT_EQ(r.rtfx(), 4.0f);
    ASRResult zero = r;
    zero.processingTime = 0;
    EXPECT_TRUE(std::isinf(zero.rtfx()));

    // Rescoring replaces the text and the detected terms but keeps the timings and confidence;
    // ctcAppliedTerms stays absent because nullopt was passed.
    ASRResult s = r.withRescoring("hullo world", std::vector<std::string>{"hullo"}, std::nullopt);
    EXPECT_EQ(s.text, "hullo world");
    EXPECT_EQ(s.tokenTimings, r.tokenTimings);
    EXPECT_EQ(s.confidence, 0.8f);
    EXPECT_EQ(s.ctcDetectedTerms, (std::vector<std::string>{"hullo"}));
    EXPECT_FALSE(s.ctcAppliedTerms.has_value());
}

TEST(ASRResultJson, RoundTripsAndOmitsAbsentFields) {
    ASRResult bare{"hi", 0.9f, 1.25, 0.1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    js::Json j = js::parse(encodeJson(bare));
    EXPECT_FALSE(j.contains("tokenTimings"));
    EXPECT_FALSE(j.contains("performanceMetrics"));
    EXPECT_FALSE(j.contains("ctcDetectedTerms"));
    EXPECT_FALSE(j.contains("rtfx"));
    // Only text, confidence, duration and processingTime are written. rtfx is never stored, and
    // absent optionals are omitted.
    EXPECT_EQ(j.size(), 4u);
    // Single precision is written with its own shortest digits.
    EXPECT_NE(encodeJson(bare).find("\"confidence\":0.9,"), std::string::npos) << encodeJson(bare);
    EXPECT_EQ(decodeASRResult(encodeJson(bare)), bare);

    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = 0.01;
    metrics.encoderTime = 0.2;
    metrics.decoderTime = 0.03;
    metrics.totalProcessingTime = 0.3;
    metrics.rtfx = 12.5f;
    metrics.peakMemoryMB = 100.25f;
    // Every optional is filled, and ctcAppliedTerms is an empty list, which must decode as
    // present-but-empty rather than absent.
    ASRResult full{"caf\u00e9 \u2581x", 0.123456f, 3.5, 0.25,
                   std::vector<TokenTiming>{{"\u2581caf\u00e9", 17, 0.0, 0.08, 0.7f}, {"s", 3, 0.08, 0.16, 1.0f}},
                   metrics, std::vector<std::string>{"a", "b"}, std::vector<std::string>{}};
    std::string text = encodeJson(full);
    EXPECT_EQ(decodeASRResult(text), full) << text;
    // Token ids are written under the key "tokenId".
    EXPECT_EQ(js::parse(text)["tokenTimings"][0]["tokenId"], 17);

    WordTiming w{"word", 0.5, 0.75};
    EXPECT_EQ(decodeWordTiming(encodeJson(w)), w);
    // A negative token id survives the round trip.
    TokenTiming t{"\u2581a", -4, 0.0, 0.1, 0.25f};
    EXPECT_EQ(decodeTokenTiming(encodeJson(t)), t);
}

TEST(ASRResultJson, DecodingErrors) {
    using K = js::DecodingError::Kind;
    struct Case {
        const char* text;
        K kind;
    };
    // In order: missing text, string confidence, a token timing lacking fields, a numeric term, a
    // confidence too large for float, and a boolean duration.
    const std::vector<Case> cases{
        {R"({"confidence":1,"duration":1,"processingTime":1})", K::keyNotFound},
        {R"({"text":"a","confidence":"high","duration":1,"processingTime":1})", K::typeMismatch},
        {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[{"token":"a"}]})", K::keyNotFound},
        {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":[1]})", K::typeMismatch},
        {R"({"text":"a","confidence":1e300,"duration":1,"processingTime":1})", K::dataCorrupted},
        {R"({"text":"a","confidence":1,"duration":true,"processingTime":1})", K::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expectError<js::DecodingError>([&] { decodeASRResult(c.text); }, c.kind);
    }
    // Unknown keys are ignored; a token id that is not integral is refused.
    ASRResult r = decodeASRResult(R"({"text":"a","confidence":0.5,"duration":1,"processingTime":2,"rtfx":9,"x":[]})");
    EXPECT_EQ(r.text, "a");
    EXPECT_THROW(decodeTokenTiming(R"({"token":"a","tokenId":1.5,"startTime":0,"endTime":1,"confidence":1})"),
                 js::DecodingError);
    // Text that is not JSON throws platform::Error.
    EXPECT_THROW(decodeASRResult("not json"), platform::Error);
    // Values JSON cannot hold are refused on encoding instead of being written as null.
    ASRResult nan{"a", std::numeric_limits<float>::quiet_NaN(), 1, 1, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt};
    // A NaN confidence makes encodeJson throw.
    EXPECT_THROW(encodeJson(nan), platform::Error);
}

TEST(AsrModelsErrorTest, Descriptions) {
    // The description carries both the model name and the path it was looked for at.
    EXPECT_EQ(AsrModelsError::modelNotFound("vocab.json", "/m/ja/vocab.json").description(),
              "ASR model 'vocab.json' not found at: /m/ja/vocab.json");
    EXPECT_EQ(AsrModelsError::downloadFailed("d").description(), "Failed to download ASR models: d");
    EXPECT_EQ(AsrModelsError::loadingFailed("l").description(), "Failed to load ASR models: l");
    EXPECT_EQ(AsrModelsError::modelCompilationFailed("c").description(),
              "Failed to compile ASR models: c. Try deleting the models and re-downloading.");
    EXPECT_EQ(AsrModelsError::loadingFailed("l").kind(), AsrModelsError::Kind::loadingFailed);
}

// The sliding-window settings, update and error, and the pure steps of one window: frame offsets, seam trimming,
// confirmation and the displayed last word.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonavex/asr/streaming/window/SlidingWindowAsrManager.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

using sonavex::testing::expectError;
using W = SlidingWindowAsrManager;
using R = VocabularyRescorer::RescoringResult;

TEST(SlidingWindowConfigTest, PresetsAndDerivedValues) {
    const auto& d = SlidingWindowAsrConfig::defaults();
    // The fifth argument, 10 s, is what shouldConfirm compares the received seconds against. The
    // sixth is the confidence threshold. The two presets differ only in the second argument (2.0
    // and 1.0) and in the threshold (0.85 and 0.80).
    EXPECT_EQ(d, SlidingWindowAsrConfig(11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt));
    EXPECT_EQ(SlidingWindowAsrConfig::streaming(),
              SlidingWindowAsrConfig(11.0, 1.0, 2.0, 2.0, 10.0, 0.80, std::nullopt, std::nullopt));
    // 2 s left + 11 s chunk + 2 s right = 15 s, and 15 × 16000 = 240000 samples.
    EXPECT_EQ(d.windowSamples(), 240000);
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().windowSamples(), 240000);
    EXPECT_NO_THROW(d.validate());
    EXPECT_NO_THROW(SlidingWindowAsrConfig::streaming().validate());

    // The shown cases agree with half the chunk, capped at 1 s: 1.5 gives 0.75, while 4.0 and 3.0
    // both give 1.0.
    EXPECT_EQ(SlidingWindowAsrConfig::custom(1.5, 0.7).hypothesisChunkSeconds, 0.75);
    EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.7).hypothesisChunkSeconds, 1.0);
    // The two-argument constructor takes the threshold first and the chunk second, which is the
    // reverse of custom(chunk, threshold).
    EXPECT_EQ(SlidingWindowAsrConfig(0.6, 3.0), SlidingWindowAsrConfig::custom(3.0, 0.6));
    EXPECT_EQ(SlidingWindowAsrConfig(0.6, 3.0),
              SlidingWindowAsrConfig(3.0, 1.0, 2.0, 2.0, 10.0, 0.6, std::nullopt, std::nullopt));

    // Each product is truncated on its own: three times 0.48 samples is 0, not 1.
    EXPECT_EQ(SlidingWindowAsrConfig(0.00003, 0, 0.00003, 0.00003, 10, 0.8, std::nullopt, std::nullopt).windowSamples(),
              0);

    TdtConfig tdt = TdtConfig::defaults();
    tdt.maxSymbolsPerStep = 3;
    const auto withLanguage = d.applying(std::optional<Language>(Language::german));
    EXPECT_EQ(withLanguage.language, Language::german);
    // applying returns a changed copy, so withLanguage itself still holds the language for the
    // next two checks.
    EXPECT_EQ(withLanguage.applying(tdt).language, Language::german);  // a decoder change keeps the hint
    EXPECT_EQ(withLanguage.applying(tdt).tdtConfig, tdt);
    EXPECT_FALSE(withLanguage.applying(std::optional<Language>()).language);  // absent clears it
    // The defaults convert to the default ASRConfig. An applied TDT config passes through, and the
    // concurrency setting keeps its default.
    EXPECT_EQ(d.asrConfig(), ASRConfig::defaults());
    EXPECT_EQ(d.applying(tdt).asrConfig().tdtConfig, tdt);
    EXPECT_EQ(d.applying(tdt).asrConfig().parallelChunkConcurrency, ASRConfig::defaults().parallelChunkConcurrency);
}

TEST(SlidingWindowConfigTest, RefusedConfigurations) {
    // Reorders its arguments to left, chunk, right; the other settings are fixed.
    auto config = [](double left, double chunk, double right) {
        return SlidingWindowAsrConfig(chunk, 1.0, left, right, 10.0, 0.8, std::nullopt, std::nullopt);
    };
    // 3 + 11 + 2 = 16 s, which is 256000 samples, over the 240000 limit.
    expectError<SlidingWindowAsrError>(
        [&] { config(3, 11, 2).validate(); }, SlidingWindowAsrError::Kind::invalidConfiguration,
        "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) "
        "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    // 2.1 + 11 + 2 = 15.1 s, which is 241600 samples. Even a tenth of a second over the limit is
    // refused.
    expectError<SlidingWindowAsrError>(
        [&] { config(2.1, 11, 2).validate(); }, SlidingWindowAsrError::Kind::invalidConfiguration,
        "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.1s (241600 samples) "
        "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    EXPECT_NO_THROW(config(0, 15, 0).validate());  // exactly 240000 samples
    EXPECT_NO_THROW(config(0, 1.0 / 16000, 0).validate());  // one sample advances
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Bad {
        const char* name;
        double left, chunk, right;
    };
    // The cases: 0.00003 s is 0.48 samples and truncates to none. 1e300 × 16000 fits in no
    // integer. Each 5e14 s is 8e18 samples, which fits in 64 bits, but the sum with both is about
    // 1.6e19, which does not.
    for (const Bad& b : {Bad{"no chunk", 2, 0, 2}, Bad{"a chunk under one sample", 2, 0.00003, 2},
                         Bad{"a negative chunk", 2, -1, 2}, Bad{"negative left context", -2, 11, 2},
                         Bad{"NaN right context", 2, 11, nan}, Bad{"infinite chunk", 2, inf, 2},
                         Bad{"a sample count no integer holds", 2, 1e300, 2},
                         Bad{"a sum no integer holds", 5e14, 5e14, 2}}) {
        SCOPED_TRACE(b.name);
        expectError<SlidingWindowAsrError>([&] { config(b.left, b.chunk, b.right).validate(); },
                                           SlidingWindowAsrError::Kind::invalidConfiguration);
    }
}

TEST(SlidingWindowConfigTest, UpdateTokensAndErrorTexts) {
    // The ids and the timings need not line up: there are three ids but only one timing.
    SlidingWindowTranscriptionUpdate update{"hi", true, 0.9f, 0, {1, 2, 3}, {{" hi", 1, 0, 0.1, 0.9f}}, std::nullopt,
                                            std::nullopt};
    EXPECT_EQ(update.tokens(), std::vector<std::string>{" hi"});  // one per timing, whatever the ids

    // Each wrapped error's text is its prefix followed by the inner exception's message.
    const auto inner = std::make_exception_ptr(std::runtime_error("decoder exploded"));
    struct Row {
        SlidingWindowAsrError error;
        std::string text;
    };
    for (const Row& r : {Row{SlidingWindowAsrError::streamAlreadyExists(AudioSource::system),
                             "A stream already exists for source: system"},
                         Row{SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone),
                             "A stream already exists for source: microphone"},
                         Row{SlidingWindowAsrError::audioBufferProcessingFailed(inner),
                             "Audio buffer processing failed: decoder exploded"},
                         Row{SlidingWindowAsrError::audioConversionFailed(inner), "Audio conversion failed: decoder exploded"},
                         Row{SlidingWindowAsrError::modelProcessingFailed(inner), "Model processing failed: decoder exploded"},
                         Row{SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
                         Row{SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"}}) {
        EXPECT_EQ(r.error.description(), r.text);
    }
}

TEST(SlidingWindowStepsTest, FrameOffsets) {
    const std::vector<int64_t> frames{0, 5, 9};
    // The offset is in samples and is divided by 1280 samples per frame, truncated. 1279 gives 0
    // frames and 1280 gives 1.
    EXPECT_EQ(W::applyGlobalFrameOffset(frames, 1279), frames);
    EXPECT_EQ(W::applyGlobalFrameOffset(frames, 1280), (std::vector<int64_t>{1, 6, 10}));
    EXPECT_EQ(W::applyGlobalFrameOffset(frames, 144000), (std::vector<int64_t>{112, 117, 121}));  // 112.5 truncated
    // An empty list stays empty whatever the offset.
    EXPECT_TRUE(W::applyGlobalFrameOffset({}, 144000).empty());
}

TEST(SlidingWindowStepsTest, SeamTrim) {
    struct Case {
        std::vector<std::string> candidates;
        std::string volatileText, confirmedText;
        std::string volatileAfter, confirmedAfter;
    };
    // A candidate is cut from the end of the volatile text only as a whole word or as the whole
    // text. When no candidate fits there, the confirmed text is tried in the same way, and neither
    // text is cut when the candidate is only glued to the end of a word.
    const std::vector<Case> cases{
        {{"the station"}, "we met at the station", "", "we met at", ""},
        {{"the station"}, "the station", "earlier", "", "earlier"},
        {{"station"}, "gas station", "", "gas", ""},
        {{"station"}, "gasstation", "a station", "gasstation", "a"},  // no space before it: the confirmed text next
        {{"station"}, "gasstation", "station", "gasstation", ""},
        {{"station"}, "gasstation", "gasstation", "gasstation", "gasstation"},
        {{"Station"}, "gas station", "", "gas station", ""},  // exact comparison
        // The displayed last word is tried when the dropped text is not found.
        {{"kubernetis", "Kubernetes"}, "we deploy on Kubernetes", "", "we deploy on", ""},
        // The first candidate found wins, even in the confirmed text.
        {{"on", "Kubernetes"}, "Kubernetes", "deploy on", "Kubernetes", "deploy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volatileText + " | " + c.confirmedText);
        std::string v = c.volatileText, confirmed = c.confirmedText;
        // Both texts are edited in place; the candidates are tried in order.
        W::trimSeamText(c.candidates, v, confirmed);
        EXPECT_EQ(v, c.volatileAfter);
        EXPECT_EQ(confirmed, c.confirmedAfter);
    }
}

TEST(SlidingWindowStepsTest, Confirmation) {
    const auto& config = SlidingWindowAsrConfig::defaults();  // 10 s and 0.85
    struct Case {
        double received;
        float confidence;
        bool confirmed;
    };
    // A window confirms only when it has received at least 10 s and its confidence reaches the
    // threshold: 9.99 s or 0.84 fails, and NaN in either value never confirms.
    for (const Case& c : {Case{10.0, 0.85f, true}, Case{9.99, 0.95f, false}, Case{30, 0.84f, false},
                          Case{std::nan(""), 0.95f, false}, Case{30, std::nanf(""), false}}) {
        EXPECT_EQ(W::shouldConfirm(c.received, c.confidence, config), c.confirmed) << c.received << " " << c.confidence;
    }
    // 0.851 is above 0.85f widened to double, so a confidence of 0.85f falls short.
    EXPECT_FALSE(W::shouldConfirm(10.0, 0.85f, SlidingWindowAsrConfig(11, 1, 2, 2, 10, 0.851, {}, {})));
    // A confidence exactly at the threshold confirms. 0.85f widened is above 0.85, so the default threshold never
    // meets a float exactly: these thresholds are the widened floats themselves.
    const double at = static_cast<double>(0.85f);
    struct Exact {
        double threshold;
        float confidence;
        bool confirmed;
    };
    // One float step below the threshold already fails, and a threshold of zero accepts a zero
    // confidence.
    for (const Exact& c : {Exact{at, 0.85f, true}, Exact{at, std::nextafter(0.85f, 0.0f), false}, Exact{0.5, 0.5f, true},
                           Exact{0.5, std::nextafter(0.5f, 0.0f), false}, Exact{0.0, 0.0f, true}}) {
        const SlidingWindowAsrConfig exact(11, 1, 2, 2, 10, c.threshold, {}, {});
        EXPECT_EQ(W::shouldConfirm(10.0, c.confidence, exact), c.confirmed) << c.threshold << " " << c.confidence;
    }

    // Confirmed text lags one window; an unconfirmed window extends the volatile text.
    std::string v, confirmed;
    // Each confirmed window moves the previous volatile text into the confirmed text and becomes
    // the new volatile text: after "a" and "b", confirmed is "a" and volatile is "b"; after "c",
    // confirmed is "a b".
    for (const char* text : {"a", "b", "c"}) W::updateTranscriptionState(text, true, v, confirmed);
    EXPECT_EQ(confirmed, "a b");
    EXPECT_EQ(v, "c");
    // An unconfirmed window is appended to the volatile text after a space, and the confirmed text
    // is left alone.
    W::updateTranscriptionState("d", false, v, confirmed);
    EXPECT_EQ(v, "c d");
    W::updateTranscriptionState("", true, v, confirmed);  // an empty window still replaces the volatile text
    EXPECT_EQ(confirmed, "a b c d");
    EXPECT_EQ(v, "");
    // An empty window that is not confirmed adds nothing, not even a space.
    W::updateTranscriptionState("", false, v, confirmed);
    EXPECT_EQ(v, "");
    // The joining space is left out whenever either side is empty.
    EXPECT_EQ(W::appendingVolatile("", "x"), "x");
    EXPECT_EQ(W::appendingVolatile("x", ""), "x");
}

TEST(SlidingWindowStepsTest, RenderedLastWord) {
    // Builds a rescoring result; `apply` sets shouldReplace, so false makes a replacement that is
    // skipped.
    auto replaced = [](std::string original, std::optional<std::string> replacement, bool apply = true) {
        R r;
        r.originalWord = std::move(original);
        r.replacementWord = std::move(replacement);
        r.shouldReplace = apply;
        return r;
    };
    struct Case {
        const char* name;
        std::string raw, rendered;
        std::vector<R> replacements;
        std::optional<std::string> expected;
    };
    // The raw last word is matched against each applied replacement's original word, and the shown
    // matches hold despite a different case and a trailing comma. An empty replacement, or no
    // match at all, falls back to the rendered text's last word, and there is no word when either
    // text has none.
    const std::vector<Case> cases{
        {"the replacement of the raw last word", "we deploy on kubernetis", "we deploy on Kubernetes",
         {replaced("Kubernetis,", "Kubernetes")}, "Kubernetes"},
        {"an empty replacement: the rendered last word", "we deploy on kubernetis", "we deploy on kube",
         {replaced("Kubernetis,", "")}, "kube"},
        {"replacements not applied are skipped", "we deploy on kubernetis", "we deploy on kubernetis",
         {replaced("kubernetis", "Kubernetes", false)}, "kubernetis"},
        {"the last matching replacement wins", "a b", "a B2", {replaced("b", "B1"), replaced("B", "B2")}, "B2"},
        {"no matching replacement", "one two", "one two!", {replaced("one", "One")}, "two!"},
        {"no words", "   ", "", {}, std::nullopt},
        {"no rendered words", "x", "", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(W::renderedLastWord(c.raw, c.rendered, c.replacements), c.expected);
    }
}

}  // namespace
}  // namespace sonavex

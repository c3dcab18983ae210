// Transcript scoring and the verdicts of the synthetic meeting and soak checks, as tables over small transcripts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/checks/SoakCheck.hpp"
#include "CorvaneRecorder/checks/SyntheticCheck.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "Platform/desktop/SpeechSynthesizer.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/synthetic/SyntheticMeeting.hpp"

namespace corvane::checks {
namespace {

using json = nlohmann::json;

// Builds a transcript word with the defaults most cases need (certain, remote stream, Speaker 1),
// so each case spells out only what differs.
TranscriptWord word(double start, double end, std::string text, std::string speaker = "Speaker 1",
                    bool uncertain = false, std::string stream = "remote") {
    TranscriptWord w;
    w.start = start;
    w.end = end;
    w.text = std::move(text);
    w.speaker = std::move(speaker);
    w.uncertain = uncertain;
    w.stream = std::move(stream);
    return w;
}

TEST(SyntheticScoring, TokensAndWordErrorRate) {
    // Tokens are lowercased, Ü and Ä included, and split at anything that is not a letter or
    // digit: the apostrophe splits Don't into don and t, the point splits 3.5, and the dash
    // separates ärger from mal.
    EXPECT_EQ(SyntheticCheck::tokens("Über das Budget. Don't 3.5 ÄRGER—mal"),
              (std::vector<std::string>{"über", "das", "budget", "don", "t", "3", "5", "ärger", "mal"}));
    struct Case {
        const char* reference;
        const char* actual;
        double rate;
    };
    // Rates are edit distance over the reference's token count: one substitution plus one
    // insertion over 3 gives 2/3, and the rotated a b c d costs one deletion and one insertion,
    // 2/4. An empty reference yields the plain error count (3.0 for three inserted words) and 0
    // when both sides are empty.
    for (const Case& c : {
             Case{"We agreed, to test.", "we AGREED to test", 0.0},  // case and punctuation only
             Case{"one two three", "one four three five", 2.0 / 3.0},
             Case{"one two three", "", 1.0},
             Case{"", "one two three", 3.0},
             Case{"", "", 0.0},
             Case{"caf\u00e9", "cafe\u0301", 0.0},  // canonically equivalent tokens are equal
             Case{"a b c d", "b c d a", 0.5},
         }) {
        // EXPECT_DOUBLE_EQ allows a few ulps, so 2/3 need not be computed in any particular order.
        EXPECT_DOUBLE_EQ(SyntheticCheck::wordErrorRate(c.reference, c.actual), c.rate)
            << c.reference << " / " << c.actual;
    }
}

TEST(SyntheticScoring, MajorityCountsCertainWordsWhollyInsideTheSpan) {
    const std::vector<TranscriptWord> words{
        word(0.5, 1.5, "a", "Speaker 2"),        // starts before the span
        word(1.0, 1.4, "b", "Speaker 1"),
        word(1.5, 2.0, "c", "Speaker 2", true),  // uncertain
        word(2.0, 2.5, "d", "Speaker 1"),
        word(2.6, 3.2, "e", "Speaker 2"),        // ends after the span
    };
    // In [1, 3] word a starts too early, c is uncertain and e ends too late, which leaves b and d,
    // both Speaker 1; b counts although it starts exactly at 1.0, so the bounds are inclusive.
    EXPECT_EQ(SyntheticCheck::majority(words, 1.0, 3.0), "Speaker 1");
    EXPECT_EQ(SyntheticCheck::majority(words, 1.5, 2.0), std::nullopt);  // only an uncertain word
    EXPECT_EQ(SyntheticCheck::majority(words, 0.0, 2.6), "Speaker 1");  // 2 certain words against 1
    // An empty list gives no majority rather than a default label.
    EXPECT_EQ(SyntheticCheck::majority({}, 0, 1), std::nullopt);
}

// A pass-1 transcript spoken exactly as the script, EN and DE labelled as given, laid out at the spans' times.
std::vector<TranscriptWord> pass1Words(double E, double D, const std::string& en, const std::string& de,
                                       const std::string& en2, const std::string& de2) {
    // The four segments follow the script: English from 1 s, German, English again and German
    // again, each starting 1 s after the previous one ends.
    std::vector<TranscriptWord> words;
    auto say = [&](const char* text, double from, double seconds, const std::string& speaker) {
        const auto tokens = SyntheticCheck::tokens(text);
        // Each token gets an equal share of its segment and lasts 0.8 of that share, so
        // neighbouring words never touch; for example, 10 tokens over E = 8 s start 0.8 s apart
        // and each last 0.64 s.
        const double step = seconds / static_cast<double>(tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i)
            words.push_back(word(from + step * static_cast<double>(i), from + step * (static_cast<double>(i) + 0.8),
                                 tokens[i], speaker));
    };
    say(SyntheticCheck::englishText, 1, E, en);
    say(SyntheticCheck::germanText, E + 2, D, de);
    say(SyntheticCheck::englishText, E + D + 3, E, en2);
    say(SyntheticCheck::germanText, 2 * E + D + 4, D, de2);
    return words;
}

TEST(SyntheticVerdicts, PassOneFiguresAndCriteria) {
    const double E = 8, D = 7;
    // The recording runs 1 s past the end of the last German segment: with E = 8 and D = 7 that is
    // (16 + 14 + 5) s = 35 s, 560000 samples at 16 kHz.
    const std::int64_t samples = static_cast<std::int64_t>((2 * E + 2 * D + 5) * 16000);
    // A baseline whose figures pass; the table below varies only the peak, the mode and the
    // Frontier window count.
    SyntheticCheck::Pass1Inputs inputs{E, D, 192000, samples, TranscriptionMode::standard, 0, 1.5};
    const auto good = pass1Words(E, D, "Speaker 1", "Speaker 2", "Speaker 1", "Speaker 2");
    {
        const auto verdict = SyntheticCheck::verdict1(good, inputs);
        const auto event = json::parse(verdict.event);
        EXPECT_TRUE(verdict.passed);
        EXPECT_TRUE(verdict.stableReturningSpeakers);
        // The pass-1 event has exactly 16 keys, so adding or dropping one fails here.
        EXPECT_EQ(event.size(), 16u);
        EXPECT_EQ(event["wordErrorRate"], 0.0);
        EXPECT_EQ(event["speakers"], 2);
        EXPECT_EQ(event["transcriptionMode"], "standard");
        EXPECT_TRUE(event["english"].get<bool>() && event["german"].get<bool>() && event["finalSpeechFlushed"].get<bool>());
    }
    struct Case {
        const char* name;
        std::int64_t peak;
        TranscriptionMode mode;
        std::int64_t frontierWindows;
        bool passed;
    };
    // The peak bound is inclusive at 720000, while Frontier mode also needs at least one Frontier
    // window and standard mode ignores them.
    for (const Case& c : {Case{"peak 720000", 720000, TranscriptionMode::standard, 0, true},
                          Case{"peak above the capacity", 720001, TranscriptionMode::standard, 0, false},
                          Case{"Frontier without a Frontier window", 1000, TranscriptionMode::frontier, 0, false},
                          Case{"Frontier with one", 1000, TranscriptionMode::frontier, 1, true},
                          Case{"standard ignores Frontier windows", 1000, TranscriptionMode::standard, 0, true}}) {
        auto in = inputs;
        in.peakSamples = c.peak;
        in.mode = c.mode;
        in.frontierWindows = c.frontierWindows;
        const auto verdict = SyntheticCheck::verdict1(good, in);
        EXPECT_EQ(verdict.passed, c.passed) << c.name;
        // bounded mirrors the peak comparison alone, whatever the mode.
        EXPECT_EQ(json::parse(verdict.event)["bounded"], c.peak <= 720000) << c.name;
    }

    // No words at all.
    const auto empty = SyntheticCheck::verdict1({}, inputs);
    // An empty transcript scores the maximal rate of 1.0 and detects neither a language nor a
    // flushed ending.
    const auto emptyEvent = json::parse(empty.event);
    EXPECT_FALSE(empty.passed);
    EXPECT_EQ(emptyEvent["wordErrorRate"], 1.0);
    EXPECT_FALSE(emptyEvent["finalSpeechFlushed"].get<bool>() || emptyEvent["english"].get<bool>());

    // Speech that stops 6 s before the end was not flushed.
    auto early = good;
    // In the good transcript the last word ends just before 34 s, about 1 s from the 35 s end;
    // moving it back to 29 s makes the final speech count as lost.
    early.back().end = static_cast<double>(samples) / 16000.0 - 6;
    EXPECT_FALSE(SyntheticCheck::verdict1(early, inputs).passed);

    // One label for both voices passes the pass, but is not stable; nor is a voice relabelled on its return.
    for (const auto& words : {pass1Words(E, D, "Speaker 1", "Speaker 1", "Speaker 1", "Speaker 1"),
                              pass1Words(E, D, "Speaker 1", "Speaker 2", "Speaker 3", "Speaker 2")}) {
        // The second transcript relabels only the returning English voice, as Speaker 3.
        const auto verdict = SyntheticCheck::verdict1(words, inputs);
        EXPECT_TRUE(verdict.passed);
        EXPECT_FALSE(verdict.stableReturningSpeakers);
    }
}

// passesPassOne is driven by its criteria directly at the edges: an error rate of 0.2499 passes
// and 0.25 fails, a peak of 720000 passes and 720001 fails.
TEST(SyntheticVerdicts, PassOneCriteria) {
    using Criteria = SyntheticCheck::Pass1Criteria;
    const Criteria good{true, true, true, 192000, 0.1, TranscriptionMode::standard, 0};
    struct Case {
        const char* name;
        Criteria criteria;
        bool passes;
    };
    // Copies the passing criteria and applies one change, so each case differs from a passing set
    // in one field (two for the last Frontier case).
    auto with = [&](auto change) {
        Criteria c = good;
        change(c);
        return c;
    };
    for (const Case& c : {
             Case{"all good", good, true},
             Case{"word error rate 0.25", with([](Criteria& c) { c.wordErrorRate = 0.25; }), false},
             Case{"word error rate 0.2499", with([](Criteria& c) { c.wordErrorRate = 0.2499; }), true},
             Case{"peak 720000", with([](Criteria& c) { c.peakSamples = 720000; }), true},
             Case{"peak 720001", with([](Criteria& c) { c.peakSamples = 720001; }), false},
             Case{"no English", with([](Criteria& c) { c.english = false; }), false},
             Case{"no German", with([](Criteria& c) { c.german = false; }), false},
             Case{"final speech lost", with([](Criteria& c) { c.finalSpeechFlushed = false; }), false},
             Case{"Frontier without a Frontier window",
                  with([](Criteria& c) { c.mode = TranscriptionMode::frontier; }), false},
             Case{"Frontier with one", with([](Criteria& c) {
                      c.mode = TranscriptionMode::frontier;
                      c.frontierWindows = 1;
                  }),
                  true},
         }) {
        EXPECT_EQ(SyntheticCheck::passesPassOne(c.criteria), c.passes) << c.name;
    }
}

TEST(SyntheticVerdicts, PassTwoNeedsOverlappingStreamsAndTheMicrophoneAsYou) {
    SyntheticCheck::Pass2Inputs inputs{160000, 176000, 0, 0.5};
    struct Case {
        const char* name;
        std::vector<TranscriptWord> words;
        bool overlap, you;
    };
    for (const Case& c : {
             // Overlap means a mic word and a remote word share time: [1, 2] against [1.5, 2.5]
             // overlaps, while [1, 2] against [2, 3] only touches. The You flag needs every shown
             // mic word labelled You, and with no mic word it is false.
             Case{"overlapping", {word(1, 2, "we", "You", false, "mic"), word(1.5, 2.5, "wir", "Speaker 1")}, true, true},
             Case{"touching is not overlapping",
                  {word(1, 2, "we", "You", false, "mic"), word(2, 3, "wir", "Speaker 1")}, false, true},
             Case{"a microphone word relabelled",
                  {word(1, 2, "we", "Speaker 2", false, "mic"), word(1.5, 2.5, "wir", "Speaker 1")}, true, false},
             Case{"no microphone word", {word(1.5, 2.5, "wir", "Speaker 1")}, false, false},
         }) {
        const auto verdict = SyntheticCheck::verdict2(c.words, inputs);
        const auto event = json::parse(verdict.event);
        EXPECT_EQ(event["separateStreamOverlap"], c.overlap) << c.name;
        EXPECT_EQ(event["microphoneLabelYou"], c.you) << c.name;
        // The pass needs both flags.
        EXPECT_EQ(verdict.passed, c.overlap && c.you) << c.name;
        EXPECT_EQ(event.size(), 8u);
        // 11.0 equals the second input, 176000, divided by 16000, in every case whatever the
        // words.
        EXPECT_EQ(event["meetingSeconds"], 11.0);
    }
}

TEST(SyntheticVerdicts, PassThreeNeedsNumberedRoomSpeakers) {
    const double E = 8, D = 7, A = 1 + E + 1 + D;  // part A: S EN S DE
    // The second part starts at G = 37 s, 20 s after part A ends at 17 s, so the returning voices
    // follow a pause.
    const double G = A + 20;
    // One mic word inside each spoken segment: English 1–9 s and German 10–17 s for E = 8 and D =
    // 7, then the same offsets from G.
    auto room = [&](const std::string& en, const std::string& de, const std::string& en2, const std::string& de2) {
        return std::vector<TranscriptWord>{word(2, 3, "we", en, false, "mic"), word(E + 3, E + 4, "wir", de, false, "mic"),
                                           word(G + 2, G + 3, "we", en2, false, "mic"),
                                           word(G + E + 3, G + E + 4, "wir", de2, false, "mic")};
    };
    struct Case {
        const char* name;
        std::vector<TranscriptWord> words;
        bool passed, stable;
    };
    // Passing needs two different labels of the form "Speaker N" with the space; "Room unknown",
    // "Speaker1" and "You" do not count. Stable additionally needs each voice to keep its label
    // after the pause.
    for (const Case& c : {
             Case{"separated and stable", room("Speaker 1", "Speaker 2", "Speaker 1", "Speaker 2"), true, true},
             Case{"relabelled after the pause (a warning)", room("Speaker 1", "Speaker 2", "Speaker 2", "Speaker 1"),
                  true, false},
             Case{"one label", room("Speaker 1", "Speaker 1", "Speaker 1", "Speaker 1"), false, false},
             Case{"room unknown is no speaker", room("Room unknown", "Speaker 1", "Room unknown", "Speaker 1"), false,
                  false},
             Case{"the prefix needs its space", room("Speaker1", "Speaker 2", "Speaker1", "Speaker 2"), false, false},
             Case{"still You", room("You", "You", "You", "You"), false, false},
             Case{"no words", {}, false, false},
         }) {
        const auto verdict = SyntheticCheck::verdict3(c.words, {E, D, A});
        EXPECT_EQ(verdict.passed, c.passed) << c.name;
        EXPECT_EQ(verdict.stableAcrossGap, c.stable) << c.name;
        // The pass-3 event has exactly 7 keys.
        EXPECT_EQ(json::parse(verdict.event).size(), 7u);
    }
}

// Every bound is strict: 5400 s of awake time fails, the last word must come after 5385 s, the
// count must exceed 10000 words and growth must stay below 536870912 bytes (512 MiB). The good
// figures include a growth of 100 << 20 bytes, 100 MiB.
TEST(SoakVerdict, EveryCriterionIsStrict) {
    const SoakCheck::Figures good{3000, 5390, 12000, 100 << 20};
    EXPECT_TRUE(SoakCheck::passes(good));
    struct Case {
        const char* name;
        SoakCheck::Figures figures;
        bool passes;
    };
    for (const Case& c : {
             Case{"awake as long as the audio", {5400, 5390, 12000, 0}, false},
             Case{"last word at 5385 s", {3000, 5385, 12000, 0}, false},
             Case{"last word just after", {3000, 5385.01, 12000, 0}, true},
             Case{"exactly 10000 words", {3000, 5390, 10000, 0}, false},
             Case{"10001 words", {3000, 5390, 10001, 0}, true},
             Case{"growth of exactly 512 MiB", {3000, 5390, 12000, 536870912}, false},
             Case{"growth just under", {3000, 5390, 12000, 536870911}, true},
         }) {
        EXPECT_EQ(SoakCheck::passes(c.figures), c.passes) << c.name;
    }
}

TEST(SoakVerdict, MicrophoneScheduleAndSpeakerLists) {
    // 0 and 90 speak while 30 and 89.75 do not; 5399.75 lies 89.75 s into its 90 s cycle (5399.75
    // − 59 × 90) and is silent as well.
    for (const auto& [seconds, speaks] : std::vector<std::pair<double, bool>>{
             {0, true}, {29.75, true}, {30, false}, {89.75, false}, {90, true}, {5399.75, false}})
        EXPECT_EQ(SoakCheck::microphoneSpeaks(seconds), speaks) << seconds;
    const std::vector<TranscriptWord> words{word(1, 2, "a", "Speaker 2"), word(3, 4, "b", "Speaker 1"),
                                            word(5, 6, "c", "You", false, "mic"), word(7, 8, "d", "Speaker 3", true),
                                            word(61, 62, "e", "Speaker 4")};
    // Word c is on the mic, d is uncertain and e fails the start < 60 predicate, so only a and b
    // remain; the list comes back sorted and without repeats although Speaker 2 came first.
    EXPECT_EQ(SoakCheck::remoteSpeakers(words, [](double start) { return start < 60; }),
              (std::vector<std::string>{"Speaker 1", "Speaker 2"}));
}

}  // namespace
}  // namespace corvane::checks

namespace corvane::checks {
namespace {

// In a child process (the check denies file writes for good): a processor still holding the words of an earlier,
// unfinished session runs a soak check without audio. Exit status 0 when its result counts none of those words,
// 2 when the earlier session left no words to leak, 3 when they leaked into the result.
[[noreturn]] void soakAfterAnUnfinishedSession(const std::filesystem::path& root) {
    testsupport::registerMeetingKernels();
    SpeechProcessor processor(root);
    processor.prepare(false);
    AudioWindow earlier;
    // One English utterance from the speech fixture fills the window; upper is its length in
    // seconds, samples over 16000.
    earlier.samples = testsupport::designedSpeech(SyntheticCheck::englishText, SyntheticCheck::englishLanguage);
    earlier.upper = static_cast<double>(earlier.samples.size()) / 16000.0;
    earlier.final = true;
    processor.process(earlier, "mic");
    // Exit status 2 keeps a setup failure apart from a pass: without earlier words the check could
    // not show that nothing leaked.
    if (processor.words().empty()) _exit(2);

    platform::desktop::SpeechSynthesizer::installBackend(testsupport::designedMeetingSpeech());
    testsupport::EventCapture events;
    auto loop = std::make_shared<CheckLoop>();
    CheckEnvironment env;
    env.loop = loop;
    env.root = root;
    // The completion handler ignores the exception and stops the loop either way, so only the
    // captured results event decides the exit status.
    startCheck(SoakCheck::run(env, processor, SoakCheck::Measures::system(), 0), [&](std::exception_ptr) {
        loop->stop(0);
    });
    loop->run();
    for (const auto& event : events.take())
        if (event.value("event", "") == "soak-results") _exit(event.value("wordCount", -1) == 0 ? 0 : 3);
    // Status 4: the check produced no soak-results event.
    _exit(4);
}

TEST(SoakCheck, TheLongSessionStartsFromAResetProcessor) {
    platform::fs::TemporaryDirectory root("soak-reset");
    testsupport::writeMeetingModelsRoot(root.path() / "models");
    // EXPECT_EXIT runs the function in a child process, so its _exit calls and whatever the check
    // changes in the process stay out of the test runner.
    EXPECT_EXIT(soakAfterAnUnfinishedSession(root.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane::checks

// A meeting ended by a termination signal: the buffered audio is transcribed before the "transcript" event, within
// the time bound, and "exit" follows once. Real speech processor over the synthetic models, captures over fakes fed
// designed audio, a manual main loop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/meeting/MeetingHarness.hpp"

namespace corvane::signal_tests {

using nlohmann::json;
using testing::MeetingHarness;

const std::string hello = "\xE2\x96\x81hello", world = "\xE2\x96\x81world", this_ = "\xE2\x96\x81this",
                  go = "\xE2\x96\x81go", saw = "\xE2\x96\x81saw", we = "\xE2\x96\x81we", the = "\xE2\x96\x81the",
                  cat = "\xE2\x96\x81" "cat", sat = "\xE2\x96\x81sat";

std::vector<std::string> texts(const json& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.value("text", ""));
    return out;
}

std::size_t count(const std::vector<json>& events, const std::string& name) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const json& e) { return e.value("event", "") == name; }));
}

// Ends the process through the harness: the controller reports the end instead of exiting.
struct Ending {
    explicit Ending(MeetingHarness& h) {
        h.c().endProcess = [this] { ++ends; };
    }
    int ends = 0;
};

// Every word of the audio heard before the signal reaches the host: a meeting shorter than one transcription window,
// one longer than a window (the rest of the buffer), and a signal during the final drain of a stop.
TEST(MeetingSignal, TheWordsOfEverythingHeardArriveBeforeExit) {
    struct Case {
        const char* name;
        double seconds;  // of designed audio before the signal
        bool stopFirst;  // the meeting was already stopping ("finishing") when the signal came
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"8 s into the meeting", 8.0, false, {"hello", "world", "this", "the", "cat", "sat", "go", "saw", "we"}},
        {"20 s into the meeting", 20.0, false,
         {"hello", "world", "this", "the", "cat", "sat", "go", "saw", "we", "hello", "world", "this"}},
        {"while finishing", 8.0, true, {"hello", "world", "this", "the", "cat", "sat", "go", "saw", "we"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingHarness h;
        Ending ending(h);
        ASSERT_TRUE(h.startListening());
        // Remote voices at 1-2 s and 5-6 s, the user at 3-4 s; the 20 s case says its first words again at 14 s.
        std::vector<testsupport::SpokenWord> remote = {{hello, 1.04}, {world, 1.6}, {this_, 2.24},
                                                       {go, 5.04},    {saw, 5.6},   {we, 6.24}};
        if (c.seconds > 12) {
            for (const auto& [word, at] : {std::pair{hello, 14.04}, std::pair{world, 14.6}, std::pair{this_, 15.24}})
                remote.push_back({word, at});
        }
        h.feed(testsupport::speak({{the, 3.04}, {cat, 3.6}, {sat, 4.24}}, c.seconds),
               testsupport::speak(remote, c.seconds));
        if (c.seconds > 12) {
            // The first window is transcribed live before the signal comes.
            ASSERT_TRUE(h.runUntil([&] { return h.c().liveWords.size() >= 6; }));
        }
        if (c.stopFirst) {
            h.c().toggle();
            ASSERT_EQ(h.c().phase(), Phase::finishing);
        }
        h.c().terminationSignalled();
        ASSERT_TRUE(h.runUntil([&] { return ending.ends > 0; }));

        const auto events = h.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (json{{"event", "exit"}}));
        EXPECT_EQ(count(events, "exit"), 1u);
        const auto transcripts = h.eventsNamed("transcript");
        ASSERT_EQ(transcripts.size(), 1u);
        auto heard = texts(transcripts[0]["words"]);
        auto expected = c.expected;
        std::sort(heard.begin(), heard.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(heard, expected);
        EXPECT_EQ(transcripts[0]["names"], json::object());
        EXPECT_EQ(transcripts[0]["warnings"].back(), "Corvane was ended during the meeting; speakers were not named.");
        EXPECT_EQ(ending.ends, 1);
        EXPECT_TRUE(h.settle());
    }
}

// The drain has a time bound: when it passes first, the words transcribed by then go out with a note that the last
// seconds may be missing. A further signal during the drain does the same at once. Either way "exit" comes once,
// also when the drain's end and more signals follow.
TEST(MeetingSignal, PastTheBoundOrOnASecondSignalTheWordsSoFarGoOutAndExitComesOnce) {
    for (const bool secondSignal : {false, true}) {
        SCOPED_TRACE(secondSignal ? "a second signal" : "the time bound");
        MeetingHarness h;
        Ending ending(h);
        ASSERT_TRUE(h.startListening());
        h.feed(testsupport::speak({{the, 3.04}}, 8.0), testsupport::speak({{hello, 1.04}}, 8.0));
        // A bound of nothing passes as soon as the loop runs, while the worker is still transcribing.
        if (!secondSignal) h.c().signalDrainSeconds = 0;
        h.c().terminationSignalled();
        EXPECT_EQ(h.loop->singleShotDelays().back(), h.c().signalDrainSeconds);
        if (secondSignal) {
            // Nothing of the loop ran: the worker has not drained anything yet.
            h.c().terminationSignalled();
        } else {
            h.loop->advance(0);
        }
        EXPECT_EQ(ending.ends, 1);
        h.c().terminationSignalled();
        h.c().terminationSignalled();
        EXPECT_TRUE(h.settle());

        const auto events = h.events();
        EXPECT_EQ(count(events, "exit"), 1u);
        const auto transcripts = h.eventsNamed("transcript");
        ASSERT_EQ(transcripts.size(), 1u);
        EXPECT_EQ(transcripts[0]["warnings"].back(),
                  "Corvane was ended during the meeting; speakers were not named and the last seconds of audio may "
                  "be missing.");
        EXPECT_EQ(ending.ends, 1);
    }
}

// A signal while the user names speakers: the transcript is already whole, so it carries the final words with the
// plain note and no word of missing audio.
TEST(MeetingSignal, WhileNamingTheWholeTranscriptGoesOutWithoutAMissingAudioNote) {
    MeetingHarness h;
    Ending ending(h);
    ASSERT_TRUE(h.startListening());
    h.feed(testsupport::speak({{the, 3.04}, {cat, 3.6}}, 8.0), testsupport::speak({{hello, 1.04}}, 8.0));
    h.c().toggle();
    ASSERT_TRUE(h.runUntilPhase(Phase::naming));
    const std::size_t heard = h.c().words.size();
    ASSERT_GT(heard, 0u);

    h.c().terminationSignalled();
    ASSERT_TRUE(h.runUntil([&] { return ending.ends > 0; }));
    const auto transcripts = h.eventsNamed("transcript");
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(transcripts.back()["words"].size(), heard);
    EXPECT_EQ(transcripts.back()["warnings"].back(), "Corvane was ended during the meeting; speakers were not named.");
    for (const auto& note : transcripts.back()["warnings"])
        EXPECT_EQ(note.get<std::string>().find("may be missing"), std::string::npos) << note;
    EXPECT_EQ(count(h.events(), "exit"), 1u);
    EXPECT_TRUE(h.settle());
}

}  // namespace corvane::signal_tests

// The speech processor's pure parts: merging a window's words into the transcript, feeding a stream's diarizer on
// the meeting clock, and the end-of-meeting speaker assignment.
#include <gtest/gtest.h>

#include <vector>

#include "CorvaneRecorder/speech/Speech.hpp"
#include "Sonavex/diarization/streaming/DiarizerTypes.hpp"
#include "tests/support/app/SpeechFixtures.hpp"

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

using testsupport::RecordingDiarizer;

// Builds a word the way the processor produces it before speaker assignment: microphone words are
// labelled "You" and certain, words of any other stream "Remote unknown" and uncertain, which is
// what the assignment tests start from.
TranscriptWord speechWord(const std::string& text, double start, double end, const std::string& stream = "mic") {
    TranscriptWord w;
    w.start = start;
    w.end = end;
    w.text = text;
    w.stream = stream;
    w.speaker = stream == "mic" ? "You" : "Remote unknown";
    w.uncertain = stream != "mic";
    return w;
}

// The window start is in samples. Every sample is 0.5, so fed audio can be told from gap silence
// by its peak. The default claim range of 0 to 1e9 s holds every midpoint, so only deduplication
// can reject a word.
AudioWindow window(std::int64_t start, std::size_t samples, double lower = 0, double upper = 1e9) {
    AudioWindow w;
    w.start = start;
    w.samples.assign(samples, 0.5f);
    w.lower = lower;
    w.upper = upper;
    return w;
}

// Returns the words' texts in transcript order, so a whole transcript can be compared in one
// expectation.
std::vector<std::string> texts(const std::vector<TranscriptWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

// ---- Reconcile --------------------------------------------------------------------------------------------------

TEST(Reconcile, EachOverlapWordBelongsToExactlyOneWindow) {
    // Two consecutive windows recognise the same words in their shared 2 s; the first claims up to 11 s.
    const std::vector<TranscriptWord> recognised{speechWord("before", 10.90, 11.06), speechWord("at", 10.98, 11.02),
                                                 speechWord("after", 11.00, 11.20)};
    // Windows are in samples at 16000 per second: the first spans 0 to 12 s and the second starts
    // at 10 s, which gives the 2 s of shared audio.
    std::vector<TranscriptWord> transcript;
    AudioWindow first = window(0, 192000, 0.0, 11.0);
    AudioWindow second = window(160000, 192000, 11.0, 21.0);
    // Midpoints are 10.98 for "before", 11.00 for "at" and 11.10 for "after". The first window
    // claims only midpoints below its upper bound of 11.0, so only "before" is taken.
    reconcile(recognised, transcript, first);
    EXPECT_EQ(texts(transcript), (std::vector<std::string>{"before"}));  // a midpoint of 11.0 belongs to the next
    // The second window claims from 11.0 upward, so it adds "at" and "after". "before" is not
    // added twice because its midpoint lies outside this window's range.
    reconcile(recognised, transcript, second);
    EXPECT_EQ(texts(transcript), (std::vector<std::string>{"before", "at", "after"}));
}

TEST(Reconcile, DropsNearbyRepeatsOfTheSameWordInTheSameStream) {
    struct Case {
        const char* name;
        std::vector<TranscriptWord> earlier;
        TranscriptWord incoming;
        bool accepted;
    };
    // The cases place the repeat cut-off between 0.3 s and 0.4 s of start distance, in either
    // direction. Text is compared after lower-casing and trimming punctuation at the edges, but
    // not inside the word. The stream is part of a word's identity. Only the last 8 transcript
    // words are looked at: in the first of the last two cases "hello" is ninth from the end, and
    // in the second it is eighth.
    const Case cases[] = {
        {"starts 0.3 s apart", {speechWord("hello", 1.0, 1.2)}, speechWord("hello", 1.3, 1.5), false},
        {"starts 0.4 s apart", {speechWord("hello", 1.0, 1.2)}, speechWord("hello", 1.4, 1.6), true},
        {"earlier start counts too", {speechWord("hello", 1.3, 1.5)}, speechWord("hello", 1.0, 1.2), false},
        {"case and edge punctuation ignored", {speechWord("Hello,", 1.0, 1.2)}, speechWord("hello", 1.1, 1.3), false},
        {"inner punctuation matters", {speechWord("don't", 1.0, 1.2)}, speechWord("dont", 1.1, 1.3), true},
        {"other stream is another word", {speechWord("hello", 1.0, 1.2, "remote")}, speechWord("hello", 1.0, 1.2), true},
        {"other text", {speechWord("hello", 1.0, 1.2)}, speechWord("world", 1.0, 1.2), true},
        {"only the last 8 words are compared",
         {speechWord("hello", 1.0, 1.1), speechWord("a", 1.1, 1.1), speechWord("b", 1.1, 1.1), speechWord("c", 1.1, 1.1),
          speechWord("d", 1.1, 1.1), speechWord("e", 1.1, 1.1), speechWord("f", 1.1, 1.1), speechWord("g", 1.1, 1.1), speechWord("h", 1.1, 1.1)},
         speechWord("hello", 1.0, 1.1), true},
        {"the eighth-last word is compared",
         {speechWord("hello", 1.0, 1.1), speechWord("b", 1.1, 1.1), speechWord("c", 1.1, 1.1), speechWord("d", 1.1, 1.1),
          speechWord("e", 1.1, 1.1), speechWord("f", 1.1, 1.1), speechWord("g", 1.1, 1.1), speechWord("h", 1.1, 1.1)},
         speechWord("hello", 1.0, 1.1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptWord> transcript = c.earlier;
        // Each case feeds one incoming word into a copy of its earlier words through a window that
        // claims every midpoint, so acceptance depends only on the repeat check.
        reconcile({c.incoming}, transcript, window(0, 16000));
        // The transcript grows by exactly one word when the case expects acceptance and stays the
        // same size otherwise.
        EXPECT_EQ(transcript.size(), c.earlier.size() + (c.accepted ? 1 : 0));
    }
    // Words accepted earlier in the same call count.
    std::vector<TranscriptWord> transcript;
    // The second "so" starts 0.2 s after the first and is dropped. The third starts 0.6 s after
    // the first accepted one and is kept.
    reconcile({speechWord("so", 1.0, 1.1), speechWord("so", 1.2, 1.3), speechWord("so", 1.6, 1.7)}, transcript, window(0, 16000));
    EXPECT_EQ(texts(transcript), (std::vector<std::string>{"so", "so"}));
}

// ---- Stream diarization -------------------------------------------------------------------------------------------

TEST(StreamDiarization, FeedsEveryInstantOnceAndInOrder) {
    // The cursor is the sample position the diarizer has been fed up to. The origin is the first
    // window's start in seconds, and the diarizer's own clock is measured from it.
    struct Case {
        const char* name;
        std::vector<AudioWindow> windows;
        std::vector<std::int64_t> blocks;  // sizes of the addAudio calls, in order
        std::int64_t cursor;
        double origin;
    };
    // Worked at 16000 samples per second. The window at 480000 samples starts at 30 s and is fed
    // whole, leaving the cursor at 672000. A window at 160000 after feeding up to 192000 adds only
    // 160000 new samples. A gap from 352000 to 800000 is 448000 samples, fed as 160000 + 160000 +
    // 128000 of silence before the 16000-sample window. A window lying entirely below the cursor
    // feeds nothing.
    const Case cases[] = {
        {"a late first window is fed whole", {window(480000, 192000)}, {192000}, 672000, 30.0},
        {"an overlapping window feeds only its new part",
         {window(0, 192000), window(160000, 192000)},
         {192000, 160000},
         352000,
         0.0},
        {"a gap is fed as silence in blocks of 10 s",
         {window(0, 352000), window(800000, 16000)},
         {352000, 160000, 160000, 128000, 16000},
         816000,
         0.0},
        {"a window inside fed audio feeds nothing", {window(0, 192000), window(16000, 16000)}, {192000}, 192000, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto diarizer = std::make_shared<RecordingDiarizer>();
        // Each case gets a fresh recording diarizer, so the logged blocks and events belong to
        // that case alone.
        StreamDiarization stream(diarizer);
        for (const auto& w : c.windows) stream.add(w);
        EXPECT_EQ(diarizer->addedBlocks(), c.blocks);
        EXPECT_EQ(stream.cursor(), c.cursor);
        EXPECT_EQ(stream.origin(), c.origin);
        // Every block is processed right after it is added; silence is silence.
        ASSERT_EQ(diarizer->events.size(), 2 * c.blocks.size());
        for (std::size_t i = 0; i < diarizer->events.size(); i += 2) {
            EXPECT_EQ(diarizer->events[i].kind, "add");
            EXPECT_EQ(diarizer->events[i + 1].kind, "process");
        }
    }
    // The gap blocks carry zeros only.
    auto diarizer = std::make_shared<RecordingDiarizer>();
    StreamDiarization stream(diarizer);
    stream.add(window(0, 352000));
    stream.add(window(800000, 16000));
    // Events alternate add and process: index 2 is the first gap block, which is silence, and
    // index 8 is the real 16000-sample window, which carries the helper's 0.5 samples.
    EXPECT_EQ(diarizer->events[2].peak, 0.0f);
    EXPECT_EQ(diarizer->events[8].peak, 0.5f);
}

TEST(StreamDiarization, AFailedFeedIsRepeatedByTheNextWindow) {
    auto diarizer = std::make_shared<RecordingDiarizer>();
    StreamDiarization stream(diarizer);
    // Feeds 0 to 192000, so the next window at 400000 leaves a gap of 208000 samples, fed as
    // 160000 + 48000.
    stream.add(window(0, 192000));
    diarizer->failProcessAt = 3;  // the second gap block
    EXPECT_THROW(stream.add(window(400000, 16000)), std::runtime_error);
    // The cursor stays at 192000 even though the first gap block was processed before the failure,
    // so a failed add counts none of its blocks as fed.
    EXPECT_EQ(stream.cursor(), 192000);
    diarizer->events.clear();
    stream.add(window(400000, 16000));
    // The retry feeds the whole gap again from the unmoved cursor, then the window itself, ending
    // at 400000 + 16000.
    EXPECT_EQ(diarizer->addedBlocks(), (std::vector<std::int64_t>{160000, 48000, 16000}));
    EXPECT_EQ(stream.cursor(), 416000);

    // A failing first window leaves feeding at its start: the next window fills only the real gap.
    auto fresh = std::make_shared<RecordingDiarizer>();
    // Here the very first process call fails. The origin of 30 s is kept, and the cursor stays at
    // the window's start of 480000.
    StreamDiarization late(fresh);
    fresh->failProcessAt = 1;
    EXPECT_THROW(late.add(window(480000, 16000)), std::runtime_error);
    EXPECT_EQ(late.origin(), 30.0);
    fresh->events.clear();
    // The window at 496000 is preceded by only 16000 samples of silence, counted from 480000
    // rather than from zero.
    late.add(window(496000, 16000));
    EXPECT_EQ(fresh->addedBlocks(), (std::vector<std::int64_t>{16000, 16000}));
}

TEST(StreamDiarization, ResetForgetsTheMeeting) {
    auto diarizer = std::make_shared<RecordingDiarizer>();
    StreamDiarization stream(diarizer);
    // Sets the origin to 10 s and moves the cursor to 176000 before the reset.
    stream.add(window(160000, 16000));
    stream.reset();
    // After reset the cursor returns to zero, the origin is empty, and the diarizer logs its own
    // reset.
    EXPECT_EQ(stream.cursor(), 0);
    EXPECT_FALSE(stream.origin());
    EXPECT_EQ(diarizer->events.back().kind, "reset");
    // Nothing fed since: no segments, and the diarizer is not finalised.
    diarizer->events.clear();
    // With nothing fed, segments() returns an empty list without finalising the diarizer, so no
    // event is logged at all.
    EXPECT_TRUE(stream.segments().empty());
    EXPECT_TRUE(diarizer->events.empty());
}

TEST(StreamDiarization, SegmentsAreOnTheMeetingClock) {
    // Speaker 2 from frame 10 to frame 20, with frames of 0.08 s.
    const sonavex::DiarizerSegment segment(2, 10, 20, true, 0.08f);
    const auto placed = meetingSegment(segment, 30.0);
    // Frames × duration in single precision, then added in double precision.
    EXPECT_EQ(placed.start, 30.0 + static_cast<double>(10.0f * 0.08f));
    EXPECT_EQ(placed.end, 30.0 + static_cast<double>(20.0f * 0.08f));
    // 10 × 0.08 = 0.8 and 20 × 0.08 = 1.6, placed on the meeting clock 30 s after the meeting's
    // start.
    EXPECT_NEAR(placed.start, 30.8, 1e-6);
    EXPECT_NEAR(placed.end, 31.6, 1e-6);
    EXPECT_EQ(placed.speaker, 2);

    auto diarizer = std::make_shared<RecordingDiarizer>();
    // Each scripted segment is {speaker, start frame, end frame}. The second maps to 25 × 0.08 =
    // 2.0, giving 32.0 on the meeting clock.
    diarizer->scriptedSegments = {{0, 10, 20}, {1, 25, 30}};
    StreamDiarization stream(diarizer);
    // The window starts at 480000 samples, so the origin added to every segment is 30 s.
    stream.add(window(480000, 192000));
    const auto segments = stream.segments();
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_NEAR(segments[0].start, 30.8, 1e-6);
    EXPECT_NEAR(segments[0].end, 31.6, 1e-6);
    EXPECT_EQ(segments[1].speaker, 1);
    EXPECT_NEAR(segments[1].start, 32.0, 1e-6);
}

// ---- Speaker assignment -------------------------------------------------------------------------------------------

TEST(SpeakerAssignment, LabelsWordsByTheSegmentsUnderTheirMidpoint) {
    // Speaker indices are shown one higher in labels, so index 0 is "Speaker 1" and index 2 is
    // "Speaker 3". The first two segments overlap between 1.5 and 2.0 s.
    const std::vector<DiarizedSegment> segments{{0.0, 2.0, 0}, {1.5, 3.0, 2}, {5.0, 6.0, 1}};
    struct Case {
        const char* name;
        TranscriptWord input;
        std::string speaker;
        bool uncertain;
    };
    // The same word is given with and without approximate timing, inside the segment for speaker 1
    // from 5 to 6 s, so only the timing flag differs between these two cases.
    TranscriptWord approximate = speechWord("approx", 5.2, 5.4, "remote");
    approximate.approximateTiming = true;
    TranscriptWord notApproximate = speechWord("exact", 5.2, 5.4, "remote");
    notApproximate.approximateTiming = false;
    // Midpoints: 0.3 lies in one segment, and 6.0 equals a segment's end and still counts. 1.7
    // lies under two segments, giving both labels in ascending index order and an uncertain word.
    // 3.6 lies under none, so a remote word keeps its label and a microphone word becomes "Room
    // unknown". A word with approximate timing stays uncertain even under one speaker.
    const Case cases[] = {
        {"one speaker", speechWord("one", 0.2, 0.4, "remote"), "Speaker 1", false},
        {"midpoint exactly on a segment's end", speechWord("edge", 5.8, 6.2, "remote"), "Speaker 2", false},
        {"two speakers in ascending order", speechWord("both", 1.6, 1.8, "remote"), "Speaker 1 / Speaker 3", true},
        {"no segment: remote keeps its label", speechWord("none", 3.5, 3.7, "remote"), "Remote unknown", true},
        {"no segment: microphone word is the room's", speechWord("none", 3.5, 3.7, "mic"), "Room unknown", true},
        {"approximate timing stays uncertain", approximate, "Speaker 2", true},
        {"measured timing is certain", notApproximate, "Speaker 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TranscriptWord> transcript{c.input};
        // Only words of the stream named here are relabelled, so each case passes its own word's
        // stream.
        assignSpeakers(transcript, c.input.stream, segments);
        EXPECT_EQ(transcript[0].speaker, c.speaker);
        EXPECT_EQ(transcript[0].uncertain, c.uncertain);
    }
    // Words of the other stream are left alone.
    std::vector<TranscriptWord> transcript{speechWord("mine", 0.2, 0.4, "mic")};
    assignSpeakers(transcript, "remote", segments);
    EXPECT_EQ(transcript[0].speaker, "You");
}

TEST(SpeakerAssignment, ARoomNeedsTwoSpeakersOfThreeSeconds) {
    struct Case {
        const char* name;
        std::vector<DiarizedSegment> segments;
        bool several;
    };
    // True only when at least two speakers each total 3 s or more, with 3 s itself counting. In
    // the summing case speaker 1 has 2 + 1 = 3 s and speaker 0 has 3 s. A speaker's time is summed
    // over all of its segments.
    const Case cases[] = {
        {"5, 4 and 1 s", {{0, 5, 0}, {5, 9, 1}, {9, 10, 2}}, true},
        {"5 and 2.9 s", {{0, 5, 0}, {5, 7.9, 1}}, false},
        {"3 s each", {{0, 3, 0}, {3, 6, 1}}, true},
        {"a speaker's segments add up", {{0, 2, 1}, {2, 5, 0}, {5, 6, 1}}, true},
        {"one speaker", {{0, 30, 0}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roomHasSeveralSpeakers(c.segments), c.several);
    }
}

// The two StreamDiarization members are declared after the pointers, so member initialisation in
// declaration order builds them with diarizers that already exist.
struct Meeting {
    std::shared_ptr<RecordingDiarizer> remoteDiarizer = std::make_shared<RecordingDiarizer>();
    std::shared_ptr<RecordingDiarizer> micDiarizer = std::make_shared<RecordingDiarizer>();
    StreamDiarization remote{remoteDiarizer};
    StreamDiarization mic{micDiarizer};
};

TEST(FinishMeeting, MicrophoneWordsGetSpeakersOnlyInARoomOfSeveral) {
    // Frames of 80 ms: speaker 0 for 5.04 s, speaker 1 for 4.0 s (or 2.88 s), speaker 2 for 1.04 s.
    struct Case {
        const char* name;
        std::int64_t speaker1End;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"5, 4 and 1 s", 120, {"Speaker 1", "Speaker 2", "Speaker 3", "Room unknown"}},
        {"5 and 2.9 s", 106, {"You", "You", "You", "You"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Meeting meeting;
        // At 0.08 s per frame: 0–63 is 0 to 5.04 s, 70–120 is 5.6 to 9.6 s (70–106 ends at 8.48
        // s), and 130–143 is 10.4 to 11.44 s. The midpoints 2.0, 7.0 and 10.8 fall under speakers
        // 0, 1 and 2, and 12.5 falls under none.
        meeting.micDiarizer->scriptedSegments = {{0, 0, 63}, {1, 70, c.speaker1End}, {2, 130, 143}};
        // Feeding one window at zero sets the microphone origin to 0 s, so the scripted segments
        // map directly onto the word times.
        meeting.mic.add(window(0, 16000));
        std::vector<TranscriptWord> transcript{speechWord("w3", 10.7, 10.9), speechWord("w1", 1.9, 2.1), speechWord("w2", 6.9, 7.1),
                                               speechWord("w4", 12.4, 12.6)};
        // The input is deliberately out of order. finishMeeting returns a copy sorted by start
        // time, while the list passed in keeps its order.
        const auto sorted = finishMeeting(transcript, meeting.remote, meeting.mic);
        EXPECT_EQ(texts(sorted), (std::vector<std::string>{"w1", "w2", "w3", "w4"}));
        std::vector<std::string> labels;
        for (const auto& w : sorted) labels.push_back(w.speaker);
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(transcript[0].text, "w3");  // the processor's own list keeps its order
    }
}

TEST(FinishMeeting, AnyRemoteWordKeepsTheMicrophoneAsYou) {
    Meeting meeting;
    meeting.micDiarizer->scriptedSegments = {{0, 0, 63}, {1, 70, 120}};
    // Remote speaker 1 covers frames 0 to 50, which is 0 to 4.0 s, so "theirs" with its midpoint
    // at 1.1 becomes "Speaker 2" and is certain.
    meeting.remoteDiarizer->scriptedSegments = {{1, 0, 50}};
    meeting.mic.add(window(0, 16000));
    meeting.remote.add(window(0, 16000));
    // The microphone segments alone would qualify as a room of several (5.04 s and 4.0 s), yet
    // "mine" stays "You" because the transcript holds a remote word.
    std::vector<TranscriptWord> transcript{speechWord("mine", 1.9, 2.1), speechWord("theirs", 1.0, 1.2, "remote")};
    const auto sorted = finishMeeting(transcript, meeting.remote, meeting.mic);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].speaker, "Speaker 2");
    EXPECT_FALSE(sorted[0].uncertain);
    EXPECT_EQ(sorted[1].speaker, "You");
    // The microphone diarizer was never finalised.
    for (const auto& event : meeting.micDiarizer->events) EXPECT_NE(event.kind, "finalize");
}

TEST(FinishMeeting, NothingFedLeavesLabelsAndSortsStably) {
    Meeting meeting;
    std::vector<TranscriptWord> transcript{speechWord("b", 2.0, 2.1, "remote"), speechWord("a1", 1.0, 1.1),
                                           speechWord("a2", 1.0, 1.2, "remote")};
    // With nothing fed, no labels change and no diarizer is finalised. "a1" and "a2" both start at
    // 1.0 s and keep their input order, so the sort is stable.
    const auto sorted = finishMeeting(transcript, meeting.remote, meeting.mic);
    EXPECT_EQ(texts(sorted), (std::vector<std::string>{"a1", "a2", "b"}));
    EXPECT_EQ(sorted[1].speaker, "Remote unknown");
    EXPECT_EQ(sorted[0].speaker, "You");
    EXPECT_TRUE(meeting.remoteDiarizer->events.empty());
}

}  // namespace
}  // namespace corvane

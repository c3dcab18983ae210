// The rolling audio buffer of one meeting stream: appends on the 16 kHz meeting clock, bounded memory, failures,
// and the windows it cuts (quiet stretches, 2 s overlaps inside speech, segment order).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/system/Clock.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kRate = 16000;

// A 440 Hz tone: every 100 ms frame is loud.
std::vector<float> loud(double seconds, float amplitude = 0.5f) {
    std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * kRate)));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / kRate));
    return out;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(std::llround(seconds * kRate)), 0.0f); }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

struct Claim {
    std::int64_t start;
    std::size_t samples;
    double lower, upper;
    bool final;
};

void expectWindow(const std::optional<AudioWindow>& window, const Claim& expected) {
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->start, expected.start);
    EXPECT_EQ(window->samples.size(), expected.samples);
    EXPECT_DOUBLE_EQ(window->lower, expected.lower);
    EXPECT_DOUBLE_EQ(window->upper, expected.upper);
    EXPECT_EQ(window->final, expected.final);
}

// ---- Appending ---------------------------------------------------------------------------------------------------

TEST(RollingAudioAppend, LateStartStoresNoLeadingSilence) {
    RollingAudio buffer(true);
    buffer.append(loud(1.0), 30.0);
    EXPECT_EQ(buffer.buffered(), kRate);
    const auto window = buffer.take(true);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start, 480000);
    EXPECT_EQ(window->samples.size(), static_cast<std::size_t>(kRate));
    EXPECT_DOUBLE_EQ(window->lower, 30.0);
}

TEST(RollingAudioAppend, GapsAreFilledOrStartNewSegments) {
    struct Case {
        const char* name;
        bool discontinuities;
        double gapSeconds;
        std::int64_t expectedBuffered;  // after 1 s + gap + 1 s
        bool secondSegment;
    };
    const Case cases[] = {
        {"2 s gap is filled", true, 2.0, 2 * kRate + 32000, false},
        {"3 s gap is still filled", true, 3.0, 2 * kRate + 48000, false},
        {"4 s gap starts a segment", true, 4.0, 2 * kRate, true},
        {"4 s gap filled without discontinuities", false, 4.0, 2 * kRate + 64000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RollingAudio buffer(c.discontinuities);
        buffer.append(loud(1.0), 0.0);
        buffer.append(loud(1.0), 1.0 + c.gapSeconds);
        EXPECT_EQ(buffer.buffered(), c.expectedBuffered);
        const auto first = buffer.take(true);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->start, 0);
        if (c.secondSegment) {
            EXPECT_EQ(first->samples.size(), static_cast<std::size_t>(kRate));
            const auto second = buffer.take(true);
            ASSERT_TRUE(second);
            EXPECT_EQ(second->start, static_cast<std::int64_t>((1.0 + c.gapSeconds) * kRate));
        } else {
            ASSERT_EQ(first->samples.size(), static_cast<std::size_t>(c.expectedBuffered));
            // The filled gap is silence between the two bursts.
            EXPECT_EQ(first->samples[kRate + 10], 0.0f);
        }
        EXPECT_FALSE(buffer.take(true));
        EXPECT_FALSE(buffer.failure());
    }
}

TEST(RollingAudioAppend, RepeatedAudioAddsOnlyWhatIsNew) {
    RollingAudio buffer(true);
    auto first = loud(2.0);
    buffer.append(first, 0.0);
    // The last 0.5 s again, followed by 1 s of new audio marked by a distinct value.
    std::vector<float> repeat(first.end() - 8000, first.end());
    repeat.insert(repeat.end(), static_cast<std::size_t>(kRate), 0.25f);
    buffer.append(repeat, 1.5);
    EXPECT_EQ(buffer.buffered(), 3 * kRate);
    // Wholly inside what is held: nothing is added.
    buffer.append(loud(0.5), 0.5);
    EXPECT_EQ(buffer.buffered(), 3 * kRate);
    const auto window = buffer.take(true);
    ASSERT_TRUE(window);
    ASSERT_EQ(window->samples.size(), static_cast<std::size_t>(3 * kRate));
    EXPECT_EQ(window->samples[2 * kRate - 1], first.back());
    EXPECT_EQ(window->samples[2 * kRate], 0.25f);
}

TEST(RollingAudioAppend, OverflowSealsAndKeepsWhatIsHeld) {
    auto clock = std::make_shared<platform::ManualClock>(100.0);
    RollingAudio buffer(true, clock);
    buffer.append(std::vector<float>(700000, 0.1f), 0.0);
    EXPECT_EQ(buffer.peakSamples(), 700000);
    clock->advance(5);
    buffer.append(std::vector<float>(32000, 0.1f), 700000.0 / kRate);
    EXPECT_EQ(buffer.failure(), std::string(RollingAudio::overflowFailure));
    EXPECT_TRUE(buffer.sealed());
    EXPECT_EQ(buffer.buffered(), 700000);
    EXPECT_EQ(buffer.lastCallback(), 105.0);  // the overflowing call still counts as a callback
    // Later audio is ignored, and the first reason stays.
    clock->advance(5);
    buffer.append(std::vector<float>{std::numeric_limits<float>::quiet_NaN()}, 50.0);
    EXPECT_EQ(buffer.failure(), std::string(RollingAudio::overflowFailure));
    EXPECT_EQ(buffer.lastCallback(), 105.0);
    // What is held still drains completely.
    std::int64_t lastEnd = 0;
    while (auto window = buffer.take(true))
        lastEnd = std::max(lastEnd, window->start + static_cast<std::int64_t>(window->samples.size()));
    EXPECT_EQ(lastEnd, 700000);
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_EQ(buffer.peakSamples(), 700000);
}

TEST(RollingAudioAppend, InvalidTimesAndSamplesStopTheBuffer) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double time;
        float sample;
    };
    const Case cases[] = {
        {"negative time", -1.0, 0.1f},         {"a whole day", 86400.0, 0.1f},
        {"infinite time", inf, 0.1f},          {"time not a number", nan, 0.1f},
        {"infinite sample", 1.0, static_cast<float>(inf)}, {"sample not a number", 1.0, static_cast<float>(nan)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<platform::ManualClock>(7.0);
        RollingAudio buffer(true, clock);
        std::vector<float> samples(100, 0.1f);
        samples[50] = c.sample;
        buffer.append(samples, c.time);
        EXPECT_EQ(buffer.failure(), std::string(RollingAudio::invalidInputFailure));
        EXPECT_TRUE(buffer.sealed());
        EXPECT_EQ(buffer.buffered(), 0);
        EXPECT_FALSE(buffer.lastCallback());
    }
    // The last valid time just below a day is accepted, and an empty append still counts as a callback.
    auto clock = std::make_shared<platform::ManualClock>(7.0);
    RollingAudio buffer(true, clock);
    buffer.append(std::vector<float>{}, 86399.99);
    EXPECT_FALSE(buffer.failure());
    EXPECT_EQ(buffer.lastCallback(), 7.0);
    EXPECT_EQ(buffer.buffered(), 0);
}

TEST(RollingAudioAppend, ClearDiscardsAndSeals) {
    RollingAudio buffer(true);
    buffer.append(loud(13.0), 0.0);
    buffer.clear();
    EXPECT_TRUE(buffer.sealed());
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_EQ(buffer.peakSamples(), 13 * kRate);
    buffer.append(loud(1.0), 13.0);
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_FALSE(buffer.take(true));
    EXPECT_FALSE(buffer.failure());

    RollingAudio sealed(true);
    sealed.append(loud(1.0), 0.0);
    sealed.seal();
    sealed.append(loud(1.0), 1.0);
    EXPECT_EQ(sealed.buffered(), kRate);
    EXPECT_TRUE(sealed.take(true));  // held audio is still handed out
}

// ---- Windows -----------------------------------------------------------------------------------------------------

TEST(RollingAudioTake, ShortAudioWaitsUntilFinal) {
    RollingAudio buffer(true);
    buffer.append(loud(11.0), 0.0);
    EXPECT_FALSE(buffer.take(false));
    expectWindow(buffer.take(true), {0, 176000, 0.0, 11.0, true});
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_FALSE(buffer.take(true));
}

TEST(RollingAudioTake, ContinuousSpeechOverlapsByTwoSeconds) {
    RollingAudio buffer(true);
    const auto audio = loud(30.0);
    buffer.append(audio, 0.0);
    expectWindow(buffer.take(false), {0, 192000, 0.0, 11.0, false});
    const auto second = buffer.take(false);
    expectWindow(second, {160000, 192000, 11.0, 21.0, false});
    EXPECT_EQ(second->samples.front(), audio[160000]);
    EXPECT_FALSE(buffer.take(false));
    expectWindow(buffer.take(true), {320000, 160000, 21.0, 30.0, true});
    EXPECT_EQ(buffer.buffered(), 0);
    EXPECT_FALSE(buffer.take(true));
}

TEST(RollingAudioTake, CutsInsideAPauseWithoutOverlap) {
    RollingAudio buffer(true);
    buffer.append(concat({loud(7.5), silence(1.0), loud(21.5)}), 0.0);
    // Frames 75..84 are quiet; the cut is in the middle, at frame 80.
    expectWindow(buffer.take(false), {0, 128000, 0.0, 8.0, false});
    const auto next = buffer.take(false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->start, 128000);
    EXPECT_DOUBLE_EQ(next->lower, 8.0);
    EXPECT_EQ(next->samples.size(), 192000u);
    EXPECT_DOUBLE_EQ(next->upper, 19.0);
}

TEST(RollingAudioTake, OlderSegmentDrainsBeforeTheNextWithoutFinal) {
    RollingAudio buffer(true);
    buffer.append(loud(13.0), 0.0);
    buffer.append(loud(13.0), 20.0);  // 7 s gap: a segment of its own
    expectWindow(buffer.take(false), {0, 192000, 0.0, 11.0, false});
    // 3 s remain of the first segment; a later segment exists, so they go out whole.
    expectWindow(buffer.take(false), {160000, 48000, 11.0, 13.0, true});
    expectWindow(buffer.take(false), {320000, 192000, 20.0, 31.0, false});
    EXPECT_FALSE(buffer.take(false));
    expectWindow(buffer.take(true), {480000, 48000, 31.0, 33.0, true});
    EXPECT_EQ(buffer.buffered(), 0);
}

TEST(RollingAudioTake, TailAfterAnOverlapClaimsOnlyNewWords) {
    // 12.5 s: the first window claims [0, 11); the rest (from 10 s) is 2.5 s, claimed only from 11 s on.
    RollingAudio buffer(true);
    buffer.append(loud(12.5), 0.0);
    expectWindow(buffer.take(false), {0, 192000, 0.0, 11.0, false});
    expectWindow(buffer.take(true), {160000, 40000, 11.0, 12.5, true});
    EXPECT_FALSE(buffer.take(true));
}

// ---- Silence boundary ----------------------------------------------------------------------------------------------

TEST(SilenceBoundary, FindsTheLastLongQuietStretch) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"under 4.4 s", silence(4.39), std::nullopt},
        {"loud throughout", loud(12.0), std::nullopt},
        // Silence from 4.4 s to the end: the end closes the run [44, 120) → frame 82.
        {"quiet to the end", concat({loud(4.4), silence(7.6)}), 82 * 1600},
        // A pause of 300 ms is too short.
        {"short pause", concat({loud(6.0), silence(0.3), loud(5.7)}), std::nullopt},
        // Two pauses: the later one wins.
        {"later pause wins", concat({loud(5.0), silence(0.6), loud(3.0), silence(0.8), loud(2.6)}),
         (86 + 94) / 2 * 1600},
        // Silence before 4.0 s counts only from frame 40: run [40, 45) → frame 42.
        {"run clipped at 4 s", concat({loud(1.0), silence(3.5), loud(7.5)}), 42 * 1600},
        // A quiet but not silent stretch: 0.004 is under the ceiling of 0.005 (3 % of 0.35 is above it).
        {"threshold ceiling", concat({loud(5.0), loud(1.0, 0.0056f), loud(6.0)}), 55 * 1600},
        {"threshold follows the loudest frame", concat({loud(5.0, 0.1f), loud(1.0, 0.0028f), loud(6.0, 0.1f)}),
         55 * 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(silenceBoundary(c.samples), c.expected);
    }
}

TEST(SilenceBoundary, ThresholdIsClampedFromBelow) {
    // Everything very faint: 3 % of the loudest frame would be tiny, but the floor of 0.0005 makes the faint
    // stretch (RMS about 0.00035) quiet.
    auto samples = concat({loud(5.0, 0.002f), loud(1.0, 0.0005f), loud(6.0, 0.002f)});
    EXPECT_EQ(silenceBoundary(samples), 55 * 1600);
    // A stretch at RMS about 0.00071 is above the floor and not quiet.
    samples = concat({loud(5.0, 0.002f), loud(1.0, 0.001f), loud(6.0, 0.002f)});
    EXPECT_EQ(silenceBoundary(samples), std::nullopt);
}

}  // namespace
}  // namespace corvane

// Diarization error rate: frame rounding, speaker mapping, collars, empty sides, unmapped speakers, and the
// refusal of arguments that would make the frame grid meaningless.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "Sonavex/diarization/clustering/DiarizationDER.hpp"
#include "Sonavex/foundation/DiarizerError.hpp"

namespace {

using sonavex::DERResult;
using sonavex::DERSpeakerSegment;
using sonavex::DiarizerError;
namespace der = sonavex::DiarizationDER;
using Segments = std::vector<DERSpeakerSegment>;
constexpr double kDerNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDerInf = std::numeric_limits<double>::infinity();

TEST(DiarizationDER, Table) {
    struct Case {
        const char* name;
        Segments ref, hyp;
        double frameStep, collar;
        double der, confusion, falseAlarm, miss, totalRef;
        std::map<std::string, std::string> mapping;
    };
    const Case cases[] = {
        {"identical", {{"A", 0, 10}}, {{"A", 0, 10}}, 0.01, 0, 0, 0, 0, 0, 10, {{"A", "A"}}},
        {"labels renamed", {{"A", 0, 4}, {"B", 4, 10}}, {{"X", 0, 4}, {"Y", 4, 10}}, 0.01, 0,
         0, 0, 0, 0, 10, {{"X", "A"}, {"Y", "B"}}},
        {"empty hypothesis", {{"A", 0, 10}}, {}, 0.5, 0, 1, 0, 0, 10, 10, {}},
        {"empty reference", {}, {{"X", 1, 3}}, 0.5, 0, 0, 0, 2, 0, 0, {}},
        {"both empty", {}, {}, 0.5, 0, 0, 0, 0, 0, 0, {}},
        // Y has no overlap with any reference speaker: the solver pairs it with B, but it stays unmapped.
        {"unmapped speaker", {{"A", 0, 4}, {"B", 4, 6}}, {{"X", 0, 4}, {"Y", 6, 8}}, 0.25, 0,
         4.0 / 6.0, 0, 2, 2, 6, {{"X", "A"}}},
        // Y overlaps A as much as X does; the tie keeps X on A and Y's half is confusion.
        {"confusion", {{"A", 0, 10}}, {{"X", 0, 5}, {"Y", 5, 10}}, 0.5, 0, 0.5, 5, 0, 0, 10, {{"X", "A"}}},
        {"overlapped reference speech", {{"A", 0, 4}, {"B", 2, 6}}, {{"X", 0, 6}}, 0.5, 0,
         0.5, 2, 0, 2, 8, {{"X", "A"}}},
        // Boundaries round to the nearest frame, halves downward: A covers frames 0-1, X frames 1-2.
        {"frame rounding", {{"A", 0.5, 2.5}}, {{"X", 0.6, 2.6}}, 1.0, 0, 1.0, 0, 1, 1, 2, {{"X", "A"}}},
        {"one frame missed", {{"A", 0, 10}}, {{"X", 0.125, 10}}, 0.125, 0, 0.0125, 0, 0, 0.125, 10, {{"X", "A"}}},
        // A 0.5 s collar ignores the two frames on either side of 0 s and of 10 s (and the frame after the end).
        {"collar", {{"A", 0, 10}}, {{"X", 0.125, 10}}, 0.125, 0.5, 0, 0, 0, 0, 9.5, {{"X", "A"}}},
        {"collar removes false alarms near boundaries", {{"A", 2, 4}}, {{"X", 1.75, 4.25}}, 0.125, 0.5,
         0, 0, 0, 0, 1.5, {{"X", "A"}}},
        {"collar without a boundary nearby", {{"A", 2, 4}}, {{"X", 6, 7}}, 0.125, 0.5, 2.5 / 1.5, 0, 1, 1.5, 1.5, {}},
        // Segments with start >= end add no frames, but still count as speakers.
        {"empty segments", {{"A", 0, 2}, {"B", 3, 3}}, {{"X", 0, 2}, {"Z", 8, 5}}, 0.5, 0,
         0, 0, 0, 0, 2, {{"X", "A"}}},
        {"infinite collar ignores everything", {{"A", 0, 10}}, {{"X", 3, 4}}, 0.5, kDerInf, 0, 0, 0, 0, 0, {{"X", "A"}}},
        {"times before zero", {{"A", -5, 1}}, {{"X", -2, 1}}, 0.5, 0, 0, 0, 0, 0, 1, {{"X", "A"}}},
    };
    for (const Case& c : cases) {
        const DERResult r = der::compute(c.ref, c.hyp, c.frameStep, c.collar);
        EXPECT_NEAR(r.der, c.der, 1e-12) << c.name;
        EXPECT_NEAR(r.confusion, c.confusion, 1e-12) << c.name;
        EXPECT_NEAR(r.falseAlarm, c.falseAlarm, 1e-12) << c.name;
        EXPECT_NEAR(r.miss, c.miss, 1e-12) << c.name;
        EXPECT_NEAR(r.totalRefSpeech, c.totalRef, 1e-9) << c.name;
        EXPECT_EQ(r.mapping, c.mapping) << c.name;
    }
}

TEST(DiarizationDER, MappingMaximisesOverlapAcrossManySpeakers) {
    // Hypothesis speakers are the reference speakers under shuffled names, with turns slightly shifted.
    Segments ref, hyp;
    const char* refNames[] = {"r0", "r1", "r2", "r3", "r4"};
    const char* hypNames[] = {"h3", "h0", "h4", "h1", "h2"};
    for (int turn = 0; turn < 20; ++turn) {
        const int speaker = (turn * 3) % 5;
        ref.push_back({refNames[speaker], turn * 2.0, turn * 2.0 + 2.0});
        hyp.push_back({hypNames[speaker], turn * 2.0 + 0.25, turn * 2.0 + 2.25});
    }
    const auto r = der::compute(ref, hyp, 0.05, 0);
    std::map<std::string, std::string> expected;
    for (int s = 0; s < 5; ++s) expected[hypNames[s]] = refNames[s];
    EXPECT_EQ(r.mapping, expected);
    // Each of the 19 changes costs 0.25 s of confusion; the start misses 0.25 s, the end adds 0.25 s.
    EXPECT_NEAR(r.confusion, 19 * 0.25, 1e-9);
    EXPECT_NEAR(r.miss, 0.25, 1e-9);
    EXPECT_NEAR(r.falseAlarm, 0.25, 1e-9);
}

TEST(DiarizationDER, RefusesArgumentsOutsideTheGrid) {
    struct Case {
        const char* name;
        Segments ref, hyp;
        double frameStep, collar;
        std::string mentions;
    };
    const Segments one{{"A", 0, 10}};
    const Case cases[] = {
        {"zero step", one, one, 0, 0, "frameStep"},
        {"negative step", one, one, -0.01, 0, "frameStep"},
        {"NaN step", one, one, kDerNaN, 0, "frameStep"},
        {"infinite step", one, one, kDerInf, 0, "frameStep"},
        {"negative collar", one, one, 0.01, -0.5, "collar"},
        {"NaN collar", one, one, 0.01, kDerNaN, "collar"},
        {"NaN start in the reference", {{"A", 0, 1}, {"B", kDerNaN, 2}}, one, 0.01, 0, "ref[1]"},
        {"infinite end in the hypothesis", one, {{"X", 0, kDerInf}}, 0.01, 0, "hyp[0]"},
        {"frame grid too large", one, one, 1e-300, 0, "frame count"},
        // An hour at 10 microseconds: 360 million frames, refused before any grid is built.
        {"frame grid beyond the bound", {{"A", 0, 3600}}, one, 1e-5, 0,
         " x 1 speakers is too large for frameStep 1e-05 (at most 100000000 grid cells)"},
        {"the bound counts the speakers", {{"A", 0, 600}, {"B", 0, 1}}, one, 1e-5, 0, "x 2 speakers"},
    };
    for (const Case& c : cases) {
        try {
            der::compute(c.ref, c.hyp, c.frameStep, c.collar);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed) << c.name;
            EXPECT_NE(error.description().find(c.mentions), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

// Speakers "<prefix>0" ... each speaking `length` seconds from `start` + its number x `stagger`.
Segments speakers(const std::string& prefix, std::size_t count, double start, double length, double stagger) {
    Segments out;
    for (std::size_t k = 0; k < count; ++k) {
        const double from = start + static_cast<double>(k) * stagger;
        out.push_back({prefix + std::to_string(k), from, from + length});
    }
    return out;
}

// 256 reference speakers (all but the first speak one frame) against one hypothesis speaker, over a grid of exactly
// maxGridCells cells at one-second frames, then one frame more.
TEST(DiarizationDER, AGridOfExactlyTheBoundIsScored) {
    ASSERT_EQ(der::maxGridCells % 256, 0u);
    const double lastFrame = static_cast<double>(der::maxGridCells / 256 - 1);
    Segments ref = speakers("S", 256, 0, 1, 0);
    ref[0].end = lastFrame;
    const DERResult r = der::compute(ref, {{"X", 0, lastFrame}}, 1.0, 0);
    EXPECT_EQ(r.mapping, (std::map<std::string, std::string>{{"X", "S0"}}));
    EXPECT_DOUBLE_EQ(r.miss, 255);
    EXPECT_DOUBLE_EQ(r.totalRefSpeech, lastFrame + 255);

    ref[0].end = lastFrame + 1;
    try {
        der::compute(ref, {{"X", 0, lastFrame}}, 1.0, 0);
        ADD_FAILURE() << "no error one frame past the bound";
    } catch (const DiarizerError& error) {
        EXPECT_NE(error.description().find("x 256 speakers is too large"), std::string::npos) << error.what();
    }
}

// The mapping and the overlap count grow with the speakers: up to maxSpeakers per side a file is scored; more
// speakers, or more speakers talking at once over the file than the overlap bound, are refused up front.
TEST(DiarizationDER, SpeakerWorkIsBounded) {
    const std::size_t most = der::maxSpeakers;
    // Every speaker of a side speaks its own one-second frame and the hypothesis matches the reference exactly.
    const Segments many = speakers("S", most, 0, 1, 1);
    const DERResult r = der::compute(many, many, 1.0, 0);
    EXPECT_EQ(r.der, 0.0);
    EXPECT_EQ(r.mapping.size(), most);

    struct Case {
        const char* name;
        Segments ref, hyp;
        std::string mentions;
    };
    const Case cases[] = {
        {"one reference speaker too many", speakers("S", most + 1, 0, 1, 1), many,
         "513 reference and 512 hypothesis speakers: at most 512 per side"},
        {"one hypothesis speaker too many", many, speakers("S", most + 1, 0, 1, 1), "513 hypothesis"},
        {"six thousand per side in ten seconds", speakers("S", 6000, 0, 10, 0), speakers("H", 6000, 0, 10, 0),
         "at most 512 per side"},
        // 512 x 512 pairs in every frame of 38.2 s at 10 ms: past a thousand million pairs.
        {"every pair talking at once", speakers("S", most, 0, 38.2, 0), speakers("H", most, 0, 38.2, 0),
         "overlapping speaker pairs"},
    };
    for (const Case& c : cases) {
        try {
            der::compute(c.ref, c.hyp, 0.01, 0);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed) << c.name;
            EXPECT_NE(error.description().find(c.mentions), std::string::npos) << c.name << ": " << error.what();
        }
    }
}

TEST(DERSpeakerSegment, EqualValuesHashEqually) {
    const DERSpeakerSegment a{"A", 0.0, 1.5}, b{"A", -0.0, 1.5}, c{"A", 0.0, 2.0}, d{"B", 0.0, 1.5};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<DERSpeakerSegment>{}(a), std::hash<DERSpeakerSegment>{}(b));
    std::unordered_set<DERSpeakerSegment> set{a, b, c, d};
    EXPECT_EQ(set.size(), 3u);
}

}  // namespace

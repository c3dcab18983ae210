// Log-mel front end: framing arithmetic, floors, window and filter bank values, pre-emphasis across chunks, and a
// comparison with an independent numpy implementation on speech made with espeak-ng.
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/AudioConverter.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"
#include "tests/foundation/audio/AudioTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using sonavex::AudioMelSpectrogram;
using Mode = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

namespace {

std::vector<float> noise(std::size_t n, unsigned seed, float amplitude = 0.3f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> out(n);
    for (auto& v : out) v = uniform(random);
    return out;
}

}  // namespace

TEST(MelSpectrogram, FrameCounts) {
    AudioMelSpectrogram mel;  // the streaming engines' configuration
    const auto signal = noise(16000, 1);
    auto centred = mel.computeFlatTransposed(signal);
    EXPECT_EQ(centred.melLength, 101);
    EXPECT_EQ(centred.numFrames, 101);
    EXPECT_EQ(centred.mel.size(), 101u * 128);

    AudioMelSpectrogram padded({.padTo = 16});
    auto flat = padded.computeFlat(signal);
    EXPECT_EQ(flat.melLength, 101);
    EXPECT_EQ(flat.numFrames, 112);
    for (int m = 0; m < 128; ++m)
        for (int i = 101; i < 112; ++i) ASSERT_EQ(flat.mel[static_cast<std::size_t>(m * 112 + i)], 0.0f);
    // The band-major and frame-major layouts hold the same values.
    auto transposed = padded.computeFlatTransposed(signal);
    for (int m = 0; m < 128; ++m)
        for (int i = 0; i < 101; ++i)
            ASSERT_EQ(flat.mel[static_cast<std::size_t>(m * 112 + i)], transposed.mel[static_cast<std::size_t>(i * 128 + m)]);

    struct Case { std::size_t samples; int frames; };
    for (const Case& c : {Case{511, 1}, Case{512, 1}, Case{672, 2}, Case{353, 1}, Case{352, 0}}) {
        auto result = mel.computeFlatTransposed(noise(c.samples, 2), 0.0f, Mode::prePadded);
        EXPECT_EQ(result.melLength, c.frames) << c.samples;
        EXPECT_EQ(result.numFrames, std::max(c.frames, 1)) << c.samples;
        if (c.frames == 0) {
            EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
        }
    }
}

TEST(MelSpectrogram, EmptyChunks) {
    AudioMelSpectrogram mel;
    const std::vector<float> empty;
    for (const auto& result : {mel.computeFlat(empty), mel.computeFlatTransposed(empty),
                               mel.computeFlatTransposed(empty, 0.0f, Mode::center, 10)}) {
        EXPECT_EQ(result.mel, std::vector<float>(128, 0.0f));
        EXPECT_EQ(result.melLength, 0);
        EXPECT_EQ(result.numFrames, 1);
    }
    EXPECT_TRUE(mel.compute(empty).mel.empty());
    EXPECT_EQ(mel.compute(empty).melLength, 0);
    EXPECT_TRUE(mel.compute(noise(200, 3)).mel.empty());  // (200 − 400) / 160 + 1 = 0
    EXPECT_EQ(mel.compute(noise(399, 3)).melLength, 1);   // (399 − 400) / 160 truncates to 0
}

TEST(MelSpectrogram, FloorsOfSilenceAndOfFramesPastTheSignal) {
    AudioMelSpectrogram mel;
    const auto signal = noise(1600, 4);
    auto result = mel.computeFlatTransposed(signal, 0.0f, Mode::center, 40);  // natural count: 11
    EXPECT_EQ(result.melLength, 40);
    for (int i = 20; i < 40; ++i)
        for (int m = 0; m < 128; ++m) ASSERT_FLOAT_EQ(result.mel[static_cast<std::size_t>(i * 128 + m)], -16.635532f);
    // Fewer frames than the signal holds are allowed too.
    EXPECT_EQ(mel.computeFlatTransposed(signal, 0.0f, Mode::center, 3).mel.size(), 3u * 128);

    AudioMelSpectrogram clamped({.nMels = 64,
                                 .winLength = 512,
                                 .preemph = 0.0f,
                                 .logFloor = 1e-10f,
                                 .logFloorMode = Floor::clamped,
                                 .windowPeriodic = true});
    auto silent = clamped.computeFlatTransposed(std::vector<float>(8000, 0.0f));
    ASSERT_EQ(silent.melLength, 51);
    for (float v : silent.mel) ASSERT_FLOAT_EQ(v, -23.02585f);

    // Without a DFT of that length, every band of every frame is the log of the floor.
    AudioMelSpectrogram noDft({.nMels = 40, .nFFT = 400});
    EXPECT_FALSE(noDft.hasFftSetup());
    for (float v : noDft.computeFlat(signal).mel) ASSERT_FLOAT_EQ(v, -16.635532f);
}

// The window and filter-bank maths are tested with Platform/dsp's builders; here, the tables this front end sets up.
TEST(MelSpectrogram, WindowAndFilterBankTables) {
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(0, true).empty());
    EXPECT_TRUE(AudioMelSpectrogram::createHannWindow(-3, false).empty());
    AudioMelSpectrogram mel;
    EXPECT_EQ(mel.getHannWindow(), AudioMelSpectrogram::createHannWindow(400, false));
    const auto& bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    for (const auto& row : bank) ASSERT_EQ(row.size(), 257u);
    EXPECT_EQ(mel.fMax(), 8000.0f);
    for (std::size_t m = 0; m < bank.size(); ++m) {
        float total = 0;
        for (float w : bank[m]) total += w;
        ASSERT_GT(total, 0.0f) << m;
    }
    EXPECT_EQ(mel.melFilterbankFlat()[5 * 257 + 7], bank[5][7]);
}

TEST(MelSpectrogram, PreEmphasisContinuesAcrossChunks) {
    // A window as long as the DFT, so each frame's first sample is inside it.
    AudioMelSpectrogram mel({.winLength = 512});
    const auto signal = noise(8000, 5);
    const auto whole = mel.computeFlatTransposed(signal, 0.0f, Mode::prePadded);
    // A window starting at frame 10 with the previous raw sample gives the whole signal's frames 10 onwards.
    const std::size_t start = 10 * 160;
    const std::vector<float> tail(signal.begin() + start, signal.end());
    const auto part = mel.computeFlatTransposed(tail, signal[start - 1], Mode::prePadded);
    ASSERT_EQ(part.melLength, whole.melLength - 10);
    for (std::size_t i = 0; i < part.mel.size(); ++i) ASSERT_EQ(part.mel[i], whole.mel[10 * 128 + i]) << i;
    // Centred, the chunk's first sample sits mid-window in frame 0, so the previous sample changes that frame.
    const auto carried = mel.computeFlatTransposed(tail, signal[start - 1]);
    const auto fresh = mel.computeFlatTransposed(tail, 0.0f);
    EXPECT_NE(std::vector<float>(fresh.mel.begin(), fresh.mel.begin() + 128),
              std::vector<float>(carried.mel.begin(), carried.mel.begin() + 128));
}

TEST(MelSpectrogram, WholeSignalMatrixPlacesTheWindowAtTheFrameStart) {
    AudioMelSpectrogram mel({.nMels = 80, .preemph = 0.0f});
    const auto signal = noise(4000, 6);
    const auto matrix = mel.compute(signal);
    ASSERT_EQ(matrix.mel.size(), 1u);
    ASSERT_EQ(matrix.mel[0].size(), 80u);
    EXPECT_EQ(matrix.melLength, (4000 - 400) / 160 + 1);
    // Frame i of the matrix equals the pre-padded flat frame of a signal shifted so the window sits at the start of
    // the DFT frame: prepend the centring offset of zeros.
    std::vector<float> shifted(56, 0.0f);
    shifted.insert(shifted.end(), signal.begin(), signal.end());
    const auto flat = mel.computeFlatTransposed(shifted, 0.0f, Mode::prePadded);
    for (int i = 0; i < 5; ++i)
        for (int m = 0; m < 80; ++m)
            ASSERT_NEAR(matrix.mel[0][static_cast<std::size_t>(m)][static_cast<std::size_t>(i)],
                        flat.mel[static_cast<std::size_t>(i * 80 + m)], 1e-4);
}

TEST(MelSpectrogram, MatchesNumpyReferenceOnSpeech) {
    if (!audiotest::haveProgram("espeak-ng")) GTEST_SKIP() << "espeak-ng is not installed";
    if (audiotest::run("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "numpy is not installed";
    const char* root = std::getenv("SONAVEX_SOURCE_DIR");
    ASSERT_NE(root, nullptr);
    const std::string script = std::string(root) + "/tests/foundation/audio/peers/log_mel.py";
    platform::fs::TemporaryDirectory dir("mel-peer");
    const auto wav = dir.path() / "speech.wav";
    ASSERT_EQ(audiotest::run("espeak-ng -w '" + wav.string() +
                             "' 'The quick brown fox jumps over the lazy dog. Seven slow sheep.'").status, 0);
    const auto speech = sonavex::AudioConverter().resampleAudioFile(wav);
    ASSERT_GT(speech.size(), 16000u);

    struct Config {
        int nMels, nFFT, hop, win;
        float preemph, floor;
        Floor mode;
        bool periodic;
    };
    for (const Config& c : {Config{128, 512, 160, 400, 0.97f, 5.9604645e-8f, Floor::additive, false},
                            Config{80, 512, 160, 512, 0.0f, 1e-10f, Floor::clamped, true}}) {
        AudioMelSpectrogram mel({.nMels = c.nMels,
                                 .nFFT = c.nFFT,
                                 .hopLength = c.hop,
                                 .winLength = c.win,
                                 .preemph = c.preemph,
                                 .logFloor = c.floor,
                                 .logFloorMode = c.mode,
                                 .windowPeriodic = c.periodic});
        const auto ours = mel.computeFlatTransposed(speech);
        const auto in = dir.path() / "in.f32", out = dir.path() / "out.f32";
        audiotest::writeRawFloats(in, speech);
        char floorText[64];
        std::snprintf(floorText, sizeof floorText, "%.9g", static_cast<double>(c.floor));
        const auto ran = audiotest::run("/usr/bin/python3 '" + script + "' '" + in.string() + "' '" + out.string() +
                                        "' 16000 " + std::to_string(c.nMels) + " " + std::to_string(c.nFFT) + " " +
                                        std::to_string(c.hop) + " " + std::to_string(c.win) + " " +
                                        std::to_string(c.preemph) + " " + floorText + " " +
                                        (c.mode == Floor::additive ? "additive" : "clamped") + " " +
                                        (c.periodic ? "periodic" : "symmetric"));
        ASSERT_EQ(ran.status, 0) << ran.output;
        const auto reference = audiotest::readRawFloats(out);
        ASSERT_EQ(reference.size(), ours.mel.size());
        // Single against double precision: within 0.002 (natural log) wherever the band holds real energy, and
        // within 0.01 near the floor, where float rounding noise of the transform weighs more.
        double worstLoud = 0, worstQuiet = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const double difference = std::fabs(static_cast<double>(ours.mel[i]) - reference[i]);
            if (reference[i] > -9.0f) worstLoud = std::max(worstLoud, difference);
            else worstQuiet = std::max(worstQuiet, difference);
        }
        EXPECT_LT(worstLoud, 0.002) << c.nMels;
        EXPECT_LT(worstQuiet, 0.01) << c.nMels;
    }
}

TEST(MelSpectrogram, SingleFramesAndAppendedRowsMatchTheWholeComputation) {
    // With and without pre-emphasis, a window shorter than the DFT and one as long; frames at the start (padding and
    // the first sample), inside, at the end and forced past the signal.
    for (const float preemph : {0.97f, 0.0f}) {
        for (const int winLength : {400, 512}) {
            AudioMelSpectrogram mel({.winLength = winLength, .preemph = preemph});
            const auto signal = noise(4000, 9);
            const float last = 0.25f;
            const auto whole = mel.computeFlatTransposed(signal, last);
            const auto frames = static_cast<std::int64_t>(whole.melLength);
            std::vector<float> row(128), single(128);
            mel.loadCentered(signal.data(), signal.size(), last);
            for (const std::int64_t frame : {std::int64_t{0}, std::int64_t{1}, frames / 2, frames - 1, frames + 3}) {
                mel.centeredFrameInto(frame, row.data());
                mel.centeredFrameOf(signal.data(), signal.size(), last, frame, single.data());
                EXPECT_EQ(single, row) << "preemph " << preemph << " window " << winLength << " frame " << frame;
                if (frame < frames) {
                    EXPECT_EQ(row, std::vector<float>(whole.mel.begin() + frame * 128, whole.mel.begin() + (frame + 1) * 128));
                }
            }

            // Appended rows are the leading rows of the pre-padded computation, after what the buffer held.
            const auto padded = mel.computeFlatTransposed(signal, last, Mode::prePadded, 7);
            std::vector<float> buffer(5, -1.0f);
            mel.appendTransposed(signal.data(), signal.size(), last, Mode::prePadded, 7, buffer);
            ASSERT_EQ(buffer.size(), 5u + 7u * 128u);
            EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.begin() + 5), std::vector<float>(5, -1.0f));
            EXPECT_EQ(std::vector<float>(buffer.begin() + 5, buffer.end()),
                      std::vector<float>(padded.mel.begin(), padded.mel.begin() + 7 * 128));
        }
    }
}

TEST(MelSpectrogram, LongSignalsLeaveBoundedScratchAndKeepEveryFrame) {
    // Ten seconds: several of the blocks a transform loads at a time. Every frame, across block boundaries and past
    // the end of the signal, is the one computed straight from the samples; and what the instance keeps afterwards
    // is far below a copy of the signal (a whole recording once left a padded copy of itself behind).
    const auto signal = noise(10 * 16000 + 123, 5);
    const std::size_t signalBytes = signal.size() * sizeof(float);
    const float last = -0.5f;
    for (const float preemph : {0.97f, 0.0f}) {
        AudioMelSpectrogram mel({.preemph = preemph});
        std::vector<float> expected(128);
        auto expectFrames = [&](const std::vector<float>& rows, std::int64_t frames, const char* what) {
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(frames) * 128u) << what;
            for (std::int64_t i = 0; i < frames; ++i) {
                mel.centeredFrameOf(signal.data(), signal.size(), last, i, expected.data());
                ASSERT_EQ(std::vector<float>(rows.begin() + i * 128, rows.begin() + (i + 1) * 128), expected)
                    << what << " preemph " << preemph << " frame " << i;
            }
        };

        // Loading the whole signal keeps it, until the next transform gives it back.
        mel.loadCentered(signal.data(), signal.size(), last);
        EXPECT_GT(mel.retainedScratchBytes(), signalBytes);

        const auto transposed = mel.computeFlatTransposed(signal, last, Mode::center, 1450);  // 448 frames past the end
        EXPECT_LT(mel.retainedScratchBytes(), signalBytes / 4);
        expectFrames(transposed.mel, 1450, "transposed");

        const auto flat = mel.computeFlat(signal, last);
        EXPECT_LT(mel.retainedScratchBytes(), signalBytes / 4);
        std::vector<float> rows(flat.mel.size());
        for (int i = 0; i < flat.numFrames; ++i)
            for (std::size_t m = 0; m < 128; ++m)
                rows[static_cast<std::size_t>(i) * 128 + m] = flat.mel[m * static_cast<std::size_t>(flat.numFrames) + i];
        expectFrames(rows, flat.numFrames, "band-major");

        std::vector<float> appended;
        mel.appendTransposed(signal.data(), signal.size(), last, Mode::center, 1001, appended);
        EXPECT_LT(mel.retainedScratchBytes(), signalBytes / 4);
        expectFrames(appended, 1001, "appended");

        // Pre-padded framing has no single-frame form: its appended rows are the transform's leading rows.
        const auto prePadded = mel.computeFlatTransposed(signal, last, Mode::prePadded);
        EXPECT_LT(mel.retainedScratchBytes(), signalBytes / 4);
        appended.clear();
        mel.appendTransposed(signal.data(), signal.size(), last, Mode::prePadded, prePadded.melLength, appended);
        EXPECT_EQ(appended, prePadded.mel);
    }
}

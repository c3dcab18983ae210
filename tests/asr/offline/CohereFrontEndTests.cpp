// The Cohere front end against a double-precision numpy reference (and torchaudio's Slaney bank when installed),
// its edge cases and refused settings, and the configuration tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <sys/wait.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/offline/CohereAsrConfig.hpp"
#include "Sonavex/asr/offline/CohereMelSpectrogram.hpp"
#include "tests/support/ExpectError.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Language = CohereAsrConfig::Language;

// These settings are shared by the tests: 16 kHz audio, a 400-sample window, a 160-sample hop and
// 128 bands up to 8 kHz. Each test copies them and changes only the fields it tests.
CohereMelSpectrogram::Config pipelineConfig() {
    CohereMelSpectrogram::Config config;
    config.sampleRate = 16000;
    config.winLength = 400;
    config.hopLength = 160;
    config.nMels = 128;
    config.fMin = 0;
    config.fMax = 8000;
    config.preemph = 0.97f;
    config.magPower = 2;
    config.logZeroGuard = 5.9604645e-8f;
    config.cmvnEpsilon = 1e-5f;
    return config;
}

struct Ran {
    // Stays -1 when the pipe cannot open or the child does not exit normally.
    int status = -1;
    std::string output;
};

Ran run(const std::string& command) {
    Ran ran;
    // Stderr is merged into the output, so a failing script's message shows in the assertion text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
    const int status = pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// The build names the peers' folder, so the program finds them whatever its working directory and environment.
std::string peer(const std::string& name) { return std::string(SONAVEX_COHERE_PEERS_DIR) + "/" + name; }

// Reads native-order doubles until a full read fails; a trailing partial value is dropped.
std::vector<double> readDoubles(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<double> values;
    double v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
    return values;
}

// Two tones, a sweep and a little deterministic noise.
std::vector<float> testSignal(size_t samples) {
    std::vector<float> out(samples);
    // A linear congruential generator with a fixed seed gives the same samples on every run. The
    // top 24 bits over 2^24 give [0, 1), shifted and scaled to ±0.01.
    uint32_t state = 12345;
    for (size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / 16000.0;
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        // A 440 Hz tone at 0.3 plus a sweep at 0.2 whose frequency term starts at 200 Hz and rises
        // with t.
        out[n] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                    0.2 * std::sin(2 * std::numbers::pi * (200 + 1500 * t) * t) + noise);
    }
    return out;
}

TEST(CohereAsrConfig, LanguagesAndPrompt) {
    const auto all = Language::allCases();
    // There are 14 languages, in a fixed order from "en" to "ko".
    ASSERT_EQ(all.size(), 14u);
    EXPECT_EQ(all.front().rawValue(), "en");
    EXPECT_EQ(all.back().rawValue(), "ko");
    EXPECT_EQ(Language::fromRawValue(std::string_view("de")), Language(Language::german));
    // Raw values are matched case-sensitively, so "EN" is rejected.
    EXPECT_FALSE(Language::fromRawValue(std::string_view("EN")));
    EXPECT_EQ(Language(Language::spanish).tokenId(), 169);
    EXPECT_EQ(Language(Language::korean).englishName(), "Korean");
    EXPECT_EQ(Language(Language::english).promptSequence(),
              (std::array<int64_t, 10>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
}

TEST(CohereMelSpectrogram, RefusesSettingsItCannotRun) {
    struct Case {
        int64_t win, hop, mels;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {400, 0, 128, "hopLength must be positive, got 0"},
        {1, 160, 128, "winLength must be at least 2, got 1"},
        {400, 160, -1, "nMels must not be negative, got -1"},
        {3, 160, 8, "winLength 3 needs an FFT of 4 points, which has no set-up"},
        // A window that would need gigabytes of filter bank, or overflow the FFT size, is refused.
        {int64_t{1} << 30, 160, 128, "winLength must be at most 65536, got 1073741824"},
        {std::numeric_limits<int64_t>::max(), 160, 128, "winLength must be at most 65536, got 9223372036854775807"},
        {65537, 160, 128, "winLength must be at most 65536, got 65537"},
    };
    // Each setting must throw invalidInput with the exact message, including the value as given,
    // even int64 max.
    for (const auto& c : cases) {
        auto config = pipelineConfig();
        config.winLength = c.win;
        config.hopLength = c.hop;
        config.nMels = c.mels;
        testing::expectError<CohereAsrError>([&] { CohereMelSpectrogram mel(config); },
                                             CohereAsrError::Kind::invalidInput, "Invalid input: " + c.detail);
    }
    auto config = pipelineConfig();
    // A 400-sample window is rounded up to a 512-point FFT; 65536 is accepted as its own size.
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 512);
    config.winLength = 65536;
    EXPECT_EQ(CohereMelSpectrogram(config).nFFT(), 65536);
    config.winLength = 512;
    CohereMelSpectrogram full(config);
    EXPECT_EQ(full.nFFT(), 512);
    // With the window as long as the FFT there is no padding, and the window's own first point is
    // 0.
    EXPECT_EQ(full.paddedWindow().front(), 0.0f);
    config.winLength = 400;
    CohereMelSpectrogram padded(config);
    EXPECT_EQ(padded.paddedWindow()[55], 0.0f);  // (512 − 400) / 2 zeros before the window
    EXPECT_EQ(padded.paddedWindow()[56], 0.0f);  // the window's own first point
    EXPECT_GT(padded.paddedWindow()[57], 0.0f);
}

TEST(CohereMelSpectrogram, EdgeCases) {
    CohereMelSpectrogram mel(pipelineConfig());
    // Shorter than one hop: one frame per band, all zeros.
    auto out = mel.compute(std::vector<float>(100, 0.5f));
    EXPECT_EQ(out.validFrames, 0);
    ASSERT_EQ(out.mel.size(), 128u);
    EXPECT_EQ(out.mel[0], std::vector<float>(1, 0.0f));
    // Exactly one hop: the one valid frame keeps its log-mel value (no normalisation), the last frame is 0.
    out = mel.compute(testSignal(160));
    EXPECT_EQ(out.validFrames, 1);
    EXPECT_EQ(out.mel[10].size(), 2u);
    EXPECT_NE(out.mel[10][0], 0.0f);
    EXPECT_LT(out.mel[10][0], 10.0f);
    EXPECT_EQ(out.mel[10][1], 0.0f);
    // A negative sample count gives no valid frames.
    EXPECT_EQ(mel.validFrameCount(-5), 0);

    // Digital silence is one value per band: it normalises to exactly 0, as the mean equals that value.
    out = mel.compute(std::vector<float>(16000 * 35, 0.0f));
    EXPECT_EQ(out.validFrames, 3500);
    for (const auto& band : out.mel) EXPECT_EQ(band, std::vector<float>(3501, 0.0f));

    // Pre-emphasis off, or a single sample, leaves the audio as it is.
    auto config = pipelineConfig();
    config.preemph = 0;
    CohereMelSpectrogram flat(config);
    const auto single = mel.compute({0.5f});
    const auto singleFlat = flat.compute({0.5f});
    // A single sample has nothing before it, so pre-emphasis at 0.97 and at 0 give the same
    // result.
    EXPECT_EQ(single.mel, singleFlat.mel);

    // padOrTruncate: 2001 columns become 3500 (zeros appended); the length is min(3500, valid).
    std::vector<std::vector<float>> matrix(2, std::vector<float>(2001, 1.0f));
    // Column 2000 is copied even though it lies past the valid length, so it keeps its 1.0; only
    // appended columns are 0.
    auto [fitted, length] = CohereMelSpectrogram::padOrTruncate(matrix, 2000, 3500);
    EXPECT_EQ(length, 2000);
    EXPECT_EQ(fitted[1].size(), 3500u);
    EXPECT_EQ(fitted[1][2000], 1.0f);
    EXPECT_EQ(fitted[1][2001], 0.0f);
    // 4000 columns are cut to 3500, and the length is min(3500, 3999) = 3500.
    auto [cut, cutLength] = CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>>(1, std::vector<float>(4000, 2.0f)), 3999, 3500);
    EXPECT_EQ(cut[0].size(), 3500u);
    EXPECT_EQ(cutLength, 3500);
    // An empty matrix gives a length of 0.
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 10, 3500).second, 0);

    // A band whose triangle holds no bin stays empty: ln(guard) where no normalisation runs.
    const auto bank = CohereMelSpectrogram::slaneyMelFilter(16000, 512, 256, 0, 8000);
    const auto empty = std::find_if(bank.begin(), bank.end(), [](const std::vector<float>& row) {
        return std::all_of(row.begin(), row.end(), [](float w) { return w == 0.0f; });
    });
    ASSERT_NE(empty, bank.end());
    config = pipelineConfig();
    config.nMels = 256;
    // A window of 400 still means a 512-point FFT, so this bank matches the one searched above.
    // With one valid frame no normalisation runs, leaving ln(guard).
    CohereMelSpectrogram narrow(config);
    EXPECT_EQ(narrow.compute(testSignal(160)).mel[static_cast<size_t>(empty - bank.begin())][0],
              std::log(config.logZeroGuard));
}

TEST(CohereMelSpectrogram, PeersAreFoundFromAnyWorkingDirectory) {
    // The test moves to an unrelated directory and unsets SONAVEX_SOURCE_DIR, so only the built-in
    // path can find the scripts.
    platform::fs::TemporaryDirectory dir("cohere-elsewhere");
    const fs::path before = fs::current_path();
    platform::env::ScopedEnv noSource("SONAVEX_SOURCE_DIR", std::nullopt);
    fs::current_path(dir.path());
    const bool found = fs::is_regular_file(peer("cohere_mel.py")) && fs::is_regular_file(peer("slaney_fbank.py"));
    // The old directory is restored before the check, so a failure leaves later tests in the usual
    // working directory.
    fs::current_path(before);
    EXPECT_TRUE(found) << peer("cohere_mel.py");
}

// The test is skipped without numpy. 24000 samples (1.5 s) are written as raw float32 for the
// script, which prints the valid-frame count and writes band-major doubles.
TEST(CohereMelSpectrogram, MatchesTheDoublePrecisionReference) {
    if (run("/usr/bin/python3 -c 'import numpy'").status != 0) GTEST_SKIP() << "numpy is not installed";
    platform::fs::TemporaryDirectory dir("cohere-mel");
    const auto audio = testSignal(24000);
    const auto in = dir.path() / "in.f32", out = dir.path() / "out.f64";
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
    }
    struct Variant {
        int64_t win;
        float preemph, magPower;
    };
    // Two variants: a padded 400-sample window with pre-emphasis and power 2, and a full
    // 512-sample window with neither, at power 1.
    for (const Variant v : {Variant{400, 0.97f, 2.0f}, Variant{512, 0.0f, 1.0f}}) {
        auto config = pipelineConfig();
        config.winLength = v.win;
        config.preemph = v.preemph;
        config.magPower = v.magPower;
        CohereMelSpectrogram mel(config);
        const auto ours = mel.compute(audio);
        char command[1024];
        // %.9g prints each float with enough digits to keep its exact float32 value.
        std::snprintf(command, sizeof command, "/usr/bin/python3 '%s' '%s' '%s' 16000 %lld 160 128 0 8000 %.9g %.9g %.9g %.9g",
                      peer("cohere_mel.py").c_str(), in.c_str(), out.c_str(), static_cast<long long>(v.win),
                      double(v.preemph), double(v.magPower), double(config.logZeroGuard), double(config.cmvnEpsilon));
        const auto ran = run(command);
        ASSERT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(std::stoll(ran.output), ours.validFrames);
        // The reference is band-major: band b, frame t sits at b * frames + t.
        const auto reference = readDoubles(out);
        const size_t frames = ours.mel[0].size();
        ASSERT_EQ(reference.size(), 128 * frames);
        double worst = 0;
        for (size_t b = 0; b < 128; ++b) {
            for (size_t t = 0; t < frames; ++t) {
                worst = std::max(worst, std::fabs(double(ours.mel[b][t]) - reference[b * frames + t]));
            }
        }
        // Normalised log-mel values are of order 1; single precision stays within about 5e-4 of the reference.
        EXPECT_LT(worst, 2e-3) << "window " << v.win;
    }
}

// Exit status 3 is the script's sign that torchaudio is missing, so the test is skipped rather
// than failed.
TEST(CohereMelSpectrogram, SlaneyBankMatchesTorchaudio) {
    platform::fs::TemporaryDirectory dir("cohere-fbank");
    const auto out = dir.path() / "bank.f64";
    const auto ran = run("/usr/bin/python3 '" + peer("slaney_fbank.py") + "' '" + out.string() + "' 16000 512 128 0 8000");
    if (ran.status == 3) GTEST_SKIP() << "torchaudio is not installed";
    ASSERT_EQ(ran.status, 0) << ran.output;
    const auto reference = readDoubles(out);
    const auto bank = CohereMelSpectrogram::slaneyMelFilter(16000, 512, 128, 0, 8000);
    // A 512-point FFT has 257 bins, so the bank is 128 rows of 257 weights, each compared to
    // within 1e-5.
    ASSERT_EQ(reference.size(), 128u * 257u);
    for (size_t b = 0; b < 128; ++b) {
        for (size_t k = 0; k < 257; ++k) EXPECT_NEAR(bank[b][k], reference[b * 257 + k], 1e-5) << b << "," << k;
    }
}

}  // namespace
}  // namespace sonavex

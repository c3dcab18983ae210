// Voice cloning on the synthetic Mimi encoders: recordings made by sox, voice files, the encoder and projection
// choice per pack (the projection checked against numpy), and a cloned voice spoken by the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/pocket/PocketTtsManager.hpp"
#include "Sonavex/tts/pocket/PocketTtsVoiceCloner.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/tts/pocket/PocketHubFixture.hpp"

namespace sonavex::testing {
namespace {

namespace fs = std::filesystem;
namespace Cloner = PocketTtsVoiceCloner;
using testsupport::SyntheticPocketTts;

// Runs the call and, when caughtError yields a PocketTTSError, requires the processingFailed kind
// and this exact detail text.
template <class F>
void expectProcessingFailed(F&& call, const std::string& detail) {
    if (auto e = caughtError<PocketTTSError>(std::forward<F>(call))) {
        EXPECT_EQ(e->kind(), PocketTTSError::Kind::processingFailed);
        EXPECT_EQ(e->detail(), detail);
    }
}

// Samples exactly representable in half precision, so both encoders give the same values.
std::vector<float> ramp(size_t n) {
    std::vector<float> s(n);
    // Each sample is (k mod 512 − 256) / 512, so values step by 1/512 from −0.5 up to 255/512 and
    // repeat every 512 samples: k = 0 gives −0.5, k = 256 gives 0, k = 511 gives 0.498046875.
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<float>(static_cast<int>(k % 512) - 256) / 512.0f;
    return s;
}

class PocketCloningTest : public PocketHubTest {
protected:
    // A recording made by sox; skipped when sox is missing.
    fs::path record(const std::string& name, const std::string& arguments) {
        // The path goes into the shell command inside single quotes; the recording length is
        // picked by file name: 0.99 s for short.wav, 15 s for long.wav and 3 s for anything else.
        const fs::path file = temp.path() / name;
        const std::string command = "sox -n " + arguments + " '" + file.string() + "' synth " +
                                    (name == "short.wav" ? "0.99" : name == "long.wav" ? "15" : "3") +
                                    " sine 440 vol 0.5 >/dev/null 2>&1";
        // A non-zero exit, such as sox not being installed, yields an empty path, which the tests
        // read as a reason to skip.
        if (std::system(command.c_str()) != 0) return {};
        return file;
    }
    std::unique_ptr<PocketTtsManager> manager(PocketTtsLanguage language) {
        // Every manager speaks as "narrator" and uses the fixture's caller folder, so managers
        // made in one test share what was fetched to disk.
        return std::make_unique<PocketTtsManager>("narrator", language, caller);
    }
};

TEST_F(PocketCloningTest, RecordingsAndDurations) {
    auto m = manager(PocketTtsLanguage::english);
    EXPECT_FALSE(m->isVoiceCloningAvailable());  // nothing on disk before the models are loaded
    // Only the stereo path is checked for a skip, because all three recordings need sox.
    const fs::path stereo = record("stereo.wav", "-r 44100 -c 2"), shortOne = record("short.wav", "-r 24000 -c 1"),
                   longOne = record("long.wav", "-r 24000 -c 1");
    if (stereo.empty()) GTEST_SKIP() << "sox is not installed";
    EXPECT_EQ(m->cloneVoice(stereo).promptLength, 38);  // 3 s at 44.1 kHz stereo, mixed and resampled
    // 15 s is 360000 samples, or 187.5 frames of 1920, which is cut to the 125-frame ceiling that
    // voice files also keep.
    EXPECT_EQ(m->cloneVoice(longOne).promptLength, 125);
    // 0.99 s is below the minimum, but the message rounds it to one decimal and so shows 1.0s.
    expectProcessingFailed([&] { m->cloneVoice(shortOne); }, "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");

    // 24000 samples over 1920 per frame is 12.5, rounded up to 13 frames, as with 3 s at 44.1 kHz
    // becoming 37.5 and then 38.
    const PocketTtsVoiceData exact = m->cloneVoice(ramp(24000));
    EXPECT_EQ(exact.promptLength, 13);
    EXPECT_EQ(exact.audioPrompt.size(), 13u * 1024);
    // A cloned voice carries its audio prompt and no cache snapshot.
    EXPECT_FALSE(exact.cacheSnapshot);
    // English: the shared float16 encoder, read through its padded rows, no reprojection.
    const std::vector<float> samples = ramp(24000);
    // Frame f, value j holds sample f·1920 + j; here that is sample 9607.
    EXPECT_EQ(exact.audioPrompt[5 * 1024 + 7], samples[5 * 1920 + 7]);
    // The index maps to sample 12·1920 + 1023 = 24063, past the last of the 24000 samples.
    EXPECT_EQ(exact.audioPrompt[12 * 1024 + 1023], 0.0f);  // beyond the recording: silence
    // One sample short of a full second is refused, even though it is also shown as 1.0s.
    expectProcessingFailed([&] { m->cloneVoice(ramp(23999)); }, "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    expectProcessingFailed([&] { m->cloneVoice(std::vector<float>{}); }, "Audio too short for voice cloning: 0.0s (minimum 1.0s required)");
    platform::fs::writeFile(temp.path() / "empty.wav", "");
    // A zero-byte .wav fails at loading, before any length check, so only the message prefix is
    // fixed.
    if (auto e = caughtError<PocketTTSError>([&] { m->cloneVoice(temp.path() / "empty.wav"); })) {
        EXPECT_TRUE(e->detail().starts_with("Failed to load audio file: ")) << e->detail();
    }
    // Cloning becomes available only once initialize() has put the models on disk.
    m->initialize();
    EXPECT_TRUE(m->isVoiceCloningAvailable());
}

TEST_F(PocketCloningTest, VoiceFiles) {
    auto m = manager(PocketTtsLanguage::english);
    // 5 s is 120000 samples, which is 62.5 frames, rounded up to 63.
    const PocketTtsVoiceData voice = m->cloneVoice(ramp(5 * 24000));
    EXPECT_EQ(voice.promptLength, 63);
    const fs::path file = temp.path() / "voice.bin";
    // The file starts with other content, so saving must replace it rather than append.
    platform::fs::writeFile(file, "old");
    m->saveClonedVoice(voice, file);
    // 63 frames × 1024 floats × 4 bytes, with no header.
    EXPECT_EQ(platform::fs::fileSize(file), 63u * 4096);
    const PocketTtsVoiceData back = m->loadClonedVoice(file);
    EXPECT_EQ(back.promptLength, 63);
    EXPECT_EQ(back.audioPrompt, voice.audioPrompt);

    // The size check works on whole floats: 3 bytes hold none, 0 bytes hold none, and 4100 bytes
    // hold 1025, none of which is a multiple of 1024.
    const std::vector<std::pair<size_t, std::string>> bad{
        {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {3, "Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)"},
        {4100, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
        {126 * 4096, "Voice file too large: 126 frames (max 125)"},
    };
    for (const auto& [size, detail] : bad) {
        platform::fs::writeFile(file, std::string(size, '\0'));
        expectProcessingFailed([&] { m->loadClonedVoice(file); }, detail);
    }
    // 4097 bytes hold 1024 whole floats and one stray byte, which is dropped, giving one frame.
    platform::fs::writeFile(file, std::string(4097, '\0'));
    EXPECT_EQ(m->loadClonedVoice(file).promptLength, 1);
    // A file that does not exist throws, with no particular error kind required.
    EXPECT_THROW(m->loadClonedVoice(temp.path() / "missing.bin"), std::exception);
}

// The projection a 24-layer pack applies to the shared encoder's output, computed again by numpy.
std::vector<float> numpyReprojection(const fs::path& folder, const std::vector<float>& conditioning) {
    // 32768 = 1024 × 32; the script reads both tables as 1024 rows by 32 columns.
    std::vector<float> pinv(32768), target(32768);
    for (int64_t k = 0; k < 32768; ++k) {
        pinv[static_cast<size_t>(k)] = SyntheticPocketTts::projectionValue(k, false);
        target[static_cast<size_t>(k)] = SyntheticPocketTts::projectionValue(k, true);
    }
    platform::fs::writeFile(folder / "c.f32", testsupport::floatBytes(conditioning));
    platform::fs::writeFile(folder / "p.f32", testsupport::floatBytes(pinv));
    platform::fs::writeFile(folder / "t.f32", testsupport::floatBytes(target));
    // The conditioning is multiplied by p and then by t transposed, so the N × 1024 input goes
    // through N × 32 and comes back as N × 1024.
    const std::string script =
        "import numpy as np, sys\n"
        "d = sys.argv[1]\n"
        "c = np.fromfile(d + '/c.f32', dtype=np.float32).reshape(-1, 1024)\n"
        "p = np.fromfile(d + '/p.f32', dtype=np.float32).reshape(1024, 32)\n"
        "t = np.fromfile(d + '/t.f32', dtype=np.float32).reshape(1024, 32)\n"
        "((c @ p) @ t.T).astype(np.float32).tofile(d + '/r.f32')\n";
    platform::fs::writeFile(folder / "reproject.py", script);
    const std::string command = "/usr/bin/python3 '" + (folder / "reproject.py").string() + "' '" + folder.string() + "'";
    // Failure of python3 or numpy gives an empty result, which the caller turns into a skip.
    if (std::system(command.c_str()) != 0) return {};
    const std::string bytes = platform::fs::readFile(folder / "r.f32");
    // The output has one float for every four bytes that the script wrote.
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

TEST_F(PocketCloningTest, EncoderAndProjectionPerPack) {
    // 48000 samples give 25 frames, as the assertion on the projected prompt confirms.
    const std::vector<float> samples = ramp(2 * 24000);
    // A 24-layer pack with its own encoder: pack-local, no projection.
    auto german = manager(PocketTtsLanguage::german24L);
    german->initialize();
    const PocketTtsVoiceData local = german->cloneVoice(samples);
    EXPECT_EQ(german->modelStore().mimiEncoder()->bundlePath().filename(), "mimi_encoderv3.mlmodelc");
    // With its own encoder the pack copies samples through just as English does: frame 3, value 5
    // is sample 3·1920 + 5.
    EXPECT_EQ(local.audioPrompt[3 * 1024 + 5], samples[3 * 1920 + 5]);

    // The same pack when its own encoder cannot be fetched: the shared one, then the pack's projection.
    const fs::path other = temp.path() / "other";
    // A separate, empty caller folder makes this manager fetch its own files instead of reusing
    // the ones above.
    auto fallback = std::make_unique<PocketTtsManager>("narrator", PocketTtsLanguage::german24L, other);
    fallback->initialize();
    // The 404 is set up after initialize() and is still seen by cloneVoice, so the pack's encoder
    // is requested when cloning and the shared v2 encoder takes over.
    hub.addFault("mimi_encoderv3", LoopbackHub::Fault::status(404), 100);
    const PocketTtsVoiceData projected = fallback->cloneVoice(samples);
    EXPECT_EQ(fallback->modelStore().mimiEncoder()->bundlePath().filename(), "mimi_encoderv2.mlmodelc");
    ASSERT_EQ(projected.promptLength, 25);
    // Before initialize(): a 24-layer pack with the shared encoder finds the pack on disk and projects the same way;
    // with no pack there it refuses rather than cloning an unprojected voice.
    auto early = std::make_unique<PocketTtsManager>("narrator", PocketTtsLanguage::german24L, other);
    // This manager uses the same folder, which the fallback manager has already filled, so it
    // projects without initialize().
    EXPECT_EQ(early->cloneVoice(samples).audioPrompt, projected.audioPrompt);
    auto fresh = std::make_unique<PocketTtsManager>("narrator", PocketTtsLanguage::german24L, temp.path() / "fresh");
    expectProcessingFailed([&] { fresh->cloneVoice(samples); },
                           "Voice cloning for german_24l needs the language pack's speaker projection; call "
                           "initialize() first.");

    // The German pack's own encoder gives the shared encoder's values for these half-precision
    // samples, so its unprojected prompt is the right input for the numpy projection.
    const std::vector<float> expected = numpyReprojection(temp.path(), local.audioPrompt);
    if (expected.empty()) GTEST_SKIP() << "python3-numpy is not installed";
    ASSERT_EQ(expected.size(), projected.audioPrompt.size());
    for (size_t k = 0; k < expected.size(); ++k)
        ASSERT_NEAR(projected.audioPrompt[k], expected[k], 1e-5 + 1e-4 * std::fabs(expected[k])) << k;

    // English never projects.
    auto english = manager(PocketTtsLanguage::english);
    english->initialize();
    // The English output matches the unprojected German prompt value for value.
    EXPECT_EQ(english->cloneVoice(samples).audioPrompt, local.audioPrompt);
}

TEST_F(PocketCloningTest, ACloneIsSpoken) {
    auto m = manager(PocketTtsLanguage::english);
    m->initialize();
    // One second gives a 13-frame prompt.
    const PocketTtsVoiceData voice = m->cloneVoice(ramp(24000));
    // Gets the number of tokens for the same normalized text that synthesis uses, so the expected
    // frame count follows the tokenizer.
    const int64_t hello = static_cast<int64_t>(
        m->modelStore().constants()->tokenizer.encode(PocketTtsSynthesizer::normalizeText("Hello world.", false, PocketTtsLanguage::english).text).size());
    // The one-shot path and the session path below must both give the token count plus five
    // frames.
    EXPECT_EQ(PocketTtsSynthesizer::withModelStore(m->modelStore(), [&] {
                  return PocketTtsSynthesizer::synthesize("Hello world.", voice, {});
              }).frameCount,
              hello + 5);
    PocketTtsSession session = m->makeSession(voice);
    EXPECT_EQ(session.voiceCachePosition(), 14);  // BOS-before-voice and 13 frames
    session.enqueue("Hello world.");
    session.finish();
    EXPECT_EQ(static_cast<int64_t>(session.frames().collect().size()), hello + 5);

    PocketTtsVoiceData shortPrompt = voice;
    // promptLength still says 13 while the buffer holds only 12 × 1024 = 12288 floats, so
    // makeSession must refuse it.
    shortPrompt.audioPrompt.resize(12 * 1024);
    expectProcessingFailed([&] { m->makeSession(shortPrompt); },
                           "PocketTTS voice prompt holds 12288 floats, fewer than 13 frames of 1024");
}

}  // namespace
}  // namespace sonavex::testing

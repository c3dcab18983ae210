/*
 * Designed meeting speech for end-to-end ASR tests, built from two sides that match. On the audio
 * side, designedSpeech turns each known script word or full stop into two short sine tones
 * followed by silence, and the speech backends deliver that audio in float buffers. On the model
 * side, a fake encoder kernel picks the dominant tone in each group of eight mel frames and joins
 * runs of toned frames into pieces. It then looks up each piece's (first, second) tone pair in a
 * table and writes that token id and the run length. writeMeetingModelsRoot puts this encoder and
 * a vocabulary carrying the script's pieces into the v3 model folder, after registerMeetingKernels
 * has measured the tone bands.
 */
#include "tests/support/synthetic/SyntheticMeeting.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "Platform/audio/AudioFormat.hpp"
#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/parakeet/AsrModels.hpp"
#include "Sonavex/foundation/AudioMelSpectrogram.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/app/SpeechFixtures.hpp"
#include "tests/support/parakeet/SyntheticParakeet.hpp"

namespace corvane::testsupport {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::desktop::SpeechBuffer;

namespace {

constexpr const char* kEncoderKernel = "test.synthetic.encoder";
constexpr int kMels = 128;
constexpr int64_t kFrameSamples = 1280;  // one encoder frame, 80 ms
constexpr int64_t kToneFrames = 2;       // each of a piece's two tones lasts two frames, so any window cut keeps one
constexpr int64_t kGapFrames = 2;        // silence between pieces: at least one silent frame however a window is cut
constexpr float kAmplitude = 0.3f;
// A tone counts in a mel frame only when its winning band is louder than this value, so silence
// and faint ramps produce no tone.
constexpr float kToneThreshold = -6.0f;

// Tones 0-6 are the low voice (below 0.8 kHz), 7-13 the high voice (above 2.1 kHz).
const std::vector<double>& toneFrequencies() {
    static const std::vector<double> tones{300, 380, 460, 540, 620, 700, 780, 2200, 2600, 3000, 3500, 4000, 4600, 5300};
    return tones;
}
// Seven tones per voice turn a pair index into two base-7 digits, giving 49 distinct pairs per
// voice.
constexpr int kTonesPerVoice = 7;

const std::vector<std::string>& englishPieces() {
    static const std::vector<std::string> pieces{
        "\u2581We",     "\u2581agreed", "\u2581to",     "\u2581test",   "\u2581the",     "\u2581microphone", "\u2581on",
        "\u2581Friday", ".",            "\u2581Anna",   "\u2581will",   "\u2581prepare", "\u2581report",     "\u2581The",
        "\u2581budget", "\u2581is",     "\u2581still",  "\u2581an",     "\u2581open",    "\u2581question"};
    return pieces;
}

const std::vector<std::string>& germanPieces() {
    static const std::vector<std::string> pieces{
        "\u2581Wir",     "\u2581testen", "\u2581das",     "\u2581Mikrofon", "\u2581am",   "\u2581Freitag",
        ".",             "\u2581Jonas",  "\u2581schreibt", "\u2581den",     "\u2581Bericht", "\u2581Über",
        "\u2581Budget",  "\u2581haben",  "\u2581wir",     "\u2581noch",     "\u2581nicht", "\u2581entschieden"};
    return pieces;
}

constexpr int64_t kPeriodId = 7883;  // the full stop of the v3 vocabulary

// Word pieces get 3000 + index for English and 3100 + index for German, so German "das" (index 2)
// is 3102. Both full stops share one id.
int64_t pieceId(bool german, std::size_t index) {
    const auto& pieces = german ? germanPieces() : englishPieces();
    if (pieces[index] == ".") return kPeriodId;
    return (german ? 3100 : 3000) + static_cast<int64_t>(index);
}

// The two tones of a piece: English piece i is the low pair i; German piece j the high pair j, or with one voice
// the low pair 20 + j (after the English ones).
std::pair<int, int> pieceTones(bool german, std::size_t index, bool oneVoice) {
    // English "Anna" (index 9) is pair 9, giving tones (1, 2). German "Mikrofon" (index 3) gives
    // (7, 10) with two voices and, as pair 23, (3, 2) with one voice. English pairs 0–19 and
    // German pairs 20–37 therefore never collide.
    const int pair = german && oneVoice ? 20 + static_cast<int>(index) : static_cast<int>(index);
    const int base = german && !oneVoice ? kTonesPerVoice : 0;
    return {base + pair / kTonesPerVoice, base + pair % kTonesPerVoice};
}

// Every (tone, tone) pair the encoder knows, with its token id.
json pairTable() {
    // English tones do not depend on oneVoice, so English appears once and German twice. Each
    // entry is [first tone, second tone, id], which encoderFactory reads back.
    json pairs = json::array();
    for (const bool german : {false, true}) {
        const auto& pieces = german ? germanPieces() : englishPieces();
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            for (const bool oneVoice : {false, true}) {
                if (!german && oneVoice) continue;
                const auto [a, b] = pieceTones(german, i, oneVoice);
                pairs.push_back({a, b, pieceId(german, i)});
            }
        }
    }
    return pairs;
}

// The sample rate is 16 kHz. `phase` is passed by reference, so a second tone continues where the
// first stopped, without a jump.
std::vector<float> toneWave(double hz, int64_t count, double& phase) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (auto& v : out) {
        v = static_cast<float>(std::sin(phase));
        phase += 2.0 * M_PI * hz / 16000.0;
    }
    return out;
}

// The mel band where each tone peaks, measured once; tones must stay at least two bands apart.
const std::vector<int>& toneBands() {
    // Each tone is played for 4000 samples at the designed amplitude, and its loudest band is
    // taken in the middle frame, away from the edges. Any two tones less than two bands apart
    // throw, because frameTones credits a tone's band and both neighbours.
    static const std::vector<int> bands = [] {
        sonavex::AudioMelSpectrogram mel({.nMels = kMels});
        std::vector<int> out;
        for (const double hz : toneFrequencies()) {
            double phase = 0;
            auto samples = toneWave(hz, 4000, phase);
            for (auto& v : samples) v *= kAmplitude;
            const auto result = mel.computeFlat(samples);
            const int frame = result.numFrames / 2;
            int best = 0;
            for (int band = 1; band < kMels; ++band)
                if (result.mel[static_cast<std::size_t>(band * result.numFrames + frame)] >
                    result.mel[static_cast<std::size_t>(best * result.numFrames + frame)])
                    best = band;
            for (const int other : out)
                if (std::abs(other - best) < 2) throw std::logic_error("designed speech tones share a mel band");
            out.push_back(best);
        }
        return out;
    }();
    return bands;
}

// Per encoder frame: the tone that is the loudest band in at least 4 of its 8 mel frames, or -1.
std::vector<int> frameTones(const float* mel, int64_t frames, int64_t validFrames, int64_t encoderFrames) {
    const auto& bands = toneBands();
    // Each tone claims its peak band ±1. Where two tones are exactly two bands apart, the shared
    // neighbour goes to the later tone.
    std::vector<int> toneOfBand(kMels, -1);
    for (std::size_t tone = 0; tone < bands.size(); ++tone)
        for (int d = -1; d <= 1; ++d)
            if (bands[tone] + d >= 0 && bands[tone] + d < kMels) toneOfBand[static_cast<std::size_t>(bands[tone] + d)] = static_cast<int>(tone);
    std::vector<int> out(static_cast<std::size_t>(encoderFrames), -1);
    for (int64_t t = 0; t < encoderFrames; ++t) {
        std::vector<int> counts(bands.size(), 0);
        // Encoder frame t covers mel frames 8t to 8t+7, clipped at validFrames, so frames past
        // mel_length never count.
        for (int64_t i = t * 8; i < std::min(validFrames, t * 8 + 8); ++i) {
            int best = 0;
            for (int band = 1; band < kMels; ++band)
                if (mel[band * frames + i] > mel[best * frames + i]) best = band;
            const int tone = toneOfBand[static_cast<std::size_t>(best)];
            if (tone >= 0 && mel[best * frames + i] > kToneThreshold) ++counts[static_cast<std::size_t>(tone)];
        }
        for (std::size_t tone = 0; tone < counts.size(); ++tone)
            if (counts[tone] >= 4) out[static_cast<std::size_t>(t)] = static_cast<int>(tone);
    }
    return out;
}

// Runs once per bundle load: it parses the hidden size and the pair table from the bundle
// parameters, and the kernel captures its own copies.
platform::MLKernel encoderFactory(const platform::MLKernelLoadContext& context) {
    const json parameters = json::parse(context.parametersJson);
    const int64_t hidden = parameters.at("hidden").get<int64_t>();
    std::map<std::pair<int, int>, int64_t> ids;
    for (const auto& pair : parameters.at("pairs")) ids[{pair[0].get<int>(), pair[1].get<int>()}] = pair[2].get<int64_t>();
    return [hidden, ids](platform::MLKernelInvocation& call) {
        const platform::MLMultiArray& melInput = call.inputArray("mel");
        if (melInput.rank() != 3 || melInput.shape()[1] != kMels) throw std::runtime_error("encoder: mel [1, 128, T]");
        const int64_t frames = melInput.shape()[2];
        // mel_length is clamped to [0, frames], so a bad length cannot read past the input.
        const int64_t melLength = std::clamp<int64_t>(
            static_cast<int64_t>(call.inputArray("mel_length").get(int64_t{0})), 0, frames);
        const std::vector<float> mel = melInput.toFloatVector();
        // The ceiling of frames / 8, so the 1501 frames declared below give 188 encoder frames.
        const int64_t T = (frames + 7) / 8;
        const auto tones = frameTones(mel.data(), frames, melLength, T);
        platform::MLMultiArray& encoder = call.output("encoder", {1, hidden, T});
        const auto& strides = encoder.strides();
        float* data = encoder.data<float>();
        for (int64_t t = 0; t < T; ++t) {
            // Channel 0 holds the token id (-1 for none) and channel 1 the run length in encoder
            // frames. Every frame first gets "no token".
            data[t * strides[2]] = -1.0f;
            data[strides[1] + t * strides[2]] = 0.0f;
        }
        // A piece is a run of toned frames: its first tone, then the first different one (or the same throughout).
        for (int64_t t = 0; t < T;) {
            if (tones[static_cast<std::size_t>(t)] < 0) {
                ++t;
                continue;
            }
            int64_t end = t;
            while (end < T && tones[static_cast<std::size_t>(end)] >= 0) ++end;
            const int first = tones[static_cast<std::size_t>(t)];
            int second = first;
            for (int64_t i = t; i < end; ++i)
                if (tones[static_cast<std::size_t>(i)] != first) {
                    second = tones[static_cast<std::size_t>(i)];
                    break;
                }
            const auto id = ids.find({first, second});
            if (id != ids.end()) {
                data[t * strides[2]] = static_cast<float>(id->second);
                data[strides[1] + t * strides[2]] = static_cast<float>(end - t);
            }
            t = end;
        }
        // The encoder length is the ceiling of the valid mel length / 8, not the padded T.
        call.output("encoder_length", {1}).set(int64_t{0}, static_cast<double>((melLength + 7) / 8));
    };
}

// Splits a script text into its designed pieces: words with a word-start mark, full stops on their own.
std::vector<std::string> scriptPieces(const std::string& text) {
    std::vector<std::string> out;
    // "Friday." gives "▁Friday" then "."; a lone "." gives only "."; repeated spaces give no empty
    // words.
    for (const auto& word : platform::text::splitDroppingEmpty(text, ' ')) {
        std::string body = word;
        const bool stop = !body.empty() && body.back() == '.';
        if (stop) body.pop_back();
        if (!body.empty()) out.push_back("\u2581" + body);
        if (stop) out.push_back(".");
    }
    return out;
}

}  // namespace

// ---- ScriptedSpeechBackend ------------------------------------------------------------------------------------------

std::optional<platform::desktop::SpeechVoice> ScriptedSpeechBackend::voice(std::string_view language) {
    // Returns the registered voice for the language, or nothing when none is registered.
    const auto it = voices.find(std::string(language));
    if (it == voices.end()) return std::nullopt;
    return it->second;
}

// The utterance is recorded under the lock, but buffers are delivered after it is released.
// Without a voice, or with an unknown identifier, nothing is delivered, not even an empty buffer.
void ScriptedSpeechBackend::write(const platform::desktop::SpeechUtterance& utterance,
                                  const platform::desktop::SpeechBufferCallback& deliver) {
    {
        std::lock_guard guard(mutex_);
        written_.push_back(utterance);
    }
    const auto it = utterance.voice ? buffers.find(utterance.voice->identifier) : buffers.end();
    if (it == buffers.end()) return;
    for (const auto& buffer : it->second) deliver(buffer);
}

std::vector<platform::desktop::SpeechUtterance> ScriptedSpeechBackend::written() const {
    std::lock_guard guard(mutex_);
    return written_;
}

// Builds a mono, non-interleaved float32 buffer at `rate`. An empty vector gives a zero-length
// buffer and skips the copy.
SpeechBuffer floatBuffer(const std::vector<float>& samples, double rate) {
    const auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmFloat32, rate, 1, false);
    auto buffer = platform::audio::AudioPcmBuffer::make(*format, static_cast<std::uint32_t>(samples.size()));
    if (!samples.empty()) std::memcpy(buffer->floatChannelData()[0], samples.data(), samples.size() * sizeof(float));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return {buffer};
}

// ---- Designed meeting speech ----------------------------------------------------------------------------------------

std::vector<float> designedSpeech(const std::string& text, const std::string& language, bool oneVoice) {
    // Every language other than "de-DE" speaks from the English pieces.
    const bool german = language == "de-DE";
    const auto& pieces = german ? germanPieces() : englishPieces();
    std::vector<float> audio;
    for (const auto& piece : scriptPieces(text)) {
        const auto found = std::find(pieces.begin(), pieces.end(), piece);
        if (found == pieces.end()) continue;  // not in the script: nothing is spoken
        const auto [a, b] = pieceTones(german, static_cast<std::size_t>(found - pieces.begin()), oneVoice);
        // The phase restarts for each piece and carries from its first tone into its second.
        double phase = 0;
        // Each tone lasts 2 × 1280 = 2560 samples, so a piece is 5120 samples followed by a
        // 2560-sample gap.
        auto wave = toneWave(toneFrequencies()[static_cast<std::size_t>(a)], kToneFrames * kFrameSamples, phase);
        const auto second = toneWave(toneFrequencies()[static_cast<std::size_t>(b)], kToneFrames * kFrameSamples, phase);
        wave.insert(wave.end(), second.begin(), second.end());
        // 5 ms raised-cosine edges keep onsets out of the other voice's band.
        constexpr std::size_t ramp = 80;
        for (std::size_t i = 0; i < wave.size(); ++i) {
            float gain = kAmplitude;
            // `edge` is the distance to the nearer end of the piece. The gain rises from 0 at the
            // end to full kAmplitude 80 samples in.
            const std::size_t edge = std::min(i, wave.size() - 1 - i);
            if (edge < ramp) gain *= 0.5f * (1.0f - std::cos(static_cast<float>(M_PI) * static_cast<float>(edge) / ramp));
            wave[i] *= gain;
        }
        audio.insert(audio.end(), wave.begin(), wave.end());
        audio.insert(audio.end(), static_cast<std::size_t>(kGapFrames * kFrameSamples), 0.0f);
    }
    return audio;
}

namespace {

class DesignedMeetingBackend final : public platform::desktop::SpeechBackend {
public:
    explicit DesignedMeetingBackend(DesignedSpeechOptions options) : options_(options) {}

    // Only en-GB and de-DE have voices, identified as "designed-" plus the language.
    std::optional<platform::desktop::SpeechVoice> voice(std::string_view language) override {
        if (language != "en-GB" && language != "de-DE") return std::nullopt;
        return platform::desktop::SpeechVoice{"designed-" + std::string(language), std::string(language)};
    }

    void write(const platform::desktop::SpeechUtterance& utterance,
               const platform::desktop::SpeechBufferCallback& deliver) override {
        if (utterance.voice) {
            const auto audio = designedSpeech(utterance.text, utterance.voice->language, options_.oneVoice);
            constexpr std::size_t piece = 4096;
            // Audio is delivered in chunks of 4096 samples, so 7680 samples arrive as 4096 and
            // then 3584.
            for (std::size_t at = 0; at < audio.size(); at += piece)
                deliver(floatBuffer(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                       audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), at + piece)))));
        }
        // An empty buffer always comes last, even when there is no voice.
        deliver(floatBuffer({}));
    }

private:
    DesignedSpeechOptions options_;
};

}  // namespace

std::shared_ptr<platform::desktop::SpeechBackend> designedMeetingSpeech(DesignedSpeechOptions options) {
    return std::make_shared<DesignedMeetingBackend>(options);
}

// ---- Models ---------------------------------------------------------------------------------------------------------

void registerMeetingKernels() {
    // registerSpeechKernels runs on every call. The tone bands are measured inside call_once, so a
    // band clash throws here rather than at the first encoder run.
    registerSpeechKernels();
    static std::once_flag once;
    std::call_once(once, [] {
        toneBands();
        platform::registerMLKernelFactory(kEncoderKernel, encoderFactory);
    });
}

void writeMeetingModelsRoot(const fs::path& root) {
    registerMeetingKernels();
    // The standard models root is written first; its v3 encoder is then deleted and replaced under
    // the same stem name.
    writeModelsRoot(root);
    const fs::path folder = root / "parakeet-tdt-0.6b-v3";
    const auto version = sonavex::AsrModelVersion::v3;
    const auto layout = sonavex::AsrModelFileLayout::of(version);
    const int64_t hidden = sonavex::AsrModelVersions::encoderHiddenSize(version);
    fs::remove_all(folder / *layout.encoder);
    // 240000 / 160 + 1 = 1501 mel frames by default. The input accepts any length of at least 1,
    // while the declared encoder output has (1501 + 7) / 8 = 188 frames.
    const int64_t melFrames = 240000 / 160 + 1;
    using Spec = sonavex::testsupport::MLFeatureSpec;
    using Type = platform::MLMultiArrayDataType;
    sonavex::testsupport::MLBundleWriter(kEncoderKernel)
        .input(Spec::ranged("mel", Type::float32, {1, kMels, melFrames}, {{1, 1}, {kMels, kMels}, {1, std::nullopt}}))
        .input(Spec::array("mel_length", Type::int32, {1}))
        .output(Spec::array("encoder", Type::float32, {1, hidden, (melFrames + 7) / 8}))
        .output(Spec::array("encoder_length", Type::int32, {1}))
        .parameters(json{{"hidden", hidden}, {"pairs", pairTable()}}.dump())
        .writeCompiled(folder, fs::path(*layout.encoder).stem().string());
    // The vocabulary: the synthetic set's, with the script's pieces at their ids.
    sonavex::testsupport::SyntheticParakeet parakeet(version);
    auto vocabulary = parakeet.vocabulary();
    // The script's pieces overwrite the synthetic vocabulary at their ids, so decoded ids come
    // back as the script's words.
    for (const bool german : {false, true}) {
        const auto& pieces = german ? germanPieces() : englishPieces();
        for (std::size_t i = 0; i < pieces.size(); ++i) vocabulary[pieceId(german, i)] = pieces[i];
    }
    json array = json::array();
    // Pieces are written as a plain JSON array in the vocabulary's iteration order.
    for (const auto& [id, piece] : vocabulary) array.push_back(piece);
    platform::fs::writeFile(folder / layout.vocabulary, array.dump());
}

}  // namespace corvane::testsupport

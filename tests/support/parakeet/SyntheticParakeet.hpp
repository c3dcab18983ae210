#pragma once
// A synthetic Parakeet TDT model folder with the exact bundle, feature and vocabulary names of each version, for
// tests and benchmarks of the recognizer.
//
// Designed audio: every designed token has its own tone (a "slot"). A token is spoken as a burst of its tone that
// starts on an encoder frame boundary (frame × 1280 samples) and lasts a whole number of 80 ms frames.
// - The preprocessor ("test.parakeet.preprocessor") runs the toolkit's real log-mel front end (128 bands, hop 160,
//   window 400, 512-point DFT, centred) over "audio_signal" and outputs "mel" [1, 128, frames] and "mel_length"
//   (audio_length / 160 + 1). With {"fused": true} it also runs the encoder and outputs "encoder"/"encoder_length"
//   (the tdtCtc110m front end).
// - The encoder ("test.parakeet.encoder") finds, per encoder frame (8 mel frames among the first mel_length), the
//   slot whose tone dominates at least 4 of them; at the first frame of a burst it writes the slot's token id into
//   element 0 of the frame and the burst length in frames into element 1 (-1 and 0 elsewhere). "encoder_length" is
//   ceil(mel_length / 8).
// - The prediction network ("test.parakeet.decoder") passes its state through and projects the fed token.
// - The joint ("test.parakeet.joint") emits the frame's token with probability 0.95 and a duration of
//   min(4, burst length) frames, unless that token is the label it is conditioned on; else blank (probability 0.99,
//   one frame).
// So designed audio transcribes to a known text with known token frames, durations and confidences.
//
// Every kernel adds its run time to a process-wide counter (kernelNanoseconds), so benchmarks can separate the
// engine's own overhead from model time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/asr/AsrModelVersion.hpp"
#include "Sonavex/asr/Language.hpp"
#include "Sonavex/hub/names/ParakeetNames.hpp"

namespace sonavex::testsupport {

struct ToneBurst {
    std::string piece;       // a designed piece ("▁hello", ".", ...)
    int64_t startFrame = 0;  // encoder frame (80 ms) where the burst starts
    int64_t frames = 2;      // length in encoder frames
    float amplitude = 0.3f;
};

struct SyntheticFolderOptions {
    ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8;
    bool withCtcHead = false;
    bool corruptCtcHead = false;  // a CtcHead.mlmodelc whose kernel is not registered
    // File or bundle names to leave out.
    std::vector<std::string> omit;
};

class SyntheticParakeet {
public:
    explicit SyntheticParakeet(AsrModelVersion version = AsrModelVersion::v3);

    AsrModelVersion version() const { return version_; }
    // Token id to piece for every id below the version's blank id (designed pieces, fillers elsewhere).
    const TokenVocabulary& vocabulary() const { return vocabulary_; }
    // The designed pieces, in slot order.
    static const std::vector<std::string>& designedPieces();
    int64_t tokenId(const std::string& piece) const;

    // Samples (16 kHz) holding the bursts, at least `minimumSamples` long.
    std::vector<float> audio(const std::vector<ToneBurst>& bursts, int64_t minimumSamples = 0) const;
    // Bursts for a sentence of designed pieces: each piece `frames` long, `gapFrames` of silence between them,
    // starting at `startFrame`.
    static std::vector<ToneBurst> sentence(const std::vector<std::string>& pieces, int64_t startFrame,
                                           int64_t frames = 2, int64_t gapFrames = 1);

    // Writes the version's folder (bundles named as the version's layout, vocabulary file) into `folder`.
    void writeFolder(const std::filesystem::path& folder, const SyntheticFolderOptions& options = {}) const;
    // The vocabulary file's JSON text.
    std::string vocabularyJson() const;

    // Registers the four kernels (idempotent).
    static void registerKernels();
    // Time spent inside the synthetic kernels since the last reset, and the number of kernel calls.
    static int64_t kernelNanoseconds();
    static int64_t kernelCalls();
    static void resetKernelCounters();

private:
    AsrModelVersion version_;
    TokenVocabulary vocabulary_;
    std::map<std::string, int64_t> ids_;
};

}  // namespace sonavex::testsupport

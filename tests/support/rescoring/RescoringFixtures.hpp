#pragma once
// Small fixtures for rescoring tests over the synthetic CTC vocabulary (tests/support/ctc): a spotter that needs no
// models (it only searches matrices it is given), the synthetic tokenizer, matrices that "spell" pieces at chosen
// frames, and transcripts whose words carry chosen times.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "Sonavex/vocabulary/CtcTokenizer.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

namespace sonavex::testsupport::rescoring {

// 80 ms per row, as the synthetic models give for whole frames.
inline constexpr double frameSeconds = 0.08;

struct SpelledPiece {
    std::string piece;   // a piece of the synthetic vocabulary ("▁neb", "ula", "a", ...)
    int64_t startFrame;  // first frame where it peaks
    int64_t frames = 2;
};

struct TimedWord {
    std::string text;
    double start;
    double end;
};

// Log-softmax rows of `frames` frames: a peak on each spelled piece over its frames, on the blank elsewhere.
std::vector<std::vector<float>> spell(const std::vector<SpelledPiece>& pieces, int64_t frames);
// Pieces spelling `pieces` one after another from `startFrame`, `framesPerPiece` frames each.
std::vector<SpelledPiece> sayPieces(const std::vector<std::string>& pieces, int64_t startFrame,
                                    int64_t framesPerPiece = 2);

// The synthetic tokenizer (loaded once per process from a temporary folder).
std::shared_ptr<const CtcTokenizer> tokenizer();
// A spotter over no models with the synthetic blank id: it can search matrices, not run audio.
CtcKeywordSpotter matrixSpotter();

// A term carrying the synthetic tokenizer's CTC ids.
CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases = {},
                          std::optional<float> minSimilarity = std::nullopt);
// A rescorer over the matrix spotter and the synthetic tokenizer, rescue off unless `rescue` is set.
VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool rescue = false);

// One "▁word" token per word, with the word's times.
std::vector<TokenTiming> tokens(const std::vector<TimedWord>& words);
std::vector<VocabularyRescorer::WordTiming> wordTimings(const std::vector<TimedWord>& words);
// Words of `text` split at blanks, word i timed [i × step + offset, i × step + offset + step × 0.9].
std::vector<TimedWord> evenlyTimed(const std::string& text, double step, double offset = 0);

}  // namespace sonavex::testsupport::rescoring

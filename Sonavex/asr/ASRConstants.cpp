/*
 * Provides the out-of-line parts of the recognizer constants: the sentence-final punctuation set,
 * encoder frame and minimum sample arithmetic, and a scan that finds the punctuation token ids in
 * a vocabulary.
 */
#include "Sonavex/asr/ASRConstants.hpp"

namespace sonavex::ASRConstants {

const std::set<std::string>& sentenceFinalPunctuation() {
    static const std::set<std::string> marks{".", "?", "!", "\xE3\x80\x82", "\xEF\xBC\x9F", "\xEF\xBC\x81"};
    return marks;
}

int64_t calculateEncoderFrames(int64_t samples) {
    // Ceiling division: 1281 samples gives (1281 + 1279) / 1280 = 2, and 0 samples gives 0.
    return (samples + samplesPerEncoderFrame - 1) / samplesPerEncoderFrame;
}

int64_t minimumRequiredSamples(int64_t forSampleRate) {
    // The cast truncates toward zero.
    return static_cast<int64_t>(static_cast<double>(forSampleRate) * minimumAudioDurationSeconds);
}

std::set<int64_t> punctuationTokenIds(const TokenVocabulary& vocabulary) {
    std::set<int64_t> ids;
    const auto& marks = sentenceFinalPunctuation();
    for (const auto& [id, piece] : vocabulary) {
        std::string_view rest = piece;
        // Strips at most one prefix, the word-boundary mark taking precedence over a space, so a
        // piece of "▁." matches ".".
        if (rest.substr(0, sentencePieceWordBoundary.size()) == sentencePieceWordBoundary) {
            rest.remove_prefix(sentencePieceWordBoundary.size());
        } else if (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        if (marks.count(std::string(rest))) ids.insert(id);
    }
    return ids;
}

}  // namespace sonavex::ASRConstants

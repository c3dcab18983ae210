#pragma once
// The Japanese front end of the Kokoro engine: one object per asset folder (sys.dic, unk.dic, char.bin, matrix.bin
// and ja_words.txt) that turns Japanese text into IPA. Operations are blocking and run one at a time.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/tts/frontend/japanese/JapaneseCutlet.hpp"
#include "Sonavex/tts/frontend/japanese/JapaneseTokenizer.hpp"

namespace sonavex {

class JapaneseG2P {
public:
    // Loads the dictionary and the word list; passes their errors through (VudiriDarError::modelNotLoaded or the
    // platform's read error).
    explicit JapaneseG2P(const std::filesystem::path& directory);

    // Throws VudiriDarError::inputProcessingFailed for blank text or text that yields no phonemes.
    std::string phonemize(std::string_view text);

    const JapaneseTokenizer& tokenizer() const { return tokenizer_; }
    const JapaneseCutlet::WordList& dictionaryWords() const { return dictionaryWords_; }

    // The word set of a "ja_words.txt" text: one entry per non-empty line (any Unicode line break), trimmed of tabs
    // and space separators.
    static JapaneseCutlet::WordList parseWordList(std::string_view text);

    // Longer input is phonemized in pieces of at most this many bytes, so that the morpheme lattice (a few hundred
    // bytes per input byte) stays bounded.
    static constexpr size_t maxPieceBytes = 64 * 1024;
    // The pieces of a text, each at most `maxBytes` long (ttstext::splitLongText).
    static std::vector<std::string_view> splitLongText(std::string_view text, size_t maxBytes = maxPieceBytes);

private:
    std::mutex mutex_;
    JapaneseTokenizer tokenizer_;
    JapaneseCutlet::WordList dictionaryWords_;
};

}  // namespace sonavex

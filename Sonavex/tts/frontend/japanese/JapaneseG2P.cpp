/*
 * Builds the Japanese front end from an asset folder and runs it. The constructor maps the MeCab
 * dictionary files into a tokenizer and loads the word list from a text file that must be valid
 * UTF-8. `phonemize` trims the input, cuts it into bounded pieces, converts each piece through
 * JapaneseCutlet::phonemize and joins the non-empty results with single spaces. A mutex lets only
 * one `phonemize` call run at a time.
 */
#include "Sonavex/tts/frontend/japanese/JapaneseG2P.hpp"

#include <algorithm>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Platform/text/UnicodeProperties.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"

namespace sonavex {

namespace {

// The whole file is read into memory. Bytes that are not valid UTF-8 raise a data error that names
// only the file, not its folder; valid bytes are returned unchanged.
std::string readUtf8Text(const std::filesystem::path& file) {
    std::string bytes = platform::fs::readFile(file);
    if (!platform::text::isValidUtf8(bytes)) {
        throw platform::Error("The file \xE2\x80\x9C" + file.filename().string() +
                                  "\xE2\x80\x9D couldn\xE2\x80\x99t be opened using text encoding Unicode (UTF-8).",
                              platform::kDataErrorDomain, platform::DataErrorCode::notUtf8);
    }
    return bytes;
}

}  // namespace

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)),
      dictionaryWords_(parseWordList(readUtf8Text(directory / "ja_words.txt"))) {}

JapaneseCutlet::WordList JapaneseG2P::parseWordList(std::string_view text) {
    JapaneseCutlet::WordList words;
    std::string line;
    const auto finish = [&] {
        if (!line.empty()) words.insert(ttstext::trimmed(line));
        line.clear();
    };
    // CR LF is one break, so it never makes an extra empty line; empty lines are dropped anyway.
    for (char32_t c : platform::text::scalars(text)) {
        // The breaks are LF, VT, FF, CR, NEL, LS and PS, so a list written with any platform's
        // line endings splits the same way.
        if (c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029) {
            finish();
        } else {
            line += platform::text::fromScalar(c);
        }
    }
    finish();
    return words;
}

std::vector<std::string_view> JapaneseG2P::splitLongText(std::string_view text, size_t maxBytes) {
    return ttstext::splitLongText(text, maxBytes);
}

std::string JapaneseG2P::phonemize(std::string_view text) {
    std::lock_guard lock(mutex_);
    const std::string trimmed = platform::text::trimmedWhitespace(text);
    if (trimmed.empty()) throw VudiriDarError::inputProcessingFailed("Japanese G2P received empty text.");
    std::string result;
    // Pieces are trimmed again because a split point may leave whitespace at a piece's edges.
    for (const std::string_view piece : splitLongText(trimmed)) {
        const std::string part = JapaneseCutlet::phonemize(platform::text::trimmedWhitespace(piece), tokenizer_,
                                                           dictionaryWords_);
        // A piece that yields nothing adds no separator, so the result never holds a doubled or
        // leading space.
        if (part.empty()) continue;
        if (!result.empty()) result += ' ';
        result += part;
    }
    // The message quotes an excerpt of the caller's original text, not the trimmed copy.
    if (result.empty()) {
        throw VudiriDarError::inputProcessingFailed("Japanese G2P produced no phonemes for '" +
                                                    platform::text::excerpt(text) + "'.");
    }
    return result;
}

}  // namespace sonavex

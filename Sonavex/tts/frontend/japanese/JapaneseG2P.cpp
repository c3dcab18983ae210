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
    static constexpr std::string_view sentenceEnds[] = {"\u3002", "\uFF01", "\uFF1F", "\uFF0E", "!", "?", "\n"};
    static constexpr std::string_view clauseMarks[] = {"\u3001", "\uFF0C", ",", "\uFF1B", ";", "\uFF1A", ":"};
    static constexpr std::string_view blanks[] = {" ", "\u3000", "\t"};
    std::vector<std::string_view> pieces;
    maxBytes = std::max<size_t>(maxBytes, 4);
    while (text.size() > maxBytes) {
        const std::string_view window = text.substr(0, maxBytes);
        // The end of the last mark of a kind in the window (0 when there is none).
        const auto lastAfter = [&](const auto& marks) {
            size_t best = 0;
            for (const std::string_view m : marks)
                if (const size_t at = window.rfind(m); at != std::string_view::npos) best = std::max(best, at + m.size());
            return best;
        };
        size_t cut = lastAfter(sentenceEnds);
        if (cut == 0) cut = lastAfter(clauseMarks);
        if (cut == 0) cut = lastAfter(blanks);
        if (cut == 0) {
            // The last character boundary in reach, found on a little more text than the window so that a
            // combining mark right after the window keeps its base; one character longer than the window is
            // taken whole.
            size_t reach = std::min(text.size(), maxBytes + 64);
            while (reach < text.size() && (static_cast<unsigned char>(text[reach]) & 0xC0) == 0x80) ++reach;
            const auto boundaries = platform::text::graphemeBoundaries(text.substr(0, reach));
            const size_t last = reach == text.size() ? reach : boundaries.size() >= 2 ? boundaries[boundaries.size() - 2] : 0;
            for (const size_t b : boundaries)
                if (b > 0 && b <= maxBytes && b <= last) cut = b;
            if (cut == 0) cut = boundaries.size() >= 2 && boundaries[1] <= last && boundaries[1] > 0 ? boundaries[1] : reach;
        }
        pieces.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    if (!text.empty()) pieces.push_back(text);
    return pieces;
}

std::string JapaneseG2P::phonemize(std::string_view text) {
    std::lock_guard lock(mutex_);
    const std::string trimmed = platform::text::trimmedWhitespace(text);
    if (trimmed.empty()) throw VudiriDarError::inputProcessingFailed("Japanese G2P received empty text.");
    std::string result;
    for (const std::string_view piece : splitLongText(trimmed)) {
        const std::string part = JapaneseCutlet::phonemize(platform::text::trimmedWhitespace(piece), tokenizer_,
                                                           dictionaryWords_);
        if (part.empty()) continue;
        if (!result.empty()) result += ' ';
        result += part;
    }
    if (result.empty()) {
        throw VudiriDarError::inputProcessingFailed("Japanese G2P produced no phonemes for '" + std::string(text) +
                                                    "'.");
    }
    return result;
}

}  // namespace sonavex

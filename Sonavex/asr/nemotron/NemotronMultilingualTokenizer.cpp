/*
 * Decodes token ids with a base vocabulary while leaving out the language-tag ids. It reports the
 * language named by the first resolvable tag and maps a language code back to its tag id; all
 * three rely on the base's rawToken pieces.
 */
#include "Sonavex/asr/nemotron/NemotronMultilingualTokenizer.hpp"

#include <vector>

namespace sonavex {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const int64_t> ids) const {
    NemotronMultilingualDecoded out;
    std::vector<int64_t> kept;
    kept.reserve(ids.size());
    for (int64_t id : ids) {
        // Every tag id is dropped from the text. Only the first tag whose piece resolves sets the
        // detected language; tags after that change nothing.
        if (langTagTokenIds_.count(id)) {
            if (!out.detectedLanguage) {
                if (auto piece = base_.rawToken(id)) out.detectedLanguage = stripAngleBrackets(*piece);
            }
            continue;
        }
        kept.push_back(id);
    }
    const std::string text = base_.decode(std::span<const int64_t>(kept));
    out.text.reserve(text.size());
    for (char c : text) {
        // Dropping a tag can leave spaces side by side, so each run of spaces collapses to one: "a
        // b" becomes "a b". A single leading or trailing space is kept.
        if (c == ' ' && !out.text.empty() && out.text.back() == ' ') continue;
        out.text.push_back(c);
    }
    return out;
}

std::optional<int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& language) const {
    const std::string tag = "<" + language + ">";
    // Scans the tag set in ascending id order and returns the first id whose raw piece equals the
    // bracketed code exactly.
    for (int64_t id : langTagTokenIds_) {
        auto piece = base_.rawToken(id);
        if (piece && *piece == tag) return id;
    }
    return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(const std::string& text) {
    // Only text that both opens with '<' and closes with '>' loses them: "<en>" gives "en", "<>"
    // gives "", and "<en" comes back unchanged.
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') return text.substr(1, text.size() - 2);
    return text;
}

}  // namespace sonavex

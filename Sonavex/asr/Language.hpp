#pragma once
// Transcription-hint languages, their scripts, and the corrections the TDT decoder applies to a token written in
// the wrong script (and, for French, to listed English tokens).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavex {

// Token id to vocabulary piece, as the recognizers hold it.
using TokenVocabulary = std::map<int64_t, std::string>;

enum class Script { latin, cyrillic, greek };

enum class Language {
    english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish, finnish, hungarian,
    estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian, croatian, bosnian, russian, ukrainian,
    belarusian, bulgarian, serbian, greek,
};

// All 28 cases in declaration order.
const std::vector<Language>& allLanguages();
// The language code ("en", "fr", ...).
std::string_view rawValue(Language language);
// Exactly the 28 codes, case-sensitive.
std::optional<Language> languageFromRawValue(std::string_view raw);
Script script(Language language);

struct TokenLanguageFilter {
    // True when every scalar of the text lies in one of the script's ranges; an empty text matches every script.
    static bool matches(std::string_view text, Script script);

    // The best of the first min(ids, logits) candidates whose piece (word-boundary marks removed) is empty or in the
    // preferred script, with its softmax probability among those logits; absent when none qualifies.
    static std::optional<std::pair<int64_t, float>> filterTopK(const std::vector<int64_t>& topKIds,
                                                               const std::vector<float>& topKLogits,
                                                               const TokenVocabulary& vocabulary,
                                                               Script preferredScript);

    // Replaces a non-blank label whose piece lies outside the language's script by the best in-script top-K
    // candidate (score = its probability, clamped to 0...1, 0 when not finite). Does nothing unless the language,
    // the vocabulary and both top-K lists are present.
    static void tokenLanguageFilter(int64_t& label, float& score, const std::vector<int64_t>* topKIds,
                                    const std::vector<float>* topKLogits, std::optional<Language> language,
                                    const TokenVocabulary* vocabulary, int64_t blankId);

    // Replaces a label of the English blocklist by the best acceptable latin top-K alternative (French speech).
    static void applyEnglishBlocklist(int64_t& label, float& score, const std::vector<int64_t>& topKIds,
                                      const std::vector<float>& topKLogits, const TokenVocabulary& vocabulary,
                                      int64_t blankId);

    // The 44 ids of the v3 vocabulary that French decoding never keeps when an alternative exists.
    static bool isEnglishBlocklisted(int64_t id);
};

}  // namespace sonavex

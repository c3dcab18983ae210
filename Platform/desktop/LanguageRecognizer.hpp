#pragma once
// Natural-language identification and sentence splitting: the most likely language of a text (CLD2) and the text's
// sentences (ICU's sentence break rules). Callers take the recognizer through `LanguageRecognizer`, so a test can
// script what it answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::desktop {

/// One language hypothesis: a language code ("en", "de", ...) and a probability in 0...1.
struct LanguageHypothesis {
    std::string code;
    double probability = 0;

    friend bool operator==(const LanguageHypothesis&, const LanguageHypothesis&) = default;
};

class LanguageRecognizer {
public:
    virtual ~LanguageRecognizer() = default;

    /// The single most likely language of `text`, without constraints or hints; none when the recognizer has no
    /// hypothesis (no text, or nothing it can name).
    virtual std::optional<LanguageHypothesis> dominantLanguage(std::string_view text) const = 0;

    /// The recognizer over CLD2. Its probability is CLD2's share of the text for the top language (percent / 100)
    /// when CLD2 calls the result reliable, and 0 when it does not. Text that is not valid UTF-8 has no hypothesis.
    /// Stateless and safe from any thread.
    static const LanguageRecognizer& standard();
};

/// The sentences of `text` in order, by ICU's sentence break rules (root locale), each as it stands in the text
/// (trailing spaces included). Empty text gives none; text that is not valid UTF-8 reads as U+FFFD where invalid.
std::vector<std::string> sentences(std::string_view text);

}  // namespace platform::desktop

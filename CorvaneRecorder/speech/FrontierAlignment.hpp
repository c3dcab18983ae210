#pragma once
// The two pure decisions of the Frontier mode: whether a window's text has one clear language (so Canary may be asked
// to transcribe in it without translating), and how Canary's untimed words take the times of Parakeet's words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneRecorder/core/Core.hpp"
#include "Platform/desktop/LanguageRecognizer.hpp"

namespace corvane::FrontierAlignment {

/// Recognizer answers below this probability name no language.
inline constexpr double minimumLanguageProbability = 0.8;
/// Sentences with fewer words do not count against the text's language.
inline constexpr std::size_t minimumSentenceWords = 3;
/// Longest texts the alignment takes, in words and in tokens.
inline constexpr std::size_t maximumAlignedWords = 256;
/// Share of the longer side the common words must reach.
inline constexpr double minimumSharedFraction = 0.4;

/// The language code of `text` when the whole text has one with probability 0.8 or more and no sentence of three
/// or more words is confidently in another; otherwise none.
std::optional<std::string> language(std::string_view text, const platform::desktop::LanguageRecognizer& recognizer =
                                                                platform::desktop::LanguageRecognizer::standard());

/// Canary's text on Parakeet's timed words: words whose keys match (longest common subsequence) keep Parakeet's
/// times and flags and take Canary's written form; Canary words without a partner get times interpolated between
/// their matched neighbours and are marked uncertain with approximate timing; unconfirmed Parakeet words are left
/// out. None when either side is empty or longer than 256, or when they share less than 40 % of the longer side.
std::optional<std::vector<TranscriptWord>> align(std::string_view canaryText, const std::vector<TranscriptWord>& words);

/// The comparison key of a word: lower-cased, keeping only characters that are letters or numbers.
std::string wordKey(std::string_view word);

/// The white-space separated pieces of a text, empty pieces dropped.
std::vector<std::string> whitespaceTokens(std::string_view text);

}  // namespace corvane::FrontierAlignment

// Tokens to text, token timings and confidence; the word-piece rules, the seam reconciliation between overlapping
// windows and the token-level duplicate-overlap removal.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "Platform/system/Env.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/parakeet/AsrManager.hpp"
#include "Sonavex/asr/longaudio/SequenceMatcher.hpp"

namespace sonavex {

namespace {
// The SentencePiece word-boundary marker. Every function here turns it into a space or strips it.
constexpr std::string_view kBoundary = ASRConstants::sentencePieceWordBoundary;

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not scanned again. For example, replacing the marker with a space in "▁a▁b" gives " a
// b".
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A piece opens a word when it starts with the marker or with a literal space.
bool isBoundaryPiece(std::string_view piece) { return startsWith(piece, kBoundary) || startsWith(piece, " "); }

// The piece without one leading "▁", trimmed of spaces and tabs.
std::string strippedText(std::string_view piece) {
    if (startsWith(piece, kBoundary)) piece.remove_prefix(kBoundary.size());
    return platform::text::trimmedSpacesAndTabs(piece);
}

// The joiners are a plain apostrophe, the UTF-8 form that wordCore folds to a plain apostrophe,
// and a hyphen.
bool isJoiner(std::string_view text) { return text == "'" || text == "\xE2\x80\x99" || text == "-"; }

// Whitespace, tabs or punctuation scalars removed from both ends.
std::string trimSpaceAndPunctuation(const std::string& text) {
    // The text is handled as Unicode scalars, so multi-byte punctuation is removed whole.
    auto scalars = platform::text::scalars(text);
    auto drop = [](char32_t c) { return platform::text::isSpaceOrTab(c) || platform::text::isPunctuation(c); };
    size_t begin = 0, end = scalars.size();
    while (begin < end && drop(scalars[begin])) ++begin;
    while (end > begin && drop(scalars[end - 1])) --end;
    return platform::text::fromScalars(std::vector<char32_t>(scalars.begin() + static_cast<std::ptrdiff_t>(begin),
                                                             scalars.begin() + static_cast<std::ptrdiff_t>(end)));
}

// The emission delay in frames: a whole base-10 integer value of the variable, else 1.
int64_t emissionDelayFrames() {
    // Parsing examples: "+3" gives 3, "-2" gives -2, while "3a", "-" and an empty or unset
    // variable all give 1.
    auto value = platform::env::get("TDT_EMISSION_DELAY_FRAMES");
    if (!value || value->empty()) return 1;
    std::string_view text = *value;
    const size_t first = (text.front() == '+' || text.front() == '-') ? 1 : 0;
    if (first == text.size()) return 1;
    for (size_t i = first; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 1;
    }
    // from_chars takes a leading '-' but not '+'.
    if (text.front() == '+') text.remove_prefix(1);
    int64_t parsed = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // Digit strings too long for int64 fail with result_out_of_range and also fall back to 1.
    if (ec != std::errc() || ptr != text.data() + text.size()) return 1;
    return parsed;
}

// The scan moves forward over continuation pieces until it meets a boundary piece or punctuation.
// A joiner is taken together with the plain continuation piece that follows it. For example, from
// index 1 of ["▁don", "'", "t", "▁go"], the "'" and "t" are taken and the scan stops at 3.
size_t extentFrom(const std::vector<std::string>& pieces, size_t e) {
    while (e < pieces.size()) {
        const std::string& piece = pieces[e];
        if (isBoundaryPiece(piece)) break;
        if (!AsrManager::isPunctuationPiece(piece)) {
            ++e;
        } else if (isJoiner(piece) && e + 1 < pieces.size() && !isBoundaryPiece(pieces[e + 1]) &&
                   !AsrManager::isPunctuationPiece(pieces[e + 1])) {
            e += 2;
        } else {
            break;
        }
    }
    return std::min(e, pieces.size());
}

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }
}  // namespace

// Unknown ids and empty pieces are skipped, markers become spaces, and the ends are trimmed. For
// example, "▁Hi" followed by "▁there" gives "Hi there".
std::string AsrManager::textOf(const std::vector<int64_t>& ids, const TokenVocabulary& vocabulary) const {
    if (ids.empty()) return "";
    std::string joinedPieces;
    for (int64_t id : ids) {
        auto it = vocabulary.find(id);
        if (it == vocabulary.end() || it->second.empty()) continue;
        joinedPieces += it->second;
    }
    return platform::text::trimmedSpacesAndTabs(replaceAll(std::move(joinedPieces), kBoundary, " "));
}

std::string AsrManager::convertTokensToText(const std::vector<int64_t>& ids) const {
    return textOf(ids, *installed().vocabulary);
}

// An unknown id yields an empty piece, so the result stays index-aligned with the ids and their
// timestamps.
std::vector<std::string> AsrManager::piecesOf(const std::vector<int64_t>& ids, const TokenVocabulary& vocabulary) const {
    std::vector<std::string> pieces;
    pieces.reserve(ids.size());
    for (int64_t id : ids) {
        auto it = vocabulary.find(id);
        pieces.push_back(it == vocabulary.end() ? std::string() : it->second);
    }
    return pieces;
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int64_t>& ids,
                                                        const std::vector<int64_t>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int64_t>& durations) const {
    std::vector<TokenTiming> timings;
    // Any length mismatch among ids, timestamps and confidences yields no timings at all.
    if (ids.empty() || timestamps.size() != ids.size() || confidences.size() != ids.size()) return timings;
    const bool haveDurations = !durations.empty();
    struct Entry {
        int64_t id, frame;
        float confidence;
        int64_t duration;
    };
    // When durations are given, the shorter of ids and durations bounds the entries.
    const size_t count = haveDurations ? std::min(ids.size(), durations.size()) : ids.size();
    std::vector<Entry> entries;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        entries.push_back({ids[i], timestamps[i], confidences[i], haveDurations ? durations[i] : 0});
    }
    // The stable sort keeps the emission order of tokens that share a frame.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

    const int64_t delay = emissionDelayFrames();
    const auto vocabulary = installed().vocabulary;
    const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
    timings.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        // Start time is (frame − delay) clamped at 0, times the frame length. With delay 1, frame
        // 10 starts at 9 frames.
        const double start = static_cast<double>(std::max<int64_t>(entry.frame - delay, 0)) * frameSeconds;
        double end;
        // A known duration sets the end, at least one frame long. Otherwise the end runs to the
        // next start, but never under one frame. For example, without durations and with delay 1,
        // frames 10 and 14 give the first token the span 9→13 frames and the last the span 13→14.
        if (haveDurations && entry.duration >= 1) {
            end = start + std::max(static_cast<double>(entry.duration) * frameSeconds, frameSeconds);
        } else if (i + 1 == entries.size()) {
            end = start + frameSeconds;
        } else {
            const double next = static_cast<double>(std::max<int64_t>(entries[i + 1].frame - delay, 0)) * frameSeconds;
            end = std::max(start + frameSeconds, next);
        }
        // Every span lasts at least a millisecond, even if the frame length were tiny.
        end = std::max(end, start + 0.001);
        auto it = vocabulary->find(entry.id);
        // An id missing from the vocabulary is shown as "token_" followed by the id.
        std::string token = it != vocabulary->end() ? it->second : "token_" + std::to_string(entry.id);
        timings.push_back({replaceAll(std::move(token), kBoundary, " "), entry.id, start, end, entry.confidence});
    }
    return timings;
}

// An empty result gets the minimum confidence. A count mismatch or no confidences gives a flat
// 0.5. Otherwise the mean is clamped to the limits; for example, 0.9 and 0.7 give 0.8.
float AsrManager::confidenceOf(int64_t tokenCount, bool isEmpty, const std::vector<float>& confidences) {
    if (isEmpty) return ASRConstants::minConfidence;
    if (confidences.empty() || static_cast<int64_t>(confidences.size()) != tokenCount) return 0.5f;
    float sum = 0;
    for (float c : confidences) sum += c;
    const float mean = sum / static_cast<float>(confidences.size());
    return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

std::vector<TimedToken> AsrManager::timedTokens(const std::vector<int64_t>& tokens,
                                                const std::optional<std::vector<int64_t>>& timestamps) {
    std::vector<TimedToken> out;
    out.reserve(tokens.size());
    // Timestamps are used only when their count matches the tokens. Otherwise each token gets -1,
    // which the duplicate matcher treats as an unknown frame.
    const bool paired = timestamps && timestamps->size() == tokens.size();
    for (size_t i = 0; i < tokens.size(); ++i) out.push_back({tokens[i], paired ? (*timestamps)[i] : -1});
    return out;
}

// One marker and surrounding spaces are stripped first, so a bare marker piece is empty and does
// not count as punctuation.
bool AsrManager::isPunctuationPiece(std::string_view piece) {
    const std::string text = strippedText(piece);
    if (text.empty()) return false;
    for (char32_t c : platform::text::scalars(text)) {
        if (!platform::text::isPunctuation(c)) return false;
    }
    return true;
}

// The index of the last word-opening piece is returned. A result of index 0 is reported as none,
// since then the whole list is a single word.
std::optional<size_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    for (size_t i = pieces.size(); i-- > 0;) {
        if (isBoundaryPiece(pieces[i])) {
            if (i > 0) return i;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A boundary piece starts a word unless it is punctuation. A boundary joiner also starts a word
// when a plain continuation piece follows it, as with "▁-" followed by "ish".
bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, size_t index) {
    const std::string& piece = pieces[index];
    if (!isBoundaryPiece(piece)) return false;
    if (!isPunctuationPiece(piece)) return true;
    const std::string bare = platform::text::trimmedSpacesAndTabs(replaceAll(piece, kBoundary, ""));
    return isJoiner(bare) && index + 1 < pieces.size() && !isBoundaryPiece(pieces[index + 1]) &&
           !isPunctuationPiece(pieces[index + 1]);
}

size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, size_t from) {
    // The scan begins after the first piece, because that piece is itself a boundary and would
    // stop the scan at once.
    return extentFrom(pieces, from + 1);
}

// Pieces are joined, markers become spaces, the second apostrophe form is folded, and then the
// text is lowercased and trimmed of punctuation. For example, ["▁Hello", ","] gives "hello".
std::string AsrManager::wordCore(const std::vector<std::string>& pieces, size_t from, size_t to) {
    std::string text;
    for (size_t i = from; i < to && i < pieces.size(); ++i) text += pieces[i];
    text = replaceAll(std::move(text), kBoundary, " ");
    text = replaceAll(std::move(text), "\xE2\x80\x99", "'");
    return trimSpaceAndPunctuation(platform::text::lowercased(text));
}

std::vector<std::pair<std::string, int64_t>> AsrManager::words(const std::vector<std::string>& pieces,
                                                                const std::vector<int64_t>& timestamps, size_t upTo) {
    std::vector<std::pair<std::string, int64_t>> out;
    // All three inputs bound the walk, so a short timestamp list silently ends it.
    const size_t limit = std::min({upTo, pieces.size(), timestamps.size()});
    size_t i = 0;
    while (i < limit) {
        if (!startsWordPiece(pieces, i)) {
            ++i;
            continue;
        }
        const size_t e = std::min(wordExtent(pieces, i), limit);
        // Each word carries the timestamp of its first piece; pieces that start no word are
        // stepped over.
        out.emplace_back(wordCore(pieces, i, e), timestamps[i]);
        i = e;
    }
    return out;
}

// The result is the pieces of the first word in the list, or empty if no piece starts a word.
std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (startsWordPiece(pieces, i)) {
            const size_t e = wordExtent(pieces, i);
            return std::vector<std::string>(pieces.begin() + static_cast<std::ptrdiff_t>(i),
                                            pieces.begin() + static_cast<std::ptrdiff_t>(e));
        }
    }
    return {};
}

SeamReconciliation AsrManager::reconcileFinalWindowSeam(
    const std::vector<int64_t>& previousTokens, const std::vector<int64_t>& previousTimestamps,
    int64_t trailingWordStart, const std::vector<int64_t>& currentTokens, const std::vector<int64_t>& currentTimestamps,
    const std::vector<std::string>& currentPieces, const std::vector<std::string>& previousPieces,
    const std::vector<std::string>& suppressedPieces, const std::vector<int64_t>& suppressedTimestamps,
    int64_t jitterFrames, int64_t frameTolerance) {
    // The result is a pair: how many trailing tokens of the previous window to drop, and how many
    // leading tokens of the current window to skip.
    const auto n = static_cast<int64_t>(previousTokens.size());
    const auto m = static_cast<int64_t>(currentTokens.size());
    const int64_t t = trailingWordStart;
    const int64_t J = jitterFrames, T = frameTolerance;
    // A trailing word at index 0, any length mismatch, or an empty current window returns the
    // default result unchanged.
    if (t < 1 || t >= n || static_cast<int64_t>(previousTimestamps.size()) != n ||
        static_cast<int64_t>(currentTimestamps.size()) != m || static_cast<int64_t>(currentPieces.size()) != m ||
        m < 1 || static_cast<int64_t>(previousPieces.size()) != n) {
        return {};
    }
    auto at = [](const auto& list, int64_t i) -> const auto& { return list[static_cast<size_t>(i)]; };
    // A is the trailing word's start frame, Lp the previous window's last frame, and Mc the
    // current window's latest frame. The value c counts the current window's leading continuation
    // pieces.
    const int64_t A = at(previousTimestamps, t);
    const int64_t Lp = previousTimestamps.back();
    const int64_t Mc = *std::max_element(currentTimestamps.begin(), currentTimestamps.end());
    const auto c = static_cast<int64_t>(extentFrom(currentPieces, 0));
    const auto prevWords = words(previousPieces, previousTimestamps, static_cast<size_t>(t));

    auto starts = [&](int64_t i) { return startsWordPiece(currentPieces, static_cast<size_t>(i)); };
    auto extent = [&](int64_t i) { return static_cast<int64_t>(wordExtent(currentPieces, static_cast<size_t>(i))); };
    // Mid-word punctuation at or before A is passed over without ending either skip loop.
    auto skippablePunctuation = [&](int64_t i) {
        return isPunctuationPiece(at(currentPieces, i)) && !starts(i) && at(currentTimestamps, i) <= A;
    };

    // Words the previous window already holds before its trailing word.
    int64_t s = c;
    // Leading current words are skipped while each matches a word the previous window holds before
    // its trailing word: the same core, within T frames, starting by A + J.
    while (s < m) {
        if (skippablePunctuation(s)) {
            ++s;
            continue;
        }
        if (!starts(s)) break;
        const int64_t e = extent(s);
        const std::string core = wordCore(currentPieces, static_cast<size_t>(s), static_cast<size_t>(e));
        const int64_t frame = at(currentTimestamps, s);
        const bool held = frame <= A + J && !core.empty() &&
                          std::any_of(prevWords.begin(), prevWords.end(), [&](const auto& word) {
                              return word.first == core && absDiff(word.second, frame) <= T;
                          });
        if (!held) break;
        s = e;
    }

    const std::string trailCore = wordCore(previousPieces, static_cast<size_t>(t), previousPieces.size());
    const std::vector<std::string> rest(currentPieces.begin() + static_cast<std::ptrdiff_t>(s), currentPieces.end());
    const std::string firstCore = wordCore(firstWordPieces(rest));

    // g is the first word start at or after the skipped prefix, if any.
    std::optional<int64_t> g;
    for (int64_t i = s; i < m; ++i) {
        if (starts(i)) {
            g = i;
            break;
        }
    }

    // The trailing word is replaced when the current window runs past the previous end, its first
    // word begins near that end, and the two cores differ. One more condition must hold: the new
    // core extends the old one (for example "hel" then "hello"), the current window has no leading
    // fragment, or it starts before A.
    const bool replaced = Mc > Lp + J && g && at(currentTimestamps, *g) <= Lp + J && !firstCore.empty() &&
                          !trailCore.empty() && firstCore != trailCore &&
                          (startsWith(firstCore, trailCore) || c == 0 || currentTimestamps.front() < A);
    const int64_t droppedPrevious = replaced ? n - t : 0;
    const int64_t kept = replaced ? t : n;
    const int64_t keptLast = kept > 0 ? at(previousTimestamps, kept - 1) : -1;

    bool confirmed = false;
    // Suppressed pieces confirm the trailing word if they hold the same core within T frames of A;
    // mismatched lists are ignored.
    if (suppressedPieces.size() == suppressedTimestamps.size()) {
        for (const auto& word : words(suppressedPieces, suppressedTimestamps, suppressedPieces.size())) {
            if (word.first == trailCore && absDiff(word.second, A) <= T) {
                confirmed = true;
                break;
            }
        }
    }

    // The previous trailing word repeated at the start of this window.
    if (!replaced && !confirmed && g && firstCore == trailCore) {
        if (absDiff(at(currentTimestamps, *g), A) <= T) {
            s = extent(*g);
            if (isPunctuationPiece(previousPieces.back())) {
                while (s < m && isPunctuationPiece(at(currentPieces, s)) && !starts(s)) ++s;
            }
        }
    }

    // Tokens the kept transcript already holds.
    while (s < m) {
        if (skippablePunctuation(s)) {
            ++s;
            continue;
        }
        if (at(currentTimestamps, s) > keptLast + J) break;
        // A piece that starts no word is tested as a single token.
        const int64_t e = starts(s) ? extent(s) : s + 1;
        bool allHeld = true;
        for (int64_t k = s; k < e && allHeld; ++k) {
            bool held = false;
            for (int64_t p = 0; p < kept; ++p) {
                if (at(previousTokens, p) == at(currentTokens, k) &&
                    absDiff(at(previousTimestamps, p), at(currentTimestamps, k)) <= T) {
                    held = true;
                    break;
                }
            }
            allHeld = held;
        }
        if (!allHeld) break;
        s = e;
    }
    return {droppedPrevious, s};
}

DuplicateRemoval AsrManager::removeDuplicateTokenSequence(
    const std::vector<int64_t>& previous, const std::vector<int64_t>& current, int64_t maxOverlap,
    const std::optional<std::vector<int64_t>>& previousTimestamps,
    const std::optional<std::vector<int64_t>>& currentTimestamps, int64_t frameTolerance,
    const std::optional<std::set<int64_t>>& punctuationTokens) const {
    DuplicateRemoval out;
    std::vector<int64_t> cur = current;
    std::optional<std::vector<int64_t>> curFrames = currentTimestamps;
    // A punctuation token that repeats the previous last token is removed first and counted toward
    // removedCount.
    if (!previous.empty() && !cur.empty() && previous.back() == cur.front() && punctuationTokens &&
        punctuationTokens->count(cur.front())) {
        cur.erase(cur.begin());
        // Its frame is removed too, keeping the lists aligned; a frame list of another length is
        // later ignored by timedTokens.
        if (curFrames && !curFrames->empty()) curFrames->erase(curFrames->begin());
        out.removedCount = 1;
    }
    const auto left = timedTokens(previous, previousTimestamps);
    const auto right = timedTokens(cur, curFrames);
    // Tokens match on id, and on frames within the tolerance only when both frames are known.
    auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp >= 0 && b.timestamp >= 0) return absDiff(a.timestamp, b.timestamp) <= frameTolerance;
        return true;
    };
    int64_t drop = 0;
    // A suffix-prefix overlap of at most maxOverlap is tried first. Failing that, a bounded match
    // over at most 15 previous tokens drops everything up to the end of the match.
    if (auto match = SequenceMatcher::findSuffixPrefixMatch(left, right, maxOverlap, matcher)) {
        drop = match->length;
    } else if (auto bounded = SequenceMatcher::findBoundedSubstringMatch(
                   left, right, std::min<int64_t>(static_cast<int64_t>(previous.size()), 15),
                   config_.tdtConfig.boundarySearchFrames, matcher)) {
        drop = bounded->rightStartIndex + bounded->length;
    }
    out.removedCount += drop;
    // The drop is clamped to the tokens that remain.
    cur.erase(cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(static_cast<size_t>(drop), cur.size())));
    out.deduped = std::move(cur);
    return out;
}

}  // namespace sonavex

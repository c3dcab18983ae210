/*
 * Stitches one chunk's token list onto the running merged list and cleans up the seams afterwards.
 * mergeChunk collects the tokens of both sides that lie in the overlap, aligns them by the longest
 * run of matching tokens (same id or case variants, close start times), else by a longest common
 * subsequence, else cuts at the midpoint between the left end and the right start; given
 * splice-safe ids, cuts snap to word starts. MergedChunkTokens keeps a running maximum of
 * timestamps beside its tokens, which mergeChunk binary-searches and which is resynced from the
 * first changed position after each splice. collapseSeamWordDuplicates later drops words repeated
 * across a seam that differ only in letter case.
 */
#include <algorithm>
#include <cmath>
#include <map>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/asr/longaudio/ChunkProcessor.hpp"
#include "Sonavex/asr/longaudio/SequenceMatcher.hpp"

namespace sonavex {

namespace {
namespace text = platform::text;
// Token timestamps are frame indices; seconds are the index times this.
constexpr double kFrameSeconds = 0.08;
const std::string kWordMark = "\u2581";

// A piece begins a word when it starts with the word mark or a blank.
bool beginsWord(const std::string& piece) { return piece.rfind(kWordMark, 0) == 0 || piece.rfind(' ', 0) == 0; }

// The piece without its leading word mark or blank.
std::string withoutWordStart(const std::string& piece) {
    if (piece.rfind(kWordMark, 0) == 0) return piece.substr(kWordMark.size());
    if (piece.rfind(' ', 0) == 0) return piece.substr(1);
    return piece;
}

bool isPunctuationOrSymbol(char32_t c) { return text::isPunctuation(c) || text::isSymbol(c); }

// A token with its position in its own list and the start and end, in seconds, of its one-frame
// span.
struct IndexedToken {
    size_t index;
    ChunkToken token;
    double start;
    double end;
};

// Without a set, no token counts as safe.
bool isSafe(const std::optional<SpliceSafeTokenIds>& safe, int64_t id) { return safe && safe->count(id) > 0; }

// Scans back from endingAt, inclusive, to the nearest safe token; nullopt when none.
std::optional<size_t> wordInitialIndex(const std::vector<ChunkToken>& tokens, size_t endingAt,
                                       const std::optional<SpliceSafeTokenIds>& safe) {
    for (size_t i = endingAt + 1; i-- > 0;) {
        if (isSafe(safe, tokens[i].token)) return i;
    }
    return std::nullopt;
}

// Drops the trailing word: the last safe token and everything after it. Returns false, leaving
// tokens unchanged, when no token is safe.
bool popSeamWord(std::vector<ChunkToken>& tokens, const std::optional<SpliceSafeTokenIds>& safe) {
    for (size_t i = tokens.size(); i-- > 0;) {
        if (isSafe(safe, tokens[i].token)) {
            tokens.resize(i);
            return true;
        }
    }
    return false;
}

// `leftCut` is the first left position at or past the midpoint. Returns the first position of `left` that changed.
size_t mergeByMidpoint(std::vector<ChunkToken>& left, size_t leftCut, const std::vector<ChunkToken>& right,
                       double midpoint, double frameDuration, const std::optional<SpliceSafeTokenIds>& safe) {
    size_t i = leftCut, r = 0;
    while (r < right.size() && static_cast<double>(right[r].timestamp) * frameDuration < midpoint) ++r;
    if (safe) {
        if (i > 0 && i < left.size()) {
            while (i < left.size() && !isSafe(safe, left[i].token)) ++i;
        }
        if (r < right.size()) {
            size_t k = r;
            while (k < right.size() && !isSafe(safe, right[k].token)) ++k;
            // When right has no later word start, r stays at the midpoint position.
            if (k < right.size()) r = k;
        }
    }
    left.resize(i);
    left.insert(left.end(), right.begin() + static_cast<long>(r), right.end());
    return i;
}

// Rewrites `left` from its first matched position on. Returns the first position of `left` that changed.
size_t mergeUsingMatches(const std::vector<std::pair<size_t, size_t>>& matches,
                         const std::vector<IndexedToken>& overlapLeft, const std::vector<IndexedToken>& overlapRight,
                         std::vector<ChunkToken>& left, const std::vector<ChunkToken>& right,
                         const std::optional<SpliceSafeTokenIds>& safe) {
    const size_t n = matches.size();
    std::vector<size_t> L(n), R(n);
    for (size_t k = 0; k < n; ++k) {
        L[k] = overlapLeft[matches[k].first].index;
        R[k] = overlapRight[matches[k].second].index;
    }
    // The matched positions only grow: everything before the first stays, the rest is rebuilt from a copy.
    const size_t base = L[0];
    // A copy is needed because out is left itself and is truncated next.
    const std::vector<ChunkToken> tail(left.begin() + static_cast<long>(base), left.end());
    const size_t leftSize = left.size();
    auto from = [&](size_t i) { return tail.begin() + static_cast<long>(i - base); };
    std::vector<ChunkToken>& out = left;
    out.resize(base);
    size_t changed = base;
    for (size_t k = 0; k < n; ++k) {
        out.push_back(*from(L[k]));
        if (k + 1 < n) {
            const size_t leftGap = L[k + 1] > L[k] + 1 ? L[k + 1] - L[k] - 1 : 0;
            const size_t rightGap = R[k + 1] > R[k] + 1 ? R[k + 1] - R[k] - 1 : 0;
            if (rightGap > leftGap) {
                out.insert(out.end(), right.begin() + static_cast<long>(R[k] + 1), right.begin() + static_cast<long>(R[k + 1]));
            } else if (leftGap > 0) {
                out.insert(out.end(), from(L[k] + 1), from(L[k + 1]));
            }
        }
    }
    const size_t a = R[n - 1] + 1;
    // A last match at right's end leaves nothing to append.
    if (a >= right.size()) return changed;
    // Appends right's remainder directly when it begins at a word start or no safe set is given.
    if (!safe || isSafe(safe, right[a].token)) {
        out.insert(out.end(), right.begin() + static_cast<long>(a), right.end());
        return changed;
    }
    // The plan ends inside a word: take the whole word from the right when its start is there.
    if (auto wordStart = wordInitialIndex(right, R[n - 1], safe); wordStart && popSeamWord(out, safe)) {
        changed = std::min(changed, out.size());
        out.insert(out.end(), right.begin() + static_cast<long>(*wordStart), right.end());
        return changed;
    }
    // Otherwise finish the word from the left and resume the right at its next word start.
    for (size_t i = L[n - 1] + 1; i < leftSize && !isSafe(safe, from(i)->token); ++i) out.push_back(*from(i));
    size_t resume = a;
    while (resume < right.size() && !isSafe(safe, right[resume].token)) ++resume;
    // When right has no later word start, its remainder is appended from just after the last
    // match.
    if (resume >= right.size()) resume = a;
    out.insert(out.end(), right.begin() + static_cast<long>(resume), right.end());
    return changed;
}
}  // namespace

// Safe ids are word-start pieces and pieces made only of punctuation or symbols; empty pieces are
// skipped. An empty vocabulary gives nullopt, which turns off word snapping.
std::optional<SpliceSafeTokenIds> ChunkProcessor::spliceSafeTokenIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    SpliceSafeTokenIds ids;
    for (const auto& [id, piece] : vocabulary) {
        if (piece.empty()) continue;
        if (beginsWord(piece)) {
            ids.insert(id);
            continue;
        }
        auto scalars = text::scalars(piece);
        if (std::all_of(scalars.begin(), scalars.end(), isPunctuationOrSymbol)) ids.insert(id);
    }
    return ids;
}

// Maps each id in a group of pieces sharing one lower-case form to that group's canonical id: the
// id whose piece already is lower case, else the group's first id. E.g. "▁The" and "▁the" both map
// to the id of "▁the". Nullopt when no group has two members.
std::optional<CaseVariantIds> ChunkProcessor::caseVariantCanonicalIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    // Walked in id order, so the choice among several lower-case pieces is deterministic (the smallest).
    std::map<std::string, std::vector<int64_t>> groups;
    for (const auto& [id, piece] : vocabulary) groups[text::lowercased(piece)].push_back(id);
    CaseVariantIds out;
    for (const auto& [lower, ids] : groups) {
        if (ids.size() < 2) continue;
        int64_t canonical = ids.front();
        for (int64_t id : ids) {
            if (vocabulary.at(id) == lower) {
                canonical = id;
                break;
            }
        }
        for (int64_t id : ids) out[id] = canonical;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// latest_ must cover every token before mergeChunk binary-searches it.
MergedChunkTokens::MergedChunkTokens(std::vector<ChunkToken> tokens) : tokens_(std::move(tokens)) { resync(0); }

// Leaves the object without tokens or running maxima.
std::vector<ChunkToken> MergedChunkTokens::take() noexcept {
    latest_.clear();
    return std::move(tokens_);
}

// latest_[i] is the largest timestamp at or before i, so it is non-decreasing even when tokens are
// not: timestamps 3, 7, 5 give 3, 7, 7. from is clamped so positions never computed before are
// always filled.
void MergedChunkTokens::resync(size_t from) {
    from = std::min({from, latest_.size(), tokens_.size()});
    latest_.resize(tokens_.size());
    for (size_t i = from; i < tokens_.size(); ++i)
        latest_[i] = i == 0 ? tokens_[i].timestamp : std::max(latest_[i - 1], tokens_[i].timestamp);
}

std::vector<ChunkToken> ChunkProcessor::mergeChunks(const std::vector<ChunkToken>& left,
                                                    const std::vector<ChunkToken>& right,
                                                    const std::optional<SpliceSafeTokenIds>& safe,
                                                    const std::optional<CaseVariantIds>& caseVariantIds) const {
    MergedChunkTokens merged(left);
    mergeChunk(merged, right, safe, caseVariantIds);
    return merged.take();
}

// Appends right to merged in place, then resyncs latest_ from the first position the splice
// changed.
void ChunkProcessor::mergeChunk(MergedChunkTokens& merged, const std::vector<ChunkToken>& right,
                                const std::optional<SpliceSafeTokenIds>& safe,
                                const std::optional<CaseVariantIds>& caseVariantIds) const {
    std::vector<ChunkToken>& left = merged.tokens_;
    const std::vector<int64_t>& latest = merged.latest_;
    if (right.empty()) return;
    if (left.empty()) {
        left = right;
        merged.resync(0);
        return;
    }
    const double O = overlapSeconds;
    // E is the end of left's last token, S the start of right's first, in seconds: last timestamp
    // 125 gives E 10.08 and first timestamp 120 gives S 9.6, an overlap.
    const double E = static_cast<double>(left.back().timestamp) * kFrameSeconds + kFrameSeconds;
    const double S = static_cast<double>(right.front().timestamp) * kFrameSeconds;
    // When the lists do not overlap in time, right is appended unchanged.
    if (E <= S) {
        const size_t from = left.size();
        left.insert(left.end(), right.begin(), right.end());
        merged.resync(from);
        return;
    }
    auto indexed = [](const ChunkToken& t, size_t i) {
        const double start = static_cast<double>(t.timestamp) * kFrameSeconds;
        return IndexedToken{i, t, start, start + kFrameSeconds};
    };
    // No token before the first whose latest timestamp reaches into the overlap can be in it.
    const auto reachesOverlap = [&](int64_t timestamp) {
        const double start = static_cast<double>(timestamp) * kFrameSeconds;
        return start + kFrameSeconds > S - O;
    };
    const auto firstCandidate = static_cast<size_t>(
        std::partition_point(latest.begin(), latest.end(), [&](int64_t t) { return !reachesOverlap(t); }) -
        latest.begin());
    std::vector<IndexedToken> overlapLeft, overlapRight;
    for (size_t i = firstCandidate; i < left.size(); ++i) {
        auto it = indexed(left[i], i);
        // Tokens after firstCandidate can still end before the overlap when timestamps are out of
        // order, so each is checked.
        if (it.end > S - O) overlapLeft.push_back(it);
    }
    for (size_t i = 0; i < right.size(); ++i) {
        auto it = indexed(right[i], i);
        if (it.start < E + O) overlapRight.push_back(it);
    }
    const auto byMidpoint = [&] {
        const double midpoint = (E + S) / 2;
        // The cut is the first left position whose running maximum reaches the midpoint.
        const auto cut = static_cast<size_t>(
            std::partition_point(latest.begin(), latest.end(),
                                 [&](int64_t t) { return static_cast<double>(t) * kFrameSeconds < midpoint; }) -
            latest.begin());
        merged.resync(mergeByMidpoint(left, cut, right, midpoint, kFrameSeconds, safe));
    };
    // With under two overlap tokens on either side, alignment has too little to go on.
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) return byMidpoint();

    // Matching start times may differ by less than half the overlap, in seconds.
    const double tolerance = O / 2;
    auto sameToken = [&](int64_t a, int64_t b) {
        if (a == b) return true;
        if (!caseVariantIds) return false;
        auto ia = caseVariantIds->find(a), ib = caseVariantIds->find(b);
        return ia != caseVariantIds->end() && ib != caseVariantIds->end() && ia->second == ib->second;
    };
    auto matched = [&](const IndexedToken& a, const IndexedToken& b) {
        return sameToken(a.token.token, b.token.token) && std::fabs(a.start - b.start) < tolerance;
    };

    // Tries every pair of starting tokens and extends each diagonally; the first longest run wins
    // because only a strictly longer run replaces it.
    std::vector<std::pair<size_t, size_t>> best;
    for (size_t i = 0; i < overlapLeft.size(); ++i) {
        for (size_t j = 0; j < overlapRight.size(); ++j) {
            if (!matched(overlapLeft[i], overlapRight[j])) continue;
            std::vector<std::pair<size_t, size_t>> run;
            for (size_t k = 0; i + k < overlapLeft.size() && j + k < overlapRight.size() &&
                               matched(overlapLeft[i + k], overlapRight[j + k]);
                 ++k) {
                run.emplace_back(i + k, j + k);
            }
            if (run.size() > best.size()) best = std::move(run);
        }
    }
    // With 3 or fewer left overlap tokens one match is enough; otherwise half, rounded down, so 9
    // need a run of 4.
    const size_t required = overlapLeft.size() <= 3 ? 1 : overlapLeft.size() / 2;
    if (!best.empty() && best.size() >= required) {
        merged.resync(mergeUsingMatches(best, overlapLeft, overlapRight, left, right, safe));
        return;
    }
    // A run too short falls back to a common subsequence, whose matches may have gaps between
    // them.
    auto lcs = SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, matched);
    if (!lcs.empty()) {
        std::vector<std::pair<size_t, size_t>> plan;
        for (const auto& m : lcs) plan.emplace_back(static_cast<size_t>(m.leftStartIndex), static_cast<size_t>(m.rightStartIndex));
        merged.resync(mergeUsingMatches(plan, overlapLeft, overlapRight, left, right, safe));
        return;
    }
    byMidpoint();
}

// Raises each timestamp to the one before it: 4, 6, 5, 7 becomes 4, 6, 6, 7.
std::vector<ChunkToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<ChunkToken> tokens) {
    for (size_t i = 1; i < tokens.size(); ++i) {
        if (tokens[i].timestamp < tokens[i - 1].timestamp) tokens[i].timestamp = tokens[i - 1].timestamp;
    }
    return tokens;
}

std::vector<ChunkToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<ChunkToken>& tokens,
                                                                   const TokenVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    // The comparison window is the overlap length in frames.
    const auto window = static_cast<int64_t>(std::llround(overlapSeconds / kFrameSeconds));

    struct Word {
        std::vector<ChunkToken> tokens;
        std::string core;
        int64_t startTimestamp = 0;
        bool endsSentence = false;
        bool kept = true;
    };
    std::vector<Word> words;
    for (const auto& t : tokens) {
        auto it = vocabulary.find(t.token);
        // The first token always opens a word; tokens missing from the vocabulary continue the
        // current word.
        const bool startsWord = words.empty() || (it != vocabulary.end() && beginsWord(it->second));
        if (startsWord) words.push_back(Word{{}, {}, t.timestamp, false, true});
        words.back().tokens.push_back(t);
    }
    auto isTrimmed = [](char32_t c) { return text::isPunctuation(c) || text::isSpaceOrTab(c); };
    for (auto& w : words) {
        std::string joined;
        for (const auto& t : w.tokens) {
            auto it = vocabulary.find(t.token);
            if (it != vocabulary.end()) joined += withoutWordStart(it->second);
        }
        auto scalars = text::scalars(joined);
        size_t b = 0, e = scalars.size();
        while (b < e && isTrimmed(scalars[b])) ++b;
        while (e > b && isTrimmed(scalars[e - 1])) --e;
        // core is the word's text without word marks, trimmed of punctuation, spaces and tabs at
        // both ends.
        w.core = text::fromScalars(std::vector<char32_t>(scalars.begin() + static_cast<long>(b), scalars.begin() + static_cast<long>(e)));
        if (!joined.empty()) {
            auto chars = text::graphemes(joined);
            const std::string& last = chars.back();
            // A word ending in ., ?, ! or : stops the next word from being compared with it.
            w.endsSentence = last == "." || last == "?" || last == "!" || last == ":";
        }
    }

    std::optional<size_t> reference;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!reference) {
            reference = i;
            continue;
        }
        Word& ref = words[*reference];
        Word& cur = words[i];
        const std::string curLower = text::lowercased(cur.core);
        const std::string refLower = text::lowercased(ref.core);
        // Two words are compared only when their cores differ but match ignoring case, the current
        // one starts with a letter and starts within window frames of the reference; e.g. "the"
        // then "The" three frames later.
        const bool comparable = !cur.core.empty() && !ref.core.empty() && cur.core != ref.core && curLower == refLower &&
                                text::isLetter(text::scalars(cur.core).front()) && !ref.endsSentence &&
                                cur.startTimestamp - ref.startTimestamp <= window;
        if (!comparable) {
            reference = i;
            continue;
        }
        // Prefers the all-lowercase spelling: an upper-case current word is dropped, otherwise an
        // upper-case reference is dropped and the current word becomes the reference.
        const bool curHasUpper = curLower != cur.core;
        const bool refHasUpper = refLower != ref.core;
        if (curHasUpper) {
            cur.kept = false;
        } else if (refHasUpper) {
            ref.kept = false;
            reference = i;
        } else {
            cur.kept = false;
        }
    }
    std::vector<ChunkToken> out;
    for (const auto& w : words)
        if (w.kept) out.insert(out.end(), w.tokens.begin(), w.tokens.end());
    return out;
}

}  // namespace sonavex

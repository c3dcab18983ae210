/*
 * Turns CTC frame scores into text. Greedy decoding takes each frame's argmax, drops blanks and
 * repeats, and maps the ids through the vocabulary. Beam search keeps prefixes with separate blank
 * and non-blank log-probabilities. With a language model, it adds a weighted word score and a
 * bonus whenever a word-boundary piece closes a word. Both decoders end in decodeCtcTokenIds,
 * which turns boundary markers into spaces and trims; the array overloads first read the array
 * into frame-major rows.
 */
#include "Sonavex/vocabulary/CtcDecoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/TextConstants.hpp"
#include "Sonavex/vocabulary/CtcScoreArray.hpp"

namespace sonavex {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view boundary = TextConstants::sentencePieceWordBoundary;

bool startsWithBoundary(const std::string& piece) { return piece.compare(0, boundary.size(), boundary) == 0; }

std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& piece : pieces) out += piece;
    return out;
}

// Index of the largest value, the first on ties; comparisons start from -infinity at index 0.
int64_t argmax(const std::vector<float>& frame) {
    // An empty frame, or one whose values are all -infinity or NaN, yields index 0.
    float best = minusInfinity;
    int64_t index = 0;
    for (size_t v = 0; v < frame.size(); ++v) {
        if (frame[v] > best) {
            best = frame[v];
            index = static_cast<int64_t>(v);
        }
    }
    return index;
}

std::string greedy(const std::vector<std::vector<float>>& frames, const CtcVocabulary& vocabulary, int64_t blankId,
                   bool skipEmptyFrames) {
    std::vector<int64_t> ids;
    int64_t previous = -1;
    for (const auto& frame : frames) {
        // previous is not updated for a skipped frame, so a repeat across it still collapses.
        if (frame.empty() && skipEmptyFrames) continue;
        const int64_t index = argmax(frame);
        // This is the CTC collapse: an id equal to the previous frame's argmax is dropped, but a
        // blank in between resets previous. So 5, 5, blank, 5 gives 5, 5.
        if (index != blankId && index != previous) ids.push_back(index);
        previous = index;
    }
    return decodeCtcTokenIds(ids, vocabulary);
}

// The frames of a [1, T, V] array; an array without elements gives T frames without values.
std::vector<std::vector<float>> framesOf(const platform::MLMultiArray& array) {
    if (array.rank() < 3) return {};
    if (array.count() == 0) return std::vector<std::vector<float>>(static_cast<size_t>(std::max<int64_t>(0, array.shape()[1])));
    return ctcscores::readFrameMajor(array);
}

}  // namespace

float logAddExp(float a, float b) {
    // Adds probabilities in log space; shifting by the maximum keeps exp from overflowing, and
    // logAddExp(log 0.2, log 0.3) = log 0.5. When one side is -infinity the other is returned
    // unchanged, which avoids the NaN of -infinity minus -infinity when both are.
    if (a == minusInfinity) return b;
    if (b == minusInfinity) return a;
    const float m = a > b ? a : b;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
float CtcBeam::total() const { return totalAcoustic() + lmScore; }
std::optional<int64_t> CtcBeam::lastToken() const {
    if (prefix.empty()) return std::nullopt;
    return prefix.back();
}

std::string decodeCtcTokenIds(const std::vector<int64_t>& ids, const CtcVocabulary& vocabulary) {
    std::string text;
    for (int64_t id : ids) {
        // Ids that are absent from the vocabulary are dropped without error.
        if (auto it = vocabulary.find(id); it != vocabulary.end()) text += it->second;
    }
    std::string spaced;
    spaced.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // Each boundary marker becomes one space, matched on bytes. Pieces marker+"hello" and
        // marker+"world" give " hello world", which the trim turns into "hello world".
        if (text.compare(i, boundary.size(), boundary) == 0) {
            spaced += ' ';
            i += boundary.size();
        } else {
            spaced += text[i++];
        }
    }
    return platform::text::trimmedSpacesAndTabs(spaced);
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int64_t blankId) {
    return greedy(logProbs, vocabulary, blankId, true);
}

std::string ctcGreedyDecode(const platform::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, int64_t blankId) {
    return greedy(framesOf(logProbs), vocabulary, blankId, false);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
    // No frames, or an empty first frame, gives the empty string. The first frame's width V sets
    // the candidate id range for every frame, and a shorter frame reads -infinity for ids it
    // lacks.
    if (logProbs.empty() || logProbs.front().empty()) return "";
    const int64_t V = static_cast<int64_t>(logProbs.front().size());
    const size_t keepBeams = static_cast<size_t>(std::max<int64_t>(0, beamWidth));
    const size_t keepCandidates = static_cast<size_t>(std::max<int64_t>(0, tokenCandidates));

    // The search starts from one empty prefix that holds all its probability on blank (log 1 = 0)
    // and has no word state.
    std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, minusInfinity, 0.0f, {}, std::nullopt}};
    std::vector<int64_t> ids;
    ids.reserve(static_cast<size_t>(V));
    for (const auto& frame : logProbs) {
        auto valueAt = [&frame](int64_t id) {
            return id >= 0 && id < static_cast<int64_t>(frame.size()) ? frame[static_cast<size_t>(id)] : minusInfinity;
        };
        const float blankLP = valueAt(blankId);
        ids.clear();
        for (int64_t id = 0; id < V; ++id) {
            if (id != blankId) ids.push_back(id);
        }
        // Candidates are sorted by this frame's score with ties kept in id order, then cut to
        // tokenCandidates. A non-positive beamWidth or tokenCandidates keeps none, which leads to
        // an empty result.
        std::stable_sort(ids.begin(), ids.end(), [&](int64_t a, int64_t b) { return valueAt(a) > valueAt(b); });
        if (ids.size() > keepCandidates) ids.resize(keepCandidates);

        // Keyed by prefix: ordered, so iteration (and every tie) is deterministic.
        std::map<std::vector<int64_t>, CtcBeam> next;
        // Merges a hypothesis into next. For a prefix already present, the value is log-added into
        // its blank or non-blank slot, and the LM state stays as set by the hypothesis that
        // created the entry. A new prefix starts with its other slot at -infinity.
        auto add = [&next](const std::vector<int64_t>& prefix, float value, bool blank, float lmScore,
                           const std::vector<std::string>& wordPieces, const std::optional<std::string>& prevWord) {
            auto it = next.find(prefix);
            if (it != next.end()) {
                float& slot = blank ? it->second.pBlank : it->second.pNonBlank;
                slot = logAddExp(slot, value);
                return;
            }
            CtcBeam beam{prefix, blank ? value : minusInfinity, blank ? minusInfinity : value, lmScore, wordPieces,
                         prevWord};
            next.emplace(prefix, std::move(beam));
        };

        for (const CtcBeam& beam : beams) {
            const float A = beam.totalAcoustic();
            // Emitting blank keeps the prefix and feeds its blank slot from both of the beam's
            // slots combined.
            add(beam.prefix, A + blankLP, true, beam.lmScore, beam.wordPieces, beam.prevWord);
            for (int64_t c : ids) {
                const float p = valueAt(c);
                float d = 0.0f;
                std::vector<std::string> wordPieces = beam.wordPieces;
                std::optional<std::string> prevWord = beam.prevWord;
                if (lm) {
                    auto entry = vocabulary.find(c);
                    const std::string piece = entry != vocabulary.end() ? entry->second : std::string();
                    // A boundary piece closes the word built so far. That word is scored against
                    // the previous word and becomes the new previous word, and the piece's text
                    // after the marker starts the next word. Any other piece extends the current
                    // word, and an unknown id acts as an empty, non-boundary piece.
                    if (startsWithBoundary(piece)) {
                        const std::string word = joined(beam.wordPieces);
                        if (!word.empty()) {
                            d = wordBonus + lmWeight * lm->score(word, beam.prevWord);
                            prevWord = word;
                        }
                        const std::string rest = piece.substr(boundary.size());
                        wordPieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
                    } else {
                        wordPieces.push_back(piece);
                    }
                }
                std::vector<int64_t> extended = beam.prefix;
                extended.push_back(c);
                // When the candidate repeats the last token, the non-blank slot collapses into the
                // same prefix with no LM change. Only probability that passed through blank
                // extends the prefix, so prefix [5] plus 5 either stays [5] or becomes [5, 5].
                if (beam.lastToken() == c) {
                    add(beam.prefix, beam.pNonBlank + p, false, beam.lmScore, beam.wordPieces, beam.prevWord);
                    add(extended, beam.pBlank + p, false, beam.lmScore + d, wordPieces, prevWord);
                } else {
                    add(extended, A + p, false, beam.lmScore + d, wordPieces, prevWord);
                }
            }
        }
        beams.clear();
        for (auto& [prefix, beam] : next) beams.push_back(std::move(beam));
        // The stable sort runs over the map's prefix order, so equal totals keep a fixed order
        // before the list is cut to beamWidth.
        std::stable_sort(beams.begin(), beams.end(),
                         [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
        if (beams.size() > keepBeams) beams.resize(keepBeams);
    }
    // After the last frame, each beam's unfinished word is scored, since no boundary piece closed
    // it.
    if (lm) {
        for (CtcBeam& beam : beams) {
            const std::string word = joined(beam.wordPieces);
            if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
        }
    }
    const CtcBeam* best = nullptr;
    for (const CtcBeam& beam : beams) {
        // The strict comparison keeps the first of equal totals. The final word scores were added
        // after the last sort, so this scan picks the best beam anew.
        if (!best || beam.total() > best->total()) best = &beam;
    }
    return best ? decodeCtcTokenIds(best->prefix, vocabulary) : std::string();
}

std::string ctcBeamSearch(const platform::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int64_t beamWidth, float lmWeight, float wordBonus,
                          int64_t blankId, int64_t tokenCandidates) {
    // An array of rank below 3 gives the empty string before anything is read.
    if (logProbs.rank() < 3) return "";
    return ctcBeamSearch(ctcscores::readFrameMajor(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                         tokenCandidates);
}

}  // namespace sonavex

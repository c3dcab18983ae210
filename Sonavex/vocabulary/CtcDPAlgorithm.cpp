/*
 * Runs a CTC Viterbi search for one keyword over frames of log-probabilities. fillDPTable expands
 * the keyword tokens into a blank-interleaved symbol sequence and runs a max-product pass that
 * lets any frame begin a path. It then folds each keyword position's token cell and following
 * blank cell into per-token tables of score, start frame and end row. ctcWordSpotMultiple divides
 * the final column by the number of non-wildcard tokens, picks local peaks and optionally merges
 * overlapping detections. Wildcards emit at zero cost, and the blank id comes from the caller.
 */
#include "Sonavex/vocabulary/CtcDPAlgorithm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"

namespace sonavex {

namespace {

enum class SymbolKind { token, blank, wildcard };
struct Symbol {
    SymbolKind kind;
    int64_t id;
};

// Rejects negative sizes and any product that would overflow int64 or exceed what size_t can
// address for 8-byte cells; rows 3 and columns 4 give 12 cells.
size_t checkedCells(int64_t rows, int64_t columns) {
    if (rows < 0 || columns < 0 ||
        (columns != 0 && rows > std::numeric_limits<int64_t>::max() / columns) ||
        static_cast<uint64_t>(rows * columns) > std::numeric_limits<size_t>::max() / sizeof(int64_t)) {
        throw std::length_error("CTC keyword search tables are too large");
    }
    return static_cast<size_t>(rows * columns);
}

// Blank first, then each keyword symbol followed by a blank.
std::vector<Symbol> buildExpandedSequence(const std::vector<int64_t>& tokens) {
    // For tokens {7, -1, 9} the sequence is blank, 7, blank, wildcard, blank, 9, blank: 2n + 1
    // symbols, with token m at 2m + 1 and its following blank at 2m + 2.
    std::vector<Symbol> sequence;
    sequence.reserve(tokens.size() * 2 + 1);
    sequence.push_back({SymbolKind::blank, 0});
    for (int64_t id : tokens) {
        if (id == ContextBiasingConstants::wildcardTokenId) {
            sequence.push_back({SymbolKind::wildcard, id});
        } else {
            sequence.push_back({SymbolKind::token, id});
        }
        sequence.push_back({SymbolKind::blank, 0});
    }
    return sequence;
}

// Decides whether a path may jump from `from` straight into `into`, past the blank between them. A
// token may skip only from a different token or from a wildcard, because identical adjacent tokens
// need the blank to stay distinct. A wildcard may skip from a token but not from another wildcard,
// and a blank never skips.
bool skipAllowed(const Symbol& into, const Symbol& from) {
    switch (into.kind) {
        case SymbolKind::token: return from.kind == SymbolKind::wildcard || (from.kind == SymbolKind::token && from.id != into.id);
        case SymbolKind::wildcard: return from.kind != SymbolKind::wildcard;
        case SymbolKind::blank: return false;
    }
    return false;
}

// A NaN log-probability is no evidence: it counts as an impossible emission (NEG). Were it added, the cell would be
// NaN, and as every comparison with NaN is false the "stay" move would carry it into every later cell of its row,
// hiding every later match.
float nanAsNeg(float value) { return std::isnan(value) ? CtcDPAlgorithm::NEG : value; }

// A token id outside the frame is impossible (NEG). A blank id outside the frame costs nothing, as
// does a wildcard, so a missing blank column never blocks a path.
float emission(const Symbol& symbol, const std::vector<float>& row, int64_t blankId) {
    const int64_t length = static_cast<int64_t>(row.size());
    switch (symbol.kind) {
        case SymbolKind::token:
            return symbol.id >= 0 && symbol.id < length ? nanAsNeg(row[static_cast<size_t>(symbol.id)])
                                                        : CtcDPAlgorithm::NEG;
        case SymbolKind::blank:
            return blankId >= 0 && blankId < length ? nanAsNeg(row[static_cast<size_t>(blankId)]) : 0.0f;
        case SymbolKind::wildcard: return 0.0f;
    }
    return CtcDPAlgorithm::NEG;
}

}  // namespace

int64_t CtcDPAlgorithm::nonWildcardCount(const std::vector<int64_t>& tokens) {
    return std::count_if(tokens.begin(), tokens.end(),
                         [](int64_t id) { return id != ContextBiasingConstants::wildcardTokenId; });
}

CtcDPAlgorithm::Tables CtcDPAlgorithm::fillDPTable(const std::vector<std::vector<float>>& logProbs,
                                                   const std::vector<int64_t>& keywordTokens, int64_t blankId) {
    const int64_t T = static_cast<int64_t>(logProbs.size());
    const int64_t n = static_cast<int64_t>(keywordTokens.size());
    // Guards the later T + 1 and 2n + 1 against int64 overflow before the cell-count checks run.
    if (T == std::numeric_limits<int64_t>::max() || n > (std::numeric_limits<int64_t>::max() - 1) / 2) {
        throw std::length_error("CTC keyword search tables are too large");
    }
    Tables tables;
    tables.rows = T + 1;
    tables.columns = n + 1;
    const size_t cells = checkedCells(tables.rows, tables.columns);
    tables.dp.assign(cells, NEG);
    tables.backtrack.assign(cells, 0);
    tables.lastMatch.assign(cells, 0);
    // Column 0 is 0 in every row: having matched no token costs nothing at any frame, which lets a
    // match begin anywhere.
    for (int64_t t = 0; t <= T; ++t) tables.dp[static_cast<size_t>(t * tables.columns)] = 0.0f;
    if (n == 0) return tables;

    const std::vector<Symbol> expanded = buildExpandedSequence(keywordTokens);
    const int64_t S = static_cast<int64_t>(expanded.size());
    const size_t pathCells = checkedCells(T + 1, S);
    std::vector<float> pathScore(pathCells, NEG);
    std::vector<int64_t> pathStart(pathCells, 0);
    std::vector<int64_t> pathLast(pathCells, 0);
    auto at = [S](int64_t t, int64_t s) { return static_cast<size_t>(t * S + s); };
    // The leading blank (s = 0) is 0 at every row, with that row as its start, and the loops below
    // never update it. Any frame can therefore enter the keyword.
    for (int64_t t = 0; t <= T; ++t) {
        pathScore[at(t, 0)] = 0.0f;
        pathStart[at(t, 0)] = t;
    }

    enum class Source { stay, advance, skip };
    for (int64_t t = 1; t <= T; ++t) {
        const std::vector<float>& frameRow = logProbs[static_cast<size_t>(t - 1)];
        for (int64_t s = 1; s < S; ++s) {
            const Symbol& symbol = expanded[static_cast<size_t>(s)];
            const float e = emission(symbol, frameRow, blankId);
            const float stay = pathScore[at(t - 1, s)];
            const float advance = pathScore[at(t - 1, s - 1)];
            const float skip =
                s >= 2 && skipAllowed(symbol, expanded[static_cast<size_t>(s - 2)]) ? pathScore[at(t - 1, s - 2)] : NEG;
            float best = stay;
            Source source = Source::stay;
            if (advance > best) {
                best = advance;
                source = Source::advance;
            }
            if (skip > best) {
                best = skip;
                source = Source::skip;
            }
            // A best predecessor at or below HALF was never reached. Storing exactly NEG keeps
            // such cells from collecting emissions added onto NEG. On ties, stay wins over advance
            // and advance over skip, because the comparisons are strict.
            if (best <= HALF) {
                pathScore[at(t, s)] = NEG;
                continue;
            }
            pathScore[at(t, s)] = e + best;
            switch (source) {
                case Source::stay: pathStart[at(t, s)] = pathStart[at(t - 1, s)]; break;
                case Source::skip: pathStart[at(t, s)] = pathStart[at(t - 1, s - 2)]; break;
                // Advancing from s = 0 into the first token sets the start to t - 1, the frame
                // being emitted, since row t uses logProbs[t - 1]. Every other move inherits its
                // predecessor's start.
                case Source::advance: pathStart[at(t, s)] = s == 1 ? t - 1 : pathStart[at(t - 1, s - 1)]; break;
            }
            // A blank keeps its predecessor's last emitting row; a blank is never entered by a
            // skip, so stay or advance covers it. A token or wildcard records row t itself, which
            // serves as the exclusive end frame.
            if (symbol.kind == SymbolKind::blank) {
                pathLast[at(t, s)] = source == Source::stay ? pathLast[at(t - 1, s)] : pathLast[at(t - 1, s - 1)];
            } else {
                pathLast[at(t, s)] = t;
            }
        }
    }

    // Keyword position m counts as complete either on its token or on the blank after it. The
    // larger score wins and ties go to the token; for example, a = -2.0 and c = -2.5 take the
    // token cell's start and end.
    for (int64_t t = 0; t <= T; ++t) {
        for (int64_t m = 0; m < n; ++m) {
            const int64_t tokenPosition = 2 * m + 1;
            const int64_t blankPosition = 2 * m + 2;
            const float a = pathScore[at(t, tokenPosition)];
            const float c = pathScore[at(t, blankPosition)];
            const int64_t position = a >= c ? tokenPosition : blankPosition;
            const size_t cell = static_cast<size_t>(t * tables.columns + m + 1);
            tables.dp[cell] = a >= c ? a : c;
            tables.backtrack[cell] = pathStart[at(t, position)];
            tables.lastMatch[cell] = pathLast[at(t, position)];
        }
    }
    return tables;
}

std::vector<CtcDPAlgorithm::Detection> CtcDPAlgorithm::ctcWordSpotMultiple(
    const std::vector<std::vector<float>>& logProbs, const std::vector<int64_t>& keywordTokens, float minScore,
    bool mergeOverlap, int64_t blankId) {
    const int64_t T = static_cast<int64_t>(logProbs.size());
    const int64_t n = static_cast<int64_t>(keywordTokens.size());
    // An empty keyword or no frames returns no detections before any table is built.
    if (n == 0 || T == 0) return {};
    const Tables tables = fillDPTable(logProbs, keywordTokens, blankId);
    const int64_t realTokens = nonWildcardCount(keywordTokens);
    const float divisor = realTokens > 0 ? static_cast<float>(realTokens) : 1.0f;
    // With fewer frames than tokens there is no row from n onward, so nothing is searched.
    if (T < n) return {};

    // The score is per real token: a 3-token keyword whose path sums to -9.0 scores -3.0, and an
    // all-wildcard keyword divides by 1.
    auto value = [&](int64_t t) { return tables.score(t, n) / divisor; };
    std::vector<Detection> detections;
    for (int64_t t = n; t <= T; ++t) {
        const float v = value(t);
        const float previous = t > n ? value(t - 1) : NEG;
        const float next = t < T ? value(t + 1) : NEG;
        // A peak is at least as high as the row before it and strictly higher than the row after,
        // so only the last row of a plateau counts. For -4, -3, -3, -5, the third row is marked.
        if (previous <= v && next < v && v >= minScore) {
            detections.push_back({v, tables.start(t, n), tables.end(t, n)});
        }
    }
    if (detections.empty()) {
        int64_t bestRow = n;
        for (int64_t t = n + 1; t <= T; ++t) {
            if (value(t) > value(bestRow)) bestRow = t;
        }
        if (value(bestRow) >= minScore) {
            detections.push_back({value(bestRow), tables.start(bestRow, n), tables.end(bestRow, n)});
        }
    }
    if (!mergeOverlap) return detections;

    // The stable sort by start keeps rows in order for equal starts. Merging folds any detection
    // starting at or before the running end into the last one, keeping the higher score with its
    // start (the earlier one on ties) and the later end. For example, [2, 6) at -3 and [5, 9) at
    // -2 become -2, start 5, end 9.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const Detection& detection : detections) {
        if (!merged.empty() && merged.back().endFrame >= detection.startFrame) {
            Detection& last = merged.back();
            const bool keepLast = last.score >= detection.score;
            last = {keepLast ? last.score : detection.score, keepLast ? last.startFrame : detection.startFrame,
                    std::max(last.endFrame, detection.endFrame)};
        } else {
            merged.push_back(detection);
        }
    }
    return merged;
}

}  // namespace sonavex

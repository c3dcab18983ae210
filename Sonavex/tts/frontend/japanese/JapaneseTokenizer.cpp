#include "Sonavex/tts/frontend/japanese/JapaneseTokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace {

using Entry = JapaneseMecabDictionary::Entry;

struct Scalar {
    size_t offset;
    size_t length;
    char32_t code;
};

// Decodes UTF-8 keeping byte offsets on the input; an ill-formed sequence reads as U+FFFD per maximal subpart.
void decode(std::string_view s, std::vector<Scalar>& out) {
    out.clear();
    size_t i = 0;
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    while (i < s.size()) {
        const uint8_t b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back({i, 1, b0});
            ++i;
            continue;
        }
        size_t need = 0;
        char32_t code = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1, code = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2, code = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3, code = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back({i, 1, 0xFFFD});
            ++i;
            continue;
        }
        size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            const uint8_t b = byte(i + k);
            if (b < lo || b > hi) break;
            code = (code << 6) | (b & 0x3F);
            lo = 0x80, hi = 0xBF;
        }
        if (k == need + 1) {
            out.push_back({i, k, code});
        } else {
            out.push_back({i, k, 0xFFFD});
        }
        i += k;
    }
}

std::string decodeTokenReplacing(std::string_view bytes) {
    if (platform::text::isValidUtf8(bytes)) return std::string(bytes);
    return platform::text::fromScalars(platform::text::scalars(bytes));
}

// The Unicode White_Space property of every scalar below U+10000, asked once: the search asks for every character.
bool isWhitespace(char32_t code) {
    static const std::vector<bool> table = [] {
        std::vector<bool> t(0x10000);
        for (char32_t c = 0; c < 0x10000; ++c) t[c] = platform::text::isWhitespace(c);
        return t;
    }();
    return code < 0x10000 ? table[code] : platform::text::isWhitespace(code);
}

struct Node {
    int64_t start, end, cost, leftID, rightID, wordCost, featureOffset;
    bool isUnknown;
    int64_t charType;
    int64_t previous;
};

// Working memory of one search, kept per thread so that tokenizing many short texts does not allocate each time.
struct Scratch {
    std::vector<Scalar> chars;
    std::vector<Node> nodes;
    std::vector<std::vector<int64_t>> endingAt;
    std::vector<Entry> candidates;
    std::vector<int64_t> lengths;
    // The nodes ending where the current candidates start: right context (-1 when it has no row in the matrix),
    // best cost and index, read once per position rather than once per candidate. Of nodes with the same right
    // context only the cheapest (the first of equals) is kept: every candidate sees the same link from all of them,
    // so the others can never be chosen.
    std::vector<int64_t> precedingRight, precedingCost, precedingNode;
    // Per right context, where its cheapest node sits in the arrays above (valid where the stamp is current).
    std::vector<uint64_t> rightStamp;
    std::vector<size_t> rightAt;
    // Per left context, the best predecessor found at the current position (valid where the stamp is current):
    // candidates sharing a left context share it, as their own word cost shifts every total alike.
    std::vector<uint64_t> bestStamp;
    std::vector<size_t> bestAtFor;
    std::vector<int64_t> bestLinkedFor;
    uint64_t stamp = 0;
    // The chosen path, last node first.
    std::vector<int64_t> pathNodes;
};

// One search per thread at a time: the lattice stays in the thread's scratch until the next search.
Scratch& tokenizerScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// Builds the lattice of `text` in `scratch.nodes` and returns the index of the last node of the cheapest path
// (-1 when there is none) with its total cost, the link to the end of the sentence included.
int64_t searchTokenizerLattice(const JapaneseMecabDictionary& dict,
                               const std::vector<std::vector<JapaneseMecabDictionary::Entry>>& templates,
                               std::string_view text, Scratch& scratch, int64_t& winnerCost) {
    winnerCost = 0;
    if (text.empty()) return -1;
    std::vector<Scalar>& chars = scratch.chars;
    decode(text, chars);
    const int64_t leftSize = dict.leftSize(), rightSize = dict.rightSize();

    std::vector<Node>& nodes = scratch.nodes;
    nodes.clear();
    nodes.push_back(Node{0, 0, 0, 0, 0, 0, -1, false, 0, -1});
    // Nodes ending at each byte offset, in insertion order.
    std::vector<std::vector<int64_t>>& endingAt = scratch.endingAt;
    if (endingAt.size() < text.size() + 1) endingAt.resize(text.size() + 1);
    for (size_t i = 0; i <= text.size(); ++i) endingAt[i].clear();
    endingAt[0].push_back(0);

    // Cached end of the last group run per category bit, so runs are scanned once however long they are.
    int64_t runBit = -1;
    size_t runStart = 0, runEnd = 0;

    std::vector<Entry>& candidates = scratch.candidates;
    std::vector<int64_t>& lengths = scratch.lengths;
    std::vector<int64_t>& precedingRight = scratch.precedingRight;
    std::vector<int64_t>& precedingCost = scratch.precedingCost;
    std::vector<int64_t>& precedingNode = scratch.precedingNode;
    const char* matrix = dict.matrix().data() + 4;  // the i16 costs after the two sizes
    if (scratch.bestStamp.size() != static_cast<size_t>(rightSize)) {
        scratch.bestStamp.assign(static_cast<size_t>(rightSize), 0);
        scratch.bestAtFor.assign(static_cast<size_t>(rightSize), 0);
        scratch.bestLinkedFor.assign(static_cast<size_t>(rightSize), 0);
    }
    if (scratch.rightStamp.size() != static_cast<size_t>(leftSize) + 1) {
        scratch.rightStamp.assign(static_cast<size_t>(leftSize) + 1, 0);
        scratch.rightAt.assign(static_cast<size_t>(leftSize) + 1, 0);
    }
    for (size_t ci = 0; ci < chars.size(); ++ci) {
        const Scalar& ch = chars[ci];
        const size_t off = ch.offset;
        if (endingAt[off].empty()) continue;
        if (isWhitespace(ch.code)) {
            auto& next = endingAt[off + ch.length];
            const auto& here = endingAt[off];
            next.insert(next.end(), here.begin(), here.end());
            continue;
        }
        candidates.clear();
        dict.system().appendEntries(text, off, candidates);
        const size_t dictionaryCount = candidates.size();

        const JapaneseMecabDictionary::CharInfo info = dict.charInfo(ch.code);
        if (dictionaryCount == 0 || info.invoke) {
            const uint32_t mask = (info.defaultType < 32 ? (uint32_t{1} << info.defaultType) : 0u) & 0x3FFFF;
            const auto hasBit = [&](size_t k) { return (dict.charInfoWord(chars[k].code) & mask) != 0; };
            lengths.clear();
            if (info.group && mask != 0) {
                size_t end;
                if (runBit == info.defaultType && ci >= runStart && ci < runEnd) {
                    end = runEnd;
                } else {
                    end = ci;
                    while (end < chars.size() && hasBit(end)) ++end;
                    if (end > ci) runBit = info.defaultType, runStart = ci, runEnd = end;
                }
                if (end > ci) {
                    const size_t stop = end < chars.size() ? chars[end].offset : text.size();
                    lengths.push_back(static_cast<int64_t>(stop - off));
                }
            }
            if (info.length > 0 && mask != 0) {
                for (int64_t i = 1; i <= info.length; ++i) {
                    const size_t k = ci + static_cast<size_t>(i) - 1;
                    if (k >= chars.size() || !hasBit(k)) break;
                    const int64_t length = static_cast<int64_t>(chars[k].offset + chars[k].length - off);
                    if (std::find(lengths.begin(), lengths.end(), length) == lengths.end()) lengths.push_back(length);
                }
            }
            if (lengths.empty()) lengths.push_back(static_cast<int64_t>(ch.length));
            const size_t slot = info.defaultType < static_cast<int64_t>(dict.categoryNames().size())
                                    ? static_cast<size_t>(info.defaultType)
                                    : templates.size() - 1;
            for (int64_t length : lengths) {
                for (const Entry& t : templates[slot]) {
                    candidates.push_back(Entry{length, t.leftID, t.rightID, t.cost, t.featureOffset});
                }
            }
        }

        const auto& preceding = endingAt[off];
        precedingRight.clear();
        precedingCost.clear();
        precedingNode.clear();
        ++scratch.stamp;
        for (const int64_t p : preceding) {
            const Node& pn = nodes[static_cast<size_t>(p)];
            const int64_t right = pn.rightID < leftSize ? pn.rightID : -1;
            const auto slot = static_cast<size_t>(right + 1);
            if (scratch.rightStamp[slot] == scratch.stamp) {
                const size_t at = scratch.rightAt[slot];
                if (pn.cost < precedingCost[at]) precedingCost[at] = pn.cost, precedingNode[at] = p;
                continue;
            }
            scratch.rightStamp[slot] = scratch.stamp;
            scratch.rightAt[slot] = precedingRight.size();
            precedingRight.push_back(right);
            precedingCost.push_back(pn.cost);
            precedingNode.push_back(p);
        }
        size_t precedingCount = precedingRight.size();
        for (size_t c = 0; c < candidates.size(); ++c) {
            const Entry& cand = candidates[c];
            const bool connects = cand.leftID < rightSize;
            size_t bestAt = 0;
            int64_t bestCost = 0;
            const auto left = static_cast<size_t>(connects ? cand.leftID : 0);
            if (connects && scratch.bestStamp[left] == scratch.stamp) {
                bestAt = scratch.bestAtFor[left];
                bestCost = scratch.bestLinkedFor[left] + cand.cost;
            } else {
                // The connection costs of every right context into this candidate's left context, one matrix column.
                const char* links = matrix + 2 * leftSize * static_cast<int64_t>(left);
                for (size_t k = 0; k < precedingCount; ++k) {
                    int64_t link = 0;
                    if (connects && precedingRight[k] >= 0) {
                        int16_t v;
                        std::memcpy(&v, links + 2 * precedingRight[k], 2);
                        link = v;
                    }
                    const int64_t total = precedingCost[k] + cand.cost + link;
                    if (k == 0 || total < bestCost) bestAt = k, bestCost = total;
                }
                if (connects) {
                    scratch.bestStamp[left] = scratch.stamp;
                    scratch.bestAtFor[left] = bestAt;
                    scratch.bestLinkedFor[left] = bestCost - cand.cost;
                }
            }
            const int64_t best = precedingNode[bestAt];
            const int64_t end = static_cast<int64_t>(off) + cand.byteLength;
            nodes.push_back(Node{static_cast<int64_t>(off), end, bestCost, cand.leftID, cand.rightID, cand.cost,
                                 cand.featureOffset, c >= dictionaryCount, info.defaultType, best});
            endingAt[static_cast<size_t>(end)].push_back(static_cast<int64_t>(nodes.size() - 1));
            if (end == static_cast<int64_t>(off)) {
                // An empty key ends where it starts: the later candidates here may follow it.
                precedingRight.push_back(cand.rightID < leftSize ? cand.rightID : -1);
                precedingCost.push_back(bestCost);
                precedingNode.push_back(static_cast<int64_t>(nodes.size() - 1));
                ++precedingCount;
                ++scratch.stamp;
            }
        }
    }

    int64_t winner = -1;
    winnerCost = std::numeric_limits<int64_t>::max();
    for (int64_t n : endingAt[text.size()]) {
        if (n == 0) continue;
        const Node& node = nodes[static_cast<size_t>(n)];
        const int64_t total =
            node.rightID < leftSize && rightSize > 0 ? node.cost + dict.connectionCost(node.rightID, 0) : node.cost;
        if (winner < 0 || total < winnerCost) winner = n, winnerCost = total;
    }
    return winner;
}

}  // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {
    const auto& names = dictionary_->categoryNames();
    templates_.reserve(names.size() + 1);
    for (const auto& name : names) templates_.push_back(dictionary_->unknown().entriesForExactKey(name));
    templates_.push_back(dictionary_->unknown().entriesForExactKey("DEFAULT"));
}

JapaneseTokenizer::Path JapaneseTokenizer::bestPath(std::string_view text) const {
    Path path;
    Scratch& scratch = tokenizerScratch();
    int64_t winnerCost = 0;
    const int64_t winner = searchTokenizerLattice(*dictionary_, templates_, text, scratch, winnerCost);
    if (winner < 0) return path;
    const std::vector<Node>& nodes = scratch.nodes;
    for (int64_t n = winner; n >= 1; n = nodes[static_cast<size_t>(n)].previous) {
        const Node& node = nodes[static_cast<size_t>(n)];
        path.nodes.push_back(PathNode{node.start, node.end, node.leftID, node.rightID, node.wordCost, node.cost,
                                      node.featureOffset, node.charType, node.isUnknown});
    }
    std::reverse(path.nodes.begin(), path.nodes.end());
    path.totalCost = winnerCost;
    return path;
}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    std::vector<Word> words;
    Scratch& scratch = tokenizerScratch();
    int64_t winnerCost = 0;
    const int64_t winner = searchTokenizerLattice(*dictionary_, templates_, text, scratch, winnerCost);
    if (winner < 0) return words;
    // The path straight from the lattice, last node first; the words are then built once, in text order.
    const std::vector<Node>& nodes = scratch.nodes;
    std::vector<int64_t>& path = scratch.pathNodes;
    path.clear();
    for (int64_t n = winner; n >= 1; n = nodes[static_cast<size_t>(n)].previous) path.push_back(n);
    // Nodes start and end on scalar boundaries, so in well-formed text every surface is well-formed too.
    const bool wellFormed = platform::text::isValidUtf8(text);
    // The features lie far apart in a large file: ask for all of them before reading the first, so that the
    // memory reads overlap instead of queueing one behind the other.
    const JapaneseMecabDictionary::Lexicon& lexicon = dictionary_->system();
    const char* features = lexicon.data().data() + lexicon.featuresOffset();
    for (const int64_t n : path) {
        const Node& node = nodes[static_cast<size_t>(n)];
        if (!node.isUnknown && node.featureOffset >= 0 && node.featureOffset < lexicon.featuresLength())
            __builtin_prefetch(features + node.featureOffset);
    }
    words.resize(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const Node& node = nodes[static_cast<size_t>(path[path.size() - 1 - i])];
        Word& w = words[i];
        const std::string_view surface =
            text.substr(static_cast<size_t>(node.start), static_cast<size_t>(node.end - node.start));
        if (wellFormed) {
            w.surface.assign(surface);
        } else {
            w.surface = decodeTokenReplacing(surface);
        }
        if (!node.isUnknown) lexicon.readings(node.featureOffset, w.pron, w.kana);
        w.charType = node.charType;
        w.isUnknown = node.isUnknown;
    }
    return words;
}

}  // namespace sonavex

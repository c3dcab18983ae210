#include "Sonavex/foundation/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <deque>
#include <limits>
#include <tuple>

#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/TextConstants.hpp"

namespace sonavex {

namespace SentencePieceProto {

namespace {

std::string describeKind(ParseError::Kind kind) {
    switch (kind) {
        case ParseError::Kind::invalidData: return "The SentencePiece model data is not valid.";
        case ParseError::Kind::unexpectedEnd: return "The SentencePiece model data ended unexpectedly.";
        case ParseError::Kind::invalidUtf8: return "A SentencePiece model piece is not valid UTF-8.";
    }
    return "The SentencePiece model data is not valid.";
}

// Protocol-buffers wire reading over [offset, end).
class Reader {
public:
    Reader(const std::uint8_t* data, size_t end) : data_(data), end_(end) {}

    bool atEnd() const { return offset_ >= end_; }

    std::uint64_t varint() {
        if (offset_ >= end_) throw ParseError::unexpectedEnd();
        std::uint64_t value = 0;
        for (int k = 0; k < 10; ++k) {
            if (offset_ >= end_) throw ParseError::unexpectedEnd();
            const std::uint8_t byte = data_[offset_++];
            // The tenth byte only has room for bit 63.
            const std::uint64_t bits = k < 9 ? (byte & 0x7Fu) : (byte & 0x01u);
            value |= bits << (7 * k);
            if ((byte & 0x80u) == 0) return value;
        }
        throw ParseError::invalidData();
    }

    // Returns the start of the next `count` bytes and steps past them.
    const std::uint8_t* take(std::uint64_t count) {
        if (count > end_ - offset_) throw ParseError::unexpectedEnd();
        const std::uint8_t* start = data_ + offset_;
        offset_ += static_cast<size_t>(count);
        return start;
    }

    // Skips a field of a wire type that is not read; wire type 2 has had no length read yet.
    void skip(std::uint64_t wireType) {
        switch (wireType) {
            case 0: varint(); return;
            case 1: take(8); return;
            case 2: take(varint()); return;
            case 5: take(4); return;
            default: throw ParseError::invalidData();
        }
    }

private:
    const std::uint8_t* data_;
    size_t end_;
    size_t offset_ = 0;
};

Piece parsePiece(const std::uint8_t* data, size_t size) {
    Piece piece;
    Reader reader(data, size);
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.varint();
        const std::uint64_t wireType = key & 7u;
        const std::uint64_t field = key >> 3;
        if (wireType == 2 && field == 1) {
            const std::uint64_t length = reader.varint();
            const auto* text = reader.take(length);
            std::string_view view(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
            if (!platform::text::isValidUtf8(view)) throw ParseError::invalidUtf8();
            piece.piece.assign(view);
        } else if (wireType == 5 && field == 2) {
            const auto* b = reader.take(4);
            const std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                       std::uint32_t(b[3]) << 24;
            piece.score = std::bit_cast<float>(bits);
        } else {
            reader.skip(wireType);
        }
    }
    return piece;
}

}  // namespace

ParseError::ParseError(Kind kind)
    : Error(describeKind(kind), "Sonavex.SentencePieceProto.ParseError", static_cast<long>(kind)), kind_(kind) {}

ParseError ParseError::invalidData() { return ParseError(Kind::invalidData); }
ParseError ParseError::unexpectedEnd() { return ParseError(Kind::unexpectedEnd); }
ParseError ParseError::invalidUtf8() { return ParseError(Kind::invalidUtf8); }

std::vector<Piece> parse(std::span<const std::uint8_t> data) {
    std::vector<Piece> pieces;
    Reader reader(data.data(), data.size());
    while (!reader.atEnd()) {
        const std::uint64_t key = reader.varint();
        const std::uint64_t wireType = key & 7u;
        if (wireType == 2 && (key >> 3) == 1) {
            const std::uint64_t length = reader.varint();
            const auto* message = reader.take(length);
            pieces.push_back(parsePiece(message, static_cast<size_t>(length)));
        } else {
            reader.skip(wireType);
        }
    }
    return pieces;
}

std::vector<Piece> parse(std::string_view data) {
    return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace SentencePieceProto

namespace {

bool isContinuationByte(std::uint8_t b) { return (b & 0xC0u) == 0x80u; }

// The length of the scalar a lead byte of valid UTF-8 starts.
size_t scalarLength(std::uint8_t lead) {
    if (lead < 0x80u) return 1;
    if (lead < 0xE0u) return 2;
    return lead < 0xF0u ? 3 : 4;
}

int scalarCount(std::string_view s) {
    int n = 0;
    for (char c : s) n += isContinuationByte(static_cast<std::uint8_t>(c)) ? 0 : 1;
    return n;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData)
    : SentencePieceTokenizer(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(modelData.data()), modelData.size())) {}

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const std::uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    float lowest = 0;
    pieceToId_.reserve(pieces_.size());
    for (size_t id = 0; id < pieces_.size(); ++id) {
        const auto& piece = pieces_[id];
        pieceToId_[piece.piece] = static_cast<int>(id);
        maxPieceLength_ = std::max(maxPieceLength_, scalarCount(piece.piece));
        lowest = std::min(lowest, piece.score);
    }
    byteToId_.fill(-1);
    for (int b = 0; b < 256; ++b) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", b);
        if (auto it = pieceToId_.find(text); it != pieceToId_.end()) byteToId_[static_cast<size_t>(b)] = it->second;
    }
    unknownScore_ = lowest - 10;
    buildTrie();
}

std::optional<int> SentencePieceTokenizer::pieceId(std::string_view piece) const {
    auto it = pieceToId_.find(std::string(piece));
    if (it == pieceToId_.end()) return std::nullopt;
    return it->second;
}

std::optional<int> SentencePieceTokenizer::byteId(std::uint8_t byte) const {
    const auto id = byteToId_[byte];
    if (id < 0) return std::nullopt;
    return id;
}

void SentencePieceTokenizer::buildTrie() {
    std::vector<std::pair<std::string_view, int>> keys;
    keys.reserve(pieceToId_.size());
    for (const auto& [text, id] : pieceToId_) {
        if (!text.empty()) keys.emplace_back(text, id);  // an empty piece never covers a scalar
    }
    std::sort(keys.begin(), keys.end());

    nodes_.assign(1, TrieNode{});
    edgeBytes_.clear();
    edgeTargets_.clear();
    // Breadth first, so that the edges of one node are appended together. Each entry: node, the range of keys
    // below it, and the depth (bytes) of the node.
    std::deque<std::tuple<std::int32_t, size_t, size_t, size_t>> queue;
    queue.emplace_back(0, 0, keys.size(), 0);
    while (!queue.empty()) {
        auto [node, lo, hi, depth] = queue.front();
        queue.pop_front();
        if (lo < hi && keys[lo].first.size() == depth) {
            nodes_[static_cast<size_t>(node)].pieceId = keys[lo].second;
            nodes_[static_cast<size_t>(node)].score = pieces_[static_cast<size_t>(keys[lo].second)].score;
            ++lo;
        }
        nodes_[static_cast<size_t>(node)].firstEdge = static_cast<std::uint32_t>(edgeBytes_.size());
        std::uint32_t edges = 0;
        for (size_t i = lo; i < hi;) {
            const auto byte = static_cast<std::uint8_t>(keys[i].first[depth]);
            size_t j = i + 1;
            while (j < hi && static_cast<std::uint8_t>(keys[j].first[depth]) == byte) ++j;
            const auto target = static_cast<std::int32_t>(nodes_.size());
            nodes_.push_back(TrieNode{});
            edgeBytes_.push_back(byte);
            edgeTargets_.push_back(target);
            queue.emplace_back(target, i, j, depth + 1);
            ++edges;
            i = j;
        }
        nodes_[static_cast<size_t>(node)].edgeCount = edges;
    }
    buildSlots();
}

void SentencePieceTokenizer::buildSlots() {
    // Free slots in a doubly linked list in slot order, so that the search for a base visits only free slots. A slot
    // that is passed over kMaxRejections times leaves the list (it stays free, and a later node's child can still
    // land on it): a low slot that few child bytes can reach would otherwise be visited by every node, and the
    // layout would take time quadratic in the pieces. Each search is then its one successful probe plus rejections
    // that are bounded by kMaxRejections per slot of the array.
    constexpr std::uint8_t kMaxRejections = 16;
    constexpr std::int32_t kNone = -1;
    std::vector<std::int32_t> nextFree, previousFree;
    std::vector<std::uint8_t> rejections;
    std::int32_t head = kNone, tail = kNone;
    auto grow = [&](size_t size) {
        const size_t old = slots_.size();
        if (size <= old) return;
        slots_.resize(size, Slot{});
        nextFree.resize(size, kNone);
        previousFree.resize(size, kNone);
        rejections.resize(size, 0);
        for (size_t t = old; t < size; ++t) {
            const auto slot = static_cast<std::int32_t>(t);
            previousFree[t] = tail;
            if (tail == kNone) {
                head = slot;
            } else {
                nextFree[static_cast<size_t>(tail)] = slot;
            }
            tail = slot;
        }
    };
    auto unlink = [&](std::int32_t slot) {
        const auto t = static_cast<size_t>(slot);
        const std::int32_t before = previousFree[t], after = nextFree[t];
        if (before == kNone) {
            head = after;
        } else {
            nextFree[static_cast<size_t>(before)] = after;
        }
        if (after == kNone) {
            tail = before;
        } else {
            previousFree[static_cast<size_t>(after)] = before;
        }
        previousFree[t] = nextFree[t] = kNone;
        rejections[t] = kMaxRejections;  // marks it as out of the list
    };

    slots_.clear();
    grow(257);
    trieLayoutProbes_ = 0;
    std::vector<std::int32_t> slotOf(nodes_.size(), -1);
    slotOf[0] = 0;
    slots_[0] = Slot{0, -1, nodes_[0].pieceId, nodes_[0].score};
    unlink(0);
    // Nodes were numbered breadth first, so each node's slot is known before its children are placed.
    for (size_t u = 0; u < nodes_.size(); ++u) {
        const TrieNode& node = nodes_[u];
        const auto s = static_cast<size_t>(slotOf[u]);
        if (node.edgeCount == 0) continue;
        const std::uint8_t* bytes = edgeBytes_.data() + node.firstEdge;
        // The first listed free slot that can take the first child with every other child on a free slot as well
        // (slot 0 is the root's, so bases start at 1). Past the highest used slot every placement fits, and the
        // list always reaches there, growing the array when it ends.
        size_t base = 0;
        for (std::int32_t candidate = head;;) {
            if (candidate == kNone) {
                candidate = static_cast<std::int32_t>(slots_.size());
                grow(slots_.size() + 256);
            }
            const auto first = static_cast<size_t>(candidate);
            ++trieLayoutProbes_;
            bool fits = first > bytes[0];
            if (fits) {
                base = first - bytes[0];
                grow(base + 256);
                for (std::uint32_t k = 1; k < node.edgeCount && fits; ++k) {
                    ++trieLayoutProbes_;
                    fits = slots_[base + bytes[k]].parent == -2;
                }
            }
            if (fits) break;
            candidate = nextFree[first];
            if (++rejections[first] == kMaxRejections) unlink(static_cast<std::int32_t>(first));
        }
        slots_[s].base = static_cast<std::int32_t>(base);
        for (std::uint32_t k = 0; k < node.edgeCount; ++k) {
            const auto child = static_cast<size_t>(edgeTargets_[node.firstEdge + k]);
            const size_t t = base + bytes[k];
            slots_[t] = Slot{0, static_cast<std::int32_t>(s), nodes_[child].pieceId, nodes_[child].score};
            if (rejections[t] < kMaxRejections) unlink(static_cast<std::int32_t>(t));
            slotOf[child] = static_cast<std::int32_t>(t);
        }
    }
    // Room for base + 255 of every slot, so a step never reads past the end.
    std::int32_t highest = 0;
    for (const Slot& slot : slots_) highest = std::max(highest, slot.base);
    slots_.resize(std::max(slots_.size(), static_cast<size_t>(highest) + 256), Slot{});
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view input) const {
    if (input.empty()) return {};
    // Invalid UTF-8 reads as U+FFFD per maximal subpart, as the platform's strings do.
    std::string sanitized;
    if (!platform::text::isValidUtf8(input)) {
        sanitized = platform::text::fromScalars(platform::text::scalars(input));
        input = sanitized;
    }

    // Scratch kept per thread: most inputs are short, and allocating for each cost more than the search.
    struct Back {
        std::int32_t id;        // -1: the scalar at `previous` is spelled with byte pieces
        std::uint32_t previous;  // byte offset the step starts from
    };
    struct Scratch {
        std::string text;
        std::vector<float> best;
        std::vector<Back> back;
    };
    thread_local Scratch scratch;

    const std::string_view mark = TextConstants::sentencePieceWordBoundary;
    std::string& text = scratch.text;
    text.clear();
    text += mark;
    for (char c : input) {
        if (c == ' ') {
            text += mark;
        } else {
            text += c;
        }
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const size_t byteCount = text.size();

    // Positions are byte offsets of scalar starts (the text is valid UTF-8 here); best[p] is the score of the best
    // segmentation of the text before p.
    std::vector<float>& best = scratch.best;
    std::vector<Back>& back = scratch.back;
    best.assign(byteCount + 1, -std::numeric_limits<float>::infinity());
    back.assign(byteCount + 1, Back{0, 0});
    best[0] = 0;

    const Slot* slots = slots_.data();
    for (size_t i = 0; i < byteCount;) {
        const size_t next = i + scalarLength(bytes[i]);
        const float here = best[i];
        bool hasSingleScalarPiece = false;
        // Walking the trie byte by byte meets the pieces that start at i in order of length, as the search over
        // lengths 1, 2, ... does; a piece (valid UTF-8) that matches from a scalar start ends on a scalar boundary.
        std::int32_t slot = 0;
        for (size_t b = i; b < byteCount; ++b) {
            const std::int32_t to = slots[slot].base + bytes[b];
            if (slots[to].parent != slot) break;
            slot = to;
            const Slot& found = slots[slot];
            if (found.pieceId < 0) continue;
            const size_t end = b + 1;
            const float candidate = found.score + here;
            if (best[end] < candidate) {
                best[end] = candidate;
                back[end] = Back{found.pieceId, static_cast<std::uint32_t>(i)};
            }
            if (end == next) hasSingleScalarPiece = true;
        }
        if (!hasSingleScalarPiece) {
            const float candidate = here + unknownScore_;
            if (best[next] < candidate) {
                best[next] = candidate;
                back[next] = Back{-1, static_cast<std::uint32_t>(i)};
            }
        }
        i = next;
    }

    // A scalar without a piece is spelled with all its byte pieces, or with none when one is missing.
    auto spelled = [&](size_t first, size_t last) {
        for (size_t b = first; b < last; ++b)
            if (byteToId_[bytes[b]] < 0) return false;
        return true;
    };
    size_t count = 0;
    for (size_t position = byteCount; position > 0; position = back[position].previous) {
        const Back step = back[position];
        if (step.id >= 0) {
            ++count;
        } else if (spelled(step.previous, position)) {
            count += position - step.previous;
        }
    }
    std::vector<int> ids(count);
    size_t at = count;
    for (size_t position = byteCount; position > 0; position = back[position].previous) {
        const Back step = back[position];
        if (step.id >= 0) {
            ids[--at] = step.id;
        } else if (spelled(step.previous, position)) {
            for (size_t b = position; b > step.previous; --b) ids[--at] = byteToId_[bytes[b - 1]];
        }
    }
    return ids;
}

}  // namespace sonavex

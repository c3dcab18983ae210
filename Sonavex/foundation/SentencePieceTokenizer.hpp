#pragma once
// SentencePiece ".model" files: a minimal reader of the serialized model that keeps only the piece texts and scores,
// and a tokenizer that segments text into the best-scoring piece sequence (Viterbi), spelling characters the
// vocabulary cannot spell with byte pieces ("<0x41>"). Piece types are not read: control, unknown and byte pieces
// are ordinary pieces here, told apart only by their text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

namespace SentencePieceProto {

struct Piece {
    std::string piece;
    float score = 0;
    bool operator==(const Piece&) const = default;
};

class ParseError : public Error {
public:
    enum class Kind { invalidData, unexpectedEnd, invalidUtf8 };

    static ParseError invalidData();
    static ParseError unexpectedEnd();
    static ParseError invalidUtf8();

    Kind kind() const { return kind_; }

private:
    explicit ParseError(Kind kind);
    Kind kind_;
};

// The model's pieces in file order (index = id). Empty data gives no pieces. Throws ParseError.
std::vector<Piece> parse(std::span<const std::uint8_t> data);
std::vector<Piece> parse(std::string_view data);

}  // namespace SentencePieceProto

class SentencePieceTokenizer {
public:
    // Throws SentencePieceProto::ParseError when the model data cannot be read.
    explicit SentencePieceTokenizer(std::span<const std::uint8_t> modelData);
    explicit SentencePieceTokenizer(std::string_view modelData);

    // Blanks become word-boundary marks, one mark goes in front, and the best-scoring segmentation is returned.
    // No other normalisation is applied. A character without a piece of its own is spelled with its UTF-8 byte
    // pieces, or dropped when the model lacks any of them. Never fails; invalid UTF-8 reads as U+FFFD.
    std::vector<int> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    // The id of a piece text (the highest id when the text occurs more than once), compared scalar by scalar.
    std::optional<int> pieceId(std::string_view piece) const;
    // The longest piece, in Unicode scalars.
    int maxPieceLength() const { return maxPieceLength_; }
    // The id of the byte piece "<0xHH>" of a byte value, when the model has one.
    std::optional<int> byteId(std::uint8_t byte) const;
    // The score given to a character spelled without a piece: min(0, lowest piece score) - 10.
    float unknownScore() const { return unknownScore_; }
    // The slots read while the trie was laid out at load: the measure of that work, which stays within a small
    // multiple of the trie's nodes whatever the piece texts.
    size_t trieLayoutProbes() const { return trieLayoutProbes_; }
    // The trie's nodes (one per distinct prefix of a piece text, the root included).
    size_t trieNodeCount() const { return nodes_.size(); }

private:
    // A byte trie over the piece texts, so that one walk from a position finds every piece starting there,
    // shortest first. Built as a tree, then laid out as the double array below.
    struct TrieNode {
        std::int32_t pieceId = -1;
        float score = 0;  // the piece's, kept here so the search reads one place
        std::uint32_t firstEdge = 0;
        std::uint32_t edgeCount = 0;
    };
    void buildTrie();

    std::vector<SentencePieceProto::Piece> pieces_;
    std::unordered_map<std::string, int> pieceToId_;
    int maxPieceLength_ = 0;
    std::array<std::int32_t, 256> byteToId_{};  // -1 where the model has no byte piece
    float unknownScore_ = -10;

    std::vector<TrieNode> nodes_;
    std::vector<std::uint8_t> edgeBytes_;
    std::vector<std::int32_t> edgeTargets_;

    // The same trie as a double array, which the search walks: the child of slot s by byte c is slot
    // base(s) + c when that slot's parent is s. One read per byte instead of a search among the edges.
    struct Slot {
        std::int32_t base = 0;
        std::int32_t parent = -2;  // -2: free; the root's is -1
        std::int32_t pieceId = -1;
        float score = 0;
    };
    void buildSlots();
    std::vector<Slot> slots_;
    size_t trieLayoutProbes_ = 0;
};

}  // namespace sonavex

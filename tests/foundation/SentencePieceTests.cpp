// The SentencePiece model reader on hand-made wire data, and the tokenizer's search on tiny vocabularies.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Sonavex/foundation/SentencePieceTokenizer.hpp"
#include "tests/support/ExpectError.hpp"

namespace {

using sonavex::SentencePieceTokenizer;
using sonavex::testing::caughtError;
namespace proto = sonavex::SentencePieceProto;
using Kind = proto::ParseError::Kind;

// Protocol-buffers wire encoding, enough to write model files by hand.
struct Wire {
    std::string bytes;

    Wire& varint(std::uint64_t v) {
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            bytes += static_cast<char>(v ? (b | 0x80) : b);
        } while (v);
        return *this;
    }
    Wire& key(std::uint64_t field, std::uint64_t wireType) { return varint(field << 3 | wireType); }
    Wire& lengthDelimited(std::uint64_t field, const std::string& payload) {
        key(field, 2).varint(payload.size());
        bytes += payload;
        return *this;
    }
    Wire& fixed32(std::uint64_t field, std::uint32_t v) {
        key(field, 5);
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i) & 0xFF);
        return *this;
    }
    Wire& fixed64(std::uint64_t field, std::uint64_t v) {
        key(field, 1);
        for (int i = 0; i < 8; ++i) bytes += static_cast<char>(v >> (8 * i) & 0xFF);
        return *this;
    }
    Wire& score(float s) { return fixed32(2, std::bit_cast<std::uint32_t>(s)); }
};

std::string piece(const std::string& text, float score, int type = 1) {
    return Wire().lengthDelimited(1, text).score(score).key(3, 0).varint(static_cast<std::uint64_t>(type)).bytes;
}

// A model file as the trainer writes one: pieces, with trainer and normaliser messages around them.
std::string model(const std::vector<std::pair<std::string, float>>& pieces) {
    Wire w;
    for (const auto& [text, score] : pieces) w.lengthDelimited(1, piece(text, score));
    w.lengthDelimited(2, Wire().lengthDelimited(1, "train.txt").key(3, 0).varint(8000).bytes);
    w.lengthDelimited(3, Wire().lengthDelimited(1, "nmt_nfkc").bytes);
    return w.bytes;
}

TEST(SentencePieceProto, ReadsPiecesAndScoresSkippingOtherFields) {
    Wire w;
    w.lengthDelimited(1, piece("<unk>", 0, 2));
    w.key(7, 0).varint(1234567);                               // unknown varint field
    w.fixed64(8, 0x0102030405060708ull);                       // unknown 8-byte field
    w.fixed32(9, 42);                                          // unknown 4-byte field
    w.lengthDelimited(2, "\x0a\x03" "abc");                    // a nested message that is not a piece
    w.lengthDelimited(1, piece("▁the", -2.5f));
    // Repeated fields: the last text and the last score win; unknown fields inside a piece are skipped.
    w.lengthDelimited(1, Wire().lengthDelimited(1, "first").score(-1).fixed64(5, 1).lengthDelimited(1, "second")
                             .key(4, 0).varint(UINT64_MAX).score(-7.25f).lengthDelimited(9, "x").bytes);
    w.lengthDelimited(1, Wire().score(-3).bytes);              // no text
    w.lengthDelimited(1, Wire().lengthDelimited(1, "no score").bytes);
    w.lengthDelimited(1, "");                                  // an empty piece message
    const auto pieces = proto::parse(w.bytes);
    const std::vector<proto::Piece> expected = {
        {"<unk>", 0}, {"▁the", -2.5f}, {"second", -7.25f}, {"", -3}, {"no score", 0}, {"", 0}};
    EXPECT_EQ(pieces, expected);
    EXPECT_TRUE(proto::parse(std::string_view()).empty());
}

TEST(SentencePieceProto, RejectsDamagedData) {
    const std::string good = model({{"a", -1}, {"b", -2}});
    struct Case { std::string name; std::string data; Kind kind; };
    std::vector<Case> cases = {
        {"truncated in a piece", good.substr(0, 5), Kind::unexpectedEnd},
        {"truncated after a key", good.substr(0, 1), Kind::unexpectedEnd},
        {"varint running off the end", "\x08\x80\x80", Kind::unexpectedEnd},
        {"length beyond the data", Wire().key(1, 2).varint(100).bytes + "abc", Kind::unexpectedEnd},
        {"8-byte skip past the end", Wire().key(4, 1).bytes + "1234567", Kind::unexpectedEnd},
        {"4-byte skip past the end", Wire().key(4, 5).bytes + "123", Kind::unexpectedEnd},
        {"score cut short inside a piece", Wire().lengthDelimited(1, Wire().key(2, 5).bytes + "12").bytes,
         Kind::unexpectedEnd},
        {"varint of eleven bytes", "\x08" + std::string(10, '\xff') + "\x01", Kind::invalidData},
        {"wire type 3", Wire().key(1, 3).bytes, Kind::invalidData},
        {"wire type 4", Wire().key(5, 4).bytes, Kind::invalidData},
        {"wire type 6", Wire().key(1, 6).bytes, Kind::invalidData},
        {"wire type 7 inside a piece", Wire().lengthDelimited(1, Wire().key(3, 7).bytes).bytes, Kind::invalidData},
        {"piece text not UTF-8", Wire().lengthDelimited(1, piece("\xC3(", 0)).bytes, Kind::invalidUtf8},
        {"piece text an encoded surrogate", Wire().lengthDelimited(1, piece("\xED\xA0\x80", 0)).bytes,
         Kind::invalidUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto e = caughtError<proto::ParseError>([&] { proto::parse(c.data); })) {
            EXPECT_EQ(e->kind(), c.kind) << c.name;
            EXPECT_FALSE(e->description().empty());
        }
        EXPECT_THROW(SentencePieceTokenizer{c.data}, proto::ParseError) << c.name;
    }
    // Ten-byte varints are fine as long as the last byte ends them; its upper bits are ignored.
    EXPECT_NO_THROW(proto::parse("\x20" + std::string(9, '\xff') + "\x01"));
    EXPECT_NO_THROW(proto::parse("\x20" + std::string(9, '\x80') + "\x7f"));
    // Texts that are not valid UTF-8 are only an error in a piece's text field.
    EXPECT_EQ(proto::parse(Wire().lengthDelimited(6, "\xff\xfe").bytes).size(), 0u);
}

TEST(SentencePieceTokenizerTables, DerivesLookupsFromThePieces) {
    const SentencePieceTokenizer tokenizer(
        model({{"<unk>", 0}, {"<0x0A>", 0}, {"<0xe2>", 0}, {"▁hello", -3}, {"x", -12.5f}, {"<0xFF>", 0}, {"x", -1}}));
    EXPECT_EQ(tokenizer.pieces().size(), 7u);
    EXPECT_EQ(tokenizer.pieceId("x"), 6);        // the highest id of a repeated text
    EXPECT_EQ(tokenizer.pieceId("y"), std::nullopt);
    EXPECT_EQ(tokenizer.maxPieceLength(), 6);    // "▁hello" and "<0x0A>" in scalars, not bytes
    EXPECT_EQ(tokenizer.byteId(0x0A), 1);
    EXPECT_EQ(tokenizer.byteId(0xE2), std::nullopt);  // byte pieces are spelled with upper-case digits
    EXPECT_EQ(tokenizer.byteId(0xFF), 5);
    EXPECT_EQ(tokenizer.byteId(0x41), std::nullopt);
    EXPECT_EQ(tokenizer.unknownScore(), -22.5f);

    const SentencePieceTokenizer positive(model({{"a", 2}, {"b", 0.5f}}));
    EXPECT_EQ(positive.unknownScore(), -10.0f);
    const SentencePieceTokenizer empty{std::string_view()};
    EXPECT_EQ(empty.maxPieceLength(), 0);
    EXPECT_EQ(empty.unknownScore(), -10.0f);
    EXPECT_EQ(empty.encode("anything at all"), std::vector<int>{});
}

std::vector<std::pair<std::string, float>> withBytes(std::vector<std::pair<std::string, float>> pieces,
                                                     const std::vector<int>& bytes) {
    for (int b : bytes) {
        char text[8];
        std::snprintf(text, sizeof text, "<0x%02X>", b);
        pieces.emplace_back(text, 0);
    }
    return pieces;
}

TEST(SentencePieceTokenizerSearch, FindsTheBestScoringSegmentation) {
    // ids: 0 "▁", 1 "▁a", 2 "a", 3 "b", 4 "ab", 5 "▁ab", 6 "é", 7 "c", 8.. bytes E2 82 AC 41
    const SentencePieceTokenizer t(model(withBytes(
        {{"▁", -1}, {"▁a", -1}, {"a", -2}, {"b", -2}, {"ab", -4}, {"▁ab", -6}, {"é", -1}, {"c", -1}},
        {0xE2, 0x82, 0xAC, 0x41})));
    struct Case { const char* text; std::vector<int> ids; };
    const Case cases[] = {
        {"", {}},
        {" ", {0, 0}},                  // "▁▁"
        {"ab", {1, 3}},                 // ▁a + b (−3) beats ▁ + ab (−5) and ▁ab (−6)
        {"b a", {0, 3, 1}},
        {"€", {0, 8, 9, 10}},           // no piece: its three UTF-8 bytes
        {"a€b", {1, 8, 9, 10, 3}},
        {"<0x41>", {0, 11}},            // a byte piece's text is matched like any piece
        {"e\u0301", {0}},               // scalars are compared as they are: no piece for "e", none for U+0301
                                        // and no byte pieces for them either, so both are dropped
        {"\u00E9", {0, 6}},
        {"ab\xFF", {1, 3}},             // invalid UTF-8 reads as U+FFFD, which has no byte pieces here
    };
    for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;

    // A character with a piece of its own never falls back to bytes, even when a longer piece covers it; a
    // character missing one of its byte pieces is dropped whole.
    const SentencePieceTokenizer partial(model(withBytes({{"▁", -1}, {"x", -50}, {"x€", -1}}, {0xE2, 0x82})));
    EXPECT_EQ(partial.encode("x"), (std::vector<int>{0, 1}));
    EXPECT_EQ(partial.encode("€"), (std::vector<int>{0}));
    EXPECT_EQ(partial.encode("x€"), (std::vector<int>{0, 2}));
}

TEST(SentencePieceTokenizerSearch, TiesGoToTheEarliestShortestCandidate) {
    // "▁a" in one piece or as "▁" + "a": both −2. The one-piece path is met first (from position 0) and kept.
    const SentencePieceTokenizer t(model({{"▁", -1}, {"a", -1}, {"▁a", -2}, {"b", -1}, {"ab", -2}}));
    EXPECT_EQ(t.encode("a"), (std::vector<int>{2}));
    // "▁ab": ▁a + b, ▁ + ab and ▁ + a + b all score −3. The candidate for the end from the earliest start ("ab"
    // from position 1) is met first and kept.
    EXPECT_EQ(t.encode("ab"), (std::vector<int>{0, 4}));
}

TEST(SentencePieceTokenizerTables, LayoutWorkStaysLinearWhenLowSlotsCannotBeFilled) {
    // Two-character pieces of three-byte scalars (the shape of a Japanese vocabulary): every child byte is 0x80 or
    // above except the roots', so the slots below 0x80 that the root leaves free can take no child at all. A search
    // for free slots that starts at the lowest free one then scans the whole filled array for every node.
    std::vector<std::pair<std::string, float>> pieces;
    auto scalar = [](char32_t c) {
        return std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (c & 0x3F))};
    };
    for (char32_t a = 0; a < 60; ++a)
        for (char32_t b = 0; b < 50; ++b) pieces.emplace_back(scalar(0x4E00 + a * 97) + scalar(0x3041 + b), -1);
    const SentencePieceTokenizer t(model(pieces));
    EXPECT_LT(t.trieLayoutProbes(), 8 * t.trieNodeCount()) << t.trieNodeCount() << " nodes";
    // The layout still finds every piece.
    for (size_t id = 0; id < pieces.size(); ++id)
        ASSERT_EQ(t.encode(pieces[id].first), std::vector<int>{static_cast<int>(id)}) << id;
}

}  // namespace

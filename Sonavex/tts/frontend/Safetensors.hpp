#pragma once
// The one safetensors header reader of the synthesis engines (Chatterbox tables and voices, PocketTTS voices). It
// refuses at parse what the format's own reader refuses, so no engine meets a bad entry only when it reads it: a
// header over 100 MB, an entry that is not a tensor object, a name or an entry's key given twice, offsets or
// dimensions that are not JSON integers, data spans that overlap or leave unused bytes between them (empty spans
// may stand anywhere within the data, and bytes after the last span are allowed), and a span whose byte count is not
// what the dtype and shape need (a shape whose non-zero dimensions overflow is refused whatever its zeros), a dtype
// outside the format's list, a header nested deeper than the format ever nests, and a NUL byte in the header (the
// JSON reader would stop there and leave what follows unread). Each engine turns a ParseError into its own load
// error.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex::safetensors {

// The format's own reader refuses longer headers.
inline constexpr int64_t maxHeaderLength = 100'000'000;

struct Entry {
    std::string dtype;
    std::vector<int64_t> shape;
    int64_t begin = 0;  // byte range relative to the data region, begin <= end <= data length
    int64_t end = 0;
};

struct Header {
    int64_t length = 0;     // the header's byte count
    int64_t dataStart = 0;  // 8 + length: where the data region starts in the file
    std::map<std::string, Entry> entries;
};

class ParseError : public Error {
public:
    enum class Kind {
        tooSmall,            // fewer than 8 bytes; expected 8, actual the byte count
        lengthBeyondInt64,   // the length field exceeds the largest signed 64-bit value; actual the byte count
        headerTooLarge,      // the length exceeds maxHeaderLength; expected maxHeaderLength, actual the length
        headerOverflow,      // the length runs past the file; expected the byte count, actual the length
        jsonParseFailed,     // not UTF-8, or not JSON; detail holds the reason
        notAnObject,         // the header is not a JSON object
        malformedEntry,      // an entry that is not an object, or lacks dtype, shape or two offsets
        badShape,            // a dimension that is not a whole number >= 0
        badOffsets,          // an offset that is not a whole number >= 0
        negativeSpan,        // end < begin; expected begin, actual end
        overflowsFile,       // the span runs past the file; expected the byte count, actual the span's end in the file
        duplicateName,       // a tensor name given twice
        overlappingSpans,    // two tensors share bytes; `other` names the second one
        gapBeforeSpan,       // data bytes before a tensor that no tensor holds; expected the first unused byte,
                             // actual the tensor's begin
        byteCountMismatch,   // the span is not the dtype's width times the element count; expected that, actual span
        unknownDtype,        // a dtype outside the format's list (names are case-sensitive)
    };

    ParseError(Kind kind, std::string tensor, int64_t expected, int64_t actual, std::string detail);

    Kind kind() const { return kind_; }
    // The entry concerned (empty for whole-file failures).
    const std::string& tensor() const { return tensor_; }
    // overlappingSpans: the tensor whose span the first one overlaps.
    const std::string& other() const { return other_; }
    int64_t expected() const { return expected_; }
    int64_t actual() const { return actual_; }
    // A short English text of the failure, without the file name.
    const std::string& detail() const { return detail_; }

    static ParseError overlapping(const std::string& tensor, const std::string& other);

private:
    Kind kind_;
    std::string tensor_;
    std::string other_;
    int64_t expected_;
    int64_t actual_;
    std::string detail_;
};

// The byte width of one element of a dtype of the format's list ("F32", "BF16", "I64", "BOOL", ...); 0 for others.
int64_t dtypeWidth(std::string_view dtype);

// Parses the length field and the JSON header of a whole file's bytes and checks every entry against the data region.
// Throws ParseError.
Header parse(std::string_view bytes);

}  // namespace sonavex::safetensors

#include "Sonavex/tts/frontend/Safetensors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Platform/ml/MultiArray.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex::safetensors {

using Json = nlohmann::json;
using Kind = ParseError::Kind;

ParseError::ParseError(Kind kind, std::string tensor, int64_t expected, int64_t actual, std::string detail)
    : Error(detail, "Sonavex.Safetensors.ParseError", static_cast<long>(kind)),
      kind_(kind),
      tensor_(std::move(tensor)),
      expected_(expected),
      actual_(actual),
      detail_(std::move(detail)) {}

ParseError ParseError::overlapping(const std::string& tensor, const std::string& other) {
    ParseError error(Kind::overlappingSpans, tensor, 0, 0, "tensors '" + tensor + "' and '" + other + "' overlap");
    error.other_ = other;
    return error;
}

int64_t dtypeWidth(std::string_view dtype) {
    static const std::map<std::string_view, int64_t> widths{
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
        {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8}};
    const auto it = widths.find(dtype);
    return it == widths.end() ? 0 : it->second;
}

namespace {

std::string inQuotes(const std::string& name) { return "'" + name + "'"; }

// The first key given twice in the header: a tensor name, or a key inside one tensor's entry (the JSON reader
// keeps the last of each). Found in one event pass, with a key set per open object, so the check is linear in the
// header; "__metadata__" is a plain string map whose repeated keys are left to it.
// The format nests three levels (the header, an entry, its shape or offsets); a header nested deeper is refused in
// the event pass, before any tree is built, so nesting cannot cost more than the header's bytes.
constexpr size_t maxHeaderDepth = 8;

struct RepeatedKeys {
    struct Open {
        bool object = false;
        std::unordered_set<std::string> keys;
    };
    std::vector<Open> open;
    std::string tensor;
    std::string repeated;  // the repeated key; empty when none
    std::string repeatedIn;  // the tensor whose entry repeats it; empty for a repeated tensor name

    bool key(std::string& k) {
        if (open.size() == 1) tensor = k;
        const bool counted = open.size() == 1 || (open.size() == 2 && open[0].object && open[1].object &&
                                                 tensor != "__metadata__");
        if (counted && !open.back().keys.insert(k).second && repeated.empty()) {
            repeated = k;
            if (open.size() == 2) repeatedIn = tensor;
        }
        return true;
    }
    bool tooDeep = false;

    bool start_object(std::size_t) { return enter(true); }
    bool start_array(std::size_t) { return enter(false); }
    bool enter(bool object) {
        if (open.size() == maxHeaderDepth) {
            tooDeep = true;
            return false;
        }
        open.push_back({object, {}});
        return true;
    }
    bool end_object() { return pop(); }
    bool end_array() { return pop(); }
    bool pop() {
        open.pop_back();
        return true;
    }
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

Json parseHeader(std::string_view text, RepeatedKeys& repeated) {
    const auto unreadable = [] {
        return ParseError(Kind::jsonParseFailed, {}, 0, 0,
                          "header JSON parse failed: The data couldn\u2019t be read because it isn\u2019t in the correct "
                          "format.");
    };
    if (!platform::text::isValidUtf8(text))
        throw ParseError(Kind::jsonParseFailed, {}, 0, 0, "header JSON parse failed: the header is not valid UTF-8");
    // The JSON reader takes a NUL byte for the end of its input; JSON has no place for one, so nothing hides after it.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        throw ParseError(Kind::jsonParseFailed, {}, 0, 0,
                         "header JSON parse failed: a NUL byte at header byte " + std::to_string(nul));
    if (!Json::sax_parse(text.begin(), text.end(), &repeated)) {
        if (repeated.tooDeep)
            throw ParseError(Kind::jsonParseFailed, {}, 0, 0,
                             "header JSON parse failed: nested deeper than " + std::to_string(maxHeaderDepth) +
                                 " levels");
        throw unreadable();
    }
    Json header = Json::parse(text.begin(), text.end(), nullptr, false);
    if (header.is_discarded()) throw unreadable();
    return header;
}

// A whole number of the header: the format writes offsets and dimensions as JSON integers, never as 16.0.
std::optional<int64_t> wholeNumber(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    return platform::json::asInt(value);
}

}  // namespace

Header parse(std::string_view bytes) {
    const int64_t n = static_cast<int64_t>(bytes.size());
    if (n < 8) throw ParseError(Kind::tooSmall, {}, 8, n, "too small");
    uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = (h << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    if (h > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw ParseError(Kind::lengthBeyondInt64, {}, std::numeric_limits<int64_t>::max(), n,
                         "header length " + std::to_string(h) + " exceeds Int.max");
    const int64_t length = static_cast<int64_t>(h);
    if (length > maxHeaderLength)
        throw ParseError(Kind::headerTooLarge, {}, maxHeaderLength, length,
                         "header length " + std::to_string(length) + " exceeds " + std::to_string(maxHeaderLength));
    if (n - 8 < length) throw ParseError(Kind::headerOverflow, {}, n, length, "header overflow");

    RepeatedKeys repeated;
    const Json header = parseHeader(bytes.substr(8, static_cast<size_t>(length)), repeated);
    if (!header.is_object()) throw ParseError(Kind::notAnObject, {}, 0, 0, "header is not a JSON object");
    if (!repeated.repeated.empty() && repeated.repeatedIn.empty())
        throw ParseError(Kind::duplicateName, repeated.repeated, 0, 0, "duplicate tensor " + inQuotes(repeated.repeated));
    if (!repeated.repeated.empty())
        throw ParseError(Kind::malformedEntry, repeated.repeatedIn, 0, 0,
                         "malformed entry " + inQuotes(repeated.repeatedIn) + ": key " + inQuotes(repeated.repeated) +
                             " given twice");

    Header out;
    out.length = length;
    out.dataStart = 8 + length;  // <= n
    const int64_t dataLength = n - out.dataStart;
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") continue;
        const auto fail = [&](Kind kind, const std::string& text, int64_t expected = 0, int64_t actual = 0) {
            return ParseError(kind, name, expected, actual, text);
        };
        if (!value.is_object()) throw fail(Kind::malformedEntry, "malformed entry " + inQuotes(name));
        const Json* dtype = platform::json::member(value, "dtype");
        const Json* shape = platform::json::member(value, "shape");
        const Json* offsets = platform::json::member(value, "data_offsets");
        if (!dtype || !dtype->is_string() || !shape || !shape->is_array() || !offsets || !offsets->is_array() ||
            offsets->size() != 2)
            throw fail(Kind::malformedEntry, "malformed entry " + inQuotes(name));
        Entry entry;
        entry.dtype = dtype->get<std::string>();
        for (const Json& d : *shape) {
            const std::optional<int64_t> dim = wholeNumber(d);
            if (!dim || *dim < 0) throw fail(Kind::badShape, "bad shape for " + inQuotes(name));
            entry.shape.push_back(*dim);
        }
        const std::optional<int64_t> b = wholeNumber((*offsets)[0]);
        const std::optional<int64_t> e = wholeNumber((*offsets)[1]);
        if (!b || !e || *b < 0 || *e < 0) throw fail(Kind::badOffsets, "bad offsets for " + inQuotes(name));
        if (*e < *b) throw fail(Kind::negativeSpan, "negative span for " + inQuotes(name), *b, *e);
        int64_t fileEnd = 0;
        if (__builtin_add_overflow(out.dataStart, *e, &fileEnd))
            throw fail(Kind::overflowsFile, "tensor " + inQuotes(name) + " overflows file", n,
                       std::numeric_limits<int64_t>::max());
        if (*e > dataLength) throw fail(Kind::overflowsFile, "tensor " + inQuotes(name) + " overflows file", n, fileEnd);
        entry.begin = *b;
        entry.end = *e;
        const int64_t width = dtypeWidth(entry.dtype);
        if (width == 0)
            throw fail(Kind::unknownDtype, "tensor " + inQuotes(name) + " has unknown dtype " + inQuotes(entry.dtype));
        // The byte count of the dimensions other than zero must fit, whatever their order: a shape that
        // overflowed before a zero was refused, the same dimensions after a zero accepted.
        int64_t need = width;
        bool overflow = false;
        for (const int64_t d : entry.shape)
            if (d != 0) overflow = overflow || __builtin_mul_overflow(need, d, &need);
        if (std::find(entry.shape.begin(), entry.shape.end(), 0) != entry.shape.end() && !overflow) need = 0;
        const int64_t span = *e - *b;
        if (overflow || need != span)
            throw fail(Kind::byteCountMismatch,
                       "tensor " + inQuotes(name) + " of dtype " + entry.dtype + " and shape " +
                           platform::formatShape(entry.shape) + " needs " +
                           (overflow ? std::string("more bytes than a file holds") : std::to_string(need)) +
                           ", its span holds " + std::to_string(span),
                       overflow ? std::numeric_limits<int64_t>::max() : need, span);
        out.entries.emplace(name, std::move(entry));
    }

    // No two tensors share a byte, and none leaves a gap before the next (empty spans own none): the data is the
    // tensors' bytes one after another from its start.
    std::vector<std::pair<const std::string*, const Entry*>> spans;
    for (const auto& [name, entry] : out.entries)
        if (entry.end > entry.begin) spans.emplace_back(&name, &entry);
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        return a.second->begin != b.second->begin ? a.second->begin < b.second->begin : *a.first < *b.first;
    });
    int64_t covered = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const auto& [name, entry] = spans[i];
        if (entry->begin < covered) throw ParseError::overlapping(*spans[i - 1].first, *name);
        if (entry->begin > covered)
            throw ParseError(Kind::gapBeforeSpan, *name, covered, entry->begin,
                             "tensor " + inQuotes(*name) + " begins at data byte " + std::to_string(entry->begin) +
                                 ", leaving bytes from " + std::to_string(covered) + " unused");
        covered = entry->end;
    }
    return out;
}

}  // namespace sonavex::safetensors

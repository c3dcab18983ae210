#include "Sonavex/tts/frontend/Safetensors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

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

// The JSON object of the header, noting a top-level name given twice (the JSON reader itself keeps the last).
Json parseHeader(std::string_view text, std::string& duplicate) {
    if (!platform::text::isValidUtf8(text))
        throw ParseError(Kind::jsonParseFailed, {}, 0, 0, "header JSON parse failed: the header is not valid UTF-8");
    std::set<std::string> names;
    const Json::parser_callback_t noteNames = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string() && duplicate.empty() &&
            !names.insert(parsed.get<std::string>()).second)
            duplicate = parsed.get<std::string>();
        return true;
    };
    Json header = Json::parse(text.begin(), text.end(), noteNames, false);
    if (header.is_discarded())
        throw ParseError(Kind::jsonParseFailed, {}, 0, 0,
                         "header JSON parse failed: The data couldn\u2019t be read because it isn\u2019t in the correct "
                         "format.");
    return header;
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

    std::string duplicate;
    const Json header = parseHeader(bytes.substr(8, static_cast<size_t>(length)), duplicate);
    if (!header.is_object()) throw ParseError(Kind::notAnObject, {}, 0, 0, "header is not a JSON object");
    if (!duplicate.empty())
        throw ParseError(Kind::duplicateName, duplicate, 0, 0, "duplicate tensor " + inQuotes(duplicate));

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
            const std::optional<int64_t> dim = platform::json::asInt(d);
            if (!dim || *dim < 0) throw fail(Kind::badShape, "bad shape for " + inQuotes(name));
            entry.shape.push_back(*dim);
        }
        const std::optional<int64_t> b = platform::json::asInt((*offsets)[0]);
        const std::optional<int64_t> e = platform::json::asInt((*offsets)[1]);
        if (!b || !e || *b < 0 || *e < 0) throw fail(Kind::badOffsets, "bad offsets for " + inQuotes(name));
        if (*e < *b) throw fail(Kind::negativeSpan, "negative span for " + inQuotes(name), *b, *e);
        int64_t fileEnd = 0;
        if (__builtin_add_overflow(out.dataStart, *e, &fileEnd))
            throw fail(Kind::overflowsFile, "tensor " + inQuotes(name) + " overflows file", n,
                       std::numeric_limits<int64_t>::max());
        if (*e > dataLength) throw fail(Kind::overflowsFile, "tensor " + inQuotes(name) + " overflows file", n, fileEnd);
        entry.begin = *b;
        entry.end = *e;
        if (const int64_t width = dtypeWidth(entry.dtype); width > 0) {
            int64_t need = width;
            bool overflow = false;
            for (const int64_t d : entry.shape) overflow = overflow || __builtin_mul_overflow(need, d, &need);
            const int64_t span = *e - *b;
            if (overflow || need != span)
                throw fail(Kind::byteCountMismatch,
                           "tensor " + inQuotes(name) + " of dtype " + entry.dtype + " and shape " +
                               platform::formatShape(entry.shape) + " needs " +
                               (overflow ? std::string("more bytes than a file holds") : std::to_string(need)) +
                               ", its span holds " + std::to_string(span),
                           overflow ? std::numeric_limits<int64_t>::max() : need, span);
        }
        out.entries.emplace(name, std::move(entry));
    }

    // No two tensors share a byte (empty spans own none).
    std::vector<std::pair<const std::string*, const Entry*>> spans;
    for (const auto& [name, entry] : out.entries)
        if (entry.end > entry.begin) spans.emplace_back(&name, &entry);
    std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
        return a.second->begin != b.second->begin ? a.second->begin < b.second->begin : *a.first < *b.first;
    });
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].second->begin < spans[i - 1].second->end)
            throw ParseError::overlapping(*spans[i - 1].first, *spans[i].first);
    return out;
}

}  // namespace sonavex::safetensors

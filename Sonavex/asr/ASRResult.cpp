/*
 * Turns recognizer output into words and into keyed JSON and back. buildWordTimings merges token
 * timings into word timings. The to_json/from_json pairs map each struct to an object with one key
 * per field, and the encodeJson/decode* wrappers run those through parsing and sorted-key dumping.
 * Encoding refuses non-finite numbers and decoding refuses numbers too large for a float, so each
 * stored value reads back equal. ASRResult nests TokenTiming lists, optional metrics and optional
 * term lists; each is written only when present and read back as absent when missing or null.
 */
#include "Sonavex/asr/ASRResult.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/TextConstants.hpp"

namespace sonavex {

namespace js = platform::json;
using Json = js::Json;

namespace {

// Compared by bytes at the start of each token; its size is how many bytes are cut off when a
// marked token opens a word.
constexpr std::string_view kWordBoundary = TextConstants::sentencePieceWordBoundary;

// Single-precision values are written with their own shortest digits (0.9, not 0.8999999761581421), so the text
// reads back to the same float.
Json floatJson(float value) {
    // JSON has no spelling for NaN or infinity, so a non-finite value throws instead of being
    // written.
    if (!std::isfinite(value)) {
        throw platform::json::notEncodableError();
    }
    char buffer[32];
    // to_chars gives the shortest decimal that round-trips the float (0.9f gives "0.9"); strtod
    // then yields the double nearest that decimal, which the JSON writer prints the same way.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    *result.ptr = '\0';
    return Json(std::strtod(buffer, nullptr));
}

Json doubleJson(double value) {
    if (!std::isfinite(value)) {
        throw platform::json::notEncodableError();
    }
    return Json(value);
}

float requireFloat(const Json& j, std::string_view key) {
    double d = js::requireDouble(j, key);
    // Checked against the largest finite float so the cast below cannot overflow, e.g. 1e39 is
    // refused; values too small for a float are not refused and may lose precision or become zero.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
        // The number does not fit a 32-bit float.
        throw js::DecodingError(js::DecodingError::Kind::dataCorrupted, std::string(key));
    }
    return static_cast<float>(d);
}

// Absent and null both give nullopt while [] gives an empty list, so the two stay distinct on a
// round trip; any non-string element throws typeMismatch naming the key.
std::optional<std::vector<std::string>> optionalStrings(const Json& j, std::string_view key) {
    auto* m = js::member(j, key);
    if (!m || m->is_null()) return std::nullopt;
    if (!m->is_array()) throw js::DecodingError(js::DecodingError::Kind::typeMismatch, std::string(key));
    std::vector<std::string> out;
    out.reserve(m->size());
    for (const auto& e : *m) {
        auto s = js::asString(e);
        if (!s) throw js::DecodingError(js::DecodingError::Kind::typeMismatch, std::string(key));
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace

// Example: 10 s of audio processed in 0.5 s gives 20.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    // Passing nullopt for detected or applied clears that list in the copy rather than keeping the
    // old one.
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0, end = 0;
    // Closes the pending word; a word that trims to nothing (a token that was only the mark or a
    // blank) is dropped, and its times go with it.
    auto flush = [&] {
        std::string trimmed = platform::text::trimmedSpacesAndTabs(current);
        if (!trimmed.empty()) words.push_back(WordTiming{std::move(trimmed), start, end});
        current.clear();
    };
    for (const auto& t : tokenTimings) {
        const std::string& token = t.token;
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        bool marked = token.starts_with(kWordBoundary);
        bool blank = token.front() == ' ';
        // A token with no boundary also opens a word when nothing is pending, so the first token,
        // or one after a bare-mark token, starts its own word. Example: "▁hel" 0.0–0.2, "lo"
        // 0.2–0.4, " world" 0.5–0.8 give "hello" 0.0–0.4 and "world" 0.5–0.8.
        if (marked || blank || current.empty()) {
            flush();
            current = marked ? token.substr(kWordBoundary.size()) : blank ? token.substr(1) : token;
            start = t.startTime;
            end = t.endTime;
        } else {
            current += token;
            end = t.endTime;
        }
    }
    // Emits the last word, which no following boundary token has closed.
    flush();
    return words;
}

// Each encoder builds into a local and assigns at the end, so a refused value leaves `j` untouched.
void to_json(Json& j, const TokenTiming& v) {
    Json out = Json::object();
    out["token"] = v.token;
    out["tokenId"] = v.tokenId;
    out["startTime"] = doubleJson(v.startTime);
    out["endTime"] = doubleJson(v.endTime);
    out["confidence"] = floatJson(v.confidence);
    j = std::move(out);
}

void from_json(const Json& j, TokenTiming& v) {
    v.token = js::requireString(j, "token");
    v.tokenId = js::requireInt(j, "tokenId");
    v.startTime = js::requireDouble(j, "startTime");
    v.endTime = js::requireDouble(j, "endTime");
    v.confidence = requireFloat(j, "confidence");
}

void to_json(Json& j, const WordTiming& v) {
    Json out = Json::object();
    out["word"] = v.word;
    out["startTime"] = doubleJson(v.startTime);
    out["endTime"] = doubleJson(v.endTime);
    j = std::move(out);
}

void from_json(const Json& j, WordTiming& v) {
    v.word = js::requireString(j, "word");
    v.startTime = js::requireDouble(j, "startTime");
    v.endTime = js::requireDouble(j, "endTime");
}

// Optional members are written only when engaged, so a nullopt list and an empty list encode
// differently: a missing key versus [].
void to_json(Json& j, const ASRResult& v) {
    Json out = Json::object();
    out["text"] = v.text;
    out["confidence"] = floatJson(v.confidence);
    out["duration"] = doubleJson(v.duration);
    out["processingTime"] = doubleJson(v.processingTime);
    if (v.tokenTimings) {
        Json list = Json::array();
        for (const auto& t : *v.tokenTimings) {
            Json item;
            to_json(item, t);
            list.push_back(std::move(item));
        }
        out["tokenTimings"] = std::move(list);
    }
    if (v.performanceMetrics) {
        Json metrics;
        to_json(metrics, *v.performanceMetrics);
        out["performanceMetrics"] = std::move(metrics);
    }
    if (v.ctcDetectedTerms) out["ctcDetectedTerms"] = *v.ctcDetectedTerms;
    if (v.ctcAppliedTerms) out["ctcAppliedTerms"] = *v.ctcAppliedTerms;
    j = std::move(out);
}

// Everything is read into a local first, so a throw on any key leaves v as it was; a null value
// for an optional key reads as absent.
void from_json(const Json& j, ASRResult& v) {
    ASRResult out;
    out.text = js::requireString(j, "text");
    out.confidence = requireFloat(j, "confidence");
    out.duration = js::requireDouble(j, "duration");
    out.processingTime = js::requireDouble(j, "processingTime");
    if (auto* m = js::member(j, "tokenTimings"); m && !m->is_null()) {
        if (!m->is_array()) throw js::DecodingError(js::DecodingError::Kind::typeMismatch, "tokenTimings");
        std::vector<TokenTiming> list;
        list.reserve(m->size());
        for (const auto& e : *m) {
            TokenTiming t;
            from_json(e, t);
            list.push_back(std::move(t));
        }
        out.tokenTimings = std::move(list);
    }
    if (auto* m = js::member(j, "performanceMetrics"); m && !m->is_null()) {
        ASRPerformanceMetrics metrics;
        from_json(*m, metrics);
        out.performanceMetrics = metrics;
    }
    out.ctcDetectedTerms = optionalStrings(j, "ctcDetectedTerms");
    out.ctcAppliedTerms = optionalStrings(j, "ctcAppliedTerms");
    v = std::move(out);
}

namespace {
// Whatever parse or from_json throws propagates to the caller unchanged.
template <class T>
T decodeText(std::string_view text) {
    Json j = js::parse(text);
    T value;
    from_json(j, value);
    return value;
}


template <class T>
std::string encodeText(const T& value) {
    Json j;
    to_json(j, value);
    // Sorted keys make the text depend only on the values, not on the order the keys were
    // inserted.
    return js::dumpSorted(j);
}
}  // namespace

std::string encodeJson(const ASRResult& value) { return encodeText(value); }
std::string encodeJson(const TokenTiming& value) { return encodeText(value); }
std::string encodeJson(const WordTiming& value) { return encodeText(value); }
ASRResult decodeASRResult(std::string_view text) { return decodeText<ASRResult>(text); }
TokenTiming decodeTokenTiming(std::string_view text) { return decodeText<TokenTiming>(text); }
WordTiming decodeWordTiming(std::string_view text) { return decodeText<WordTiming>(text); }

}  // namespace sonavex

/*
 * Wraps nlohmann-json with the platform's errors and typed-read rules. Parsing goes through
 * tryParse, which does not throw, and parse turns its failure into the data-format Error. The as*
 * readers convert one value or return none. The get* and decodeOptional* reads fetch an object
 * member through member first. The require* reads also throw DecodingError for a non-object, a
 * missing key, a null or a wrong type.
 */
#include "Platform/text/Json.hpp"

#include <cmath>

#include "Platform/system/Error.hpp"

namespace platform::json {

Json parse(std::string_view text) {
    auto v = tryParse(text);
    if (!v) {
        throw Error("The data couldn\u2019t be read because it isn\u2019t in the correct format.", kDataErrorDomain,
                    DataErrorCode::corruptJson);
    }
    return std::move(*v);
}

Error notEncodableError() {
    return Error("The data couldn\u2019t be written because it isn\u2019t in the correct format.", kDataErrorDomain,
                 DataErrorCode::notEncodable);
}

std::optional<Json> tryParse(std::string_view text) {
    // With a null callback and allow_exceptions false, the library returns a discarded value on
    // bad input instead of throwing.
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<int64_t> asInt(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            // An unsigned value above INT64_MAX has no int64_t form, so it reads as none.
            if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // A float counts only when it is whole and within [−2^63, 2^63): 3.0 gives 3, while 3.5
        // and 1e19 give none. The upper bound is exclusive because 2^63 itself does not fit in
        // int64_t.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> asDouble(const Json& v) {
    // The library does not treat booleans as numbers, so true never reads as 1.0.
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::optional<bool> asBool(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::nullopt;
}

std::optional<std::string> asString(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    // find on this object type takes a std::string key, hence the copy.
    auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    return &*it;
}

std::optional<int64_t> getInt(const Json& o, std::string_view k) {
    auto* m = member(o, k);
    return m ? asInt(*m) : std::nullopt;
}
std::optional<double> getDouble(const Json& o, std::string_view k) {
    auto* m = member(o, k);
    return m ? asDouble(*m) : std::nullopt;
}
std::optional<bool> getBool(const Json& o, std::string_view k) {
    auto* m = member(o, k);
    return m ? asBool(*m) : std::nullopt;
}
std::optional<std::string> getString(const Json& o, std::string_view k) {
    auto* m = member(o, k);
    return m ? asString(*m) : std::nullopt;
}

namespace {
std::string decodingText(DecodingError::Kind kind) {
    if (kind == DecodingError::Kind::keyNotFound || kind == DecodingError::Kind::valueNotFound)
        return "The data couldn\u2019t be read because it is missing.";
    return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}
}  // namespace

// The error code follows the same split as decodingText: keyNotFound and valueNotFound give
// missingValue, while typeMismatch and dataCorrupted give corruptValue.
DecodingError::DecodingError(Kind kind, std::string key)
    : Error(decodingText(kind), kDataErrorDomain,
            kind == Kind::keyNotFound || kind == Kind::valueNotFound ? DataErrorCode::missingValue
                                                                     : DataErrorCode::corruptValue),
      kind_(kind), key_(std::move(key)) {}

const Json& require(const Json& object, std::string_view key) {
    // Checking the type first keeps a non-object, for which member returns nullptr, from being
    // reported as a missing key.
    if (!object.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
    auto* m = member(object, key);
    if (!m) throw DecodingError(DecodingError::Kind::keyNotFound, std::string(key));
    if (m->is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, std::string(key));
    return *m;
}

namespace {
template <class T>
T need(std::optional<T> v, std::string_view key) {
    if (!v) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
    return *v;
}
template <class T, class F>
std::optional<T> optionalMember(const Json& object, std::string_view key, F read) {
    auto* m = member(object, key);
    // Here a null is treated like an absent key, unlike require, which throws valueNotFound for
    // it.
    if (!m || m->is_null()) return std::nullopt;
    auto v = read(*m);
    if (!v) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key));
    return v;
}
}  // namespace

int64_t requireInt(const Json& o, std::string_view k) { return need(asInt(require(o, k)), k); }
double requireDouble(const Json& o, std::string_view k) { return need(asDouble(require(o, k)), k); }
bool requireBool(const Json& o, std::string_view k) { return need(asBool(require(o, k)), k); }
std::string requireString(const Json& o, std::string_view k) { return need(asString(require(o, k)), k); }
std::optional<double> decodeOptionalDouble(const Json& o, std::string_view k) {
    return optionalMember<double>(o, k, [](const Json& v) { return asDouble(v); });
}
std::optional<int64_t> decodeOptionalInt(const Json& o, std::string_view k) {
    return optionalMember<int64_t>(o, k, [](const Json& v) { return asInt(v); });
}
std::optional<std::string> decodeOptionalString(const Json& o, std::string_view k) {
    return optionalMember<std::string>(o, k, [](const Json& v) { return asString(v); });
}

// An indent of −1 gives compact output and ensure_ascii false leaves non-ASCII text as UTF-8. The
// replace handler writes U+FFFD in place of invalid bytes.
std::string dumpSorted(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace platform::json

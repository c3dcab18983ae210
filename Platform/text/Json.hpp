#pragma once
// JSON helpers over nlohmann-json. Include this header only in .cpp files (it pulls the JSON library in).
// Typed reads follow the platform's JSON rules: an integer is a number with an integral value (never a Boolean);
// a double is any number (never a Boolean).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/system/Error.hpp"

namespace platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; throws platform::Error("The data couldn’t be read because it isn’t in the correct format.") on bad
// input. Never throws a library exception.
Json parse(std::string_view text);
std::optional<Json> tryParse(std::string_view text);

// The error for a value that has no JSON form (a NaN or an infinity): refused rather than written as null, which
// could not be read back.
Error notEncodableError();

std::optional<int64_t> asInt(const Json& v);
std::optional<double> asDouble(const Json& v);
std::optional<bool> asBool(const Json& v);
std::optional<std::string> asString(const Json& v);

// Member reads: absent when the key is missing or the value has another type.
const Json* member(const Json& object, std::string_view key);
std::optional<int64_t> getInt(const Json& object, std::string_view key);
std::optional<double> getDouble(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
std::optional<std::string> getString(const Json& object, std::string_view key);

// The error of keyed decoding, with the platform's texts: a missing key reads "The data couldn’t be read because it
// is missing."; a value of the wrong type or corrupt data "The data couldn’t be read because it isn’t in the correct
// format."
class DecodingError : public Error {
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };
    DecodingError(Kind kind, std::string key);
    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }

private:
    Kind kind_;
    std::string key_;
};

// Required member reads for decoders: throw DecodingError (keyNotFound, or typeMismatch/valueNotFound for null).
const Json& require(const Json& object, std::string_view key);
int64_t requireInt(const Json& object, std::string_view key);
double requireDouble(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
std::string requireString(const Json& object, std::string_view key);
// Optional member reads for decoders: absent when missing or null; DecodingError on another type.
std::optional<double> decodeOptionalDouble(const Json& object, std::string_view key);
std::optional<int64_t> decodeOptionalInt(const Json& object, std::string_view key);
std::optional<std::string> decodeOptionalString(const Json& object, std::string_view key);

// Compact text with sorted keys (nlohmann's std::map objects are sorted) and "/" not escaped; invalid UTF-8 is
// replaced rather than thrown on.
std::string dumpSorted(const Json& v);

}  // namespace platform::json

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

namespace platform::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses text; throws platform::Error("The data couldn’t be read because it isn’t in the correct format.") on bad
// input. Never throws a library exception.
Json parse(std::string_view text);
std::optional<Json> tryParse(std::string_view text);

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

// Compact text with sorted keys (nlohmann's std::map objects are sorted) and "/" not escaped; invalid UTF-8 is
// replaced rather than thrown on.
std::string dumpSorted(const Json& v);

}  // namespace platform::json

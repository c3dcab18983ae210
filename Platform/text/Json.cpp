#include "Platform/text/Json.hpp"

#include <cmath>

#include "Platform/system/Error.hpp"

namespace platform::json {

Json parse(std::string_view text) {
    auto v = tryParse(text);
    if (!v) {
        throw Error("The data couldn\u2019t be read because it isn\u2019t in the correct format.", "NSCocoaErrorDomain", 3840);
    }
    return std::move(*v);
}

std::optional<Json> tryParse(std::string_view text) {
    Json v = Json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<int64_t> asInt(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> asDouble(const Json& v) {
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

std::string dumpSorted(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace platform::json

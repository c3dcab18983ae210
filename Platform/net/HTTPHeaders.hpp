#pragma once
// HTTP header fields with case-insensitive names, in arrival order. Repeated fields are kept; value() joins them
// with ", " as the platform's response object does.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

class HTTPHeaders {
public:
    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<std::pair<std::string, std::string>> fields);

    // Replaces every field of that name.
    void set(std::string_view name, std::string value);
    // Appends a field, keeping earlier ones of the same name.
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    bool contains(std::string_view name) const;
    // All values of the name joined with ", "; absent when there is none.
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace platform::net

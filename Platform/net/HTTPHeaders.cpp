/*
 * Keeps header fields as an ordered list of name/value pairs. Every lookup is a linear scan
 * comparing names through namesEqual. set() is remove() followed by an append, so a field that is
 * set moves to the end of the order.
 */
#include "Platform/net/HTTPHeaders.hpp"

#include <algorithm>

namespace platform::net {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Folds only ASCII A-Z, and other bytes must match exactly. Names of different length never match.
bool HTTPHeaders::namesEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

HTTPHeaders::HTTPHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) {
    for (const auto& f : fields) add(f.first, f.second);
}

void HTTPHeaders::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void HTTPHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HTTPHeaders::remove(std::string_view name) {
    // Erase-remove keeps the remaining fields in their order.
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); }),
        fields_.end());
}

bool HTTPHeaders::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); });
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& f : fields_) {
        if (!namesEqual(f.first, name)) continue;
        // Values are joined in arrival order: fields "a" then "b" give "a, b".
        if (out)
            *out += ", " + f.second;
        else
            out = f.second;
    }
    return out;
}

}  // namespace platform::net

#pragma once
// Helpers of the catalogue's source files: building name sets and checking caller text that becomes part of a name.
#include <initializer_list>
#include <string>
#include <string_view>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/ModelNames.hpp"

namespace sonavex::ModelNames::detail {

inline NameSet names(std::initializer_list<std::string_view> list) {
    NameSet out;
    for (auto n : list) out.emplace(n);
    return out;
}

inline NameSet unite(NameSet base, std::initializer_list<std::string_view> more) {
    for (auto n : more) base.emplace(n);
    return base;
}

inline bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
inline bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Caller text that becomes one folder or file-name component.
inline std::string_view requireComponent(std::string_view text) {
    if (!platform::fs::isSafeComponent(text)) throw ModelNameError::unsafeName(std::string(text));
    return text;
}

// Caller text that becomes a relative path inside the repository folder.
inline std::string_view requireRelativePath(std::string_view text) {
    if (!platform::fs::isSafeRelativePath(text)) throw ModelNameError::unsafeName(std::string(text));
    return text;
}

}  // namespace sonavex::ModelNames::detail

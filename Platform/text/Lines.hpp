#pragma once
// Line-by-line reading of a text held in memory: lines end at a line feed (a carriage return stays part of its line),
// the last line needs none, and empty lines are skipped.
#include <string_view>

namespace platform::text {

// Calls `body(line)` for every non-empty line, in order.
template <class Body>
void forEachNonEmptyLine(std::string_view text, Body&& body) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty()) body(line);
    }
}

}  // namespace platform::text

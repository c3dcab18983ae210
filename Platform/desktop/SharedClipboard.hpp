#pragma once
// The desktop's shared clipboard (the CLIPBOARD selection) through QClipboard, with a change counter: it goes up at
// once on every write made here, and when another client takes the selection (Qt's xcb platform learns that from
// XFixes selection-owner events). Formats are MIME types; every format is read and written through QMimeData.
// Main thread only; needs the application object.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::desktop {

class SharedClipboard {
public:
    /// One item: MIME types with their data, in order. The X clipboard holds at most one item.
    using Item = std::vector<std::pair<std::string, std::string>>;

    SharedClipboard();
    ~SharedClipboard();
    SharedClipboard(const SharedClipboard&) = delete;
    SharedClipboard& operator=(const SharedClipboard&) = delete;

    std::int64_t changeCount() const;
    /// The clipboard's item with every format whose data reads; none when it is empty.
    std::vector<Item> items() const;
    /// Empties the clipboard. It stays owned here, so that no later owner-change event is taken for another client.
    void clear();
    /// Puts the items' formats on the clipboard as one item (the first data of a repeated type wins).
    void write(const std::vector<Item>& items);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop

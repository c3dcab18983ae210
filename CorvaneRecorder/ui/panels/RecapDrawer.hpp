#pragma once
// The recap drawer beside the overlay's meeting card: the recaps of the current run as the host sends them, newest
// (the host's last row) at the top, with buttons to open the conversation or the saved file, retry and remove, and
// a right-click menu to connect a new chat or send the recap elsewhere. Every choice goes to a callback; a removal
// is confirmed first. Main thread only.
//
// `ids` holds one entry per displayed row, top row first, so a control's row number always names its own row; a row
// without a text "id" holds an empty entry, and its controls do nothing.

#include <filesystem>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class QLabel;
class QMenu;
class QMessageBox;
class QScrollArea;
class QWidget;

namespace platform::desktop {
class LayerView;
}

namespace corvane {

class PushButton;

class RecapDrawer {
public:
    RecapDrawer();
    ~RecapDrawer();
    RecapDrawer(const RecapDrawer&) = delete;
    RecapDrawer& operator=(const RecapDrawer&) = delete;

    /// The drawer's root view (flipped coordinates), embedded by the overlay; owned by its parent once embedded.
    platform::desktop::LayerView* view = nullptr;
    /// The container of the row views: the scroll view's document view.
    platform::desktop::LayerView* rows = nullptr;
    QScrollArea* scroll = nullptr;
    std::vector<std::string> ids;
    std::vector<nlohmann::json> items;
    std::optional<bool> currentDark;
    QMessageBox* removalAlert = nullptr;
    QLabel* title = nullptr;

    std::function<void(const std::string&)> onOpen = [](const std::string&) {};
    std::function<void(const std::string&)> onFile = [](const std::string&) {};
    std::function<void(const std::string&)> onConnect = [](const std::string&) {};
    std::function<void(const std::string&)> onRetry = [](const std::string&) {};
    std::function<void(const std::string&)> onRemove = [](const std::string&) {};
    std::function<void(const std::string&, const std::string&)> onDestination = [](const std::string&,
                                                                                     const std::string&) {};

    /// Replaces the rows and rebuilds them.
    void update(const std::vector<nlohmann::json>& rows);
    /// Re-colours the drawer when the dark setting changed since the last call, keeping the scroll position.
    void applyAppearance();
    /// Lays out the scroll view and the row container for the root view's current size.
    void layoutContents();

    // Control actions; `tag` is the control's row number.
    void openRecap(int tag);
    void openFile(int tag);
    void connectChat(int tag);
    void retryRecap(int tag);
    void changeDestination(int tag, const std::optional<std::string>& destinationName);
    void removeRecap(int tag);

    /// The views of one displayed row (file and retry absent when the row has none; no rule under the last row).
    struct RowViews {
        QLabel* first = nullptr;
        QLabel* second = nullptr;
        QLabel* status = nullptr;
        PushButton* remove = nullptr;
        PushButton* open = nullptr;
        PushButton* file = nullptr;
        PushButton* retry = nullptr;
        QMenu* menu = nullptr;
        QWidget* rule = nullptr;
        double top = 0;  // the row's top in the container
    };
    /// One entry per row, top row first. Only the rows in and near the scroll view's visible part are built (the
    /// others hold no views), so an update costs the same for twenty thousand rows as for twenty; scrolling builds
    /// the rows that come into view and drops those far out of it.
    std::vector<RowViews> rowViews;
    /// Rows built beyond a screenful above and below the visible part.
    static constexpr std::ptrdiff_t builtMargin = 16;
    static constexpr double rowHeight = 84;
    /// The row container's height limit (a widget's maximum height, rounded down to whole rows); a longer list maps
    /// the scroll position onto all its rows.
    static constexpr double maximumContainerHeight = 199000 * rowHeight;
    /// An update that replaces more rows than this by fewer than half of them gives the memory back.
    static constexpr std::size_t releaseAfterRows = 10000;
    QLabel* emptyLabel = nullptr;

private:
    std::optional<std::string> idAt(int tag) const;
    /// The list position (in whole-list pixels) at the top of the visible part.
    double virtualTop() const;
    /// Where row `n` is placed in the container.
    double rowTop(std::size_t n) const;
    void showRowsInView();
    void buildRow(std::size_t n);
    static void discard(QWidget* child);
    std::size_t builtBegin_ = 0, builtEnd_ = 0;
    bool releaseMemory_ = false;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace corvane

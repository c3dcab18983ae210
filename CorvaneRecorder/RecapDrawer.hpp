#pragma once
// The recap drawer beside the overlay's meeting card: the recaps of the current run as the host sends them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace platform::desktop {
class LayerView;
}

namespace corvane {

class RecapDrawer {
public:
    RecapDrawer();
    ~RecapDrawer();
    RecapDrawer(const RecapDrawer&) = delete;
    RecapDrawer& operator=(const RecapDrawer&) = delete;

    /// The drawer's root view (flipped coordinates), embedded by the overlay; owned by its parent once embedded.
    platform::desktop::LayerView* view = nullptr;
    std::vector<std::string> ids;
    std::vector<nlohmann::json> items;
    std::optional<bool> currentDark;

    std::function<void(const std::string&)> onOpen = [](const std::string&) {};
    std::function<void(const std::string&)> onFile = [](const std::string&) {};
    std::function<void(const std::string&)> onConnect = [](const std::string&) {};
    std::function<void(const std::string&)> onRetry = [](const std::string&) {};
    std::function<void(const std::string&)> onRemove = [](const std::string&) {};
    std::function<void(const std::string&, const std::string&)> onDestination = [](const std::string&,
                                                                                     const std::string&) {};

    /// Replaces the rows.
    void update(const std::vector<nlohmann::json>& rows);
    /// Re-colours the drawer when the dark setting changed since the last call.
    void applyAppearance();
    /// Lays out the contents for the root view's current size.
    void layoutContents();
};

}  // namespace corvane

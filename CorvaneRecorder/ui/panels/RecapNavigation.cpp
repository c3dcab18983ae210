/*
 * Sends the user to a recap's destination, and supplies destination icons for the drawer. For the
 * one destination with thread links, open builds a link from a thread id that parses as a UUID. It
 * follows that link only when the system's handler for it is that destination's own application
 * and the open succeeds. Otherwise it launches the application found by its bundle identifier and
 * shows an alert when that is missing or fails to start. Alerts come from a process-wide slot that
 * is filled with defaults on first failure unless setAlerts set it; icons are cached per
 * destination.
 */
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"

#include <map>

#include <QApplication>
#include <QImage>
#include <QUrl>
#include <QWidget>

#include "CorvaneRecorder/ui/common/Alerts.hpp"
#include "Platform/desktop/MainThread.hpp"
#include "Platform/desktop/Workspace.hpp"
#include "Platform/system/Uuid.hpp"

namespace corvane::RecapNavigation {
namespace {

namespace workspace = platform::desktop::workspace;

std::shared_ptr<Alerts>& alertsSlot() {
    // This is a function-local static: it is created on first use and shared by every call in the
    // process.
    static std::shared_ptr<Alerts> alerts;
    return alerts;
}

std::map<RecapDestination::Value, std::shared_ptr<const QImage>>& icons() {
    // Only icons that were found are stored, so a destination that is not installed is looked up
    // again on each call.
    static std::map<RecapDestination::Value, std::shared_ptr<const QImage>> cache;
    return cache;
}

void showFailure(RecapDestination destination) {
    if (!alertsSlot()) alertsSlot() = Alerts::makeDefault();
    // The active window is raised so the alert is not hidden behind other windows.
    if (auto* window = QApplication::activeWindow()) window->raise();
    alertsSlot()->show({"Could not open " + std::string(destination.title()),
                        "Open or install the app, then try again. You can also open the saved recap with the document "
                        "button.",
                        {"OK"}});
}

}  // namespace

void setAlerts(std::shared_ptr<Alerts> alerts) { alertsSlot() = std::move(alerts); }

void clearIconCache() { icons().clear(); }

std::optional<std::string> threadURL(RecapDestination destination, const std::optional<std::string>& threadId) {
    // Any other destination, or a missing thread id, gives no link.
    if (destination != RecapDestination::t3 || !threadId) return std::nullopt;
    if (!platform::Uuid::fromString(*threadId)) return std::nullopt;
    const std::string link = "t3://thread/" + *threadId;
    if (!QUrl(QString::fromStdString(link), QUrl::StrictMode).isValid()) return std::nullopt;
    return link;
}

void open(RecapDestination destination, const std::optional<std::string>& threadId) {
    if (const auto link = threadURL(destination, threadId)) {
        const auto handler = workspace::applicationForURL(*link);
        const auto handlerId = handler ? workspace::bundleIdentifier(*handler) : std::nullopt;
        // A different or unknown handler, or a failed open, falls through to launching the
        // application.
        if (handlerId && *handlerId == destination.bundleIdentifier() && workspace::openURL(*link)) return;
    }
    const auto location = workspace::applicationLocation(std::string(destination.bundleIdentifier()));
    if (!location) {
        showFailure(destination);
        return;
    }
    workspace::openApplication(*location, [destination](const std::optional<std::string>& error) {
        // No error string means the launch succeeded.
        if (!error) return;
        // The completion may come from elsewhere; the alert always shows on the main thread.
        if (QCoreApplication::instance() != nullptr && !platform::desktop::isMainThread()) {
            platform::desktop::post([destination] { showFailure(destination); });
        } else {
            showFailure(destination);
        }
    });
}

std::shared_ptr<const QImage> icon(RecapDestination destination) {
    if (const auto it = icons().find(destination.value); it != icons().end()) return it->second;
    const auto location = workspace::applicationLocation(std::string(destination.bundleIdentifier()));
    if (!location) return nullptr;
    auto image = workspace::icon(*location, 20);
    if (!image) return nullptr;
    // Only a found image is stored; a failed lookup returns none without caching it.
    icons()[destination.value] = image;
    return image;
}

}  // namespace corvane::RecapNavigation

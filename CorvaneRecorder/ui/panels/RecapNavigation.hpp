#pragma once
// Brings the user to a recap's conversation: the T3 Code thread by its deep link when its handler is T3 Code,
// otherwise the agent application itself; an alert when neither opens. Also the applications' icons for the drawer.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "CorvaneRecorder/core/Core.hpp"

class QImage;

namespace corvane {

class Alerts;

namespace RecapNavigation {

/// Opens the conversation, or the application, of `destination`.
void open(RecapDestination destination, const std::optional<std::string>& threadId);
/// "t3://thread/<id>" for t3 with a thread id that parses as a UUID (kept exactly as received); else none.
std::optional<std::string> threadURL(RecapDestination destination, const std::optional<std::string>& threadId);
/// The application's icon at 20 × 20 points, cached once found; none while it is not installed.
std::shared_ptr<const QImage> icon(RecapDestination destination);

/// The alerts the failure is shown through (the process's default alerts until set).
void setAlerts(std::shared_ptr<Alerts> alerts);
/// Forgets the cached icons (tests).
void clearIconCache();

}  // namespace RecapNavigation
}  // namespace corvane

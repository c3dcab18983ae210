#pragma once
// The application-wide quit key: Ctrl+Q in any of the application's windows asks for an orderly termination, which
// goes through the delegate's quit confirmation.

#include <memory>

namespace platform::desktop {

/// Installs Ctrl+Q for the whole application (an event filter on the application object). Null without an
/// application object; releasing the token removes it.
std::shared_ptr<void> installQuitShortcut();

}  // namespace platform::desktop

#pragma once
// Synthetic key presses for the focused window, over the XTest extension of the application's X display. Virtual
// key codes are the desktop's portable ones (0 "A", 9 "V", 51 Delete); the Command modifier is posted as Control,
// the modifier that Linux editors give select-all and paste.

namespace platform::desktop::keys {

inline constexpr int virtualKeyA = 0;
inline constexpr int virtualKeyV = 9;
inline constexpr int virtualKeyDelete = 51;

/// Posts key-down then key-up of `virtualKey`, wrapped in Control when `command` is set. False (and nothing is
/// posted) without an X display, without XTest, or for a key with no key code on this keyboard.
bool post(int virtualKey, bool command);

}  // namespace platform::desktop::keys

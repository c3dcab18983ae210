#pragma once
// The key rules of the global meeting shortcut: which presses take a screenshot, which fire the meeting shortcut,
// and the latch that turns a held key into one action.

#include <cstdint>

#include "CorvaneRecorder/core/Core.hpp"

namespace corvane::shortcutkeys {

inline constexpr int keyS = 1;
inline constexpr int keyR = 15;
inline constexpr int keyM = 46;
inline constexpr int keySpace = 49;
inline constexpr int keyKeypadPlus = 69;

inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t function = 0x800000;

enum class Action { none, screenshot, fire };

/// Whether `key` with `flags` is the chosen shortcut's chord (keypad plus is handled by the latch rule, not here).
bool matches(MeetingShortcut shortcut, int key, std::uint64_t flags);

/// One key event through the screenshot chord and the latch: what it asks for. Updates `latch`.
Action apply(KeypadLatch& latch, MeetingShortcut shortcut, int key, bool down, bool repeated, std::uint64_t flags);

}  // namespace corvane::shortcutkeys

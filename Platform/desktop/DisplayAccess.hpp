#pragma once
// What the X display lets this process do: whether a display connection opens at all (screen and window capture
// need one), and whether the server offers the RECORD extension that global input listening uses.

namespace platform::desktop {

/// True when the default display (DISPLAY) can be opened.
bool displayOpens();
/// True when the default display opens and offers RECORD (XRecordQueryVersion).
bool inputRecordingAvailable();

}  // namespace platform::desktop

#pragma once
// Private display connections of the desktop listeners (keys, activation). Xlib has one error handler per
// process: errors on these connections are recorded and swallowed, since the default handler would end the process;
// errors on any other connection go to the handler that was installed before. A connection whose server end is gone
// is never handed to Xlib again (any request would take its fatal I/O path): it is parked instead of closed.

struct _XDisplay;

namespace platform::desktop::x11connections {

/// Makes the errors of `display` recorded instead of fatal.
void adopt(_XDisplay* display);
/// Whether an error was recorded for `display` since the last call; syncs first so every request was answered.
bool takeError(_XDisplay* display);
/// The server end is gone (end of file or a socket error on the connection).
bool connectionBroken(_XDisplay* display);
/// Closes an adopted connection, or parks it when it is broken.
void closeDisplay(_XDisplay* display);

}  // namespace platform::desktop::x11connections

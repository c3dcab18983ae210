#!/bin/sh
# Runs a command inside a private desktop: an Xvfb display, a session bus and the accessibility bus. Every service
# started here is stopped by its pid on every path.
set -u
if [ "${1:-}" != "--inner" ]; then
  # Xvfb picks a free display itself and writes its number to the file.
  number=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$number"' EXIT INT TERM
  tries=0
  while [ ! -s "$number" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
  [ -s "$number" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$number")"
fi
exec_inner() {
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  launcher=$!
  sleep 1
  "$@"
  status=$?
  kill $launcher 2>/dev/null
  exit $status
}
if [ "${1:-}" = "--inner" ]; then shift; exec_inner "$@"; fi
dbus-run-session -- "$0" --inner "$@"

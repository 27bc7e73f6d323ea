#!/usr/bin/env bash
# Runs a command on a display of its own: a fresh Xvfb that picks a free
# display number itself (-displayfd), so that tests can run side by side.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# GLib's criticals are fatal; no accessibility bus, settings in memory, X11;
# leaks and races inside the libraries under GTK are not ours to report.
export G_DEBUG=fatal-criticals NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
number_file=$(mktemp "${TMPDIR:-/tmp}/xvfb-display.XXXXXX")
Xvfb -displayfd 7 -screen 0 "${XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset 7>"$number_file" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$number_file"' EXIT
for _ in $(seq 1 200); do
  [ -s "$number_file" ] && break
  kill -0 "$server" 2>/dev/null || { echo "with_xvfb.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$number_file" ] || { echo "with_xvfb.sh: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$number_file")"
"$@"

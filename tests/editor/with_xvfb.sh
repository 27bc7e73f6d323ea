#!/usr/bin/env bash
# Runs a command on a display of its own: a fresh Xvfb that picks a free
# display number itself (-displayfd), so that tests can run side by side.
set -euo pipefail
number_file=$(mktemp "${TMPDIR:-/tmp}/xvfb-display.XXXXXX")
Xvfb -displayfd 7 -screen 0 1280x1024x24 -nolisten tcp -noreset 7>"$number_file" 2>/dev/null &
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

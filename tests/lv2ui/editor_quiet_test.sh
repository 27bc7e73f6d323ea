#!/usr/bin/env bash
# The editor prints nothing into its host's messages when the desktop's
# services are missing, as in a studio session started without a desktop:
# a GTK 2 host on suil (as Ardour hosts it) with no settings daemon, no
# session bus (its address names a socket that is not there) and none of
# the variables the test displays set. The editor comes up, its file
# dialog opens and closes (GTK stores the dialog's settings then), the
# user closes the host's window (it goes before the editor's), and the
# host's standard error holds no settings, bus or X error warning.
#   editor_quiet_test.sh HOST BUNDLE   (on a display of its own: with_xvfb.sh)
set -euo pipefail
source "$(dirname "$0")/../support/editor_process.sh"
host_program=$1
bundle=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lv2ui-quiet.XXXXXX")
host=
cleanup() {
  [ -n "$host" ] && kill -9 "$host" 2>/dev/null || true
  [ -n "$host" ] && rm -f /dev/shm/cathedrix-ir."$host".* || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- host output:" >&2; cat "$work/out" "$work/err" >&2 || true
  exit 1
}
await() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do "$@" && return 0; sleep 0.1; done
  "$@"
}

unset NO_AT_BRIDGE GSETTINGS_BACKEND G_DEBUG
mkdir -m 700 "$work/home" "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/runtime/bus"
mkfifo "$work/commands"
HOME="$work/home" CATHEDRIX_LOG=off "$host_program" "$bundle" <"$work/commands" >"$work/out" 2>"$work/err" &
host=$!
exec 3>"$work/commands"
await 200 grep -q '^embedded' "$work/out" || fail "the editor did not come up"
editor=$(cat /proc/"$host"/task/*/children | tr ' ' '\n' | grep . | head -n1)
[ -n "$editor" ] || fail "no editor process"

# Load IR... (found by its place in the host's window, as the GTK 2 host
# test clicks it), the dialog shows, Escape closes it.
window=$(xdotool search --name '^GTK 2 host$' | head -n1)
xdotool mousemove --window "$window" 65 316 click 1 mousemove 1200 1000
dialog=$(xdotool search --sync --onlyvisible --name '^Load Impulse Response$' | head -n1)
xdotool windowfocus --sync "$dialog" key Escape
gone() { ! xdotool search --onlyvisible --name '^Load Impulse Response$' > /dev/null 2>&1; }
await 100 gone || fail "the dialog did not close"

echo close >&3
await 100 eval '! kill -0 "$host" 2>/dev/null' || fail "the host did not end when its window closed"
wait "$host" 2>/dev/null || true
host=
expect_editor_ended "$editor" "its host"

noise=$(grep -E -i 'dconf|dbus|d-bus|accessibility bus|at-spi|X Window System error|GLib-GIO' "$work/err" || true)
[ -z "$noise" ] || fail "warnings in the host's messages: $(echo "$noise" | head -n3)"
echo "the editor came up, showed its dialog and ended with its host, with no warning in the host's messages"

#!/usr/bin/env bash
# The editor in jalv's console host with -s, which embeds nothing and shows
# UIs through ui:showInterface: the editor comes up in a window of its own,
# drawn, and ends with jalv.
#   jalv_show_test.sh LV2_FOLDER [SANITIZERS]   (on a display: with_xvfb.sh)
# CATHEDRIX_SCREENSHOT_DIR, when set, keeps the screenshot there.
set -euo pipefail
source "$(dirname "$0")/../support/jalv_state.sh"
source "$(dirname "$0")/../support/editor_process.sh"
lv2_folder=$1
if [ -n "${2:-}" ]; then echo "skipped: a plug-in built with -fsanitize=$2 cannot load into jalv"; exit 77; fi
uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"
work=$(mktemp -d "${TMPDIR:-/tmp}/lv2ui-jalv-show.XXXXXX")
jackd_pid=
jalv_pid=
cleanup() {
  [ -n "$jalv_pid" ] && kill -9 "$jalv_pid" 2>/dev/null && rm -f /dev/shm/cathedrix-ir."$jalv_pid".* || true
  stop_jack
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/jalv.log" >&2 || true; exit 1; }

start_jack cathedrix-lv2ui-jalv-show || exit 1
mkfifo "$work/input"
CATHEDRIX_LOG=off LV2_PATH="$lv2_folder" jalv -s -n cx "$uri" < "$work/input" > "$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3> "$work/input"  # jalv's standard input stays open
# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
window=
await 600 eval 'window=$(xdotool search --onlyvisible --name "^Cathedrix\$" 2>/dev/null | head -n1 || true); [ -n "$window" ]' ||
  fail "no window of the editor's own"
editor=$(cat /proc/"$jalv_pid"/task/*/children | tr ' ' '\n' | grep . | head -n1)
[ "$(cat /proc/"$editor"/comm)" = cathedrix-lv2-e ] || fail "jalv's child is $(cat /proc/"$editor"/comm)"
read -r x y < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
read -r width height < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
[ "$width" -ge 800 ] && [ "$height" -ge 300 ] || fail "the editor's window is ${width}x${height}"
drawn() { [ "$(import -window root png:- | convert - -crop "${width}x${height}+$x+$y" -format '%k' info:)" -gt 50 ]; }
await 600 drawn || fail "the editor's window is not drawn"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && import -window root -crop "${width}x${height}+$x+$y" "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-jalv-show.png"

kill -9 "$jalv_pid"
wait "$jalv_pid" 2>/dev/null || true
rm -f /dev/shm/cathedrix-ir."$jalv_pid".*
jalv_pid=
expect_editor_ended "$editor" "jalv"
echo "editor shown by jalv -s in its own ${width}x${height} window, ended with jalv"

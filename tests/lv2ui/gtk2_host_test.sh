#!/usr/bin/env bash
# The editor in a GTK 2 host on suil (as Ardour hosts it): it embeds, the host
# loads no GTK 3, a click on the mix slider reaches the host's port write,
# and killing the host leaves no editor process.
#   gtk2_host_test.sh HOST BUNDLE   (on a display of its own: with_xvfb.sh)
# CATHEDRIX_SCREENSHOT_DIR, when set, keeps the screenshot there.
set -euo pipefail
host_program=$1
bundle=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lv2ui-gtk2.XXXXXX")
host=
cleanup() {
  [ -n "$host" ] && kill -9 "$host" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- host output:" >&2; cat "$work/out" "$work/err" >&2 || true; exit 1; }

"$host_program" "$bundle" >"$work/out" 2>"$work/err" &
host=$!
for _ in $(seq 1 100); do grep -q '^embedded' "$work/out" && break; sleep 0.1; done
grep -q '^embedded' "$work/out" || fail "the editor did not come up"

# The editor process: the host's only child.
editor=$(cat /proc/"$host"/task/*/children | tr ' ' '\n' | grep . | head -n1)
[ -n "$editor" ] || fail "no editor process"
[ "$(cat /proc/"$editor"/comm)" = cathedrix-lv2-e ] || fail "the host's child is $(cat /proc/"$editor"/comm)"
if grep -q 'libgtk-3' /proc/"$host"/maps; then fail "the GTK 2 host has loaded GTK 3"; fi
grep -q 'libgtk-x11-2' /proc/"$host"/maps || fail "the host is not a GTK 2 process"

sleep 0.5
window=$(xdotool search --name '^GTK 2 host$' | head -n1)
read -r width height < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
# The window takes the editor's size (from its size hints).
[ "$width" -ge 800 ] && [ "$height" -ge 300 ] || fail "host window ${width}x${height}, smaller than the editor"
import -window root "$work/embedded.png"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && cp "$work/embedded.png" "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-gtk2-embedded.png"

# The editor covers the host's window: its pixels are not all one colour.
colours=$(convert "$work/embedded.png" -crop "${width}x${height}+0+0" -format '%k' info:)
[ "$colours" -gt 50 ] || fail "the host window shows $colours colours: no editor drawn"

# A click a quarter along the mix slider (a row 236 px from the top, from x
# 112 to 749) writes a lower mix to the mix port (index 4).
xdotool mousemove --window "$window" 250 236 click 1
for _ in $(seq 1 50); do grep -q '^write 4 ' "$work/out" && break; sleep 0.1; done
written=$(grep '^write 4 ' "$work/out" | tail -n1 | cut -d' ' -f3)
[ -n "$written" ] || fail "the click reached no port write"
awk -v v="$written" 'BEGIN { exit !(v >= 5 && v < 45) }' || fail "mix written as $written, expected about 22"

kill -9 "$host"
wait "$host" 2>/dev/null || true
host=
# The editor sees its socket close and ends (a zombie waiting for its new
# parent to reap it has ended too).
for _ in $(seq 1 50); do
  state=$(sed -n 's/^State:\s*\(.\).*/\1/p' /proc/"$editor"/status 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = Z ] && break
  sleep 0.1
done
[ -z "$state" ] || [ "$state" = Z ] || fail "the editor $editor outlived its host (state $state)"
echo "editor embedded, mix written as $written, editor ended with the host"

#!/usr/bin/env bash
# The editor in a GTK 2 host on suil (as Ardour hosts it), the DSP object in
# the host's process: it embeds, the host loads no GTK 3, a click on the mix
# slider reaches the host's port write between the begin and end of its
# gesture (ui:touch), an IR chosen in the editor's file
# dialog reaches the DSP (an impulse's tail changes), the logo (the meter)
# darkens while noise plays and fades after, killing the host leaves no
# editor process, and the editor warned of nothing on the way.
#   gtk2_host_test.sh HOST BUNDLE   (on a display of its own: with_xvfb.sh)
# CATHEDRIX_SCREENSHOT_DIR, when set, keeps the screenshot there.
set -euo pipefail
source "$(dirname "$0")/../support/editor_process.sh"
host_program=$1
bundle=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lv2ui-gtk2.XXXXXX")
host=
host_pid=
cleanup() {
  [ -n "$host" ] && kill -9 "$host" 2>/dev/null || true
  # A killed DSP object cannot remove its shared waveform: the test does.
  [ -n "$host_pid" ] && rm -f /dev/shm/cathedrix-ir."$host_pid".* || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && import -window root "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-gtk2-failed.png"
  echo "--- host output:" >&2; cat "$work/out" "$work/err" >&2 || true
  exit 1
}
# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
# The energy of the tail of an impulse played through the host's DSP.
tail_energy() {
  local before
  before=$(grep -c '^tail ' "$work/out" || true)
  echo impulse >&3
  await 600 eval '[ "$(grep -c "^tail " "$work/out")" -gt "$before" ]' || fail "no answer to an impulse"
  grep '^tail ' "$work/out" | tail -n1 | cut -d' ' -f2
}
# How dark the logo's left arches are on screen (0 white, 1 black, averaged):
# the part of the logo no waveform covers.
logo_darkness() {
  import -window root -crop 24x55+14+155 +repage "$work/logo.png"
  convert "$work/logo.png" -colorspace gray -format '%[fx:1-mean]' info:
}

# The home folder holds the IR alone.
mkdir "$work/home"
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/home/hall.wav" synth 1 pinknoise fade 0 1 0.9
mkfifo "$work/commands"
HOME="$work/home" CATHEDRIX_LOG=warning "$host_program" "$bundle" <"$work/commands" >"$work/out" 2>"$work/err" &
host=$!
host_pid=$host
exec 3>"$work/commands"  # the host's commands
await 600 grep -q '^embedded' "$work/out" || fail "the editor did not come up"

# The editor process: the host's only child.
editor=$(cat /proc/"$host"/task/*/children | tr ' ' '\n' | grep . | head -n1)
[ -n "$editor" ] || fail "no editor process"
[ "$(cat /proc/"$editor"/comm)" = cathedrix-lv2-e ] || fail "the host's child is $(cat /proc/"$editor"/comm)"
if grep -q 'libgtk-3' /proc/"$host"/maps; then fail "the GTK 2 host has loaded GTK 3"; fi
grep -q 'libgtk-x11-2' /proc/"$host"/maps || fail "the host is not a GTK 2 process"

window=
await 600 eval 'window=$(xdotool search --onlyvisible --name "^GTK 2 host\$" 2>/dev/null | head -n1); [ -n "$window" ]' ||
  fail "the host's window is not shown"
# The window takes the editor's size (from its size hints).
size() { read -r width height < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p'); }
await 600 eval 'size; [ "$width" -ge 800 ] && [ "$height" -ge 300 ]' ||
  fail "host window ${width}x${height}, smaller than the editor"
# The editor covers the host's window once drawn: its pixels are not all
# one colour.
drawn() {
  import -window root "$work/embedded.png"
  colours=$(convert "$work/embedded.png" -crop "${width}x${height}+0+0" -format '%k' info:)
  [ "$colours" -gt 50 ]
}
await 600 drawn || fail "the host window shows $colours colours: no editor drawn"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && cp "$work/embedded.png" "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-gtk2-embedded.png"

# A click a quarter along the mix slider (a row 236 px from the top, from x
# 112 to 749) writes a lower mix to the mix port (index 4), touched (a
# gesture) from before the write to after it: a host recording touch
# automation keeps the value.
xdotool mousemove --window "$window" 250 236 click 1
await 600 grep -q '^touch 4 0$' "$work/out" || true
written=$(grep '^write 4 ' "$work/out" | tail -n1 | cut -d' ' -f3)
[ -n "$written" ] || fail "the click reached no port write"
awk -v v="$written" 'BEGIN { exit !(v >= 5 && v < 45) }' || fail "mix written as $written, expected about 22"
order=$(grep -E '^(touch|write) 4 ' "$work/out" | sed 's/^write 4 .*/write/' | uniq | tr '\n' ' ')
[ "$order" = "touch 4 1 write touch 4 0 " ] || fail "the click's gesture and write came as: $order"

# The IR through the editor's file dialog: the DSP reports it loaded, and an
# impulse, which the unit impulse gives back with no tail, now rings.
before=$(tail_energy)
awk -v e="$before" 'BEGIN { exit !(e < 1e-9) }' || fail "the unit impulse left a tail of $before"
# Load IR..., then the pointer leaves the button before its tooltip shows.
xdotool mousemove --window "$window" 65 316 click 1 mousemove 1200 1000
dialog=
await 600 eval 'dialog=$(xdotool search --onlyvisible --name "^Load Impulse Response\$" 2>/dev/null | head -n1); [ -n "$dialog" ]' ||
  fail "no file dialog"
# Below the host's window (no window manager stacks or focuses them), the
# dialog's Home place, whose folder holds hall.wav alone; a double click on
# its row once it is listed.
xdotool windowmove --sync "$dialog" 0 380
xdotool mousemove --window "$dialog" 57 59 click 1
listed() { [ "$(import -window root png:- | convert - -crop 600x20+150+453 +repage -format '%k' info:)" -gt 10 ]; }
await 600 listed || fail "the dialog does not list the home folder"
xdotool mousemove --window "$dialog" 300 83 click --repeat 2 --delay 100 1
await 600 grep -q "^notify ir $work/home/hall.wav\$" "$work/out" || fail "the DSP did not report the dialog's IR"
await 600 eval 'tail -n 20 "$work/out" | grep -q "^notify loadingStatus 2$"' || fail "the dialog's IR did not load"
after=$(tail_energy)
awk -v e="$after" 'BEGIN { exit !(e > 1e-4) }' || fail "the output did not change with the IR: tail $after"

# The meter: the DSP's peak port lights the logo while noise plays through
# it, and it fades back once the noise stops.
xdotool mousemove 1200 1000  # no tooltip over the editor
expect_meter_to_light 3 "${width}x${height}+0+0" gtk2-playing

kill -9 "$host"
wait "$host" 2>/dev/null || true
host=
# The editor sees its socket close and ends.
expect_editor_ended "$editor" "its host"
! grep -E 'WARNING|failed' "$work/err" > /dev/null || fail "warnings in the host's messages: $(grep -E 'WARNING|failed' "$work/err" | head -n3)"
echo "editor embedded, mix written as $written, tail $before then $after with the dialog's IR," \
     "logo $rest at rest, $playing playing; editor ended with the host"

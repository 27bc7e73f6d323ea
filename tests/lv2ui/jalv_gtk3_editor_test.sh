#!/usr/bin/env bash
# The editor in jalv.gtk3 (menu shown) on a dummy JACK server of its own,
# with a JACK client of the test playing into jalv and listening to it: an
# IR chosen in the editor's file dialog reaches the DSP (an impulse now
# rings), the logo (the meter) darkens while noise plays and fades after,
# jalv's File > Save keeps the IR in the state it saves, and a jalv started
# again with that state plays the IR and shows its waveform; killing jalv
# leaves no editor.
#   jalv_gtk3_editor_test.sh LV2_FOLDER PROBE [SANITIZERS]   (on a display: with_xvfb.sh)
# CATHEDRIX_SCREENSHOT_DIR, when set, keeps the screenshots there.
set -euo pipefail
source "$(dirname "$0")/../support/jalv_state.sh"
source "$(dirname "$0")/../support/editor_process.sh"
lv2_folder=$(cd "$1" && pwd)
probe_program=$2
if [ -n "${3:-}" ]; then echo "skipped: a plug-in built with -fsanitize=$3 cannot load into jalv"; exit 77; fi
uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"
work=$(mktemp -d "${TMPDIR:-/tmp}/lv2ui-jalv-editor.XXXXXX")
server="cathedrix-lv2ui-jalv-editor"
jackd_pid=
jalv_pid=
probe_pid=
killed=()
cleanup() {
  [ -n "$probe_pid" ] && kill "$probe_pid" 2>/dev/null || true
  [ -n "$jalv_pid" ] && kill -9 "$jalv_pid" 2>/dev/null && killed+=("$jalv_pid") || true
  # A killed plug-in cannot remove its shared waveform: the test does.
  for pid in "${killed[@]}"; do rm -f /dev/shm/cathedrix-ir."$pid".*; done
  stop_jack
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && import -window root "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-jalv-failed.png"
  cat "$work/jalv.log" "$work/probe.log" >&2 || true
  exit 1
}
# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do "$@" && return 0; sleep 0.1; done
  "$@"
}
pixels() { import -window root png:- | convert - "$@"; }

# jalv in the home folder, which holds the IR alone: the editor's dialog
# and jalv's save dialog start from there.
mkdir "$work/home"
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/home/hall.wav" synth 1 pinknoise fade 0 1 0.9
start_jack "$server" || exit 1

editor=
editor_x=0
editor_y=0
# Starts jalv (arguments: its extra options) and waits for its editor.
start_jalv() {
  (cd "$work/home" && HOME="$work/home" CATHEDRIX_LOG=off LV2_PATH="$lv2_folder" \
     exec jalv.gtk3 --jack-name cx "$@" "$uri" > "$work/jalv.log" 2>&1) &
  jalv_pid=$!
  editor=
  await 600 eval 'editor=$(cat /proc/"$jalv_pid"/task/*/children 2>/dev/null | tr " " "\n" | grep . | head -n1 || true); [ -n "$editor" ]' ||
    fail "jalv started no editor"
  [ "$(cat /proc/"$editor"/comm)" = cathedrix-lv2-e ] || fail "jalv's child is $(cat /proc/"$editor"/comm)"
  # The editor's window inside jalv's, below the menu.
  window=
  await 600 eval 'window=$(xdotool search --onlyvisible --name "^cathedrix-lv2-editor\$" 2>/dev/null | head -n1 || true); [ -n "$window" ]' ||
    fail "the editor's window is not shown"
  read -r editor_x editor_y < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
  rm -f "$work/probe.log"
  mkfifo "$work/probe.in" 2>/dev/null || true
  "$probe_program" cx in_l in_r out_l out_r < "$work/probe.in" > "$work/probe.log" 2>&1 &
  probe_pid=$!
  exec 4> "$work/probe.in"
  await 600 grep -q '^connected' "$work/probe.log" || fail "the probe did not reach jalv's ports"
}
stop_jalv() {
  exec 4>&-
  wait "$probe_pid" 2>/dev/null || true
  probe_pid=
  kill -9 "$jalv_pid"
  wait "$jalv_pid" 2>/dev/null || true
  killed+=("$jalv_pid")
  jalv_pid=
  expect_editor_ended "$editor" "jalv"
}
# The energy of the tail of an impulse played through jalv.
tail_energy() {
  local before
  before=$(grep -c '^tail ' "$work/probe.log" || true)
  echo impulse >&4
  await 600 eval '[ "$(grep -c "^tail " "$work/probe.log")" -gt "$before" ]' || fail "no answer to an impulse"
  grep '^tail ' "$work/probe.log" | tail -n1 | cut -d' ' -f2
}
rings() { awk -v e="$(tail_energy)" 'BEGIN { exit !(e > 1e-4) }'; }
# How dark the logo's left arches are on screen (0 white, 1 black, averaged):
# the part of the logo no waveform covers.
logo_darkness() { pixels -crop "24x55+$((editor_x + 14))+$((editor_y + 155))" -colorspace gray -format '%[fx:1-mean]' info:; }
# How much of the sample view beyond the unit impulse's 130 px the
# waveform's fill (a pale red) covers.
waveform_fill() {
  pixels -crop "200x180+$((editor_x + 140))+$((editor_y + 15))" +repage -fuzz 6% -fill black \
    -opaque 'rgb(214,173,173)' -fill white +opaque black -format '%[fx:1-mean]' info: 2>/dev/null || echo 0
}
waveform_drawn() { awk -v f="$(waveform_fill)" 'BEGIN { exit !(f > 0.002) }'; }

# From the unit impulse (a new instance plays the factory hall). jalv may
# set the choice once audio runs; an IR that swaps in then is not heard
# right until the engine has rendered a while (an engine fault), which
# sparse impulses alone do not give it: noise plays between the tries.
start_jalv -c impulse=5
for _ in 1 2 3 4 5; do
  before=$(tail_energy)
  awk -v e="$before" 'BEGIN { exit !(e >= 0 && e < 1e-9) }' && break
  echo "noise on" >&4
  tail_energy > /dev/null
  echo "noise off" >&4
  tail_energy > /dev/null
done
awk -v e="$before" 'BEGIN { exit !(e >= 0 && e < 1e-9) }' || fail "the unit impulse left a tail of $before"

# Load IR..., the pointer off the button before its tooltip shows; the
# dialog below jalv's window (no window manager stacks them), its Home
# place, a double click on hall.wav once it is listed.
xdotool mousemove "$((editor_x + 65))" "$((editor_y + 316))" click 1 mousemove 1200 1000
dialog=
await 600 eval 'dialog=$(xdotool search --onlyvisible --name "^Load Impulse Response\$" 2>/dev/null | head -n1); [ -n "$dialog" ]' ||
  fail "no file dialog"
xdotool windowmove --sync "$dialog" 0 420
xdotool mousemove --window "$dialog" 57 59 click 1
listed() { [ "$(pixels -crop 600x20+150+493 +repage -format '%k' info:)" -gt 10 ]; }
await 600 listed || fail "the dialog does not list the home folder"
xdotool mousemove --window "$dialog" 300 83 click --repeat 2 --delay 100 1
await 600 rings || fail "the output did not change with the dialog's IR"
after=$(tail_energy)
await 600 waveform_drawn || fail "no waveform of the dialog's IR"

# The meter: the peak port lights the logo while noise plays, and it fades
# once the noise stops.
expect_meter_to_light 4 "890x400+0+0" jalv-playing

# jalv's File > Save: a folder named in its dialog (which starts in the
# home folder; typed with the pointer on it, as no window manager gives it
# the keyboard) gets the state.
xdotool mousemove 20 12 click 1
xdotool mousemove 40 37 click 1
save=
await 600 eval 'save=$(xdotool search --onlyvisible --name "^Save State\$" 2>/dev/null | head -n1); [ -n "$save" ]' ||
  fail "no save dialog"
xdotool mousemove --window "$save" 500 300
xdotool type --delay 150 saved
# Its Save button, bottom right, clicked once the pointer lights it.
read -r save_width save_height < <(xdotool getwindowgeometry "$save" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
button="80x30+$((save_width - 85))+$((save_height - 40))"
unlit=$(pixels -crop "$button" +repage rgb:- | md5sum)
xdotool mousemove --window "$save" "$((save_width - 45))" "$((save_height - 25))"
await 30 eval '[ "$(pixels -crop "$button" +repage rgb:- | md5sum)" != "$unlit" ]' || true
xdotool click 1
await 600 test -s "$work/home/saved/state.ttl" || fail "jalv saved no state"
grep -q 'hall.wav' "$work/home/saved/state.ttl" || fail "the saved state names no hall.wav: $(cat "$work/home/saved/state.ttl")"
stop_jalv

# jalv again, with that state: the DSP plays the IR, the editor draws it.
start_jalv -l "$work/home/saved"
await 600 rings || fail "the restored state's IR does not play"
restored=$(tail_energy)
await 600 waveform_drawn || fail "no waveform of the restored IR"
import -window root -crop 890x400+0+0 "$work/jalv-restored.png"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && cp "$work/jalv-restored.png" "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-jalv-restored.png"
stop_jalv
echo "tail $before, $after with the dialog's IR, $restored restored from jalv's state;" \
     "logo $rest at rest, $playing playing; the editor ended with jalv each time"

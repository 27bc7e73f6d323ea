#!/usr/bin/env bash
# Ardour 7 with its GUI, as users open the plug-in: a session with the
# stereo plug-in on a track (made by make_session.lua with the bundle's
# "Concert Hall" preset) opens in Ardour under openbox; a click on Mix shows
# the mixer and a double-click on the plug-in in the track's strip opens its
# window. Passes when that window shows our editor (the sample view's white
# and the waveform's pale red, colours Ardour's dark theme does not use),
# the editor runs as Ardour's child process, values typed into its fields
# reach the plug-in (Ctrl+S saves them into the session), and it ends when
# Ardour is killed.
#   ardour_gui_test.sh LV2_BUNDLE_FOLDER [SANITIZERS]
# On a display of its own of 1600x1000 (with_xvfb.sh, XVFB_SCREEN): the
# clicks are screen positions, where Ardour puts its windows on that screen
# with a fresh configuration. CATHEDRIX_SCREENSHOT_DIR, when set, keeps the
# screenshot there (ardour-editor.png).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/jalv_state.sh"
source "$here/../support/editor_process.sh"
bundle_folder=$1
if [ -n "${2:-}" ]; then echo "skipped: a plug-in built with -fsanitize=$2 cannot load into Ardour"; exit 77; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-ardour-gui-XXXXXX")
jackd_pid= openbox_pid= ardour_pid=
cleanup() {
  [ -n "$ardour_pid" ] && kill -9 "$ardour_pid" 2>/dev/null || true
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  stop_jack
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && [ -f "$work/screen.png" ] && cp "$work/screen.png" "$CATHEDRIX_SCREENSHOT_DIR/ardour-failed.png"
  echo "--- Ardour's output:" >&2
  grep -v "patch:Set for unknown property" "$work/ardour.log" | tail -40 >&2 || true
  exit 1
}
# Ardour's GTK 2 logs GLib criticals of its own: not fatal here.
unset G_DEBUG

HOME="$work/openbox-home" openbox > "$work/openbox.log" 2>&1 &
openbox_pid=$!
start_jack "cathedrix-ardour-gui" || exit 1

# The session (run again, on a new JACK server, when Ardour still dies by a
# signal: see ardour_export_test.sh).
for attempt in 1 2 3 4; do
  if [ "$attempt" -gt 1 ]; then stop_jack; start_jack "cathedrix-ardour-gui" || exit 1; fi
  rm -rf "$work/session" "$work/home"
  mkdir -p "$work/home/.config/ardour7"
  status=0
  HOME="$work/home" LV2_PATH="$bundle_folder:/usr/lib/lv2" CATHEDRIX_LOG=off SESSION_DIR="$work/session" \
    PRESET="Concert Hall" EXPORT_NAME=first EXPORT_FRAMES=96000 \
    timeout 120 ardour7-lua "$here/make_session.lua" > "$work/lua.log" 2>&1 || status=$?
  [ "$status" -gt 128 ] && [ "$status" -ne 137 ] || break
done
[ "$status" -eq 0 ] || { cat "$work/lua.log"; echo "ardour7-lua exited with status $status"; exit 1; }

# No first-run wizard (.a7), and the JACK back-end remembered, so no set-up
# dialog either.
touch "$work/home/.config/ardour7/.a7"
cat > "$work/home/.config/ardour7/config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="JACK" driver="" device="" input-device="" output-device="" sample-rate="48000"
               buffer-size="512" n-periods="0" input-latency="0" output-latency="0" lm-input="" lm-output=""
               active="1" use-buffered-io="0" midi-option="" lru="1"><MIDIDevices/></State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
XML
HOME="$work/home" LV2_PATH="$bundle_folder:/usr/lib/lv2" CATHEDRIX_LOG=off \
  ardour -n -a "$work/session/cathedrix.ardour" > "$work/ardour.log" 2>&1 &
ardour_pid=$!
for _ in $(seq 1 90); do xdotool search --name '^cathedrix - Ardour$' > /dev/null 2>&1 && break; sleep 1; done
xdotool search --name '^cathedrix - Ardour$' > /dev/null 2>&1 || fail "Ardour showed no session window"
sleep 5

# Mix shows the mixer (clicked again until the plug-in's processor, a red
# entry in the track's strip, is on screen: a loaded machine may draw late).
processor_shown() {
  import -window root "$work/screen.png"
  convert "$work/screen.png" -format '%[fx:255*(p{470,390}.r-p{470,390}.g)]' info: |
    awk '{ exit !($1 > 30) }'
}
for attempt in $(seq 1 30); do
  [ $((attempt % 5)) = 1 ] && xdotool mousemove 1451 223 click 1
  sleep 1
  processor_shown && break
done
processor_shown || fail "the mixer with the plug-in's strip did not show"
xdotool mousemove 453 396 click --repeat 2 --delay 80 1   # the plug-in in the track's strip
window=
for _ in $(seq 1 40); do
  window=$(xdotool search --name '^impulses: Cathedrix' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.5
done
[ -n "$window" ] || { import -window root "$work/screen.png"; fail "no plug-in window opened"; }
sleep 3  # the editor comes up and draws the preset's IR
xdotool mousemove 1590 990                                # no tooltip in the picture
sleep 1
import -window root "$work/screen.png"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && cp "$work/screen.png" "$CATHEDRIX_SCREENSHOT_DIR/ardour-editor.png"

# The editor: a child of Ardour's process.
editor=
for child in $(cat /proc/"$ardour_pid"/task/*/children 2>/dev/null); do
  [ "$(cat /proc/"$child"/comm 2>/dev/null)" = cathedrix-lv2-e ] && editor=$child
done
[ -n "$editor" ] || fail "Ardour started no editor process"

# Inside the plug-in window, the editor's own colours: the sample view's
# white and the waveform's fill (rgb 204,153,153 at 0.8 over white).
read -r x y < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
read -r width height < <(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
crop="${width}x${height}+${x}+${y}"
share() {
  convert "$work/screen.png" -crop "$crop" +repage -fuzz "$2" -fill black -opaque "$1" -fill white +opaque black \
    -format '%[fx:1-mean]' info: 2>/dev/null || echo 0
}
white=$(share 'rgb(255,255,255)' 1%)
fill=$(share 'rgb(214,173,173)' 6%)
echo "plug-in window $crop: white $white, waveform fill $fill"
awk -v w="$white" -v f="$fill" 'BEGIN { exit !(w > 0.05 && f > 0.005) }' || fail "the plug-in window does not show the editor"

# Typed values reach the plug-in, with Ardour's keyboard-grab button off as
# it starts: keys Ardour has shortcuts for (Tab, Return, 7 and the point) go
# into the fields too, and Return, Tab or a click elsewhere commits. The
# fields are found in the editor's window (a child of the plug-in window),
# where the editor's layout puts them: right-aligned, in its slider rows.
plug=$(xwininfo -tree -id "$window" | awk '/"cathedrix-lv2-editor"/ { print $1; exit }')
[ -n "$plug" ] || fail "no editor window inside the plug-in window"
read -r plug_width plug_height < <(xdotool getwindowgeometry "$plug" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
field_x=$((plug_width - 79)) mix_y=$((plug_height - 133)) gain_y=$((plug_height - 95))
focus_in_editor() { [ "$(xdotool getwindowfocus -f 2>/dev/null)" = "$((plug))" ]; }
await_focus() {  # in|out [TENTHS]: the editor has the keyboard, or Ardour has it back
  for _ in $(seq 1 "${2:-100}"); do
    if focus_in_editor; then [ "$1" = in ] && return 0; else [ "$1" = out ] && return 0; fi
    sleep 0.1
  done
  return 1
}
type_into() {  # FIELD_Y TEXT: a click on the field (the editor takes the keyboard), its text replaced
  await_focus out || fail "Ardour did not get the keyboard back"
  xdotool mousemove --window "$plug" "$field_x" "$1" click 1
  # On a busy machine openbox may activate the plug-in window it has just
  # mapped after the first click, taking the keyboard back: a user clicks
  # again.
  if ! await_focus in 50; then
    xdotool click 1
    await_focus in || fail "a click on a field did not give the editor the keyboard"
  fi
  xdotool key ctrl+a
  xdotool type --delay 80 -- "$2"
}
click_elsewhere() {  # on Ardour's mixer, below the plug-in window
  xdotool mousemove $((main_x + main_width * 6 / 10)) $((main_y + main_height * 7 / 10)) click 1
  await_focus out || fail "a click on Ardour's mixer did not give Ardour the keyboard"
}
main=$(xdotool search --name '^[*]?cathedrix - Ardour$' | head -n1)
read -r main_x main_y < <(xdotool getwindowgeometry "$main" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
read -r main_width main_height < <(xdotool getwindowgeometry "$main" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
session_file="$work/session/cathedrix.ardour"
port_value() { sed -n "s/.*<Port symbol=\"$1\" value=\"\([^\"]*\)\".*/\1/p" "$session_file" | head -n1; }
# Ctrl+S (Ardour's own shortcut, the keyboard being Ardour's) until the
# saved session holds the values, for up to 20 s.
expect_saved() {  # MIX GAIN
  for _ in $(seq 1 10); do
    xdotool key ctrl+s
    sleep 2
    [ "$(port_value mix)" = "$1" ] && [ "$(port_value gain)" = "$2" ] && return 0
  done
  import -window root "$work/screen.png"
  fail "the saved session has mix $(port_value mix) and gain $(port_value gain), typed $1 and $2"
}
preset_mix=$(port_value mix)
type_into "$gain_y" "-7.5"
xdotool key Return  # commits, and gives Ardour the keyboard back
expect_saved "$preset_mix" -7.5
type_into "$mix_y" "33"
xdotool key Tab  # commits, the keyboard still the editor's
click_elsewhere
expect_saved 33 -7.5
type_into "$mix_y" "25.5"
click_elsewhere  # commits
expect_saved 25.5 -7.5
import -window root "$work/screen.png"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && cp "$work/screen.png" "$CATHEDRIX_SCREENSHOT_DIR/ardour-typed.png"

kill -9 "$ardour_pid"
wait "$ardour_pid" 2>/dev/null || true
ardour_pid=
expect_editor_ended "$editor" "Ardour"
echo "the editor opened inside Ardour's plug-in window, took typed values and ended with Ardour"

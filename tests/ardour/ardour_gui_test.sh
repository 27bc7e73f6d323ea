#!/usr/bin/env bash
# Ardour 7 with its GUI, as users open the plug-in: a session with the
# stereo plug-in on a track (made by make_session.lua with the bundle's
# "Concert Hall" preset) opens in Ardour under openbox; a click on Mix shows
# the mixer and a double-click on the plug-in in the track's strip opens its
# window. Passes when that window shows our editor (the sample view's white
# and the waveform's pale red, colours Ardour's dark theme does not use),
# the editor runs as Ardour's child process, values typed into its fields
# reach the plug-in (Ctrl+S saves them into the session), a drag of the
# Width slider while the transport rolls writes Width's automation (the
# session has it in Touch mode: the drag's gesture reaches Ardour as
# ui:touch), and it ends when Ardour is killed.
#   ardour_gui_test.sh LV2_BUNDLE_FOLDER [SANITIZERS]
# On a display of its own (with_xvfb.sh; 1600x1000, XVFB_SCREEN, holds
# Ardour's windows at their first-run sizes). The clicks are found on the
# screen as it is: Mix from the session window's geometry, the plug-in by
# its colour in the mixer strip, the editor's fields as the white boxes of
# its window; every step waits for what it brings up.
# CATHEDRIX_SCREENSHOT_DIR, when set, keeps the screenshots there
# (ardour-session.png, ardour-mixer.png, ardour-editor.png, ardour-typed.png,
# ardour-touch.png).
set -Eeuo pipefail
# A command that fails outside a test of its own ends the test: say which.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with status $?" >&2' ERR
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/jalv_state.sh"
source "$here/../support/editor_process.sh"
source "$here/../support/crash_backtrace.sh"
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
  echo "--- windows shown:" >&2
  for shown in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "$(xdotool getwindowname "$shown" 2>/dev/null) ($(xdotool getwindowgeometry "$shown" 2>/dev/null | sed -n 's/.*Geometry: //p'))" >&2
  done
  echo "--- Ardour's output:" >&2
  grep -v "patch:Set for unknown property" "$work/ardour.log" | tail -40 >&2 || true
  exit 1
}
# Waits up to $1 seconds (the time a loaded two-core machine may need) for
# the command after it to succeed.
await() {
  local limit=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$limit" ] || return 1
    sleep 0.2
  done
}
# The screen as it is now, in $work/screen.png and, when
# CATHEDRIX_SCREENSHOT_DIR is set, there as $1.png.
shot() {
  import -window root "$work/screen.png"
  [ -z "${CATHEDRIX_SCREENSHOT_DIR:-}" ] || cp "$work/screen.png" "$CATHEDRIX_SCREENSHOT_DIR/$1.png"
}
# Ardour's GTK 2 logs GLib criticals of its own: not fatal here.
unset G_DEBUG

HOME="$work/openbox-home" openbox > "$work/openbox.log" 2>&1 &
openbox_pid=$!
start_jack "cathedrix-ardour-gui" || exit 1

# The session (run again, on a new JACK server, when Ardour still dies by a
# signal and the crash is not in our code: see ardour_export_test.sh).
for attempt in 1 2 3 4; do
  if [ "$attempt" -gt 1 ]; then stop_jack; start_jack "cathedrix-ardour-gui" || exit 1; fi
  rm -rf "$work/session" "$work/home"
  mkdir -p "$work/home/.config/ardour7"
  status=0
  HOME="$work/home" LV2_PATH="$bundle_folder:/usr/lib/lv2" CATHEDRIX_LOG=off SESSION_DIR="$work/session" \
    PRESET="Concert Hall" TOUCH_PORT=12 EXPORT_NAME=first EXPORT_FRAMES=96000 \
    run_keeping_backtrace "$work/backtrace" 240 ardour7-lua "$here/make_session.lua" > "$work/lua.log" 2>&1 || status=$?
  [ "$status" -gt 128 ] && [ "$status" -ne 137 ] || break
  crash_is_not_ours "$work/backtrace" "$bundle_folder" "$status" || { cat "$work/lua.log"; exit 1; }
  echo "ardour7-lua make_session.lua ended by signal $((status - 128)) (attempt $attempt): running it again"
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
# (awk reads all that xdotool prints: head would end first, and xdotool's
# SIGPIPE then fail the pipeline.)
# (xdotool fails when it finds none: that is an answer here, not a fault.)
main_window() { { xdotool search --onlyvisible --name '^cathedrix - Ardour$' 2>/dev/null || true; } | awk 'NR == 1'; }
# Ardour may map its session window more than once as it comes up: the
# window and its geometry are read together, once both are there.
main_geometry() {
  local geometry
  main=$(main_window) && [ -n "$main" ] || return 1
  geometry=$(xdotool getwindowgeometry --shell "$main" 2>/dev/null) || return 1
  eval "$(sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=\([0-9]*\)$/main_\1=\2/p' <<< "$geometry")"
  [ -n "${main_WIDTH:-}" ]
}
main=
await 300 main_geometry || fail "Ardour showed no session window"
shot ardour-session
echo "[$SECONDS s] Ardour's window: ${main_WIDTH}x${main_HEIGHT}+${main_X}+${main_Y}"

# The plug-ins in the track's strip of the mixer: the red entries of its
# processor box (Ardour's colour for a plug-in before the fader), one
# "WIDTHxHEIGHT+X+Y" a line from the top, in screen coordinates.
red_entries() {
  shot ardour-mixer
  convert "$work/screen.png" -crop "${main_WIDTH}x${main_HEIGHT}+${main_X}+${main_Y}" +repage \
    -fuzz 4% -fill white -opaque 'rgb(118,55,55)' -fill black +opaque white \
    -define connected-components:verbose=true -define connected-components:area-threshold=100 \
    -connected-components 8 null: 2>/dev/null |
    awk -v x0="$main_X" -v y0="$main_Y" 'NR > 1 && $NF !~ /[(]0[,)]/ {
        split($2, g, /[x+]/); if (g[1] >= 40 && g[1] <= 300 && g[2] >= 8 && g[2] <= 30) print g[1] "x" g[2] "+" g[3] + x0 "+" g[4] + y0
      }' | sort -t+ -k3 -n
}
# Mix, the rightmost button of the toolbar's second row (24 px from the
# window's right edge, 52 px below its top), shows the mixer. A window that
# has just come up may not take the click yet: clicked again until the
# track's strip shows its two plug-ins (the generator, then ours), found
# in $entries: the places below are those of the picture that showed them
# (a later one, taken while Ardour redraws, may not show them all).
mixer_shown() {
  entries=$(red_entries)
  [ "$(grep -c . <<< "$entries")" -ge 2 ]
}
limit=$((SECONDS + 180))
until mixer_shown; do
  [ "$SECONDS" -lt "$limit" ] || fail "the mixer with the plug-in's strip did not show"
  xdotool mousemove $((main_X + main_WIDTH - 24)) $((main_Y + 52)) click 1
  await 20 mixer_shown || true
done
echo "[$SECONDS s] the mixer shows the track's plug-ins"
# A double-click on ours, the second entry, opens its window (again after a
# while, where the entry then is, if the strip did not take it).
plugin_window() { { xdotool search --onlyvisible --name '^impulses: Cathedrix' 2>/dev/null || true; } | awk 'NR == 1'; }
limit=$((SECONDS + 180))
# (The window as found when it shows: Ardour may map it more than once.)
window=
until window=$(plugin_window) && [ -n "$window" ]; do
  [ "$SECONDS" -lt "$limit" ] || { shot ardour-failed; fail "no plug-in window opened"; }
  # Where ours is now (the strip may have been drawn again since).
  mixer_shown || true
  read -r width height x y < <(sed -n 2p <<< "$entries" | tr 'x+' '  ') || continue
  xdotool mousemove $((x + width / 2)) $((y + height / 2)) click --repeat 2 --delay 80 1
  await 20 eval '[ -n "$(plugin_window)" ]' || true
done
echo "[$SECONDS s] the plug-in window is open"
# The pointer off every window, so that no tooltip covers the picture.
read -r screen_width screen_height < <(xdotool getdisplaygeometry)
xdotool mousemove $((screen_width - 5)) $((screen_height - 5))

# Inside the plug-in window, once the editor is up and has drawn the
# preset's IR, the editor's own colours: the sample view's white and the
# waveform's fill (rgb 204,153,153 at 0.8 over white).
share() {
  convert "$work/screen.png" -crop "$crop" +repage -fuzz "$2" -fill black -opaque "$1" -fill white +opaque black \
    -format '%[fx:1-mean]' info: 2>/dev/null || echo 0
}
editor_shown() {
  # Where the window is now (it takes the editor's size once that is up).
  eval "$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=\([0-9]*\)$/plugin_\1=\2/p')"
  crop="${plugin_WIDTH}x${plugin_HEIGHT}+${plugin_X}+${plugin_Y}"
  shot ardour-editor
  white=$(share 'rgb(255,255,255)' 1%)
  fill=$(share 'rgb(214,173,173)' 6%)
  awk -v w="$white" -v f="$fill" 'BEGIN { exit !(w > 0.05 && f > 0.005) }'
}
await 120 editor_shown || fail "the plug-in window does not show the editor (white $white, waveform fill $fill)"
echo "[$SECONDS s] plug-in window $crop: white $white, waveform fill $fill"

# The editor: a child of Ardour's process.
editor=
for child in $(cat /proc/"$ardour_pid"/task/*/children 2>/dev/null); do
  [ "$(cat /proc/"$child"/comm 2>/dev/null)" = cathedrix-lv2-e ] && editor=$child
done
[ -n "$editor" ] || fail "Ardour started no editor process"

# Typed values reach the plug-in, with Ardour's keyboard-grab button off as
# it starts: keys Ardour has shortcuts for (Tab, Return, 7 and the point) go
# into the fields too, and Return, Tab or a click elsewhere commits. The
# fields are found in the editor's window (a child of the plug-in window) as
# it shows: its text fields are the white boxes of a field's size, the first
# two from the top Mix and Gain (the wet path's panel is below them).
plug=$(xwininfo -tree -id "$window" | awk '/"cathedrix-lv2-editor"/ { print $1; exit }')
[ -n "$plug" ] || fail "no editor window inside the plug-in window"
# "X Y" of each field's middle, in the editor window's coordinates, from the top.
fields() {
  import -window "$plug" "$work/plug.png" 2>/dev/null || return 0
  convert "$work/plug.png" -fill black +opaque 'rgb(255,255,255)' \
    -define connected-components:verbose=true -define connected-components:area-threshold=200 \
    -connected-components 8 null: 2>/dev/null |
    awk 'NR > 1 && $NF ~ /gray[(]255[)]|srgb[(]255,255,255[)]|white/ {
        split($2, g, /[x+]/); if (g[1] >= 40 && g[1] <= 160 && g[2] >= 18 && g[2] <= 40) print g[3] + int(g[1] / 2), g[4] + int(g[2] / 2)
      }' | sort -k2 -n
}
# The fields once two looks in a row find them at the same places (the
# window may still take its size), and again before each click.
settled_fields() {
  local first
  first=$(fields)
  [ "$(grep -c . <<< "$first")" -ge 2 ] && [ "$(fields)" = "$first" ]
}
await 60 settled_fields || { shot ardour-failed; fail "no text fields found in the editor's window"; }
read -r field_x mix_y < <(fields | sed -n 1p)
read -r gain_x gain_y < <(fields | sed -n 2p)
[ "$gain_x" = "$field_x" ] || fail "the Mix and Gain fields are not one above the other ($field_x, $gain_x)"
echo "[$SECONDS s] the Mix field at $field_x,$mix_y and the Gain field at $gain_x,$gain_y of the editor's window"
mix_field=1 gain_field=2
focus_in_editor() { [ "$(xdotool getwindowfocus -f 2>/dev/null)" = "$((plug))" ]; }
await_focus() {  # in|out [TENTHS]: the editor has the keyboard, or Ardour has it back
  for _ in $(seq 1 "${2:-100}"); do
    if focus_in_editor; then [ "$1" = in ] && return 0; else [ "$1" = out ] && return 0; fi
    sleep 0.1
  done
  return 1
}
type_into() {  # FIELD TEXT: a click on the FIELDth field from the top (the editor takes the keyboard), its text replaced
  await_focus out || fail "Ardour did not get the keyboard back"
  local x y
  await 30 settled_fields || fail "the editor's fields moved for 30 s"
  read -r x y < <(fields | sed -n "${1}p")
  xdotool mousemove --window "$plug" "$x" "$y" click 1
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
main=$(xdotool search --name '^[*]?cathedrix - Ardour$' | awk 'NR == 1')
read -r main_x main_y < <(xdotool getwindowgeometry "$main" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
read -r main_width main_height < <(xdotool getwindowgeometry "$main" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
session_file="$work/session/cathedrix.ardour"
port_value() { sed -n "s/.*<Port symbol=\"$1\" value=\"\([^\"]*\)\".*/\1/p" "$session_file" | head -n1; }
# Ctrl+S (Ardour's own shortcut, the keyboard being Ardour's), again every
# few seconds, until the saved session holds the values.
expect_saved() {  # MIX GAIN
  local mix=$1 gain=$2 limit=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$limit" ]; do
    xdotool key ctrl+s
    await 5 eval '[ "$(port_value mix)" = "$mix" ] && [ "$(port_value gain)" = "$gain" ]' &&
      { echo "[$SECONDS s] the saved session holds mix $mix and gain $gain"; return 0; }
  done
  import -window root "$work/screen.png"
  fail "the saved session has mix $(port_value mix) and gain $(port_value gain), typed $1 and $2"
}
preset_mix=$(port_value mix)
type_into "$gain_field" "-7.5"
xdotool key Return  # commits, and gives Ardour the keyboard back
expect_saved "$preset_mix" -7.5
type_into "$mix_field" "33"
xdotool key Tab  # commits, the keyboard still the editor's
click_elsewhere
expect_saved 33 -7.5
type_into "$mix_field" "25.5"
click_elsewhere  # commits
expect_saved 25.5 -7.5
import -window root "$work/screen.png"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && cp "$work/screen.png" "$CATHEDRIX_SCREENSHOT_DIR/ardour-typed.png"

# Touch automation: Width (port 12) is in Touch mode. Space (Ardour's
# shortcut, the keyboard Ardour's) rolls the transport, a press on the Width
# slider's trough and a drag to the right move it from about 50 % to about
# 180 % (the editor sends the press and the release as ui:touch), space
# stops and Ctrl+S saves. Again, a few times, until the saved session holds
# Width's list: a roll that had not begun when the drag ended writes none.
await 30 settled_fields || fail "the editor's fields moved for 30 s"
width_x= width_y=
read -r width_x width_y < <(fields | awk -v right="$field_x" '$1 < right - 200' | sed -n 2p) || true
[ -n "$width_y" ] || fail "no Width field in the editor's left column"
width_values() {  # the values of Width's saved automation list, one a line
  awk '/<AutomationList automation-id="parameter-12"/ { inside = 1; if (/\/>$/) exit } inside { print } /<\/AutomationList>/ && inside { exit }' \
    "$session_file" | sed -n 's/^\(.*<events>\)\{0,1\}b\{0,1\}[0-9][0-9]* \([-0-9.e]*\)$/\2/p'
}
written=
for attempt in 1 2 3 4 5; do
  click_elsewhere
  xdotool key space
  xdotool mousemove --window "$plug" $((width_x - 200)) "$width_y" mousedown 1
  for step in $(seq 1 40); do xdotool mousemove --window "$plug" $((width_x - 200 + step * 3)) "$width_y"; done
  xdotool mouseup 1
  shot ardour-touch
  click_elsewhere
  xdotool key space
  xdotool key ctrl+s
  await 10 eval '[ -n "$(width_values)" ]' && { written=1; break; }
  echo "[$SECONDS s] drag $attempt: no automation of Width saved yet"
done
[ -n "$written" ] || fail "five drags of Width while rolling wrote no automation into the saved session"
# The list holds what the drag passed through while the transport rolled
# (the roll may begin during the drag): a value away from the preset's 120 %.
width_values | awk '$1 < 110 || $1 > 130 { moved = 1 } END { exit !moved }' ||
  fail "Width's automation does not hold the drag: $(width_values | tr '\n' ' ')"
echo "[$SECONDS s] Width's automation holds the drag: $(width_values | awk 'NR == 1 || $1 < low { low = $1 } NR == 1 || $1 > high { high = $1 } END { print NR " points from " low " to " high }')"

kill -9 "$ardour_pid"
wait "$ardour_pid" 2>/dev/null || true
ardour_pid=
expect_editor_ended "$editor" "Ardour"
echo "the editor opened inside Ardour's plug-in window, took typed values, wrote touch automation and ended with Ardour"

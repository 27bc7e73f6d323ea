#!/usr/bin/env bash
# Takes docs/ardour-editor.png: Ardour 7 with its GUI under Xvfb (openbox as
# window manager) opens a session with the stereo plug-in on a track (made
# by the Ardour test's Lua script), shows the mixer and opens the plug-in's
# editor by double-clicking it in the mixer strip.
#   scripts/ardour-screenshot.sh [BUILD_DIR] [OUTPUT.png]
# The clicks are screen positions measured on a 1600x1000 screen with a
# fresh Ardour configuration (Ardour centres its windows there), so this is
# a script to look at, not a test: check the picture it writes.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
output=${2:-$here/docs/ardour-editor.png}
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-ardour-gui-XXXXXX")
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"

Xvfb :93 -screen 0 1600x1000x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=:93
sleep 1
HOME="$work/home" openbox > "$work/openbox.log" 2>&1 &
pids+=($!)
export JACK_DEFAULT_SERVER="cathedrix-ardour-gui-$$" JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t 20 > /dev/null

# The session, with the bundle's "Concert Hall" preset.
mkdir -p "$work/home/.config/ardour7"
HOME="$work/home" LV2_PATH="$build/lv2:/usr/lib/lv2" CATHEDRIX_LOG=off SESSION_DIR="$work/session" \
  PRESET="Concert Hall" EXPORT_NAME=first EXPORT_FRAMES=96000 \
  ardour7-lua "$here/tests/ardour/make_session.lua" > "$work/lua.log" 2>&1 || { cat "$work/lua.log"; exit 1; }

# No first-run wizard (.a7) and the JACK back-end remembered: no set-up dialog.
touch "$work/home/.config/ardour7/.a7"
cat > "$work/home/.config/ardour7/config" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="JACK" driver="" device="" input-device="" output-device="" sample-rate="48000" buffer-size="512" n-periods="0" input-latency="0" output-latency="0" lm-input="" lm-output="" active="1" use-buffered-io="0" midi-option="" lru="1">
          <MIDIDevices/>
        </State>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
XML
HOME="$work/home" LV2_PATH="$build/lv2:/usr/lib/lv2" CATHEDRIX_LOG=off \
  ardour -n -a "$work/session/cathedrix.ardour" > "$work/ardour.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 60); do xdotool search --name '^cathedrix - Ardour$' > /dev/null 2>&1 && break; sleep 1; done
sleep 5
xdotool mousemove 1451 223 click 1          # Mix: the mixer window
sleep 3
xdotool mousemove 453 396 click --repeat 2 --delay 80 1   # Cathedrix in the track's strip
for _ in $(seq 1 20); do xdotool search --name 'Cathedrix.*LV2' > /dev/null 2>&1 && break; sleep 0.5; done
sleep 3
xdotool mousemove 1590 990                  # no tooltip in the picture
sleep 1
import -window root "$work/screen.png"
convert "$work/screen.png" -crop 1350x680+0+125 +repage "$output"
xdotool search --name 'Cathedrix.*LV2' > /dev/null || { echo "the plug-in window did not open; see $output"; exit 1; }
echo "wrote $output"

#!/usr/bin/env bash
# Applies one of the plug-in's factory presets to a file in Audacity, as a
# user does from the effect's Presets menu, and exports the result as 32-bit
# float WAV. Audacity runs on the display it is given (with_xvfb.sh), under
# openbox, with a settings folder of its own, driven through its scripting
# pipes (mod-script-pipe).
#   audacity_run.sh LV2_FOLDER EFFECT_ID PRESET_LABEL IN.wav OUT.wav CHANNELS
# Every wait is on an event (a window mapped, a pipe made, an answer read),
# bounded.
set -euo pipefail
lv2_folder=$1 effect=$2 preset=$3 input=$4 output=$5 channels=$6
source "$(dirname "$0")/../support/scratch.sh"
scratch_start audacity
fail_details() {
  echo "windows shown:"
  for window in $(xdotool search --onlyvisible --name . 2>/dev/null); do xdotool getwindowname "$window"; done
  if [ -n "${CATHEDRIX_AUDACITY_SHOT:-}" ]; then import -window root "$CATHEDRIX_AUDACITY_SHOT" 2>/dev/null || true; fi
}

# The scripting pipes have one name per user on the whole machine, so one
# Audacity at a time drives them; a killed one leaves them behind.
exec 9> "/tmp/cathedrix-audacity-$(id -u).lock"
flock -w 600 9 || fail "another Audacity run held the pipes for 10 minutes"
to_pipe=/tmp/audacity_script_pipe.to.$(id -u)
from_pipe=/tmp/audacity_script_pipe.from.$(id -u)
# Made here, before Audacity starts: when Audacity makes them itself its
# thread may end up waiting on a pipe that is no longer the one of that
# name (seen with Audacity 3.2: both ends then wait for ever).
rm -f "$to_pipe" "$from_pipe"
mkfifo -m 600 "$to_pipe" "$from_pipe"

# Audacity's GTK warnings are its own, not fatal here.
unset G_DEBUG
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CACHE_HOME="$work/home/.cache" LV2_PATH="$lv2_folder"
mkdir -p "$XDG_CONFIG_HOME/audacity" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
module=/usr/lib/audacity/modules/mod-script-pipe.so
[ -f "$module" ] || fail "Audacity's scripting module $module is missing"
# The scripting module on (Audacity takes a module it has not seen at this
# date as new, and leaves new ones off), no welcome window, exports in 32-bit float
# (libsndfile's WAV with float samples) so the comparison is not the
# dither's.
cat > "$XDG_CONFIG_HOME/audacity/audacity.cfg" << EOF
PrefsVersion=1.1.1r1
[Module]
mod-script-pipe=1
[ModulePath]
mod-script-pipe=$module
[ModuleDateTime]
mod-script-pipe=$(date -r "$module" +%Y-%m-%dT%H:%M:%S)
[GUI]
ShowSplashScreen=0
[Warnings]
FirstProjectSave=0
[FileFormats/ExportFormat_SF1_Type]
WAV_10000=6
[Directories]
TempDir=$work/tmp
EOF
mkdir -p "$work/tmp"

openbox > "$work/openbox.log" 2>&1 9>&- &
pids+=($!)

# start_audacity: starts Audacity and waits until its main window shows
# with no dialog over it (a dialog is closed as a user would).
start_audacity() {
  audacity >> "$work/audacity.log" 2>&1 9>&- &
  audacity_pid=$!
  pids+=($audacity_pid)
  for _ in $(seq 1 600); do
    kill -0 "$audacity_pid" 2>/dev/null || fail "Audacity ended before its window showed"
    for window in $(xdotool search --onlyvisible --name '^(New Plugins|Welcome to Audacity!)$' 2>/dev/null); do
      xdotool windowactivate --sync "$window" key alt+F4 > /dev/null 2>&1 || true
    done
    if xdotool search --onlyvisible --name '^Audacity$' > /dev/null 2>&1 &&
      [ -z "$(xdotool search --onlyvisible --name '^(New Plugins|Welcome to Audacity!)$' 2>/dev/null)" ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "Audacity showed no window within a minute or more"
}

# On a fresh settings folder Audacity checks every plug-in of the machine in
# helper processes, each of which loads the scripting module, which makes
# the pipes anew: the main process is then left reading a pipe that no
# longer has a name. So a first start checks the plug-ins and is ended; the
# second finds them known and keeps its pipes.
start_audacity
grep -q "cathedrix" "$XDG_CONFIG_HOME/audacity/pluginregistry.cfg" 2>/dev/null ||
  fail "Audacity's first start did not list the plug-in (LV2_PATH=$LV2_PATH)"
# Quit as a user does (the empty project asks nothing), so that the next
# start offers no crash recovery.
# A dialog that shows only now (the plug-in check ends late on a busy
# machine) is closed first.
# On a busy machine Audacity, its windows closed, at times does not end:
# its project is closed by then, and it is ended (its list of plug-ins was
# written when it checked them), and whatever it left in its temporary
# folder goes, so that the next start offers no recovery either.
windowless_since=
for _ in $(seq 1 300); do
  kill -0 "$audacity_pid" 2>/dev/null || break
  for window in $(xdotool search --onlyvisible --name '^(New Plugins|Welcome to Audacity!)$' 2>/dev/null); do
    xdotool windowactivate --sync "$window" key alt+F4 > /dev/null 2>&1 || true
  done
  windows=$(xdotool search --onlyvisible --name '^Audacity$' 2>/dev/null || true)
  for window in $windows; do
    xdotool windowactivate --sync "$window" key ctrl+q > /dev/null 2>&1 || true
  done
  if [ -n "$windows" ]; then windowless_since=; elif [ -z "$windowless_since" ]; then windowless_since=$SECONDS; fi
  [ -n "$windowless_since" ] && [ $((SECONDS - windowless_since)) -ge 20 ] && break
  sleep 0.2
done
if kill -0 "$audacity_pid" 2>/dev/null; then
  [ -n "$(xdotool search --onlyvisible --name '^Audacity$' 2>/dev/null)" ] && fail "Audacity did not quit"
  echo "Audacity showed no window for 20 s but did not end: ended"
  kill "$audacity_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$audacity_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$audacity_pid" 2>/dev/null; then kill -9 "$audacity_pid"; fi
  rm -rf "$work/tmp"
  mkdir -p "$work/tmp"
fi
wait "$audacity_pid" 2>/dev/null || true
start_audacity
[ -p "$to_pipe" ] || fail "Audacity made no scripting pipe"

timeout 600 python3 "$(dirname "$0")/audacity_pipe.py" "$to_pipe" "$from_pipe" \
  "Import2: Filename=\"$input\"" \
  "SelectAll:" \
  "$effect: Use_Preset=\"Factory Preset:$preset\"" \
  "Export2: Filename=\"$output\" NumChannels=$channels" > "$work/commands.log" 2>&1 ||
  fail "Audacity did not carry out the commands"
[ -s "$output" ] || fail "Audacity wrote no $output"

# Sourced by the tests that run Ardour without its GUI (ardour7-lua).
#   ardour_test_start NAME SANITIZERS
#       skips the test (exit status 77) for a sanitizer build, whose
#       plug-in cannot be loaded into the system's Ardour; else makes
#       $work (cathedrix-NAME-XXXXXX under TMPDIR), names the plug-in $uri
#       and the JACK server $server, and stops the server and removes
#       $work when the test ends
#   run_ardour SCRIPT NAME BUNDLES     (with the JACK server started)
#       runs the Lua script SCRIPT of this folder on the session in
#       $work/session (a new one for make_session.lua), its output into
#       $work/NAME.log, the plug-in from the LV2 folder BUNDLES and the
#       presets in $work/presets; the scripts read the preset's label
#       $ardour_preset, the export's length $export_frames (named NAME) and
#       the IR's length $ir_frames. Ardour's configuration and caches go to
#       $work/home. Fails the test with Ardour's output or jackd's log.
#
# The scripts drop their references to the session's objects before they
# close it: an export or a track that Lua frees after close_session() reads
# and frees memory of the closed session ("double free or corruption" in
# PortExportChannel, ExportFormatBase or AudioGrapher's Normalizer). A run
# that Ardour still ends by a signal (it runs under gdb, which keeps the
# stack of the crashing thread) is run again on a new server, a few times,
# when no frame of that stack is in our bundle; so is a run that loses the
# JACK server. Any other failure, or a crash in our code, fails at once.
ardour_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$ardour_scripts/../support/jalv_state.sh"
source "$ardour_scripts/../support/crash_backtrace.sh"

ardour_test_start() {
  if [ -n "$2" ]; then echo "skipped: a plug-in built with -fsanitize=$2 cannot load into Ardour"; exit 77; fi
  uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"
  work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-$1-XXXXXX")
  server="cathedrix-ardour-test"
  jackd_pid=
  trap 'stop_jack; rm -rf "$work"' EXIT
}

run_ardour() {
  local script=$1 name=$2 bundles=$3 status attempt
  mkdir -p "$work/home"
  for attempt in 1 2 3 4; do
    [ "$script" = make_session.lua ] && rm -rf "$work/session"
    status=0
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
      LV2_PATH="$bundles:$work/presets:/usr/lib/lv2" CATHEDRIX_LOG=off \
      SESSION_DIR="$work/session" PRESET="$ardour_preset" EXPORT_NAME="$name" EXPORT_FRAMES="$export_frames" \
      IR_FRAMES="$ir_frames" \
      run_keeping_backtrace "$work/backtrace" 240 ardour7-lua "$ardour_scripts/$script" > "$work/$name.log" 2>&1 ||
      status=$?
    grep -v "encoder is not available\|patch:Set for unknown property" "$work/$name.log" || true
    local why=
    if [ "$status" -gt 128 ] && [ "$status" -ne 137 ]; then
      crash_is_not_ours "$work/backtrace" "$bundles" "$status" || exit 1
      why="ended by signal $((status - 128))"
    elif [ "$status" -ne 0 ] && { [ "$(jack_wait -c 2>/dev/null)" != running ] ||
                                   grep -q "JACK HALTED" "$work/$name.log"; }; then
      why="lost its JACK server"
    fi
    if [ -n "$why" ] && [ "$attempt" -lt 4 ]; then
      echo "ardour7-lua $script $why (attempt $attempt): running it again"
      # A client that dies inside the server's cycle can take the dummy
      # server down with it, or leave it closing the next client's socket:
      # the next attempt gets a server of its own.
      stop_jack
      start_jack "$server" || exit 1
      continue
    fi
    break
  done
  if [ "$status" -ne 0 ]; then
    echo "ardour7-lua $script exited with status $status; jackd's log:"
    cat "$work/jackd.log"
    exit 1
  fi
}

#!/usr/bin/env bash
# Ardour 7 without its GUI (ardour7-lua) on a dummy JACK server of the
# test's own: a session whose track feeds an impulse every second into the
# stereo plug-in (its IR from an LV2 preset on LV2_PATH) exports a file that
# holds the IR, and exports the same again after it is saved and reopened.
#   ardour_export_test.sh LV2_BUNDLE_FOLDER CHECK_PROGRAM [SANITIZERS]
# A sanitizer build's plug-in cannot be loaded into the system's Ardour:
# such a build skips the test (exit status 77).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/jalv_state.sh"
source "$here/../support/crash_backtrace.sh"
bundle_folder=$1
check=$2
if [ -n "${3:-}" ]; then echo "skipped: a plug-in built with -fsanitize=$3 cannot load into Ardour"; exit 77; fi
uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-ardour-XXXXXX")
server="cathedrix-ardour-test"
jackd_pid=
cleanup() {
  stop_jack
  rm -rf "$work"
}
trap cleanup EXIT

# The IR (0.3 s, shorter than the generator's period) and a preset of it.
period=48000
frames=$((3 * period))
mkdir -p "$work/presets/cathedrix-ardour-test.lv2" "$work/home"
"$check" ir "$work/ir.wav" 14400
cat > "$work/presets/cathedrix-ardour-test.lv2/manifest.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<preset.ttl> a pset:Preset ; lv2:appliesTo <$uri> ; rdfs:seeAlso <preset.ttl> .
TTL
cat > "$work/presets/cathedrix-ardour-test.lv2/preset.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
<preset.ttl> a pset:Preset ;
  lv2:appliesTo <$uri> ;
  rdfs:label "Ardour export test" ;
  lv2:port [ lv2:symbol "mix" ; pset:value 100.0 ] ;
  state:state [ <https://cathedrix.quillmoss.org/plugins/cathedrix#ir> <file://$work/ir.wav> ] .
TTL

start_jack "$server" || exit 1

# Ardour's own configuration and caches go to a home of the test's own.
# The scripts drop their references to the session's objects before they
# close it: an export or a track that Lua frees after close_session() reads
# and frees memory of the closed session ("double free or corruption" in
# PortExportChannel, ExportFormatBase or AudioGrapher's Normalizer). A run
# that Ardour still ends by a signal (it runs under gdb, which keeps the
# stack of the crashing thread) is run again on a new server, a few times,
# when no frame of that stack is in our bundle; so is a run that loses the
# JACK server. Any other failure, or a crash in our code, fails at once.
run_ardour() {
  local script=$1 name=$2 status attempt
  for attempt in 1 2 3 4; do
    [ "$script" = make_session.lua ] && rm -rf "$work/session"
    status=0
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
      LV2_PATH="$bundle_folder:$work/presets:/usr/lib/lv2" CATHEDRIX_LOG=off \
      SESSION_DIR="$work/session" PRESET="Ardour export test" EXPORT_NAME="$name" EXPORT_FRAMES="$frames" \
      run_keeping_backtrace "$work/backtrace" 240 ardour7-lua "$here/$script" > "$work/$name.log" 2>&1 || status=$?
    grep -v "encoder is not available\|patch:Set for unknown property" "$work/$name.log" || true
    local why=
    if [ "$status" -gt 128 ] && [ "$status" -ne 137 ]; then
      crash_is_not_ours "$work/backtrace" "$bundle_folder" "$status" || exit 1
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
  [ -s "$work/session/$name.wav" ] || { echo "no export $name.wav"; exit 1; }
}

run_ardour make_session.lua first
grep -q "exported and saved" "$work/first.log" || { echo "the session was not made"; exit 1; }
run_ardour reopen_session.lua reopened
grep -q "reopened and exported" "$work/reopened.log" || { echo "the session did not reopen"; exit 1; }
"$check" check "$period" "$work/ir.wav" "$work/session/first.wav" "$work/session/reopened.wav"

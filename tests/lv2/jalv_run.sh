#!/usr/bin/env bash
# jalv on a dummy JACK server of its own: loads a saved state whose IR is a
# file beside it, runs for 10 seconds and exits cleanly when its standard
# input ends. Passes when jalv exits 0 and its log shows the IR loaded.
#   jalv_run.sh LV2_BUNDLE_FOLDER [SANITIZERS]
# A sanitizer build's plug-in cannot be loaded into the system's jalv: such
# a build skips the test (exit status 77).
set -euo pipefail
bundle_folder=$1
if [ -n "${2:-}" ]; then echo "skipped: a plug-in built with -fsanitize=$2 cannot load into jalv"; exit 77; fi
uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-jalv-XXXXXX")
server="cathedrix-lv2-test-$$"
jackd_pid=
cleanup() {
  if [ -n "$jackd_pid" ]; then kill "$jackd_pid" 2>/dev/null || true; wait "$jackd_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/state"
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/state/hall.wav" synth 1 pinknoise fade 0 1 0.9
cat > "$work/state/manifest.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<state.ttl> a pset:Preset ; lv2:appliesTo <$uri> ; rdfs:seeAlso <state.ttl> .
TTL
cat > "$work/state/state.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
<> a pset:Preset ;
  lv2:appliesTo <$uri> ;
  lv2:port [ lv2:symbol "mix" ; pset:value 40.0 ] ;
  state:state [ <https://cathedrix.quillmoss.org/plugins/cathedrix#ir> <hall.wav> ] .
TTL

export JACK_DEFAULT_SERVER=$server JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$server" -d dummy -r 48000 -p 512 > "$work/jackd.log" 2>&1 &
jackd_pid=$!
if ! jack_wait -w -t 20 > /dev/null; then
  echo "jackd did not start:"; cat "$work/jackd.log"; exit 1
fi

status=0
sleep 10 | CATHEDRIX_LOG=off LV2_PATH="$bundle_folder" timeout 60 jalv -n cx -l "$work/state" "$uri" \
  > "$work/jalv.log" 2>&1 || status=$?
cat "$work/jalv.log"
if [ "$status" -ne 0 ]; then echo "jalv exited with status $status"; exit 1; fi
grep -q "impulse response hall.wav: Split Stereo" "$work/jalv.log" || { echo "the IR was not loaded"; exit 1; }
if grep -q "cathedrix.lv2: .*failed\|IR missing" "$work/jalv.log"; then echo "a load failed"; exit 1; fi
echo "jalv ran the plug-in for 10 s with its state and exited cleanly"

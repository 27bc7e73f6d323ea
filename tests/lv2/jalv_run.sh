#!/usr/bin/env bash
# jalv on a dummy JACK server of its own: loads a saved state whose IR is a
# file beside it, runs for 10 seconds (longer, until the IR is in) and exits
# cleanly when its standard input ends. Passes when jalv exits 0 and its log shows the IR loaded.
#   jalv_run.sh LV2_BUNDLE_FOLDER [SANITIZERS]
# A sanitizer build's plug-in cannot be loaded into the system's jalv: such
# a build skips the test (exit status 77).
set -euo pipefail
source "$(dirname "$0")/../support/jalv_state.sh"
bundle_folder=$1
if [ -n "${2:-}" ]; then echo "skipped: a plug-in built with -fsanitize=$2 cannot load into jalv"; exit 77; fi
uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-jalv-XXXXXX")
server="cathedrix-lv2-test"
jackd_pid=
jalv_pid=
cleanup() {
  [ -n "$jalv_pid" ] && kill -9 "$jalv_pid" 2>/dev/null || true
  stop_jack
  rm -rf "$work"
}
trap cleanup EXIT

write_hall_state
start_jack "$server" || exit 1

# jalv's standard input stays open for 10 s, and at least until its log
# shows the state's IR loaded (which a loaded machine may take a while to do).
loaded() { grep -q "impulse response hall.wav" "$work/jalv.log" 2>/dev/null; }
mkfifo "$work/input"
status=0
CATHEDRIX_LOG=off LV2_PATH="$bundle_folder" timeout 300 jalv -n cx -l "$work/state" "$uri" \
  < "$work/input" > "$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3> "$work/input"
start=$SECONDS
while kill -0 "$jalv_pid" 2>/dev/null && { [ $((SECONDS - start)) -lt 10 ] || ! loaded; } &&
      [ $((SECONDS - start)) -lt 240 ]; do
  sleep 0.1
done
exec 3>&-
wait "$jalv_pid" || status=$?
jalv_pid=
cat "$work/jalv.log"
if [ "$status" -ne 0 ]; then echo "jalv exited with status $status"; exit 1; fi
grep -q "impulse response hall.wav: Split Stereo" "$work/jalv.log" || { echo "the IR was not loaded"; exit 1; }
if grep -q "cathedrix.lv2: .*failed\|IR missing" "$work/jalv.log"; then echo "a load failed"; exit 1; fi

# A new instance, with the effect's log lines on: it plays the factory hall,
# says so through jalv's log, and prints nothing of the engine's anywhere
# (its trace lines are log:Trace entries, which jalv shows only with -t).
status=0
sleep 5 | env -u CATHEDRIX_LOG LV2_PATH="$bundle_folder" timeout 60 jalv -n cx "$uri" \
  > "$work/new.out" 2> "$work/new.err" || status=$?
cat "$work/new.out" "$work/new.err"
if [ "$status" -ne 0 ]; then echo "jalv exited with status $status"; exit 1; fi
grep -q "impulse response hall.wav: Split Stereo" "$work/new.err" || { echo "a new instance did not play the hall"; exit 1; }
if grep -q "Cathedrix::\|Convolver::\|IR::" "$work/new.out" "$work/new.err"; then echo "the engine's trace lines were printed"; exit 1; fi
echo "jalv ran the plug-in for 10 s with its state and exited cleanly; a new instance played the hall"

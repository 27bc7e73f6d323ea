#!/usr/bin/env bash
# Every program prints its own result and errors, nothing more; the trace
# lines of the engine and the effect show only with -v or CATHEDRIX_LOG=debug.
#   quiet_test.sh RENDER MAKE_EXAMPLE LV2_PRESET
set -euo pipefail
render=$1 make_example=$2 preset=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-quiet-XXXXXX")
trap 'rm -rf "$work"' EXIT
unset CATHEDRIX_LOG
"$make_example" --dry-seconds 0.5 --ir-seconds 0.3 "$work" > /dev/null
"$render" -q --ir "$work/hall.wav" --save-preset "$work/hall.aupreset" "$work/dry.wav" "$work/wet0.wav"

trace='^\(Cathedrix\|Convolver\|IR\|Kernel\|AUConvolver\|FilterLab\)[:(]'
failed=0
# run NAME EXPECT STDOUT_LINES COMMAND...: EXPECT is quiet (no trace line;
# standard output holds exactly STDOUT_LINES lines, standard error none) or
# trace (trace lines shown).
run() {
  local name=$1 expect=$2 lines=$3
  shift 3
  local status=0
  "$@" > "$work/out" 2> "$work/err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: exit status $status"; cat "$work/err"; failed=1; return
  fi
  local traces
  traces=$(cat "$work/out" "$work/err" | grep -c "$trace" || true)
  if [ "$expect" = quiet ]; then
    local out err
    out=$(wc -l < "$work/out") err=$(wc -l < "$work/err")
    if [ "$traces" -ne 0 ] || [ "$out" -ne "$lines" ] || [ "$err" -ne 0 ]; then
      echo "FAIL $name: expected $lines line(s) of its own, got $out on standard output, $err on standard error:"
      head -5 "$work/out" "$work/err"; failed=1; return
    fi
  elif [ "$traces" -eq 0 ]; then
    echo "FAIL $name: no trace line shown"; failed=1; return
  fi
  echo "ok   $name ($expect)"
}

run "render" quiet 1 "$render" --ir "$work/hall.wav" "$work/dry.wav" "$work/wet1.wav"
run "render -v" trace 0 "$render" -v --ir "$work/hall.wav" "$work/dry.wav" "$work/wet2.wav"
run "render, CATHEDRIX_LOG=debug" trace 0 env CATHEDRIX_LOG=debug "$render" --ir "$work/hall.wav" "$work/dry.wav" "$work/wet3.wav"
run "lv2-preset to a state" quiet 0 "$preset" "$work/hall.aupreset" "$work/state1"
run "lv2-preset from a state" quiet 0 "$preset" "$work/state1" "$work/back.aupreset"
run "lv2-preset -v" trace 0 "$preset" -v "$work/hall.aupreset" "$work/state2"
run "lv2-preset, CATHEDRIX_LOG=debug" trace 0 env CATHEDRIX_LOG=debug "$preset" "$work/hall.aupreset" "$work/state3"
run "make-example" quiet 1 "$make_example" "$work/example"
exit "$failed"

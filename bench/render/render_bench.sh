#!/usr/bin/env bash
# Times cathedrix-render next to fconvolver (Debian's jconvolver package,
# which scripts/test-tools.sh installs) on the same files: 60 s of stereo input at
# 48 kHz through a 3 s and a 10 s stereo IR at 48 kHz, the output cut to the
# input's length (--no-tail; fconvolver -T).
#
# Each round runs every program once per IR, interleaved, so that a busy
# machine slows all of them alike. The figure is the whole process's CPU time
# (user + system, all threads) from start to exit: reading the files,
# setting the IR up (ours also measures its normalisation gain), convolving,
# writing. Printed: the median over RUNS rounds and its ratio to fconvolver's.
#   ours          cathedrix-render as it runs by default (offline, its largest
#                 slices); "render loop" is its own figure for the slices
#                 alone, in seconds of audio per second, from its summary
#   ours -b 512   the same in 512-frame slices, as a live host would call it
#   fconvolver    fconvolver -T, configured "/convolver/new 2 2 4096 <IR
#                 frames>" with each IR channel on its own output
#   fconvolver -V the same in its vector mode, its fastest here
#
#   bench/render/render_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-5}
renderer=$build/cathedrix-render
maker=$build/cathedrix-make-example
for tool in "$renderer" "$maker"; do
  [ -x "$tool" ] || { echo "render_bench: $tool is missing; build first (scripts/build.sh)" >&2; exit 1; }
done
peer=$(command -v fconvolver || true)
[ -n "$peer" ] || { echo "render_bench: fconvolver is missing; run scripts/test-tools.sh (package jconvolver)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-render-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
irs=(3 10)
for seconds in "${irs[@]}"; do
  mkdir -p "$work/$seconds"
  "$maker" --rate 48000 --dry-seconds 60 --ir-seconds "$seconds" "$work/$seconds" > /dev/null
  frames=$((seconds * 48000))
  {
    echo "/convolver/new 2 2 4096 $frames"
    echo "/impulse/read 1 1 1.0 0 0 0 1 $work/$seconds/hall.wav"
    echo "/impulse/read 2 2 1.0 0 0 0 2 $work/$seconds/hall.wav"
  } > "$work/$seconds/fconvolver.conf"
done
dry=$work/3/dry.wav  # the same input for both IRs

# CPU seconds (user + system) of one run of "$@", its standard output kept
# in $work/last.out.
TIMEFORMAT='%3U %3S'
cpu() {
  local times
  times=$( { time "$@" > "$work/last.out" 2> /dev/null; } 2>&1 ) || { echo "render_bench: $1 failed" >&2; exit 1; }
  awk '{ printf "%.3f", $1 + $2 }' <<< "$times"
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "60 s of stereo input at 48000 Hz, output cut to the input; process CPU seconds, median of $runs rounds"
declare -A ours small conv vector loop
for round in $(seq "$runs"); do
  for seconds in "${irs[@]}"; do
    ir=$work/$seconds/hall.wav
    ours[$seconds]+=" $(cpu "$renderer" --no-tail -i "$ir" "$dry" "$work/out.wav")"
    loop[$seconds]+=" $(sed -n 's/.*; \([0-9.]*\)x real time.*/\1/p' "$work/last.out")"
    small[$seconds]+=" $(cpu "$renderer" --no-tail -q -b 512 -i "$ir" "$dry" "$work/out.wav")"
    conv[$seconds]+=" $(cpu "$peer" -T "$work/$seconds/fconvolver.conf" "$dry" "$work/out.wav")"
    vector[$seconds]+=" $(cpu "$peer" -T -V "$work/$seconds/fconvolver.conf" "$dry" "$work/out.wav")"
  done
done

printf '| IR | ours | render loop | ours -b 512 | fconvolver | ratio | fconvolver -V | ratio |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for seconds in "${irs[@]}"; do
  o=$(median <<< "${ours[$seconds]}")
  l=$(median <<< "${loop[$seconds]}")
  s=$(median <<< "${small[$seconds]}")
  c=$(median <<< "${conv[$seconds]}")
  v=$(median <<< "${vector[$seconds]}")
  awk -v ir="$seconds" -v o="$o" -v l="$l" -v s="$s" -v c="$c" -v v="$v" \
    'BEGIN { printf "| %2d s | %.3f | %.0fx | %.3f | %.3f | %.2f | %.3f | %.2f |\n", ir, o, l, s, c, o / c, v, o / v }'
done
echo "ratio: our CPU time over fconvolver's (below 1: ours takes less)"

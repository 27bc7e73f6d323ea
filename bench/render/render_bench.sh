#!/usr/bin/env bash
# Times cathedrix-render on 60 s of stereo input through a 3 s stereo IR at
# 48 kHz in 512-frame slices, and reports the real-time factor (seconds of
# audio rendered per second of wall-clock time) three ways:
#   render loop   the renderer's own figure: the slices through AudioUnitRender
#                 and the output writes, as printed in its summary line
#   whole run     the whole process: start, opening the effect, loading and
#                 measuring the IR, rendering, writing
# Compare the render-loop figure with the engine benchmark's (bench/engine,
# BM_StereoThreeSecondIR/512/1) to see the renderer's own overhead.
#
#   bench/render/render_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-3}
renderer=$build/cathedrix-render
maker=$build/cathedrix-make-example
for tool in "$renderer" "$maker"; do
  [ -x "$tool" ] || { echo "render_bench: $tool is missing; build first (scripts/build.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-render-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$maker" --rate 48000 --dry-seconds 60 --ir-seconds 3 "$work" > /dev/null

echo "cathedrix-render: 60 s stereo input, 3 s stereo IR, 48000 Hz, 512-frame slices, $runs runs"
best_loop=0
best_whole=0
for run in $(seq "$runs"); do
  start=$(date +%s.%N)
  summary=$("$renderer" -b 512 -i "$work/hall.wav" "$work/dry.wav" "$work/out.wav")
  end=$(date +%s.%N)
  loop=$(printf '%s\n' "$summary" | sed -n 's/.*; \([0-9.]*\)x real time.*/\1/p')
  audio=$(printf '%s\n' "$summary" | sed -n 's/.*Hz, \([0-9.]*\) s + \([0-9.]*\) s tail.*/\1 \2/p' | awk '{print $1 + $2}')
  whole=$(awk -v a="$audio" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", a / (e - s) }')
  wall=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')
  echo "  run $run: render loop ${loop}x real time; whole run ${whole}x real time (${wall} s for ${audio} s of audio)"
  best_loop=$(awk -v a="$best_loop" -v b="$loop" 'BEGIN { print (b > a) ? b : a }')
  best_whole=$(awk -v a="$best_whole" -v b="$whole" 'BEGIN { print (b > a) ? b : a }')
done
echo "best: render loop ${best_loop}x real time, whole run ${best_whole}x real time"

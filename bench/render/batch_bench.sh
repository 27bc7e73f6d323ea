#!/usr/bin/env bash
# Times a batch of cathedrix-render: FILES short stereo files (2 s at 48 kHz
# each, by default 200) through a 2.5 s stereo hall, rendered with -j 1 and
# with -j WORKERS (default 4), each a worker process per job. Prints the wall
# time of each (median of RUNS rounds, the two interleaved) and the speed-up.
# Run it on an otherwise idle machine with at least WORKERS processors.
#   bench/render/batch_bench.sh [BUILD_DIR] [RUNS] [FILES] [WORKERS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
runs=${2:-3}
files=${3:-200}
workers=${4:-4}
renderer=$build/cathedrix-render
maker=$build/cathedrix-make-example
for tool in "$renderer" "$maker"; do
  [ -x "$tool" ] || { echo "batch_bench: $tool is missing; build first (scripts/build.sh)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-batch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$maker" --dry-seconds 2 "$work/example" > /dev/null
mkdir -p "$work/in"
for i in $(seq 1 "$files"); do ln "$work/example/dry.wav" "$work/in/take$i.wav"; done

wall() {  # wall time in seconds of one batch with $1 workers
  rm -rf "$work/out"
  local start end
  start=$(date +%s.%N)
  "$renderer" -q -j "$1" --ir "$work/example/hall.wav" -o "$work/out" "$work"/in/*.wav
  end=$(date +%s.%N)
  [ "$(ls "$work/out" | wc -l)" -eq "$files" ] || { echo "batch_bench: a job failed" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

one=() many=()
for _ in $(seq 1 "$runs"); do
  one+=("$(wall 1)")
  many+=("$(wall "$workers")")
done
t1=$(printf '%s\n' "${one[@]}" | median)
tn=$(printf '%s\n' "${many[@]}" | median)
printf '%d files of 2 s stereo, 2.5 s IR, median of %d rounds (%s processors)\n' "$files" "$runs" "$(nproc)"
printf '  -j 1   %7.2f s\n  -j %-3d %7.2f s\n  speed-up %.2fx\n' "$t1" "$workers" "$tn" "$(awk -v a="$t1" -v b="$tn" 'BEGIN { print a / b }')"

#!/usr/bin/env bash
# A manifest's shards (--shard K/N), run side by side by GNU parallel as on a
# farm, write exactly the files of the whole batch run at once, each job in
# exactly one shard.
#   shards_test.sh RENDER MAKE_EXAMPLE
set -euo pipefail
render=$1 make_example=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-shards-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_example" --dry-seconds 0.3 --ir-seconds 0.3 "$work/in" > /dev/null
"$make_example" --dry-seconds 0.2 --ir-seconds 0.5 --dry-channels 1 "$work/in2" > /dev/null

# 11 jobs (not a multiple of the 4 shards), settings varying by job.
mkdir -p "$work/whole/out" "$work/sharded/out"
for i in $(seq 0 10); do
  input=$work/in/dry.wav
  [ $((i % 3)) -eq 0 ] && input=$work/in2/dry.wav
  echo "$input out/job$i.wav --mix $((i * 9)) --ir $work/in/hall.wav --gain -$i"
done > "$work/whole/manifest"
cp "$work/whole/manifest" "$work/sharded/manifest"

"$render" -j 2 --manifest "$work/whole/manifest" > "$work/whole.log"
grep -qx "11 jobs: 11 done, 0 skipped, 0 failed" "$work/whole.log" || { cat "$work/whole.log"; exit 1; }

parallel --will-cite -j 4 "$render" -j 1 --manifest "$work/sharded/manifest" --shard {}/4 ::: 0 1 2 3 \
  > "$work/shards.log"
cat "$work/shards.log"
# Each job in exactly one shard: 3 + 3 + 3 + 2.
for k in 0 1 2; do grep -qx "3 jobs: 3 done, 0 skipped, 0 failed (shard $k/4 of 11 jobs)" "$work/shards.log"; done
grep -qx "2 jobs: 2 done, 0 skipped, 0 failed (shard 3/4 of 11 jobs)" "$work/shards.log"

diff <(cd "$work/whole/out" && ls) <(cd "$work/sharded/out" && ls)
for file in "$work"/whole/out/*; do
  cmp "$file" "$work/sharded/out/$(basename "$file")"
done
echo "4 shards by GNU parallel wrote the whole batch's $(ls "$work/whole/out" | wc -l) files byte for byte"

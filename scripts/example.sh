#!/usr/bin/env bash
# Sets everything up, builds, and renders the built-in example: a short dry
# phrase (plucked strings, a little percussion, a spoken-like burst) through a
# generated stereo hall, with a picture of input, IR and output.
# The files land in build/example/ (or $BUILD_DIR/example/).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}

"$here/scripts/setup.sh"
# A new build folder holds the programs alone (the suite needs the tools of
# scripts/test-tools.sh); one that has the suite keeps it.
configure=()
[ -f "$build/CMakeCache.txt" ] || configure=(-DBUILD_TESTING=OFF)
"$here/scripts/build.sh" "${configure[@]}" "$@"

example=$build/example
mkdir -p "$example"
"$build/cathedrix-make-example" "$example" > /dev/null
"$build/cathedrix-render" --ir "$example/hall.wav" --plot "$example/wet.png" \
  "$example/dry.wav" "$example/wet.wav"

echo
echo "Dry input:        $example/dry.wav"
echo "Impulse response: $example/hall.wav"
echo "Result:           $example/wet.wav"
echo "Picture:          $example/wet.png"

#!/usr/bin/env bash
# Sets everything up, builds and runs the whole test suite; then builds the
# engine again on its other FFT back-end (KISS FFT, into build-kiss or
# $KISS_BUILD_DIR) and runs the engine's, the oracle's and the measurement
# suites on it. SKIP_KISS=1 leaves that second pass out.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/test-tools.sh"
"$here/scripts/build.sh" -DBUILD_TESTING=ON "$@"
build=${BUILD_DIR:-$here/build}
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure -j "$jobs"

if [ "${SKIP_KISS:-0}" != 1 ]; then
  kiss=${KISS_BUILD_DIR:-$build-kiss}
  cmake -S "$here" -B "$kiss" -G Ninja "$@" -DCATHEDRIX_FFT=KISS
  cmake --build "$kiss" --target engine_test engine_alloc_test oracle_test oracle_long_test \
    cathedrix_measurement_tests
  # Only the suites built here (the others would show up as not built).
  ctest --test-dir "$kiss" --output-on-failure -j "$jobs" -L '^(engine|oracle|long|measurement)$'
fi

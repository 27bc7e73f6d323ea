#!/usr/bin/env bash
# Sets everything up, then builds and runs the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, each
# in its own build folder (build-asan, build-tsan). Pass "address,undefined"
# or "thread" to run only one of them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/test-tools.sh"
jobs=$(nproc 2>/dev/null || echo 2)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=("address,undefined" "thread")
for kind in "${kinds[@]}"; do
  case "$kind" in
    address,undefined) folder=build-asan ;;
    thread) folder=build-tsan ;;
    *) echo "sanitize.sh: unknown sanitizer set '$kind'" >&2; exit 2 ;;
  esac
  BUILD_DIR="$here/$folder" "$here/scripts/build.sh" -DCATHEDRIX_SANITIZE="$kind"
  # Sanitizer reports fail the test that caused them.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  LSAN_OPTIONS=suppressions="$here/scripts/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$here/$folder" --output-on-failure -j "$jobs"
done

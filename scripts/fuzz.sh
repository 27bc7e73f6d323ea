#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ (or FUZZ_BUILD_DIR), writes
# their seed corpora, and runs every target at once for SECONDS seconds
# (default 60) on its corpus: the seeds, the saved regression inputs of
# fuzz/regressions/<target>/ and what earlier runs in this build folder found.
# Fails when a target finds a crash, a leak, a timeout or an out-of-memory
# input; the input is left in build-fuzz/fuzz-artifacts/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   FUZZ_KEEP_GOING=1 scripts/fuzz.sh 1800   # long runs: record every fault, go on
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$here/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_audio_file fuzz_property_list fuzz_preset fuzz_properties)

"$here/scripts/test-tools.sh"

# The sanitizer runtime is shared, so that the effect bundle the targets
# open uses the same one.
runtime=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)")
link="-shared-libsan -Wl,-rpath,$runtime"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCATHEDRIX_FUZZ=ON -DCATHEDRIX_SANITIZE=fuzzer-no-link,address,undefined \
  -DCMAKE_C_FLAGS=-shared-libsan \
  -DCMAKE_CXX_FLAGS=-shared-libsan \
  "-DCMAKE_EXE_LINKER_FLAGS=$link" "-DCMAKE_SHARED_LINKER_FLAGS=$link" "-DCMAKE_MODULE_LINKER_FLAGS=$link" \
  > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
# Programs that run during the build (resources, pictures) are instrumented
# too; what their libraries leave allocated at exit is no finding.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" --target fuzz_targets
BUILD_DIR=$build "$here/scripts/fuzz-seeds.sh" "$build/fuzz-seeds"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export CATHEDRIX_LOG=off
# No background measuring of FFTW plans: the planner thread and its plans
# outlive an input and would make what one input does depend on the inputs
# before it (such findings do not come back from the input alone), and
# LeakSanitizer's checks between inputs do not always see that thread's stack
# and report its arrays as leaked. The measuring has tests of its own.
export CATHEDRIX_FFTW_MEASURE=0
keep=()
[ "${FUZZ_KEEP_GOING:-0}" = 1 ] && keep=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

stamp=$build/fuzz-run.stamp
touch "$stamp"
pids=()
for target in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$target
  artifacts=$build/fuzz-artifacts/$target
  regressions=$here/fuzz/regressions/$target
  mkdir -p "$corpus" "$artifacts" "$regressions"
  dict=()
  [ -f "$here/fuzz/$target.dict" ] && dict=(-dict="$here/fuzz/$target.dict")
  (
    cd "$build/fuzz"
    exec "./$target" -max_total_time="$seconds" -max_len=8192 -timeout=30 -rss_limit_mb=3072 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "${keep[@]}" \
      "$corpus" "$build/fuzz-seeds/$target" "$regressions"
  ) > "$build/fuzz-$target.log" 2>&1 &
  pids+=($!)
done

failed=0
passed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log=$build/fuzz-$target.log
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(grep -ho 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  found=$(find "$build/fuzz-artifacts/$target" -type f -newer "$stamp" 2>/dev/null | wc -l || true)
  if [ "$status" -ne 0 ] || { [ "${FUZZ_KEEP_GOING:-0}" = 1 ] && [ "$found" -gt 0 ]; }; then
    failed=1
    echo "fuzz: $target FAILED (status $status, ${runs:-?} runs); log $log"
    grep -E 'ERROR|SUMMARY|Test unit written|artifact' "$log" | head -20 || true
  else
    echo "fuzz: $target ok, ${runs:-?} runs in ${seconds} s"
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $((${#targets[@]} - passed)) failed"
exit $failed

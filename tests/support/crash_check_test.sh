#!/usr/bin/env bash
# The crash check that decides whether a host test may run a crashed host
# again (crash_backtrace.sh): a backtrace with a frame in one of the
# bundle's objects fails, also through a link to it; one with frames of
# other objects only passes, and so does a crash while a thread of ours
# merely waits; a crash without backtrace fails. Then for real, under gdb:
# a program that crashes inside a shared object of the bundle folder, one
# that aborts outside it, and one that exits.
#   crash_check_test.sh FIXTURE_PROGRAM FIXTURE_FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/crash_backtrace.sh"
program=$1
fixture_folder=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-crash-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# A bundle as the host tests give it: a folder with our objects, one of
# them reached through a link (as LV2_PATH may name it).
mkdir -p "$work/lv2/cathedrix.lv2" "$work/elsewhere"
printf '\177ELF' > "$work/lv2/cathedrix.lv2/cathedrix.so"
printf '\177ELF' > "$work/lv2/cathedrix.lv2/cathedrix_ui.so"
printf '\177ELF' > "$work/lv2/cathedrix.lv2/cathedrix-lv2-editor"
chmod +x "$work/lv2/cathedrix.lv2/cathedrix-lv2-editor"
printf 'a manifest' > "$work/lv2/cathedrix.lv2/manifest.ttl"
ln -s "$work/lv2/cathedrix.lv2" "$work/elsewhere/linked.lv2"

cat > "$work/ours.txt" <<EOF
signal 6 in thread 7 (loader) of process 4242
#0 0x7f00000001 in __pthread_kill_implementation at ./nptl/pthread_kill.c:44 from /lib/x86_64-linux-gnu/libc.so.6
#1 0x7f00000002 in __GI_abort at ./stdlib/abort.c:79 from /lib/x86_64-linux-gnu/libc.so.6
#2 0x7f00000003 in _int_free from /lib/x86_64-linux-gnu/libc.so.6
#3 0x7f00000004 in Cathedrix::loadIR at effect/CathedrixLoading.cpp:300 from $work/elsewhere/linked.lv2/cathedrix.so
#4 0x7f00000005 in start_thread at ./nptl/pthread_create.c:442 from /lib/x86_64-linux-gnu/libc.so.6
EOF
cat > "$work/editor.txt" <<EOF
signal 11 in thread 1 (gui) of process 4242
#0 0x7f00000001 in ?? from $work/lv2/cathedrix.lv2/cathedrix-lv2-editor
EOF
cat > "$work/theirs.txt" <<EOF
signal 6 in thread 12 (ExportThread) of process 4242
#0 0x7f00000001 in __pthread_kill_implementation at ./nptl/pthread_kill.c:44 from /lib/x86_64-linux-gnu/libc.so.6
#1 0x7f00000002 in __GI_abort at ./stdlib/abort.c:79 from /lib/x86_64-linux-gnu/libc.so.6
#2 0x7f00000003 in ?? from /usr/lib/ardour7/libardour.so.7
#3 0x7f00000004 in ?? from /usr/lib/ardour7/libaudiographer.so.7
#4 0x7f00000005 in ?? from /usr/lib/ardour7/luasession
EOF
# A path that merely contains our name is not our object.
cat > "$work/lookalike.txt" <<EOF
signal 11 in thread 1 of process 4242
#0 0x7f00000001 in ?? from /usr/lib/lv2/cathedrix.lv2/cathedrix.so
#1 0x7f00000002 in ?? from $work/lv2/cathedrix.lv2/manifest.ttl
EOF

check "a frame in the bundle's shared object, reached through a link, is ours" \
  eval 'frames_in_bundle "$work/ours.txt" "$work/lv2" | grep -q "Cathedrix::loadIR"'
check "a frame in the editor program is ours" frames_in_bundle "$work/editor.txt" "$work/lv2"
check "frames of Ardour and the C library are not ours" eval '! frames_in_bundle "$work/theirs.txt" "$work/lv2"'
check "a file of another folder of the same name, and a file that is no program, are not ours" \
  eval '! frames_in_bundle "$work/lookalike.txt" "$work/lv2"'
check "a crash in our code forbids running the host again" \
  eval '! crash_is_not_ours "$work/ours.txt" "$work/lv2" 134 > "$work/said.txt" && grep -q "in our code" "$work/said.txt"'
check "a crash elsewhere lets the host run again" crash_is_not_ours "$work/theirs.txt" "$work/lv2" 134
check "a crash without backtrace forbids running the host again" \
  eval '! crash_is_not_ours "$work/missing.txt" "$work/lv2" 139'

# For real, under gdb. Leak checking cannot run under a tracer.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
status=0
run_keeping_backtrace "$work/inside.txt" 60 "$program" inside > "$work/inside.log" 2>&1 || status=$?
check "a segmentation fault is reported as status 139 (it was $status)" test "$status" -eq 139
check "the crash inside the shared object is ours" \
  eval '! crash_is_not_ours "$work/inside.txt" "$fixture_folder" "$status" > "$work/said.txt" && grep -q "in our code" "$work/said.txt"'
check "the crashing frame names the function" grep -q 'crash_fixture_fault' "$work/inside.txt"

status=0
run_keeping_backtrace "$work/outside.txt" 60 "$program" outside > "$work/outside.log" 2>&1 || status=$?
check "an abort is reported as status 134 (it was $status)" test "$status" -eq 134
check "an abort in the program, with a thread of the shared object waiting, is not ours" \
  crash_is_not_ours "$work/outside.txt" "$fixture_folder" "$status"

status=0
run_keeping_backtrace "$work/exit.txt" 60 "$program" exit > "$work/exit.log" 2>&1 || status=$?
check "an exit keeps its status (it was $status)" test "$status" -eq 3
check "an exit leaves no backtrace" test ! -e "$work/exit.txt"

if [ "$failures" -gt 0 ]; then
  for log in inside outside exit; do echo "--- $log:"; cat "$work/$log.log" "$work/$log.txt" 2>/dev/null || true; done
  exit 1
fi
echo "the crash check holds"

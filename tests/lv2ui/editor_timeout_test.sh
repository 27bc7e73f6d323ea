#!/usr/bin/env bash
# An editor that never comes up: the UI's instantiation fails within its 5 s
# (the host falls back to its own controls) and the editor process is ended.
#   editor_timeout_test.sh HOST BUNDLE   (on a display of its own: with_xvfb.sh)
set -euo pipefail
host_program=$1
bundle=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/lv2ui-timeout.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The bundle with an editor program that hangs and says where it runs.
mkdir "$work/cathedrix.lv2"
for f in "$bundle"/*; do ln -s "$f" "$work/cathedrix.lv2/"; done
rm "$work/cathedrix.lv2/cathedrix-lv2-editor"
printf '#!/bin/sh\necho $$ > "%s/editor.pid"\nexec sleep 60\n' "$work" > "$work/cathedrix.lv2/cathedrix-lv2-editor"
chmod +x "$work/cathedrix.lv2/cathedrix-lv2-editor"

start=$(date +%s)
status=0
"$host_program" "$work/cathedrix.lv2" >"$work/out" 2>"$work/err" || status=$?
elapsed=$(( $(date +%s) - start ))
grep -q '^no-ui' "$work/out" || { echo "FAIL: the UI came up"; cat "$work/out" "$work/err"; exit 1; }
grep -q 'did not come up within 5 s' "$work/err" || { echo "FAIL: no reason given"; cat "$work/err"; exit 1; }
# Not before its 5 s, and long before the hanging editor would end (a
# loaded machine may add seconds to the host's own start).
[ "$elapsed" -ge 4 ] && [ "$elapsed" -le 40 ] || { echo "FAIL: gave up after ${elapsed} s"; exit 1; }
editor=$(cat "$work/editor.pid")
if kill -0 "$editor" 2>/dev/null; then echo "FAIL: the hanging editor $editor is still running"; exit 1; fi
echo "instantiation failed after ${elapsed} s, editor $editor ended (host exit $status)"

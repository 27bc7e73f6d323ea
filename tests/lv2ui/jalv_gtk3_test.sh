#!/usr/bin/env bash
# The editor in jalv.gtk3 on a dummy JACK server of its own, with the real
# DSP object: it embeds in jalv's window, shows the IR of the restored state
# (its waveform drawn from the DSP's samples), and ends when jalv is killed.
#   jalv_gtk3_test.sh LV2_FOLDER [SANITIZERS]   (on a display: with_xvfb.sh)
# CATHEDRIX_SCREENSHOT_DIR, when set, keeps the screenshot there.
set -euo pipefail
source "$(dirname "$0")/../support/jalv_state.sh"
source "$(dirname "$0")/../support/editor_process.sh"
lv2_folder=$1
if [ -n "${2:-}" ]; then echo "skipped: a plug-in built with -fsanitize=$2 cannot load into jalv"; exit 77; fi
uri="https://cathedrix.quillmoss.org/plugins/cathedrix#stereo"
work=$(mktemp -d "${TMPDIR:-/tmp}/lv2ui-jalv.XXXXXX")
server="cathedrix-lv2ui-jalv"
jackd_pid=
jalv_pid=
killed=
cleanup() {
  [ -n "$jalv_pid" ] && kill -9 "$jalv_pid" 2>/dev/null && killed=$jalv_pid || true
  # A killed plug-in cannot remove its shared waveform: the test does.
  [ -n "$killed" ] && rm -f /dev/shm/cathedrix-ir."$killed".* || true
  stop_jack
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/jalv.log" >&2 || true; exit 1; }

write_hall_state
start_jack "$server" || exit 1

mkfifo "$work/input"
CATHEDRIX_LOG=off LV2_PATH="$lv2_folder" jalv.gtk3 -n cx -l "$work/state" "$uri" < "$work/input" > "$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3> "$work/input"  # jalv's standard input stays open
# Waits up to $1 seconds (the time a loaded two-core machine may need) for
# the command after it to succeed.
await() {
  local limit=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$limit" ] || return 1
    sleep 0.1
  done
}
editor=
await 60 eval 'editor=$(cat /proc/"$jalv_pid"/task/*/children 2>/dev/null | tr " " "\n" | grep . | head -n1 || true); [ -n "$editor" ]' ||
  fail "jalv started no editor"
[ "$(cat /proc/"$editor"/comm)" = cathedrix-lv2-e ] || fail "jalv's child is $(cat /proc/"$editor"/comm)"
# Once the state's IR has loaded and the editor has drawn it, the
# waveform's fill (a pale red) reaches past the first 130 px of the sample
# view (the effect's unit impulse fills only those): columns 130 to 330 of
# the top 260 rows, whether or not jalv shows a menu above.
filled=0
waveform_drawn() {
  import -window root "$work/jalv.png"
  filled=$(convert "$work/jalv.png" -crop 200x260+130+0 +repage -fuzz 6% -fill black -opaque 'rgb(214,173,173)' \
           -fill white +opaque black -format '%[fx:1-mean]' info: 2>/dev/null || echo 0)
  awk -v f="$filled" 'BEGIN { exit !(f > 0.002) }'
}
await 120 waveform_drawn || fail "no waveform of the state's IR (fill covers $filled)"
[ -n "${CATHEDRIX_SCREENSHOT_DIR:-}" ] && cp "$work/jalv.png" "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-jalv-gtk3.png"

kill -9 "$jalv_pid"
wait "$jalv_pid" 2>/dev/null || true
killed=$jalv_pid
jalv_pid=
expect_editor_ended "$editor" "jalv"
echo "editor embedded in jalv.gtk3 with the state's waveform, ended with jalv"

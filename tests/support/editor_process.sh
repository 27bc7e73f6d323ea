# Sourced by the tests that open the editor in a host. Needs fail().
#   expect_editor_ended PID HOST   waits up to 60 s for the editor process PID
#                                  to end once its host is gone (a zombie
#                                  waiting for its new parent to reap it has
#                                  ended too); fails naming HOST otherwise.

expect_editor_ended() {
  local editor=$1 host=$2 state=
  for _ in $(seq 1 600); do
    state=$(sed -n 's/^State:\s*\(.\).*/\1/p' /proc/"$editor"/status 2>/dev/null || true)
    { [ -z "$state" ] || [ "$state" = Z ]; } && return 0
    sleep 0.1
  done
  fail "the editor $editor outlived $host (state $state)"
}

#   expect_meter_to_light FD CROP SHOT
#                                  with logo_darkness() and await() defined
#                                  and a channel on FD that takes "noise on"
#                                  and "noise off": the logo (the meter)
#                                  darkens while noise plays and fades back
#                                  after it; sets $rest and $playing. The
#                                  screen while playing (CROP, a geometry of
#                                  import's) goes to $work/SHOT.png and, when
#                                  CATHEDRIX_SCREENSHOT_DIR is set, there as
#                                  lv2ui-SHOT.png.
expect_meter_to_light() {
  local fd=$1 crop=$2 shot=$3
  # At rest once two readings in a row agree (no tooltip over it, the meter
  # fallen back).
  previous=-1
  await 600 eval 'rest=$(logo_darkness); [ "$rest" = "$previous" ] || { previous=$rest; false; }' ||
    fail "the logo did not come to rest (now $rest)"
  echo "noise on" >&"$fd"
  await 600 eval 'awk -v d="$(logo_darkness)" -v r="$rest" "BEGIN { exit !(d > 2 * r) }"' ||
    fail "the logo did not darken while noise played (at rest $rest, now $(logo_darkness))"
  playing=$(logo_darkness)
  import -window root -crop "$crop" "$work/$shot.png"
  [ -z "${CATHEDRIX_SCREENSHOT_DIR:-}" ] || cp "$work/$shot.png" "$CATHEDRIX_SCREENSHOT_DIR/lv2ui-$shot.png"
  echo "noise off" >&"$fd"
  await 600 eval 'awk -v d="$(logo_darkness)" -v r="$rest" "BEGIN { exit !(d < 1.2 * r + 0.01) }"' ||
    fail "the logo did not fade after the noise (at rest $rest, now $(logo_darkness))"
}

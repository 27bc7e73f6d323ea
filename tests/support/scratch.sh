# Sourced by the tests that run host programs: a scratch folder, and the
# processes the test starts, all gone when the test's shell ends.
#   scratch_start NAME   makes $work (cathedrix-NAME-XXXXXX under TMPDIR)
#                        and an empty list $pids, to which the test adds
#                        the processes it starts; at exit they get SIGTERM,
#                        the last started first, and $work goes
#   fail TEXT            prints "FAIL: TEXT", what the test's function
#                        fail_details prints (when it has one) and the last
#                        lines of every $work/*.log; exits 1

scratch_start() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-$1-XXXXXX")
  pids=()
  trap scratch_end EXIT
}

scratch_end() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*"
  if declare -F fail_details > /dev/null; then fail_details; fi
  local log
  for log in "$work"/*.log; do [ -e "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }; done
  exit 1
}

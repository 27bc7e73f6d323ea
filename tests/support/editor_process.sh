# Sourced by the tests that open the editor in a host. Needs fail().
#   expect_editor_ended PID HOST   waits up to 5 s for the editor process PID
#                                  to end once its host is gone (a zombie
#                                  waiting for its new parent to reap it has
#                                  ended too); fails naming HOST otherwise.

expect_editor_ended() {
  local editor=$1 host=$2 state=
  for _ in $(seq 1 50); do
    state=$(sed -n 's/^State:\s*\(.\).*/\1/p' /proc/"$editor"/status 2>/dev/null || true)
    { [ -z "$state" ] || [ "$state" = Z ]; } && return 0
    sleep 0.1
  done
  fail "the editor $editor outlived $host (state $state)"
}

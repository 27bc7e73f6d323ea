#!/usr/bin/env bash
# What dead JACK servers hold is given back (jack_reclaim.py), and nothing
# of a server that runs: in a JACK table of its own (a private /dev/shm and
# System V semaphores, through unshare), seven servers killed with SIGKILL
# and one running fill the eight entries, and a ninth cannot start; after
# jack_reclaim.py it starts, the running one still takes clients and keeps
# its socket and semaphores, and the dead ones' files are gone. Exit status
# 77 (skipped) where no private namespaces can be had.
#   jack_reclaim_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(--map-root-user)
  if ! unshare "${as_root[@]}" --mount --ipc --fork true 2> /dev/null; then
    echo "skipped: no private mount and IPC namespaces here"
    exit 77
  fi
  exec unshare "${as_root[@]}" --mount --ipc --fork bash "$0" --inside
fi

mount -t tmpfs -o mode=1777 tmpfs /dev/shm
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-jack-reclaim-XXXXXX")
pids=()
cleanup() {
  # Only the servers still children of this shell: the process id of one
  # that ended may be another program's by now.
  local pid
  for pid in "${pids[@]}"; do
    [ "$(cut -d' ' -f4 "/proc/$pid/stat" 2> /dev/null)" = "$$" ] && kill -9 "$pid" 2> /dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; ls -la /dev/shm; exit 1; }
export JACK_NO_AUDIO_RESERVATION=1
# The servers' names carry this run's mark: the table is private, but the
# list of bound sockets the script reads is the machine's, and the same test
# of another checkout may hold sockets of the same paths at the same time.
mark=$$

# Starts a dummy server named $1; its process id in $server_pid, or fails.
start() {
  setpriv --pdeathsig KILL jackd --no-realtime -n "$1" -d dummy -r 48000 -p 512 > "$work/$1.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  local _
  for _ in $(seq 1 30); do
    JACK_DEFAULT_SERVER=$1 jack_wait -w -t 1 > /dev/null 2>&1 && return 0
    kill -0 "$server_pid" 2> /dev/null || return 1
  done
  return 1
}

for n in 1 2 3 4 5 6 7; do
  start "dead-$mark-$n" || fail "dead-$n did not start: $(cat "$work/dead-$mark-$n.log")"
  # A client of its own, so that the server holds a semaphore for it too.
  JACK_DEFAULT_SERVER=dead-$mark-$n jack_lsp > /dev/null 2>&1
  kill -9 "$server_pid"
  wait "$server_pid" 2> /dev/null || true
done
start "running-$mark" || fail "running did not start: $(cat "$work/running-$mark.log")"
running_pid=$server_pid
ls /dev/shm | grep -q "^jack_dead-$mark-3_" || fail "a killed server left no socket (the test would show nothing)"

# The table is full: JACK gives no entry back to a server of another name.
if start "ninth-$mark"; then fail "a ninth server started beside eight entries"; fi

python3 "$here/jack_reclaim.py" -v
start "ninth-$mark" || fail "no ninth server after jack_reclaim.py: $(cat "$work/ninth-$mark.log")"
JACK_DEFAULT_SERVER=running-$mark jack_lsp > "$work/ports" 2>&1 || fail "the running server took no client: $(cat "$work/ports")"
kill -0 "$running_pid" || fail "the running server ended"
[ -S "/dev/shm/jack_running-${mark}_$(id -u)_0" ] || fail "the running server's socket was removed"
ls /dev/shm | grep -q "^jack_sem\.$(id -u)_running-${mark}_" || fail "the running server's semaphores were removed"
if ls /dev/shm | grep -q 'dead-'; then fail "files of dead servers are left"; fi
# Given back again, nothing of the two running servers goes.
python3 "$here/jack_reclaim.py"
JACK_DEFAULT_SERVER=ninth-$mark jack_lsp > /dev/null 2>&1 || fail "the ninth server took no client after a second pass"
echo "PASS"

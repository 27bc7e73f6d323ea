# Sourced by the tests that run the plug-in in jalv. Needs $work (a scratch
# folder) and $uri (the plug-in's URI).
#   write_hall_state   writes $work/state: a saved state at mix 40 whose IR
#                      is hall.wav beside it (a second of fading pink noise)
#   start_jack NAME    starts a dummy JACK server named NAME and a mark
#                      of the folder the test runs in, sets $jackd_pid and
#                      makes it the default server; fails with jackd's log
#                      when it does not come up. The name is the same at
#                      each run of a test from a build folder: JACK keeps
#                      eight servers in a machine-wide table, and a server
#                      that was killed keeps its entry until one of its
#                      name starts again. The mark keeps the same test of
#                      another checkout, run at the same time, off this
#                      one's server: a jackd starting under a name in use
#                      removes the running server's socket before it gives
#                      up, and clients would reach the other's server.
#                      Before each try it gives back what dead servers of
#                      this user still hold (jack_reclaim.py), and the
#                      server is started to end with the test's shell, even
#                      when that is killed.
#   stop_jack          stops the server start_jack started, if any (SIGKILL
#                      after 10 s), and gives back what it held

jack_support=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

write_hall_state() {
  mkdir -p "$work/state"
  sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/state/hall.wav" synth 1 pinknoise fade 0 1 0.9
  cat > "$work/state/manifest.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<state.ttl> a pset:Preset ; lv2:appliesTo <$uri> ; rdfs:seeAlso <state.ttl> .
TTL
  cat > "$work/state/state.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
<> a pset:Preset ;
  lv2:appliesTo <$uri> ;
  lv2:port [ lv2:symbol "mix" ; pset:value 40.0 ] ;
  state:state [ <https://cathedrix.quillmoss.org/plugins/cathedrix#ir> <hall.wav> ] .
TTL
}

# Whether the server socket of the server named $1 is held by process $2.
jack_socket_is() {
  ss -xlp 2>/dev/null | grep -F "/dev/shm/jack_$1_0_0 " | grep -qF "pid=$2,"
}

start_jack() {
  local name
  name="$1-$(printf '%s' "$PWD" | md5sum | cut -c1-8)"
  export JACK_DEFAULT_SERVER=$name JACK_NO_AUDIO_RESERVATION=1
  # While the table is full, or a server of that name runs (the same test
  # run from this folder by someone else), jackd exits at once: try again
  # for a few minutes. One that answers is ours only if it holds the socket.
  for _ in $(seq 1 90); do
    python3 "$jack_support/jack_reclaim.py" || true
    # Clients get 10 s to answer the server (500 ms by default): a client
    # opening on a loaded machine, or one run under gdb, may answer late, and
    # the server would refuse it ("Cannot open client").
    # Its log is kept to its first megabyte: a jackd that loops on an error
    # line would fill the disk (it dies of the closed pipe instead).
    # jackd gets SIGTERM when the shell that started it ends (a test killed
    # at its time limit does not run its EXIT trap).
    setpriv --pdeathsig TERM jackd --no-realtime -t 10000 -n "$name" -d dummy -r 48000 -p 512 > >(head -c 1000000 > "$work/jackd.log") 2>&1 &
    jackd_pid=$!
    for _ in $(seq 1 20); do
      kill -0 "$jackd_pid" 2>/dev/null || break
      jack_wait -w -t 1 > /dev/null 2>&1 && jack_socket_is "$name" "$jackd_pid" && return 0
    done
    kill -0 "$jackd_pid" 2>/dev/null && break  # up but not answering: give up
    wait "$jackd_pid" 2>/dev/null || true
    sleep 2
  done
  kill "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  echo "jackd did not start:"
  cat "$work/jackd.log"
  return 1
}

stop_jack() {
  if [ -n "${jackd_pid:-}" ]; then
    kill "$jackd_pid" 2>/dev/null || true
    local _
    for _ in $(seq 1 100); do kill -0 "$jackd_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -9 "$jackd_pid" 2>/dev/null; then
      wait "$jackd_pid" 2>/dev/null || true
      python3 "$jack_support/jack_reclaim.py" || true
    fi
    wait "$jackd_pid" 2>/dev/null || true
  fi
  jackd_pid=
}

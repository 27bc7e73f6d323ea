#!/usr/bin/env bash
# Plays a file through Cathedrix in PipeWire's filter-chain, set up by the
# example config of docs/pipewire, and records what comes out. Everything
# runs privately: a PipeWire daemon with its own XDG_RUNTIME_DIR and core
# name (a timer driver and a null sink, no sound card), WirePlumber on a
# dbus of its own to link the filter's ports, the filter-chain in a second
# PipeWire process, pw-play into the filter and pw-record from the null
# sink's monitor.
#   pipewire_run.sh LV2_FOLDER EXAMPLE_CONFIG IN.wav OUT.wav IMPULSE MIX
# Every wait is on an event (a node or link listed, the recording long
# enough), bounded by a minute.
set -euo pipefail
lv2_folder=$1 example=$2 input=$3 output=$4 impulse=$5 mix=$6
source "$(dirname "$0")/../support/scratch.sh"
scratch_start pipewire
await() {  # await TENTHS COMMAND...: true once COMMAND is
  local n=$1
  shift
  for _ in $(seq 1 "$n"); do "$@" > /dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" PIPEWIRE_REMOTE="cathedrix-test-$$"
unset PIPEWIRE_RUNTIME_DIR

cat > "$work/daemon.conf" <<EOF
context.properties = {
  core.daemon = true
  core.name = $PIPEWIRE_REMOTE
  default.clock.rate = 48000
  default.clock.allowed-rates = [ 48000 ]
  support.dbus = false
}
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-access }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory }
]
context.objects = [
  { factory = metadata args = { metadata.name = default } }
  { factory = spa-node-factory
    args = { factory.name = support.node.driver node.name = Dummy-Driver node.group = pipewire.dummy
             priority.driver = 20000 } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = test-sink media.class = Audio/Sink
             audio.position = [ FL FR ] audio.rate = 48000 node.group = pipewire.dummy
             monitor.channel-volumes = false } }
]
EOF
pipewire -c "$work/daemon.conf" > "$work/pipewire.log" 2>&1 &
pids+=($!)
await 600 pw-cli info 0 || fail "the PipeWire daemon did not come up"

dbus-daemon --session --fork --print-address=3 --print-pid=4 3> "$work/dbus.address" 4> "$work/dbus.pid"
pids+=("$(cat "$work/dbus.pid")")
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(cat "$work/dbus.address")
wireplumber > "$work/wireplumber.log" 2>&1 &
pids+=($!)

# The example's filter-chain, with the test's control values and the null
# sink as its output, as a drop-in of a client process of its own (as the
# README has users drop it into pipewire.conf.d).
mkdir -p "$work/config/filter.conf.d"
{
  echo "context.properties = { core.daemon = false }"
  echo "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }"
  echo "context.modules = [ { name = libpipewire-module-protocol-native } { name = libpipewire-module-client-node }"
  echo "  { name = libpipewire-module-adapter } ]"
} > "$work/config/filter.conf"
dropin="$work/config/filter.conf.d/cathedrix-reverb.conf"
sed -e "s/control = { \"impulse\" = [0-9]* \"mix\" = [0-9]* }/control = { \"impulse\" = $impulse \"mix\" = $mix }/" \
    -e 's/node.passive = true/node.passive = true target.object = "test-sink"/' "$example" > "$dropin"
grep -q "\"impulse\" = $impulse \"mix\" = $mix" "$dropin" || fail "the example's control line changed"
PIPEWIRE_CONFIG_DIR="$work/config" LV2_PATH="$lv2_folder" pipewire -c filter.conf > "$work/filter.log" 2>&1 &
pids+=($!)
linked() { pw-link -l | grep -q "effect_output.cathedrix:output_FR"; }
await 600 linked || fail "the filter's output was not linked"

pw-record -P '{ stream.capture.sink = true }' --target test-sink --format f32 --rate 48000 --channels 2 \
  "$work/recording.wav" > "$work/record.log" 2>&1 &
recorder=$!
pids+=($recorder)
recording() { pw-link -l | grep -q "pw-record:input_FR"; }
await 600 recording || fail "the recorder was not linked"
timeout 120 pw-play --target effect_input.cathedrix --channel-map FL,FR "$input" > "$work/play.log" 2>&1 || fail "pw-play failed"
# The recording ends a few quanta after the input has passed.
bytes=$(( $(stat -c %s "$input") + 4 * 8192 * 2 * 4 ))
long_enough() { [ "$(stat -c %s "$work/recording.wav")" -ge "$bytes" ]; }
await 600 long_enough || fail "the recording stopped short"
kill -INT "$recorder"
wait "$recorder" 2>/dev/null || true
cp "$work/recording.wav" "$output"
if grep -q "Cathedrix::\|Convolver::" "$work"/*.log; then fail "the engine's trace lines were printed"; fi
echo "recorded $(stat -c %s "$output") bytes through the filter-chain"

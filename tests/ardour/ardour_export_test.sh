#!/usr/bin/env bash
# Ardour 7 without its GUI (ardour7-lua) on a dummy JACK server of the
# test's own: a session whose track feeds an impulse every second into the
# stereo plug-in (its IR from an LV2 preset on LV2_PATH) exports a file that
# holds the IR, and exports the same again after it is saved and reopened.
#   ardour_export_test.sh LV2_BUNDLE_FOLDER CHECK_PROGRAM [SANITIZERS]
# A sanitizer build's plug-in cannot be loaded into the system's Ardour:
# such a build skips the test (exit status 77).
set -euo pipefail
source "$(dirname "$0")/ardour_lua_run.sh"
bundle_folder=$1
check=$2
ardour_test_start ardour "${3:-}"

# The IR (0.3 s, shorter than the generator's period) and a preset of it.
period=48000
export_frames=$((3 * period))
ir_frames=14400
ardour_preset="Ardour export test"
mkdir -p "$work/presets/cathedrix-ardour-test.lv2"
"$check" ir "$work/ir.wav" "$ir_frames"
cat > "$work/presets/cathedrix-ardour-test.lv2/manifest.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<preset.ttl> a pset:Preset ; lv2:appliesTo <$uri> ; rdfs:seeAlso <preset.ttl> .
TTL
cat > "$work/presets/cathedrix-ardour-test.lv2/preset.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
<preset.ttl> a pset:Preset ;
  lv2:appliesTo <$uri> ;
  rdfs:label "Ardour export test" ;
  lv2:port [ lv2:symbol "mix" ; pset:value 100.0 ] ;
  state:state [ <https://cathedrix.quillmoss.org/plugins/cathedrix#ir> <file://$work/ir.wav> ] .
TTL

start_jack "$server" || exit 1

run_ardour_export() {
  run_ardour "$1" "$2" "$bundle_folder"
  [ -s "$work/session/$2.wav" ] || { echo "no export $2.wav"; exit 1; }
}

run_ardour_export make_session.lua first
grep -q "exported and saved" "$work/first.log" || { echo "the session was not made"; exit 1; }
run_ardour_export reopen_session.lua reopened
grep -q "reopened and exported" "$work/reopened.log" || { echo "the session did not reopen"; exit 1; }
"$check" check "$period" "$work/ir.wav" "$work/session/first.wav" "$work/session/reopened.wav"

#!/usr/bin/env bash
# A session saved with the plug-in as it was before the wet path's ports
# (pre-delay, width, the equaliser) and the response's shape's (start,
# length, stretch, decay, reverse) reopens with the plug-in as it is: its
# mix and gain as saved, the new ports at their neutral defaults. The old
# plug-in is this bundle with those ports taken out of its description.
#   ardour_old_session_test.sh LV2_BUNDLE_FOLDER [SANITIZERS]
set -euo pipefail
source "$(dirname "$0")/ardour_lua_run.sh"
bundle_folder=$1
ardour_test_start ardour-old "${2:-}"

# The old plug-in: every port block of the wet path's and the shape's
# symbols removed.
mkdir -p "$work/old"
cp -r "$bundle_folder/cathedrix.lv2" "$work/old/"
perl -0pi -e 's/  \] , \[\n    a lv2:InputPort , lv2:ControlPort ;\n    lv2:index \d+ ;\n    lv2:symbol "(predelay|width|lowcut|highcut|peakfreq|peakgain|peakq|irstart|irlength|stretch|decay|reverse)" ;\n.*?(?=\n  \] )\n//gs' \
  "$work/old/cathedrix.lv2/cathedrix.ttl"
if grep -q '"predelay"\|"stretch"' "$work/old/cathedrix.lv2/cathedrix.ttl"; then echo "the old description still has the wet path"; exit 1; fi
grep -q '"latency"' "$work/old/cathedrix.lv2/cathedrix.ttl" || { echo "the old description lost its ports"; exit 1; }

# A preset of the old plug-in: mix 55 %, gain -4.5 dB, an IR.
mkdir -p "$work/presets/cathedrix-old-test.lv2"
ir_frames=14400
export_frames=48000
ardour_preset="Old session test"
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/ir.wav" synth "${ir_frames}s" pinknoise fade 0 0.3 0.25
cat > "$work/presets/cathedrix-old-test.lv2/manifest.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
<preset.ttl> a pset:Preset ; lv2:appliesTo <$uri> ; rdfs:seeAlso <preset.ttl> .
TTL
cat > "$work/presets/cathedrix-old-test.lv2/preset.ttl" <<TTL
@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix pset: <http://lv2plug.in/ns/ext/presets#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
@prefix state: <http://lv2plug.in/ns/ext/state#> .
<preset.ttl> a pset:Preset ;
  lv2:appliesTo <$uri> ;
  rdfs:label "Old session test" ;
  lv2:port [ lv2:symbol "mix" ; pset:value 55.0 ] , [ lv2:symbol "gain" ; pset:value -4.5 ] ;
  state:state [ <https://cathedrix.quillmoss.org/plugins/cathedrix#ir> <file://$work/ir.wav> ] .
TTL

start_jack "$server" || exit 1

run_ardour make_session.lua first "$work/old"
grep -q "exported and saved" "$work/first.log" || { echo "the session was not made"; cat "$work/first.log"; exit 1; }
grep -q 'symbol="predelay"' "$work/session/cathedrix.ardour" && { echo "the old plug-in had a pre-delay"; exit 1; }
run_ardour reopen_session.lua reopened "$bundle_folder"
grep -q "reopened and exported" "$work/reopened.log" || { echo "the session did not reopen"; cat "$work/reopened.log"; exit 1; }
# The values reopen_session.lua read from the plug-in's ports, by name.
expect() {
  grep -qx "port $1 = $2" "$work/reopened.log" || { echo "port $1 is not $2:"; grep "^port " "$work/reopened.log"; exit 1; }
}
expect "Dry/Wet Mix" 55
expect "Output Gain" -4.5
expect "Pre-delay" 0
expect "Width" 100
expect "Low Cut" 20
expect "High Cut" 20000
expect "Peak Gain" 0
expect "IR Start" 0
expect "IR Length" 100
expect "Stretch" 100
expect "Decay" 100
expect "Reverse" 0
echo "the old session reopened with mix 55 and gain -4.5, the wet path and the shape neutral"

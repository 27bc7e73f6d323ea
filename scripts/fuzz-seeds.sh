#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets into FOLDER/<target>/ (FOLDER
# defaults to build-fuzz/fuzz-seeds): tiny sound files of each format sox
# writes, the bundle's Info.plist, and presets the renderer writes, in XML
# and in binary form. Needs the fuzz build (the renderer and the bundle).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build-fuzz}
seeds=${1:-$build/fuzz-seeds}
rm -rf "$seeds"
mkdir -p "$seeds"/{fuzz_audio_file,fuzz_property_list,fuzz_preset,fuzz_properties}
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Sound files: a few milliseconds each, so the fuzzer mutates small inputs.
audio=$seeds/fuzz_audio_file
tone() { sox -n -r "$1" -c "$2" "${@:3}" synth 0.002 sine 440 ; }
tone 48000 1 -b 16 "$audio/mono16.wav"
tone 44100 2 -b 24 "$audio/stereo24.wav"
tone 96000 2 -e floating-point -b 32 "$audio/float32.wav"
tone 44100 1 -e floating-point -b 64 "$audio/float64.wav"
tone 22050 1 -b 8 "$audio/u8.wav"
tone 48000 4 -b 16 "$audio/extensible.wav"          # four channels: WAVE_FORMAT_EXTENSIBLE
tone 48000 1 -b 16 -t wav - > "$audio/streamed.wav"  # written to a pipe: lengths left open
tone 44100 2 -b 16 "$audio/stereo16.aiff"
tone 44100 1 -b 16 -t aiff - > "$audio/streamed.aiff"
tone 48000 2 -b 24 -t aifc "$audio/stereo24.aifc"
tone 48000 1 -e floating-point -b 32 -t aifc "$audio/float32.aifc"
tone 48000 2 -b 16 "$audio/stereo16.caf"
tone 44100 1 -e floating-point -b 32 "$audio/float32.caf"
tone 44100 2 -b 16 "$audio/stereo16.flac"
tone 96000 1 -b 24 "$audio/mono24.flac"
# Impulse-response files of the SDIR kind are AIFF-C bodies of 24 bits.
tone 96000 2 -b 24 -t aifc "$audio/hall.sdir"

# Property lists: the bundle's own Info.plist files.
lists=$seeds/fuzz_property_list
cp "$build/CathedrixEffect.component/Contents/Info.plist" "$lists/effect-Info.plist"
find "$build/CathedrixEffect.component/Contents/Resources" -name Info.plist -print0 |
  xargs -0 -r -I{} cp {} "$lists/editor-Info.plist"

# Presets the renderer writes, with and without an IR, and one by name.
presets=$seeds/fuzz_preset
tone 44100 2 -b 16 "$work/dry.wav"
tone 44100 2 -b 16 "$work/ir.wav"
render() {
  ASAN_OPTIONS=detect_leaks=0 CATHEDRIX_LOG=off "$build/cathedrix-render" -q "$@" "$work/dry.wav" "$work/wet.wav"
}
render --save-preset "$presets/default.aupreset"
render --ir "$work/ir.wav" --mix 35 --gain -6 --save-preset "$presets/with-ir.aupreset"
render --ir "$work/ir.wav" --mix 100 --gain 12 --block 64 --save-preset "$presets/full-wet.aupreset"

for list in "$presets"/*.aupreset "$lists"/*.plist; do
  plistutil -i "$list" -o "${list%.*}.binary.${list##*.}" -f bin
done
cp "$presets"/*.aupreset "$lists"/

# Host-call scripts: loads, stream formats, slice sizes, cancels, presets.
"$build/fuzz/fuzz_properties_seeds" "$seeds/fuzz_properties"
echo "seeds in $seeds: $(find "$seeds" -type f | wc -l) files"

#!/usr/bin/env bash
# Takes docs/ardour-editor.png: the Ardour GUI test (Ardour 7 under Xvfb and
# openbox, a session with the stereo plug-in and the bundle's "Concert Hall"
# preset, the editor opened from the mixer strip) keeps its screenshot, cut
# down here to Ardour's windows. Look at the picture before committing it.
#   scripts/ardour-screenshot.sh [BUILD_DIR] [OUTPUT.png]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
output=${2:-$here/docs/ardour-editor.png}
shots=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-ardour-shot-XXXXXX")
trap 'rm -rf "$shots"' EXIT
XVFB_SCREEN=1600x1000x24 CATHEDRIX_SCREENSHOT_DIR="$shots" \
  "$here/tests/editor/with_xvfb.sh" "$here/tests/ardour/ardour_gui_test.sh" "$build/lv2"
convert "$shots/ardour-editor.png" -crop 1350x752+0+33 +repage "$output"
echo "wrote $output"

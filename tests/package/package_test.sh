#!/usr/bin/env bash
# The Debian package, end to end (needs root and apt; .ci/run runs it after
# the suite): builds it with scripts/package.sh (or takes the .deb given),
# installs it with apt, finds both plug-ins with lv2ls without LV2_PATH,
# runs the stereo one in jalv on a dummy JACK server, renders the example
# with the installed cathedrix-render, then purges the package and checks
# that none of its files is left.
#   package_test.sh [PACKAGE.deb]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
source "$here/tests/support/jalv_state.sh"
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d "${TMPDIR:-/tmp}/cathedrix-package-XXXXXX")
server="cathedrix-package-test"
jackd_pid=
cleanup() {
  stop_jack
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*"; exit 1; }

if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  deb=$("$here/scripts/package.sh" | tail -n 1)
fi
[ -f "$deb" ] || fail "no package at $deb"
"$here/scripts/install-packages.sh" "$here/scripts/packages/test.list"  # lv2ls, jalv, jackd

apt-get install -y -q "$deb"
dpkg-query -L cathedrix > "$work/files"
# The install step measured the FFT plans for the machine.
head -c 20 /var/lib/cathedrix/fftw-wisdom | grep -q "^(fftw-3" || fail "no FFT wisdom in /var/lib/cathedrix"
unset LV2_PATH CATHEDRIX_BUNDLE_PATH
export HOME="$work/home"  # what the programs keep for a user stays here
mkdir -p "$HOME"

echo "== lv2ls"
lv2ls | tee "$work/lv2ls"
for uri in "https://cathedrix.quillmoss.org/plugins/cathedrix#stereo" \
           "https://cathedrix.quillmoss.org/plugins/cathedrix#mono"; do
  grep -qxF "$uri" "$work/lv2ls" || fail "lv2ls does not list $uri"
done

echo "== jalv"
start_jack "$server" || exit 1
status=0
sleep 5 | timeout 60 jalv -n cx "https://cathedrix.quillmoss.org/plugins/cathedrix#stereo" \
  > "$work/jalv.log" 2>&1 || status=$?
cat "$work/jalv.log"
[ "$status" -eq 0 ] || fail "jalv exited with status $status"
grep -qi "failed\|error" "$work/jalv.log" && fail "jalv reported a failure"
# The engine's trace lines only when asked for (CATHEDRIX_LOG=debug).
grep -q "^Cathedrix::\|^Convolver::" "$work/jalv.log" && fail "the plug-in printed trace lines unasked"
stop_jack

echo "== cathedrix-render"
mkdir -p "$work/example"
cathedrix-make-example "$work/example"
cathedrix-render --ir "$work/example/hall.wav" "$work/example/dry.wav" "$work/example/wet.wav" \
  | tee "$work/render.log"
[ -s "$work/example/wet.wav" ] || fail "no output written"
cathedrix-render --version
for program in cathedrix cathedrix-render cathedrix-make-example cathedrix-lv2-preset; do
  grep -qx "/usr/share/man/man1/$program.1.gz" "$work/files" || fail "no man page for $program"
  grep -qx "/usr/bin/$program" "$work/files" || fail "$program is not in /usr/bin"
done

echo "== apt-get purge"
apt-get purge -y -q cathedrix
left=0
while read -r path; do
  if [ -d "$path" ]; then
    # Shared folders (/usr/bin, /usr/lib/lv2, ...) stay; folders of ours must go.
    case "$path" in
      */cathedrix|*/cathedrix.lv2|*/cathedrix.lv2/*|*/cathedrix/*|*/CathedrixEffect.component*)
        echo "left behind: $path"; left=1 ;;
    esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "left behind: $path"; left=1
  fi
done < "$work/files"
[ ! -e /usr/lib/lv2/cathedrix.lv2 ] && [ ! -e /usr/lib/cathedrix ] && [ ! -e /var/lib/cathedrix ] || left=1
[ "$left" -eq 0 ] || fail "files of the package are left after purge"
dpkg-query -W cathedrix > /dev/null 2>&1 && fail "the package is still known to dpkg"
echo "installed, listed by lv2ls, run in jalv, rendered the example, purged without a trace"

#!/usr/bin/env bash
# Measures FFTW's plans for every transform size the engine uses (real,
# out of place, both directions, powers of two from 64 to 131072 points) and
# adds them to a wisdom file, so that the engine's first run on the machine
# plans every size from wisdom and measures nothing in the background.
#
#   scripts/fftw-wisdom.sh [FILE]
#
# FILE defaults to FFTW's system wisdom (/etc/fftw/wisdomf), which every
# FFTW program reads; the package installs this script as
# /usr/lib/cathedrix/fftw-wisdom and runs it into the engine's own machine
# wisdom, /var/lib/cathedrix/fftw-wisdom. Wisdom already in FILE is kept. Takes some seconds of one core (fftwf-wisdom, Debian's
# libfftw3-bin).
set -euo pipefail
file=${1:-/etc/fftw/wisdomf}
command -v fftwf-wisdom > /dev/null || { echo "fftw-wisdom.sh: fftwf-wisdom not found (libfftw3-bin)" >&2; exit 1; }
sizes=()
for ((n = 64; n <= 131072; n *= 2)); do sizes+=("rof$n" "rob$n"); done
mkdir -p "$(dirname "$file")"
tmp=$(mktemp "$file.XXXXXX")
trap 'rm -f "$tmp"' EXIT
if [ -s "$file" ]; then
  fftwf-wisdom -m -n -w "$file" -o "$tmp" "${sizes[@]}"
else
  fftwf-wisdom -m -n -o "$tmp" "${sizes[@]}"
fi
chmod 0644 "$tmp"
mv "$tmp" "$file"
trap - EXIT

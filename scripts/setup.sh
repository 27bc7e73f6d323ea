#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Cathedrix
# needs. Safe to run any number of times.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libboost-dev libkissfft-dev libfftw3-dev libzita-convolver-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsndfile1-dev libsoxr-dev libplist-dev
  libcairo2-dev libfontconfig-dev
  libexpat1-dev
  sox libsox-fmt-all
  libgtk-3-dev libjack-jackd2-dev
  xvfb xauth xdotool imagemagick jackd2
  clang libclang-rt-dev libplist-utils
  lv2-dev liblilv-dev lilv-utils sordi jalv
  libsuil-dev libgtk2.0-dev libx11-dev
  ardour x42-plugins openbox
  jconvolver  # fconvolver: the offline renderer's benchmark peer (bench/render)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

#!/usr/bin/env bash
# Builds the Debian package cathedrix from this tree into build-package/ (or
# $PACKAGE_DIR): installs the packaging tools and the Build-Depends, copies the
# sources there (so nothing lands beside the tree), runs
# `dpkg-buildpackage -b -us -uc` without the test suite, on every core
# (JOBS=N for fewer), then lintian, desktop-file-validate and appstreamcli on
# the result. Prints the path of the .deb last.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${PACKAGE_DIR:-$here/build-package}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

"$here/scripts/install-packages.sh" "$here/scripts/packages/package.list"

rm -rf "$out"
mkdir -p "$out/cathedrix"
if git -C "$here" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  # Tracked files and new ones not ignored: what a commit of the tree would hold.
  (cd "$here" && git ls-files -z --cached --others --exclude-standard) |
    (cd "$here" && xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$out/cathedrix"
else
  tar -C "$here" --exclude='./build*' -cf - . | tar -xf - -C "$out/cathedrix"
fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
if ! (cd "$out/cathedrix" && dpkg-checkbuilddeps > /dev/null 2>&1); then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get build-dep -y -q --no-install-recommends "$out/cathedrix"
fi

(cd "$out/cathedrix" &&
  DEB_BUILD_OPTIONS="nocheck parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc)

deb=$(ls "$out"/cathedrix_*.deb)
echo "== lintian"
lintian --info --display-info --pedantic "$out"/cathedrix_*.changes
echo "== desktop-file-validate"
desktop-file-validate "$out/cathedrix/hosts/standalone/desktop/org.quillmoss.cathedrix.desktop"
echo "== appstreamcli validate"
appstreamcli validate --no-net "$out/cathedrix/hosts/standalone/desktop/org.quillmoss.cathedrix.metainfo.xml"
echo "$deb"

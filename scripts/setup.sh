#!/usr/bin/env bash
# Installs the Debian packages that building and running Cathedrix need
# (scripts/packages/build.list). The test suite's hosts and tools come from
# scripts/test-tools.sh. Safe to run any number of times.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-packages.sh" "$here/packages/build.list"

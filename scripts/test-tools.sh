#!/usr/bin/env bash
# Installs what the test suite, the benchmarks and the fuzz runs need on top of
# scripts/setup.sh: test libraries, and the hosts and tools the tests drive
# (scripts/packages/test.list). Safe to run any number of times.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/install-packages.sh" "$here/packages/build.list" "$here/packages/test.list"

#!/usr/bin/env bash
# Configures and builds into build/ (or $ZORVIK_BUILD_DIR) with the default settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVIK_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"

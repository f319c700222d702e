#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (windows under Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh" -DZORVIK_USE_DEMO_UPDATE_KEY=ON
source "$root/tools/webengine-env.sh"
cd "${ZORVIK_BUILD_DIR:-$root/build}"
xvfb-run -a -s "-screen 0 1600x1200x24" ctest --output-on-failure --timeout 600 "$@"

#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test (windows under Xvfb with a window manager).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh" -DZORVIK_USE_DEMO_UPDATE_KEY=ON
source "$root/tools/webengine-env.sh"
cd "${ZORVIK_BUILD_DIR:-$root/build}"
# The window and end-to-end tests run on a desktop with openbox; the focus tests also run under
# mutter on a display of their own (see tests/gui).
status=0
bash "$root/tools/desktop-session.sh" --wm openbox -- ctest --output-on-failure --timeout 600 "$@" || status=$?
# Each skipped test with its reason; a skip for something this script provides fails the run.
python3 "$root/tools/list_skipped_tests.py" Testing/Temporary/LastTest.log || { [ "$status" -ne 0 ] || status=1; }
exit "$status"

#!/usr/bin/env bash
# Installs what is needed, builds, starts the demo service host and Zorvik in its program directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVIK_BUILD_DIR:-$root/build}
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh" -DZORVIK_USE_DEMO_UPDATE_KEY=ON
source "$root/tools/webengine-env.sh"

port=8765
host_pid=""
# The demo runs from a copy of the program directory, so an update replaces the copy, not the build.
program="$build/demo-program"
rm -rf "$program"
cp -a "$build/bin" "$program"
mkdir -p "$program/log"

update_dir=""
if [ -n "${ZORVIK_OFFER_UPDATE:-}" ]; then
  # The offer is the build's next client (build/next, one version on) with the build's updater.
  update_dir="$build/demo-update"
  offered="$build/demo-offered"
  rm -rf "$update_dir" "$offered"
  mkdir -p "$offered"
  cp "$build/next/Zorvik.exe" "$build/bin/Zorvikpatch.exe" "$offered/"
  installed=$(python3 "$root/tools/version_record.py" FileVersion "$program/Zorvik.exe")
  bash "$root/tools/make-update.sh" "$offered" "$build/demo-keys/zorvik.key" "$update_dir" "$installed"
  echo "An update (version $(cat "$update_dir/version")) is on offer: press 检查更新 in the login window."
fi

if ! python3 - "$port" <<'PY' 2>/dev/null
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
PY
then
  python3 "$root/tools/demo_service.py" --port "$port" ${update_dir:+--update-dir "$update_dir"} &
  host_pid=$!
  trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null' EXIT
  sleep 1
fi

echo "Zorvik signs in with the demo password: demo123"
cd "$program"
# After an update the updater and the new client run on: keep the host until they have ended.
wait_for_programs() {
  while :; do
    local running=""
    for p in /proc/[0-9]*; do
      case "$(readlink "$p/exe" 2>/dev/null)" in "$program"/*) running=1; break ;; esac
    done
    [ -n "$running" ] || return 0
    sleep 1
  done
}
if [ -n "${DISPLAY:-}" ]; then
  ./Zorvik.exe
  wait_for_programs
else
  echo "No DISPLAY: running under Xvfb (nothing visible)."
  xvfb-run -a -s "-screen 0 1600x1200x24" bash -c './Zorvik.exe; while pgrep -f "Zorvik(patch)?\.exe" >/dev/null; do sleep 1; done'
fi

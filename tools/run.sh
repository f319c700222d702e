#!/usr/bin/env bash
# Installs what is needed, builds, starts the demo service host and Zorvik in its program directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVIK_BUILD_DIR:-$root/build}
bash "$root/tools/install-deps.sh"
bash "$root/tools/build.sh"
source "$root/tools/webengine-env.sh"

port=8765
host_pid=""
if ! python3 - "$port" <<'PY' 2>/dev/null
import socket, sys
socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
PY
then
  python3 "$root/tools/demo_service.py" --port "$port" ${ZORVIK_UPDATE_DIR:+--update-dir "$ZORVIK_UPDATE_DIR"} &
  host_pid=$!
  trap '[ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null' EXIT
  sleep 1
fi

echo "Zorvik signs in with the demo password: demo123"
cd "$build/bin"
if [ -n "${DISPLAY:-}" ]; then
  ./Zorvik.exe
else
  echo "No DISPLAY: running under Xvfb (nothing visible)."
  xvfb-run -a -s "-screen 0 1600x1200x24" ./Zorvik.exe
fi

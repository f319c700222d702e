#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb) with a window manager, as a desktop would have it:
#   desktop-session.sh [--wm openbox|mutter|none] [--screen WxHxD] -- command ...
# The command sees DISPLAY (and, under mutter, the session bus that mutter runs on). The display
# and the window manager end with the command; its exit code is the session's.
set -euo pipefail
wm=openbox
screen=1600x1200x24
while (($#)); do
  case "$1" in
    --wm) wm=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: $0 [--wm openbox|mutter|none] [--screen WxHxD] -- command ..." >&2; exit 2; }

state=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$state"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts connections.
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$state/display" ] && break; sleep 0.05; done
[ -s "$state/display" ] || { cat "$state/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$state/display")"
# Clients are taken once the server answers one.
for _ in $(seq 200); do xprop -root >/dev/null 2>&1 && break; sleep 0.05; done

# The window manager is up once it names itself on the root window.
wm_running() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}
start_wm() {
  case "$wm" in
    openbox) openbox --sm-disable >>"$state/wm.log" 2>&1 & ;;
    mutter) mutter --x11 --replace --sm-disable >>"$state/wm.log" 2>&1 & ;;
  esac
  pids+=($!)
  for _ in $(seq 400); do wm_running && return 0; sleep 0.05; done
  return 1
}
case "$wm" in
  openbox) ;;
  mutter)
    # mutter needs a session bus; the command shares it.
    eval "$(dbus-launch --sh-syntax)"
    pids+=("$DBUS_SESSION_BUS_PID")
    ;;
  none) ;;
  *) echo "unknown window manager: $wm" >&2; exit 2 ;;
esac
# A window manager that fails at its start is given a second try.
if [ "$wm" != none ] && ! start_wm && ! start_wm; then
  cat "$state/wm.log" >&2
  echo "$wm did not start" >&2
  exit 1
fi

export ZORVIK_TEST_WINDOW_MANAGER=$wm
set +e
"$@"
status=$?
set -e
exit $status

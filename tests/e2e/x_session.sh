#!/usr/bin/env bash
# Runs a command on a private X display with a tray host: Xvfb on a display number it picks
# itself (-displayfd, so parallel runs never collide) and trayer docked at the bottom right.
#   x_session.sh [--no-tray] COMMAND...
# With --no-tray the display has no tray host, as a desktop without a notification area.
# Both are this script's children and are stopped by their PIDs when the command ends. Exports
# DISPLAY, a disabled session bus (no Qt program may start a bus daemon that outlives the test)
# and a private XDG_RUNTIME_DIR. Exits 77 (skipped) when Xvfb or trayer is not installed.
set -uo pipefail

tray=1
if [[ "${1:-}" == --no-tray ]]; then
  tray=0
  shift
fi

for program in Xvfb trayer; do
  if ! command -v "$program" >/dev/null; then
    echo "x_session: $program is not installed; skipped" >&2
    exit 77
  fi
done

state=$(mktemp -d /tmp/tw-x-XXXXXX)
chmod 700 "$state"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$state"
}
trap cleanup EXIT

mkfifo "$state/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$state/display" \
  >"$state/xvfb.log" 2>&1 &
pids+=($!)
if ! read -r -t 10 number <"$state/display"; then
  echo "x_session: Xvfb did not start" >&2
  cat "$state/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS=disabled: XDG_RUNTIME_DIR="$state/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM

if [[ $tray == 1 ]]; then
  trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
    --expand true >"$state/trayer.log" 2>&1 &
  pids+=($!)
  # The tray is up once it has mapped its panel.
  for _ in $(seq 50); do
    xwininfo -root -tree 2>/dev/null | grep -q '"panel"' && break
    sleep 0.1
  done
fi

"$@"

#!/usr/bin/env bash
# Screenshots of the Windows program under wine, on an X server of its own with a window manager
# (openbox, so captions are drawn) and a tray (trayer, where wine docks the notification icon):
# the main window, the tray menu, Status and the consent prompt, into docs/screenshots/windows/.
# Runs the program in a network namespace (it announces itself), as root:
#   scripts/windows-screenshots.sh [BUILD]    BUILD: the 64-bit build folder (default build-win64)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-win64}
if [[ -z ${TW_E2E_NS:-} ]]; then
  exec "$top/tests/e2e/netns_run.sh" "$0" "$build"
fi
exe=$build/src/app/tidewhisper.exe
probe=$build/tests/windows/window_probe.exe
out=$top/docs/screenshots/windows
mkdir -p "$out"

root=$(mktemp -d)
export WINEPREFIX=$root/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 900x560x24 -nolisten tcp 3>"$root/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do [[ -s $root/display ]] && break; sleep 0.05; done
export DISPLAY=:$(cat "$root/display")
openbox >/dev/null 2>&1 &
pids+=($!)
trayer --edge bottom --align right --widthtype pixel --width 120 --height 24 \
  --SetDockType true --transparent false --tint 0x303030 >/dev/null 2>&1 &
pids+=($!)

wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
wine "$exe" >"$root/server.log" 2>&1 &
pids+=($!)
main='Tidewhisper#1002'
wine "$probe" settle "$main" 60 >/dev/null
wine "$probe" find "$main" 30 >/dev/null

# The window by its caption, active, with its frame: scrot's focused-window shot.
shoot() {  # shoot X-WINDOW-NAME FILE
  local id= tries
  # Wine makes and drops windows of the same name meanwhile (boxes): the first that activates.
  for tries in $(seq 50); do
    for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
      xdotool windowactivate --sync "$id" 2>/dev/null && break 2
    done
    sleep 0.2
  done
  sleep 0.5  # the repaint after activation has no event to wait on; a shot only
  scrot -o -u -b "$2"
  echo "$2"
}
shoot Tidewhisper "$out/main-window.png"

wine "$probe" command "$main" 32866
wine "$probe" find Status 30 >/dev/null
shoot Status "$out/status.png"
wine "$probe" click Status 1

# The tray menu: a right click on the icon that wine docked in trayer.
tray=
for _ in $(seq 50); do
  tray=$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -1) || true
  [[ -n $tray ]] && break
  sleep 0.2
done
eval "$(xdotool getwindowgeometry --shell "$tray")"
# The icon sits at the tray's right end.
xdotool mousemove $((X + WIDTH - 12)) $((Y + HEIGHT / 2)) click 3
sleep 1  # the menu is drawn by wine; a shot only
scrot -o -a $((X - 260)),$((Y - 160)),$((WIDTH + 260)),$((HEIGHT + 160)) "$out/tray-menu.png"
echo "$out/tray-menu.png"
# A click on the bare desktop closes the menu (Escape would reach the main window: its close).
xdotool mousemove 5 5 click 1

# The consent prompt for a client that is not trusted.
ip netns exec "$TW_E2E_PEER_NS" python3 -c '
import socket, sys, time
c = socket.create_connection((sys.argv[1], 17769), timeout=60)
c.recv(20)
time.sleep(30)
' "$TW_E2E_SERVER_ADDR" &
pids+=($!)
wine "$probe" find "New device - Tidewhisper" 60 >/dev/null
shoot "New device - Tidewhisper" "$out/consent-prompt.png"
wine "$probe" click "New device - Tidewhisper" 1102 || true
wine "$probe" click "$main" 1

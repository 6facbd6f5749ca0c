#!/usr/bin/env bash
# The windowed Windows program under wine on an X server of this run's own (Xvfb), inside the
# network namespace that netns_run.sh made: the main window with its caption and the template's
# controls; the system menu's About; the tray's Trusted devices with Forget; the tray's Status
# with the announced address and "Waiting..."; a client that is not trusted raising the consent
# prompt, whose "Allow once" lets it in; the Exit button ending the program with status 0; and in
# a second run taskkill ending it while a start-up box is up. A probe program (window_probe.exe)
# looks at the windows from another wine process. Run as
#   netns_run.sh windowed_e2e.sh PATH/tidewhisper.exe PATH/window_probe.exe
# Skipped (77) without Xvfb.
set -uo pipefail
exe=${1:?usage: windowed_e2e.sh PATH/tidewhisper.exe PATH/window_probe.exe}
probe=${2:?usage: windowed_e2e.sh PATH/tidewhisper.exe PATH/window_probe.exe}
command -v Xvfb >/dev/null || { echo "windowed_e2e: no Xvfb; skipped" >&2; exit 77; }

root=$(mktemp -d)
export WINEPREFIX=$root/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
server=
xserver=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  [[ -n $xserver ]] && kill "$xserver" 2>/dev/null && wait "$xserver" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
here=$(cd "$(dirname "$0")" && pwd)
. "$here/checks.sh"

# An X server of our own: it writes its display number once it takes connections.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$root/display" 2>"$root/xvfb.log" &
xserver=$!
for _ in $(seq 200); do
  [[ -s $root/display ]] && break
  sleep 0.05
done
[[ -s $root/display ]] || { echo "FAILED: Xvfb did not start"; cat "$root/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$root/display")

make_wine_prefix

# An entry for the Trusted devices window: an address the test never connects from.
wine "$exe" --trust 10.77.0.99 --name Shelf >/dev/null 2>&1

wine "$exe" >"$root/server.log" 2>&1 &
server=$!

main='Tidewhisper#1002'
# The window is shown once the start-up sequence is through; under wine its automatic Start
# finds no audio device, and the boxes it raises meanwhile are answered.
boxes=$(wine "$probe" settle "$main" 60 | tr -d '\r')
check "start-up settles (its boxes answered: ${boxes//$'\n'/; })" $?
controls=$(wine "$probe" find "$main" 60 | tr -d '\r')
check "the main window 'Tidewhisper' is shown" $?
# Every control of dialog 102 the program addresses, with its class and its template's text.
for want in "1 Button Exit" "1002 Button" "1003 ListBox" "1004 ListBox" "1006 Edit" \
            "1007 Button Browse..." \
            "1009 Button Record to file (for testing the audio capture only)" \
            "1010 Button Core audio API (default)" "1011 Button System record device"; do
  grep -qxF -- "$want" <<<"$(sed -E -e 's/ $//' -e 's/^(1002 Button) (Start|Stop)$/\1/' <<<"$controls")"
  check "control: $want" $?
done
grep -qx -- "-1 Button Audio capture mode" <<<"$controls"
check "the group box 'Audio capture mode'" $?

# The system menu's About item (command 16) opens the About box; OK closes it.
wine "$probe" syscommand "$main" 16
about=$(wine "$probe" find "About Tidewhisper" 30 | tr -d '\r')
grep -qx -- "-1 Static Tidewhisper Version 1.1.1" <<<"$about"
check "About shows 'Tidewhisper Version 1.1.1'" $?
wine "$probe" click "About Tidewhisper" 1
wine "$probe" gone "About Tidewhisper" 30
check "OK closes the About box" $?

# The tray's Trusted devices... (command 32868): the entry that --trust made, and Forget takes
# it off the list file.
wine "$probe" command "$main" 32868
wine "$probe" find "Trusted devices" 30 >/dev/null
check "the tray's Trusted devices... opens its window" $?
lines=$(wine "$probe" list "Trusted devices" 1031 | tr -d '\r')
grep -q "Shelf" <<<"$lines"
check "it lists the trusted entry ($lines)" $?
wine "$probe" select "Trusted devices" 1031 0
wine "$probe" click "Trusted devices" 1032
# Forget asks first; No leaves the entry, Yes (IDYES) forgets it.
wine "$probe" find "Forget device" 30 >/dev/null
check "Forget asks before it forgets" $?
wine "$probe" click "Forget device" 7
wine "$probe" gone "Forget device" 30
[[ $(wine "$exe" --clients 2>&1 | tr -d '\r') == *Shelf* ]]
check "No keeps the entry" $?
wine "$probe" click "Trusted devices" 1032
wine "$probe" find "Forget device" 30 >/dev/null
wine "$probe" click "Forget device" 6
for _ in $(seq 100); do
  [[ -z $(wine "$probe" list "Trusted devices" 1031 | tr -d '\r') ]] && break
  sleep 0.1
done
[[ $(wine "$exe" --clients 2>&1 | tr -d '\r') != *Shelf* ]]
check "Forget takes it off the list" $?
wine "$probe" click "Trusted devices" 2
wine "$probe" gone "Trusted devices" 30
check "Close closes the Trusted devices window" $?

# The tray menu's Status (command 32866) as the menu sends it.
wine "$probe" command "$main" 32866
status=$(wine "$probe" find Status 30 | tr -d '\r')
check "the tray's Status opens the Status window" $?
grep -qxF "1004 Static $TW_E2E_SERVER_ADDR" <<<"$status"
ok=$?
check "Status shows the announced address ($(grep '^1004' <<<"$status"))" $ok
grep -qxF "1005 Static Waiting..." <<<"$status"
check "Status shows 'Waiting...' with no client" $?
wine "$probe" click Status 1
wine "$probe" gone Status 30
check "OK closes the Status window" $?

# A client that is not on the trusted list: the consent prompt asks, with a button per answer,
# while the client's records wait; "Allow once" lets it in, and its stream switch is answered.
ip netns exec "$TW_E2E_PEER_NS" env PYTHONPATH="$here" python3 - "$TW_E2E_SERVER_ADDR" \
  >"$root/client.log" 2>&1 <<'PY' &
import socket, struct, sys
from peer_client import connect, read as read_from
client = connect(sys.argv[1], within=60)
client.settimeout(90)
read = lambda n: read_from(client, n)
print("banner: %r" % read(20))
# Stream off (type 4: system, code 257), held until the answer, then answered with "stopped".
client.sendall(struct.pack("<HHHHHH", 0, 4, 257, 0, 0, 0))
head = read(4)
reply = struct.unpack("<IIII", read(16)) if head == struct.pack("<I", 0x3FFC0) else None
print("reply: %r" % (reply[0] if reply else None,), flush=True)
# Connected until the program ends (its Exit closes the connection).
while client.recv(4096):
    pass
print("closed", flush=True)
PY
client=$!
prompt=$(wine "$probe" find "New device - Tidewhisper" 60 | tr -d '\r')
check "a new client raises the consent prompt" $?
grep -q "^1020 Static .*$TW_E2E_PEER_ADDR.*asks to use this PC" <<<"$prompt"
ok=$?
check "the prompt names the client's address ($(grep '^1020' <<<"$prompt"))" $ok
answers=$(grep -E '^110[0-9] Button' <<<"$prompt" | cut -d' ' -f3- | paste -sd,)
[[ $answers == "&Allow,Allow &listening only,Allow &once,&Deny" ]]
check "its answers: Allow, Allow listening only, Allow once, Deny ($answers)" $?
once=$(grep -E '^110[0-9] Button Allow &once$' <<<"$prompt" | cut -d' ' -f1)
wine "$probe" click "New device - Tidewhisper" "${once:-0}"
for _ in $(seq 300); do
  grep -q "^reply:" "$root/client.log" && break
  sleep 0.1
done
grep -qxF "reply: 10" "$root/client.log"
ok=$?
check "Allow once lets the client in: its stream switch is answered ($(paste -sd' ' "$root/client.log"))" $ok
wine "$probe" gone "New device - Tidewhisper" 10
check "the prompt goes once answered" $?

# Status while the client is connected: its address.
wine "$probe" command "$main" 32866
status=$(wine "$probe" find Status 30 | tr -d '\r')
grep -qxF "1005 Static $TW_E2E_PEER_ADDR" <<<"$status"
ok=$?
check "Status shows the connected client's address ($(grep '^1005' <<<"$status"))" $ok
wine "$probe" click Status 1
wine "$probe" gone Status 30

# Exit (control 1) ends the program through the window's Exit.
wine "$probe" click "$main" 1
for _ in $(seq 200); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$server" 2>/dev/null; then
  check "Exit ends the program within 10 s" 1
else
  wait "$server"
  code=$?
  server=
  check "Exit ends the program, with status 0 (status $code)" $code
fi
wait "$client"
grep -qx "closed" "$root/client.log"
check "the client sees its connection end" $?
# A close asked for while start-up shows its first box (taskkill without /f: WM_CLOSE to the
# program's top-level windows) ends the run then, without the boxes still to come waiting for
# an answer.
wine "$exe" >"$root/second.log" 2>&1 &
server=$!
wine "$probe" find 'Tidewhisper!1002' 60 >/dev/null
check "a second run shows its first start-up box" $?
wine taskkill /im tidewhisper.exe >/dev/null 2>&1
for _ in $(seq 200); do
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if kill -0 "$server" 2>/dev/null; then
  check "taskkill during a start-up box ends the program within 10 s" 1
  cat "$root/second.log"
else
  wait "$server"
  code=$?
  server=
  check "taskkill during a start-up box ends the program, with status 0 (status $code)" $code
fi

if [[ $failures -ne 0 ]]; then
  echo "--- the program's stderr"
  cat "$root/server.log"
fi
echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]

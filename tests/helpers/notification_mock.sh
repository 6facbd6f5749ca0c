#!/usr/bin/env bash
# Runs a command against a mocked desktop notification service on a private session bus:
#   notification_mock.sh COMMAND...
# A session dbus-daemon and python3-dbusmock's notification-daemon template offering actions.
# Both are this script's children and are stopped by their PIDs when the command ends. Exports
# to the command DBUS_SESSION_BUS_ADDRESS (the private bus) and TW_NOTIFY_LOG (the mock's call
# log: one line per call, "<seconds.millis> <Method> <arguments>"). Exits 77 (skipped) when
# dbus-daemon, gdbus or dbusmock is not installed.
set -uo pipefail

python=/usr/bin/python3  # Debian's interpreter, which has the dbusmock module
if ! command -v dbus-daemon >/dev/null || ! command -v gdbus >/dev/null ||
  ! "$python" -c 'import dbusmock' 2>/dev/null; then
  echo "notification_mock: dbus-daemon, gdbus or python3-dbusmock is not installed; skipped" >&2
  exit 77
fi

state=$(mktemp -d /tmp/tw-notify-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$state"
}
trap cleanup EXIT

export DBUS_SESSION_BUS_ADDRESS="unix:path=$state/session_bus_socket"
export TW_NOTIFY_LOG="$state/notify-calls.log"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile \
  2>"$state/bus.log" &
pids+=($!)

"$python" -m dbusmock --template notification_daemon -p '{"capabilities": "body actions"}' \
  -l "$TW_NOTIFY_LOG" >"$state/mock.log" 2>&1 &
pids+=($!)
ready=0
for _ in $(seq 1 100); do
  if gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications \
    -m org.freedesktop.Notifications.GetCapabilities >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.05
done
if [[ $ready -ne 1 ]]; then
  echo "notification_mock: the mocked notification service did not come up" >&2
  cat "$state/bus.log" "$state/mock.log" >&2
  exit 1
fi

"$@"

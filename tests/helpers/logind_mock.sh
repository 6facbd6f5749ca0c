#!/usr/bin/env bash
# Runs a command against a mocked systemd-logind on a private system bus:
#   logind_mock.sh COMMAND...
# A dbus-daemon of the system type and python3-dbusmock's logind template, with the
# ScheduleShutdown method that the template lacks. Both daemons are this script's children and
# are stopped by their PIDs when the command ends. Exports to the command
# DBUS_SYSTEM_BUS_ADDRESS (the private bus), TW_LOGIND_LOG (the mock's call log: one line per
# call, "<seconds.millis> <Method> <arguments>") and TW_LOGIND_STATE (the daemons' folder).
# TW_LOGIND_PARAMETERS, when set, is handed to the template as its parameters (JSON), for
# example '{"CanHibernate": "na"}'.
# Exits 77 (skipped) when dbus-daemon or dbusmock is not installed.
set -uo pipefail

python=/usr/bin/python3  # Debian's interpreter, which has the dbusmock module
if ! command -v dbus-daemon >/dev/null || ! command -v gdbus >/dev/null ||
  ! "$python" -c 'import dbusmock' 2>/dev/null; then
  echo "logind_mock: dbus-daemon, gdbus or python3-dbusmock is not installed; skipped" >&2
  exit 77
fi

state=$(mktemp -d /tmp/tw-logind-XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$state"
}
trap cleanup EXIT

cat >"$state/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$state/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
CONF

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$state/system_bus_socket"
export TW_LOGIND_LOG="$state/logind-calls.log" TW_LOGIND_STATE="$state"

dbus-daemon --config-file="$state/bus.conf" --nofork --nopidfile 2>"$state/bus.log" &
pids+=($!)
ready=0
for _ in $(seq 1 100); do
  if dbus-send --system --dest=org.freedesktop.DBus --print-reply / \
    org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.05
done
if [[ $ready -ne 1 ]]; then
  echo "logind_mock: the private bus did not come up" >&2
  cat "$state/bus.log" >&2
  exit 1
fi

"$python" -m dbusmock --system --template logind -l "$TW_LOGIND_LOG" \
  ${TW_LOGIND_PARAMETERS:+--parameters "$TW_LOGIND_PARAMETERS"} >"$state/mock.log" 2>&1 &
pids+=($!)
ready=0
for _ in $(seq 1 100); do
  if gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 \
    -m org.freedesktop.DBus.Mock.AddMethod org.freedesktop.login1.Manager \
    ScheduleShutdown st '' '' >/dev/null 2>&1; then
    ready=1
    break
  fi
  sleep 0.05
done
if [[ $ready -ne 1 ]]; then
  echo "logind_mock: the mocked logind did not come up" >&2
  cat "$state/mock.log" >&2
  exit 1
fi

"$@"

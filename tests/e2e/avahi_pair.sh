#!/usr/bin/env bash
# Runs a command with multicast DNS on the test's link: an Avahi daemon in this (the server's)
# namespace on the system bus named by DBUS_SYSTEM_BUS_ADDRESS (a private one, such as
# logind_mock.sh makes), and another in the peer namespace (TW_E2E_PEER_NS, from netns_run.sh),
# which answers for the peer's addresses under a host name of its own:
#   avahi_pair.sh COMMAND...
# Each daemon gets a private /run in a mount namespace of its own. Both are this script's
# children and are stopped by their PIDs when the command ends. Exports TW_PEER_LINK_NAME (the
# peer's multicast DNS name, "tw-peer-<pid>.local") to the command. Exits 77 (skipped) when
# avahi-daemon is not installed or the variables are missing.
set -uo pipefail

if ! command -v avahi-daemon >/dev/null || [[ -z "${DBUS_SYSTEM_BUS_ADDRESS:-}" ]] ||
  [[ -z "${TW_E2E_PEER_NS:-}" ]]; then
  echo "avahi_pair: needs avahi-daemon, a private system bus and the peer namespace; skipped" >&2
  exit 77
fi

state=$(mktemp -d /tmp/tw-avahi-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$state"
}
trap cleanup EXIT

# conf NAME HOST INTERFACE DBUS
conf() {
  mkdir -p "$state/$1/run"
  printf '[server]\nhost-name=%s\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=%s\nenable-dbus=%s\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' \
    "$2" "$3" "$4" >"$state/$1/avahi.conf"
}
daemon='mount --bind "$1" /run && mkdir -p /run/avahi-daemon &&
  exec avahi-daemon --no-drop-root --no-chroot --no-rlimits --no-proc-title -f "$2"'

peer_host="tw-peer-$$"
conf server "tw-server-$$" veth-a yes
conf peer "$peer_host" veth-b no
unshare -m sh -c "$daemon" sh "$state/server/run" "$state/server/avahi.conf" \
  >"$state/server.log" 2>&1 &
pids+=($!)
ip netns exec "$TW_E2E_PEER_NS" unshare -m sh -c "$daemon" sh "$state/peer/run" \
  "$state/peer/avahi.conf" >"$state/peer.log" 2>&1 &
pids+=($!)

# Ready once both daemons have claimed their host names; the peer's is not looked up here, so
# that the command's own lookup is the first to cross the link.
ready=0
for _ in $(seq 1 200); do
  if grep -q "Server startup complete" "$state/server.log" 2>/dev/null &&
    grep -q "Server startup complete" "$state/peer.log" 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [[ $ready -ne 1 ]]; then
  echo "avahi_pair: the daemons did not come up" >&2
  cat "$state/server.log" "$state/peer.log" >&2
  exit 1
fi

export TW_PEER_LINK_NAME="$peer_host.local"
"$@"

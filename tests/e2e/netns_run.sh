#!/usr/bin/env bash
# Runs a command inside a network namespace of its own, so that the server under test can listen
# on its fixed port and send its multicast without touching the host's network. The namespace
# gets one Ethernet-type interface (one end of a veth pair) at 10.77.0.1/24; the other end sits
# in a peer namespace at 10.77.0.2/24, where a test can play a remote client or a listener.
# `ip netns exec` mounts the namespace's own sysfs, so the program sees only these interfaces.
#
# Exports TW_E2E_NS, TW_E2E_PEER_NS, TW_E2E_SERVER_ADDR, TW_E2E_PEER_ADDR and TW_E2E_PEER_RANGE
# (the shared network, which the tests' servers trust) to the command.
#
# With --far as the first argument a third namespace sits behind the peer, which routes between
# them: far 10.77.1.2/24 on veth-d, its link to the peer's veth-c at 10.77.1.1/24. A test can set
# veth-d down to play a client whose link drops, while the server's own interface stays as it
# is. Exports TW_E2E_FAR_NS, TW_E2E_FAR_ADDR, TW_E2E_FAR_LINK (veth-d) and TW_E2E_FAR_RANGE as
# well.
#
# Exits 77 (skipped) when namespaces cannot be made here (not root).
set -uo pipefail

far=0
if [[ ${1:-} == --far ]]; then
  far=1
  shift
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "netns_run: needs root to make network namespaces; skipped" >&2
  exit 77
fi

ns="tw-e2e-$$"
peer="tw-e2e-$$-peer"
farns="tw-e2e-$$-far"

cleanup() {
  for space in "$ns" "$peer" "$farns"; do
    # Only our own command's processes can be in these namespaces.
    for pid in $(ip netns pids "$space" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  sleep 0.2
  ip netns del "$ns" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  ip netns del "$farns" 2>/dev/null
}
trap cleanup EXIT

# No duplicate address detection on the test links: an IPv6 address that leaves its tentative
# state is a network change, and a browser that sees one in the middle of loading a page drops
# the requests it has in flight.
no_dad() {
  ip netns exec "$1" sh -c 'for f in all default; do
    echo 0 >/proc/sys/net/ipv6/conf/$f/accept_dad; done' 2>/dev/null
}

# The kernel brings a link's carrier up, and then its IPv6 link-local address, a moment after
# `ip link set up`: the command starts once every link of ours is up with its addresses settled,
# so that nothing of the network changes under it.
settled() {
  local space=$1 link
  shift
  for link in "$@"; do
    ip -n "$space" -o link show "$link" | grep -q "state UP" || return 1
    if [[ -e /proc/sys/net/ipv6 ]] && ! ip netns exec "$space" sh -c \
      "[ \"\$(cat /proc/sys/net/ipv6/conf/$link/disable_ipv6 2>/dev/null)\" = 1 ]"; then
      ip -n "$space" -6 -o addr show dev "$link" scope link | grep -q . || return 1
    fi
  done
  [[ -z $(ip -n "$space" -6 -o addr show tentative) ]]
}
wait_settled() {
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    settled "$@" && return 0
    sleep 0.1
  done
  echo "netns_run: the links of $1 did not settle within 10 s; going on" >&2
}

ip netns add "$ns" && ip netns add "$peer" || exit 77
no_dad "$ns"
no_dad "$peer"
ip -n "$ns" link add veth-a type veth peer name veth-b
ip -n "$ns" link set veth-b netns "$peer"
ip -n "$ns" link set lo up
ip -n "$peer" link set lo up
ip -n "$ns" addr add 10.77.0.1/24 dev veth-a
ip -n "$ns" link set veth-a up
ip -n "$peer" addr add 10.77.0.2/24 dev veth-b
ip -n "$peer" link set veth-b up
ip -n "$ns" route add 224.0.0.0/4 dev veth-a
ip -n "$peer" route add 224.0.0.0/4 dev veth-b

if [[ $far == 1 ]]; then
  ip netns add "$farns" || exit 77
  no_dad "$farns"
  ip -n "$peer" link add veth-c type veth peer name veth-d
  ip -n "$peer" link set veth-d netns "$farns"
  ip -n "$farns" link set lo up
  ip -n "$peer" addr add 10.77.1.1/24 dev veth-c
  ip -n "$peer" link set veth-c up
  ip -n "$farns" addr add 10.77.1.2/24 dev veth-d
  ip -n "$farns" link set veth-d up
  ip netns exec "$peer" sh -c "echo 1 >/proc/sys/net/ipv4/ip_forward"
  ip -n "$farns" route add default via 10.77.1.1
  ip -n "$ns" route add 10.77.1.0/24 via 10.77.0.2
  export TW_E2E_FAR_NS="$farns" TW_E2E_FAR_ADDR=10.77.1.2 TW_E2E_FAR_LINK=veth-d \
    TW_E2E_FAR_RANGE=10.77.1.0/24
fi

wait_settled "$ns" veth-a
if [[ $far == 1 ]]; then
  wait_settled "$peer" veth-b veth-c
  wait_settled "$farns" veth-d
else
  wait_settled "$peer" veth-b
fi

export TW_E2E_NS="$ns" TW_E2E_PEER_NS="$peer" TW_E2E_SERVER_ADDR=10.77.0.1 TW_E2E_PEER_ADDR=10.77.0.2 \
  TW_E2E_PEER_RANGE=10.77.0.0/24
ip netns exec "$ns" "$@"
status=$?
exit $status

#!/bin/bash
# Inside a sandbox with --net: only lo, up; veth pairs and bridges can be made.
set -eu
fail() { echo "FAIL: $*" >&2; exit 1; }

links=$(ip -o link show | awk -F': ' '{print $2}')
[[ $links == lo ]] || fail "a fresh namespace has only lo, got: $links"
ip -o link show lo | grep -q '<LOOPBACK,UP' || fail "lo is not up"

ip link add veth0 type veth peer name veth1
ip link add br0 type bridge
ip link set veth0 master br0
for l in veth0 veth1 br0; do ip link set "$l" up; done
ip -o link show veth0 | grep -q 'master br0' || fail "veth0 not in br0"
ip -o link show veth1 >/dev/null || fail "no veth1"
echo "net ok"

#!/bin/bash
# Inside a sandbox: usb-hotplug sends the device manager's event to usbcamd's
# socket; socat stands in for usbcamd and keeps each datagram.
set -u
. "$PDU_SOURCE_DIR/tests/kit/e2ekit.sh"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
expect() { [[ $2 == "$3" ]] || fail "$1: got '$2', want '$3'"; }
# whole FILE: the request's 372 bytes are in FILE.
whole() { [[ $(stat -c %s "$1" 2>/dev/null) == 372 ]]; }

out=$(env -u ACTION MDEV=video0 usb-hotplug)
expect "status without ACTION" "$?" 1
expect "text without ACTION" "$out" "Didn't found ACTION and MDEV variables in ENV"
out=$(env -u MDEV ACTION=add usb-hotplug)
expect "status without MDEV" "$?" 1

# One datagram per event: ACTION, then the request's type and device name.
n=0
while read -r action want; do
    n=$((n + 1))
    rm -f /tmp/usbd.sock
    socat -u UNIX-RECV:/tmp/usbd.sock CREATE:/tmp/event$n &
    socat=$!
    kit_wait 30 test -S /tmp/usbd.sock
    ACTION=$action MDEV=video0 usb-hotplug
    expect "status of $action" "$?" 0
    kit_wait 30 whole /tmp/event$n
    kill "$socat" 2>/dev/null
    wait "$socat" 2>/dev/null
    expect "size of the $action request" "$(stat -c %s /tmp/event$n)" 372
    expect "type of the $action request" "$(od -An -tu4 -N4 /tmp/event$n | tr -d ' ')" "$want"
    expect "device of the $action request" "$(dd if=/tmp/event$n bs=1 skip=4 count=7 2>/dev/null | od -An -c | tr -s ' ')" \
        " v i d e o 0 \\0"
done <<'CASES'
remove 1
add 0
change 1
CASES

exit $failed

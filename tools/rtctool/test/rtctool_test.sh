#!/bin/bash
# Inside a sandbox: rtctool writes the correction of pdusim's clock chip.
set -u
. "$PDU_SOURCE_DIR/tests/kit/e2ekit.sh"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
expect() { [[ $2 == "$3" ]] || fail "$1: got '$2', want '$3'"; }
correction() { pdusimctl rtc correction; }

pdusim -s "$PDU_SOURCE_DIR/sim/pdusim/scenarios/default.json" >/dev/null 2>&1 &
kit_wait 30 pdusimctl rtc >/dev/null 2>&1

# arguments | output | status | correction afterwards
while IFS='|' read -r args want status chip; do
    out=$(rtctool $args)
    st=$?
    expect "output of '$args'" "$out" "$want"
    expect "status of '$args'" "$st" "$status"
    expect "chip after '$args'" "$(correction)" "ok $chip"
done <<'CASES'
setcorrection 0x10|RTC correction set: 0x10|0|16
setcorrection|RTC correction set: 0x3F|0|63
setcorrection 010|RTC correction set: 0x08|0|8
setcorrection 5|RTC correction set: 0x05|0|5
|Wrong rtctool usage|1|5
correction 7|Wrong rtctool arg|1|5
setcorrection 12abc|Wrong correction value: 12abc|1|5
CASES

pdusimctl rtc state absent >/dev/null
expect "no chip" "$(rtctool setcorrection 1)" "Can't open RTC /dev file"
rtctool setcorrection 1 >/dev/null
expect "status without a chip" "$?" 1
pdusimctl rtc state fail >/dev/null
expect "failing chip" "$(rtctool setcorrection 1)" "Can't set RTC correction, err: Input/output error"
pdusimctl rtc state ok >/dev/null
expect "chip kept its value" "$(correction)" "ok 5"

exit $failed

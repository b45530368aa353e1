#!/bin/bash
# The service list a delivered controller holds (pdufactory writes it with
# libcommon's setDefaultServices): the real supervisor starts the services of
# it that are built and logs "not found on PATH" for the rest; the boot
# console is set beside it.
set -u
. "$PDU_SOURCE_DIR/tests/kit/e2ekit.sh"
log=/run/sandbox/syslog.log
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

pdufactory >/dev/null || { echo "FAIL: pdufactory" >&2; exit 1; }
[[ $(fw_printenv -n console) == tty0,115200 ]] || fail "console: $(fw_printenv console)"
[[ $(fw_printenv -n console_off) == tty0,115200 ]] || fail "console_off: $(fw_printenv console_off)"

supervisor &
sup=$!
names=$(python3 -c 'import json; print(" ".join(m["name"] for m in json.load(open("/home/system/settings/pdu.json"))["config"]["modules"]))')
[[ $names == "/usr/sbin/snmpd inputd pingwatchd relayd extdevd guardd shiftregd webd ledd maild" ]] || fail "list: $names"
# Every module gets its line, in list order (each waits for the one before).
kit_wait 120 grep -qE "supervisor: (started maild pid|Can't start maild: not found on PATH)" "$log"
for n in $names; do
    b=${n##*/}
    if [[ $n == /* && -x $n ]] || [[ -x $PDU_BUILD_DIR/bin/$b ]]; then
        grep -q "supervisor: started $b pid" "$log" || fail "$n not started"
    else
        grep -q "supervisor: Can't start $n: not found on PATH" "$log" || fail "no line for $n, which is not built"
    fi
done
kill -INT "$sup"
wait "$sup"
[[ $failed == 0 ]] && echo "default list ok"
exit $failed

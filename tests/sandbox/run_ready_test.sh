#!/bin/bash
# sim/run on the build under test (make test's: the sanitizer build) up to
# its ready line, with snmpd and the agent module among the services: snmpd
# answers through its forwarded port, the hints of the summary name the host
# ports in use, and SIGINT (Ctrl-C) stops everything with exit status 0, so
# no sanitizer report came from any process inside.
set -uo pipefail

src=${PDU_SOURCE_DIR:?}
build=${PDU_BUILD_DIR:?}
. "$src/tests/kit/e2ekit.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/pdu-runready.XXXXXX")
run_pid=
cleanup() {
    [[ -n $run_pid ]] && kill -KILL -- "-$run_pid" 2>/dev/null
    [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- sim/run output"; cat "$work/out" 2>/dev/null
    echo "--- summary"; cat "$work/state/summary" 2>/dev/null
    echo "--- syslog"; grep -v 'sandbox log mark' "$work/state/syslog.log" 2>/dev/null | tail -n 60
    echo "--- run.log"; tail -n 40 "$work/state/run.log" 2>/dev/null
    exit 1
}

# Generous: a slow machine only makes the test wait.
wait_for() {
    local what=$1
    shift
    kit_wait 180 "$@" || fail "no $what"
}

command -v snmpd >/dev/null && command -v snmpget >/dev/null || { echo "snmpd or snmpget missing"; exit 1; }

cat >"$work/ports" <<'PORTS'
0 161/udp lib/libVarnoAutomation.so SNMP | snmpget -v2c -c public 127.0.0.1:{port} .1.3.6.1.2.1.1.1.0
PORTS
grep '"name":"/usr/sbin/snmpd"' "$src/sim/run.d/services" >"$work/services"

PDU_RUN_PORTS=$work/ports PDU_RUN_SERVICES=$work/services PDU_RUN_STATE=$work/state \
    setsid "$src/sim/run" "$build" >"$work/out" 2>&1 </dev/null &
run_pid=$!

wait_for "ready line" grep -q "^pdu run: up: snmpd; SNMP 127.0.0.1:[0-9]*; details " "$work/out"
udp=$(awk '$2 == "161/udp" { print $1 }' "$work/state/forward/ready")
[[ $udp =~ ^[0-9]+$ ]] || fail "no host port for 161/udp"

export SNMP_PERSISTENT_DIR=$work/snmp HOME=$work
snmp_answers() { snmpget -v2c -c public -t "$(kit_bound 2)" -r 0 "127.0.0.1:$udp" .1.3.6.1.2.1.1.1.0 2>/dev/null | grep -q STRING; }
wait_for "snmpd's answer through 127.0.0.1:$udp" snmp_answers

# Hints with the ports in use: the port table's and the SNMP note's.
grep -qF "(snmpget -v2c -c public 127.0.0.1:$udp .1.3.6.1.2.1.1.1.0)" "$work/state/summary" || fail "port table hint"
grep -qF "snmpwalk -v2c -c public 127.0.0.1:$udp " "$work/state/summary" || fail "SNMP note"
grep -q "{port}" "$work/state/summary" && fail "a hint without its port"

kill -INT -- "-$run_pid"
stopped() { ! kill -0 "$run_pid" 2>/dev/null; }
kit_wait 60 stopped || fail "sim/run still running after SIGINT"
wait "$run_pid"
rc=$?
run_pid=
((rc == 0)) || fail "sim/run exit status $rc"
echo "sim/run on $build: ready with snmpd, hints with the ports in use, stopped cleanly"

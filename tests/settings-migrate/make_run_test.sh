#!/bin/bash
# `make run` with PDU_RUN_FROM, on the host: the tree of 3.0.0 laid over the
# factory's files is migrated by the start hook before the services start;
# relayd and webd then run on the migrated settings. With the running
# software at 3.5.0 the last step waits, and a start on the same state with
# the build's version finishes it.
set -uo pipefail

src=${PDU_SOURCE_DIR:?}
build=${PDU_BUILD_DIR:?}
. "$src/tests/kit/e2ekit.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/pdu-migrate-run.XXXXXX")
run_pid=
cleanup() {
    [[ -n $run_pid ]] && kill -KILL -- "-$run_pid" 2>/dev/null
    [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- sim/run output"; cat "$work/out" 2>/dev/null
    echo "--- summary"; cat "$state/summary" 2>/dev/null
    echo "--- syslog"; grep -v 'sandbox log mark' "$state/syslog.log" 2>/dev/null | tail -n 80
    exit 1
}

wait_for() {
    local what=$1
    shift
    kit_wait 120 "$@" || fail "no $what"
}

# start STATE [VAR=VALUE...]: sim/run in its own process group until "up".
start() {
    state=$1
    shift
    : >"$work/out"
    env "$@" PDU_RUN_PORTS="$work/ports" PDU_RUN_SERVICES="$work/services" PDU_RUN_STATE="$state" \
        setsid "$src/sim/run" "$build" >"$work/out" 2>&1 </dev/null &
    run_pid=$!
    wait_for "up line" grep -q "^pdu run: up: " "$work/out"
}

stop() {
    kill -INT -- "-$run_pid"
    kit_wait 60 stopped || fail "sim/run still running after SIGINT"
    wait "$run_pid" || fail "sim/run exit status $?"
    run_pid=
}

stopped() { ! kill -0 "$run_pid" 2>/dev/null; }
inside() { "$state/enter" "$@"; }

cat >"$work/ports" <<'PORTS'
0 80/tcp bin/webd web | http
PORTS
grep -E '^bin/(relayd|webd) ' "$src/sim/run.d/services" >"$work/services"

# Forward from 3.0.0 on the build's software.
start "$work/a" PDU_RUN_FROM=3.0.0
grep -q "migration:  3.0.0 -> 3.6.0 done; need_to_migrate cleared" "$state/summary" || fail "summary"
[[ -z $(inside fw_printenv -n need_to_migrate 2>/dev/null) ]] || fail "need_to_migrate still set"
grep -q "SETTINGSMIGRATE: migrating to 3.1.0 SW..." "$state/syslog.log" || fail "no step 3.1.0"
wait_for "webd and relayd" grep -q "supervisor: started webd pid" "$state/syslog.log"
port=$(awk '$2 == "80/tcp" { print $1 }' "$state/forward/ready")
curl -sf -c "$work/jar" -o /dev/null -d 'login=admin&password=pdu-admin1' "http://127.0.0.1:$port/signin.fcgi" ||
    fail "sign-in"
time=$(curl -sf -b "$work/jar" "http://127.0.0.1:$port/time.fcgi")
[[ $time == *'"timezone":3'* ]] || fail "time zone: $time"
sntp=$(curl -sf -b "$work/jar" "http://127.0.0.1:$port/protocols/sntp.fcgi")
[[ $sntp == '{"enable":true,"server":"pool.example"}' ]] || fail "time server: $sntp"
# relayd runs the banks of the parameters the migration wrote.
banks=$(inside python3 -c 'import json; print(json.load(open("/tmp/misc/model-params.json"))["bank"])')
report_banks() { inside reportfixture dump relays 2>/dev/null | grep -q "\"bankNum\":[[:space:]]*$banks,"; }
wait_for "relays report of $banks banks" report_banks
grep -qE "missed heartbeat|exited status" "$state/syslog.log" && fail "a service failed"
stop

# On 3.5.0 the 3.6.0 step waits; the next start on 3.6.0 finishes it.
start "$work/b" PDU_RUN_FROM=3.0.0 PDU_RUN_SWREVISION=3.5.0
grep -q "migration:  3.0.0 -> 3.6.0 postponed at checkpoint 3.3.0" "$state/summary" || fail "summary of the postponement"
[[ $(inside fw_printenv -n need_to_migrate) == 1 ]] || fail "need_to_migrate not 1"
inside test -e /home/system/settings/TZ && fail "3.6.0 step ran on 3.5.0"
stop
start "$work/b"
grep -q "migration:  3.0.0 -> 3.6.0 done; need_to_migrate cleared" "$state/summary" || fail "summary of the finish"
grep -q "SETTINGSMIGRATE: Found migration checkpoint in u-boot: 3.3.0" "$state/syslog.log" || fail "checkpoint not used"
[[ -z $(inside fw_printenv -n need_to_migrate 2>/dev/null) ]] || fail "need_to_migrate still set"
[[ -z $(inside fw_printenv -n migration_checkpoint 2>/dev/null) ]] || fail "checkpoint still set"
[[ $(inside cat /home/system/settings/TZ) == UTC-3 ]] || fail "no time zone file"
stop
echo "make run migration ok"

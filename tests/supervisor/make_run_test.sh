#!/bin/bash
# `make run` end to end, on the host: sim/run with a probe service that
# listens on port 80 of the sandbox, reached through a forwarded host port;
# then SIGINT to the whole process group, as Ctrl-C sends it, must bring
# everything down with exit status 0.
set -uo pipefail

src=${PDU_SOURCE_DIR:?}
build=${PDU_BUILD_DIR:?}
. "$src/tests/kit/e2ekit.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/pdu-runtest.XXXXXX")
run_pid=
cleanup() {
    [[ -n $run_pid ]] && kill -KILL -- "-$run_pid" 2>/dev/null
    [[ -n ${KEEP_WORK:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- sim/run output"; cat "$work/out" 2>/dev/null
    echo "--- syslog"; cat "$work/state/syslog.log" 2>/dev/null
    exit 1
}

# Generous: a slow machine only makes the test wait.
wait_for() {
    local what=$1
    shift
    kit_wait 60 "$@" || fail "no $what"
}
stopped() { ! kill -0 "$run_pid" 2>/dev/null; }

probe_answers() {
    local line=
    exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null || return 1
    read -r -t "$(kit_bound 5)" line <&3
    exec 3<&-
    [[ $line == hbprobe ]]
}

cat >"$work/ports" <<'PORTS'
0 80/tcp bin/hbprobe probe | none
0 81/tcp bin/not-built-here nothing | none
PORTS
cat >"$work/services" <<'LIST'
bin/hbprobe  {"name":"hbprobe","enabled":true,"hb":2,"config":"--period 0.05 --listen 80"}
bin/not-built-here  {"name":"not-built-here","enabled":true,"hb":2,"config":{}}
LIST

# Own process group (setsid), so the test can play the terminal's Ctrl-C.
PDU_RUN_PORTS=$work/ports PDU_RUN_SERVICES=$work/services PDU_RUN_STATE=$work/state \
    PDU_RUN_RESTART_S=0.2 setsid "$src/sim/run" "$build" >"$work/out" 2>&1 </dev/null &
run_pid=$!

wait_for "forwarded port" test -s "$work/state/forward/ready"
port=$(awk '$2 == "80/tcp" { print $1 }' "$work/state/forward/ready")
[[ $port =~ ^[0-9]+$ ]] || fail "no host port for 80/tcp"
wait_for "start of hbprobe" grep -qs "daemon.info supervisor: started hbprobe pid" "$work/state/syslog.log"
wait_for "answer through 127.0.0.1:$port" probe_answers
wait_for "up line" grep -q "^pdu run: up: hbprobe; probe 127.0.0.1:$port; details " "$work/out"
grep -q "not built: not-built-here" "$work/state/summary" || fail "summary names no unbuilt service"
grep -q "81/tcp" "$work/state/forward/ready" && fail "port of a program not built forwarded"
[[ $(grep -c . "$work/out") == 1 ]] || fail "more than one line before the stop"
# With webd built, the update daemon behind its firmware routes runs too.
if [[ -x $build/bin/webd ]]; then
    grep -qs "^S80swupdate start" "$work/state/standins.log" || fail "the update daemon was not started"
    grep -q "updates:    SWUpdate daemon" "$work/state/summary" || fail "summary names no update daemon"
fi

kill -INT -- "-$run_pid"
kit_wait 60 stopped || fail "sim/run still running after SIGINT"
wait "$run_pid"
rc=$?
run_pid=
((rc == 0)) || fail "sim/run exit status $rc"
grep -q "daemon.info hbprobe: Finished" "$work/state/syslog.log" || fail "hbprobe did not finish"
grep -q "supervisor: all services stopped" "$work/state/syslog.log" || fail "supervisor did not stop cleanly"
probe_answers && fail "port $port still answers after the stop"

# The system as `make run` starts it, on its fresh state: every service of the
# list starts on the first try (none ends or misses a heartbeat until the
# last has started and SNMP answers), and a controller nobody has named yet
# tells its model as sysName. The heartbeats and warm-ups are the board's
# own, stretched only by the machine's slowness as measured now, not by the
# kit's floor for beats: on a calm machine a service that posts later than
# its figure is caught.
if [[ -x $build/bin/relayd && -x $build/bin/webd && -e $build/lib/libVarnoAutomation.so ]] && command -v snmpget >/dev/null; then
    grep -vE '^(8080|8443|2222|2323|1502|1161|8554) ' "$src/sim/run.d/ports" >"$work/ports"
    echo "0 161/udp lib/libVarnoAutomation.so SNMP | snmpget" >>"$work/ports"
    # The list of `make run`; the host's snmpd loads a sanitizer build of the
    # module only with the sanitizer's run-time preloaded (as tests/snmp do).
    python3 - "$src/sim/run.d/services" "$build" "$src/tests/snmp/lsan.supp" >"$work/services" <<'PY'
import json, subprocess, sys
services, build, supp = sys.argv[1:]
ldd = subprocess.run(["ldd", build + "/lib/libVarnoAutomation.so"], capture_output=True, text=True).stdout
for line in open(services):
    needs, _, module = line.strip().partition(" ")
    if module.strip().startswith("{") and "snmpd" in module and "libasan" in ldd:
        entry = json.loads(module)
        libs = [subprocess.run(["gcc", "-print-file-name=" + n], capture_output=True, text=True).stdout.strip()
                for n in ("libasan.so", "libubsan.so")]
        entry["env"] += [{"key": "LD_PRELOAD", "val": ":".join(libs)},
                         {"key": "LSAN_OPTIONS", "val": "suppressions=\"%s\":malloc_context_size=2:print_suppressions=0:"
                                                        "log_path=/run/sandbox/sanitizer/report" % supp}]
        line = needs + " " + json.dumps(entry, separators=(",", ":"))
    print(line.rstrip())
PY
    # Emptied here, not only by the background job's redirection: until that
    # job runs, the wait below would find the first run's up line in it.
    : >"$work/out"
    scale=$(kit_slowness_now)
    PDU_RUN_BEAT_SCALE=$scale PDU_RUN_PORTS=$work/ports PDU_RUN_SERVICES=$work/services PDU_RUN_STATE=$work/full \
        setsid "$src/sim/run" "$build" >"$work/out" 2>&1 </dev/null &
    run_pid=$!
    # Every service of the list is started before the up line; the slowest
    # (ASan) builds on a loaded machine take minutes.
    told() { grep -qE "^pdu run: (up: |not up)" "$work/out"; }
    kit_wait 240 told
    grep -q "^pdu run: up: " "$work/out" || fail "the full system did not come up"
    model=$("$work/full/enter" head -c 20 /tmp/misc/model)
    sysname() {
        "$work/full/enter" snmpget -v2c -c public -Oqv -t "$(kit_bound 2)" -r 1 127.0.0.1 1.3.6.1.2.1.1.5.0 2>/dev/null
    }
    named() { [[ -n $(sysname) ]]; }
    kit_wait 60 named
    [[ $(sysname) == "\"$model\"" || $(sysname) == "$model" ]] || fail "sysName '$(sysname)' is not the model '$model'"
    grep -E "supervisor: .*(exited status|killed by signal|missed heartbeat)" "$work/full/syslog.log" &&
        fail "a service did not start on the first try (the board's beats times $scale)"
    grep -E "PINGWDG.*Init error|Can't load info settings|Can't load LAN config" "$work/full/syslog.log" &&
        fail "a fresh controller's missing settings taken for errors"
    kill -INT -- "-$run_pid"
    kit_wait 60 stopped
    wait "$run_pid"
    rc=$?
    run_pid=
    ((rc == 0)) || fail "the full sim/run exit status $rc"
    echo "the full system started at the board's beats times $scale"
fi
echo "make run: started, forwarded and stopped cleanly"

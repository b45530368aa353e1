#!/bin/bash
# Inside a sandbox: locktest holds the relays report's writer lock, so a
# writer (reportfixture) waits on it for its deadline and then leaves its
# update out (logged once); once locktest has got SIGINT a write goes through.
set -u
. "$PDU_SOURCE_DIR/tests/kit/e2ekit.sh"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
log=/run/sandbox/syslog.log

# waitFor DESCRIPTION COMMAND...: until COMMAND succeeds, at most the kit's
# bound of 30 s.
waitFor() {
    local what=$1
    shift
    kit_wait 30 "$@" && return 0
    fail "$what"
    return 1
}
# Lock records of the relays lock file in /proc/locks (waiters have "->").
lockLines() {
    local ino
    ino=$(stat -c %i /run/pdu/locks/report-198.lock 2>/dev/null) || return 1
    grep -E ":$ino " /proc/locks
}
held() { lockLines | grep -v -- '->' | grep -q WRITE; }
logged() { [[ $(grep -c "daemon.info LOCKT: $1" "$log") -ge $2 ]]; }

# Fewer than two arguments: no lock, ends at once.
locktest onlytag
[[ $? -ne 0 ]] || fail "one argument accepted"
[[ ! -e /run/pdu/locks/report-198.lock ]] || fail "one argument opened the locks"

locktest LOCKT test4 &
lt=$!
waitFor "locktest takes the writer lock" held
waitFor "start line" logged "lock test started" 1

echo '{"report":"relays","pdu":[{"name":"Locked"}]}' | reportfixture write - 2>/dev/null &&
    fail "the writer went past a held lock"
waitFor "the left-out update logged" grep -q "Can't lock the relays report in time, this update is left out" "$log"
reportfixture dump relays | grep -q '"Locked"' && fail "the report was written under a held lock"

kill -INT "$lt"
wait "$lt"
[[ $? -eq 0 ]] || fail "locktest status after SIGINT"
echo '{"report":"relays","pdu":[{"name":"Locked"}]}' | reportfixture write - || fail "the writer failed after the lock went"
reportfixture dump relays | grep -q '"Locked"' || fail "the report was not written"
waitFor "signal line" logged "Signal 2 received" 1

# A test that takes no lock still waits for SIGINT, and the writer goes through.
locktest LOCKT test11 &
lt=$!
waitFor "test11 started" logged "lock test started" 2
echo '{"report":"relays","pdu":[{"name":"Free"}]}' | reportfixture write - || fail "writer blocked by test11"
kill -0 "$lt" 2>/dev/null || fail "test11 did not wait"
kill -INT "$lt"
wait "$lt" || fail "test11 status"

exit $failed

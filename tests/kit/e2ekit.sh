# What the shell tests share (sourced: . "$PDU_SOURCE_DIR/tests/kit/e2ekit.sh"):
# their bounds, stretched by the machine's slowness as e2ekit.py takes it, so
# a crowded machine makes a test wait longer instead of fail.

# Taken once; the programs the test starts inherit it.
if [[ -z ${PDU_TEST_SLOWNESS:-} ]]; then
    PDU_TEST_SLOWNESS=$(python3 "$(dirname "${BASH_SOURCE[0]}")/e2ekit.py" slowness) || PDU_TEST_SLOWNESS=1
fi
export PDU_TEST_SLOWNESS

# The processors the test may run on (its affinity, taskset's).
KIT_PROCESSORS=$(nproc 2>/dev/null || echo 1)

# kit_slowness_now: the slowness as the machine runs now: the figure taken at
# the start, or the load per processor now when that is higher (at most 10).
kit_slowness_now() {
    awk -v f="$PDU_TEST_SLOWNESS" -v p="$KIT_PROCESSORS" '{
        split($4, r, "/"); l = $1; if (r[1] - 1 > l) l = r[1] - 1
        l = l / (p > 0 ? p : 1); if (l > 10) l = 10
        print (l > f) ? l : f }' /proc/loadavg 2>/dev/null || echo "$PDU_TEST_SLOWNESS"
}

# kit_bound SECONDS: a bound that holds on a calm machine, stretched by the
# slowness now (whole seconds, rounded up).
kit_bound() {
    awk -v s="$1" -v f="$(kit_slowness_now)" 'BEGIN { b = s * f; printf "%d\n", (b == int(b)) ? b : int(b) + 1 }'
}

# kit_wait SECONDS COMMAND...: runs COMMAND until it succeeds (true) or
# kit_bound SECONDS pass (false).
kit_wait() {
    local end=$((SECONDS + $(kit_bound "$1")))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.1
    done
}

# kit_beat SECONDS: a time a test gives a program to keep for its whole life
# (a heartbeat, a warm-up) that holds on a calm machine, stretched by the
# slowness now and at least twice (e2ekit.py's beat()).
kit_beat() {
    awk -v s="$1" -v f="$(kit_slowness_now)" 'BEGIN { if (f < 2) f = 2; printf "%g\n", s * f }'
}

# A system `sim/run` starts for a test: its services' heartbeats and its
# wait for them to come up stretched as the tests stretch them.
export PDU_RUN_BEAT_SCALE=${PDU_RUN_BEAT_SCALE:-$(kit_beat 1)}
export PDU_RUN_UP_TIMEOUT=${PDU_RUN_UP_TIMEOUT:-$(kit_bound 180)}

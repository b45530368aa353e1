# What the shell tests share (sourced: . "$PDU_SOURCE_DIR/tests/kit/e2ekit.sh"):
# their bounds, stretched by the machine's slowness as e2ekit.py takes it, so
# a crowded machine makes a test wait longer instead of fail.

# Taken once; the programs the test starts inherit it.
if [[ -z ${PDU_TEST_SLOWNESS:-} ]]; then
    PDU_TEST_SLOWNESS=$(python3 "$(dirname "${BASH_SOURCE[0]}")/e2ekit.py" slowness) || PDU_TEST_SLOWNESS=1
fi
export PDU_TEST_SLOWNESS

# kit_bound SECONDS: a bound that holds on a calm machine, stretched (whole
# seconds, rounded up).
kit_bound() {
    awk -v s="$1" -v f="$PDU_TEST_SLOWNESS" 'BEGIN { b = s * f; printf "%d\n", (b == int(b)) ? b : int(b) + 1 }'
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

#!/bin/bash
# The sandbox seen from the host: exit status, state folder, nothing reaching
# the host, two sandboxes at once keeping apart, and stopping on a signal
# with nothing left behind.
set -u
. "$PDU_SOURCE_DIR/tests/kit/e2ekit.sh"
sandbox=$PDU_SOURCE_DIR/sim/sandbox
build=$PDU_BUILD_DIR
work=$(mktemp -d)
export TMPDIR=$work
trap 'rm -rf "$work"' EXIT
failed=0
passed=0

ok() { passed=$((passed + 1)); }
bad() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }
expect() {  # expect WHAT ACTUAL WANTED
    if [[ $2 == "$3" ]]; then ok; else bad "$1: got '$2', want '$3'"; fi
}
sbx() { "$sandbox" --build "$build" "$@"; }

# Waits (bounded) until a file holds a line matching a pattern.
wait_for_line() {
    kit_wait 20 grep -q -- "$2" "$1" 2>/dev/null
}

# --- exit status is the command's; own failures are 125-127
while read -r want cmd; do
    sbx -- sh -c "$cmd" 2>/dev/null
    expect "status of '$cmd'" "$?" "$want"
done <<'CASES'
0 true
7 exit 7
130 kill -INT $$
CASES
sbx -- no-such-program-here 2>/dev/null
expect "status of a missing program" "$?" "127"

# --- state folder: fresh one gone after success, kept and named after failure
mkdir "$work/t1"
TMPDIR=$work/t1 sbx -- true
expect "fresh state folder removed after success" "$(ls "$work/t1")" ""
msg=$(TMPDIR=$work/t1 sbx -- false 2>&1)
kept=$(ls -d "$work"/t1/pdu-sandbox.* 2>/dev/null)
if [[ -n $kept && $msg == *"$kept"* ]]; then ok; else bad "failed run keeps and names its state folder: '$msg'"; fi
msg=$(TMPDIR=$work/t1 sbx --keep -- true 2>&1)
expect "--keep keeps it" "$(ls -d "$work"/t1/pdu-sandbox.* | wc -l)" "2"
sbx --dir "$work/state" -- sh -c 'logger -t PROBE -p daemon.err "in the log"; echo x >/run/sandbox/mine'
wait_for_line "$work/state/syslog.log" "daemon.err PROBE: in the log" && ok || bad "--dir log after the run: $(cat "$work/state/syslog.log")"
expect "--dir folder is /run/sandbox" "$(cat "$work/state/mine")" "x"

# --- nothing written inside reaches the host, whatever the host holds (a
# host with a web server has /var/www; one without has none): the system's
# own folders and any other host folder a service may write to are
# writable inside; the top of the tree is not.
marker=sbx-host-test-$$
private=(/home/system /tmp /var/www /run /dev /dev/shm)
hosts=()
for d in /usr/bin /usr/sbin /usr/lib /var /var/lib /var/log /var/tmp /etc /opt /srv /root /home; do
    [[ -d $d && ! -L $d ]] && hosts+=("$d")
done
sbx -- sh -c "for d in ${private[*]} ${hosts[*]}; do echo x >\$d/$marker || exit 1; done" 2>/dev/null
expect "writable inside" "$?" "0"
sbx -- sh -c "echo x >/$marker" 2>/dev/null
expect "/ read-only inside" "$?" "2"
for d in "${private[@]}" "${hosts[@]}" ""; do
    [[ -e $d/$marker ]] && { bad "${d:-}/$marker reached the host"; rm -f "$d/$marker"; } || ok
done

# --- the simulated cameras' USB devices go below /sys/devices/platform: it
# takes new folders inside, shows the host's entries and keeps them from the
# host, both where the kernel takes an overlay over sysfs and on the way of
# kernels that refuse one (forced by PDU_SANDBOX_NO_SYSFS_OVERLAY), and the
# sandbox says nothing about it
platform=/sys/devices/platform
if [[ -d $platform ]]; then
    host_list=$(ls "$platform")
    for forced in "" 1; do
        what="sysfs platform folder${forced:+ (no overlay)}"
        out=$(PDU_SANDBOX_NO_SYSFS_OVERLAY=$forced sbx -- sh -c "mkdir -p $platform/$marker/usb1 && echo 1 >$platform/$marker/usb1/devpath &&
            cat $platform/$marker/usb1/devpath && ls $platform | grep -vx $marker &&
            awk '\$5 == \"$platform\" { for (i = 6; \$i != \"-\"; i++); print \$(i + 1) }' /proc/self/mountinfo | tail -n 1" 2>"$work/sysfs.err")
        status=$?
        expect "$what: status" "$status" "0"
        expect "$what: nothing said" "$(cat "$work/sysfs.err")" ""
        read -r first <<<"$out"
        expect "$what: new entry written" "$first" "1"
        listed=$(sed -e 1d -e '$d' <<<"$out")
        expect "$what: host entries shown" "$listed" "$host_list"
        [[ -n $forced ]] && expect "$what: kind" "$(tail -n 1 <<<"$out")" "tmpfs"
        [[ -e $platform/$marker ]] && bad "$what: $platform/$marker reached the host" || ok
    done
fi

# --- two sandboxes at once never see each other's queues, segments, semaphores, files
coproc HOLD { sbx -- sandbox_probe hold; }
read -r -t "$(kit_bound 30)" word key <&"${HOLD[0]}"
expect "first sandbox holds its objects" "$word" "ready"
sbx -- sandbox_probe absent "$key"
expect "second sandbox sees none of them" "$?" "0"
hold_pid=$HOLD_PID
eval "exec ${HOLD[1]}>&-"
wait "$hold_pid"
expect "first sandbox kept its own objects" "$?" "0"

# --- a sandbox that spends its whole queue budget leaves the next its own
# (run as root where the launcher's owner ids exist: an ordinary user's
# sandboxes share that user's budget)
owner_ids_mapped() {
    python3 -c 'import sys
want = (0x60000000, 0x60000000 + 4194304)
rows = [tuple(map(int, l.split())) for l in open("/proc/self/uid_map")]
sys.exit(0 if any(i <= want[0] and want[1] <= i + n for i, _, n in rows) else 1)'
}
if [[ $(id -u) == 0 ]] && owner_ids_mapped; then
    coproc FILL { sbx -- sandbox_probe fill; }
    read -r -t "$(kit_bound 30)" word bytes <&"${FILL[0]}"
    expect "first sandbox spends its budget" "$word" "full"
    sbx -- sandbox_probe budget
    expect "second sandbox has a budget of its own (the first took $bytes bytes)" "$?" "0"
    fill_pid=$FILL_PID
    eval "exec ${FILL[1]}>&-"
    wait "$fill_pid"
    expect "first sandbox ends well" "$?" "0"
fi

# --- a signal stops the command and everything it started; nothing outlives the sandbox
for sig in INT TERM; do
    token=$((RANDOM * 1000 + 4242))
    rm -rf "$work/sig"
    # One child ignores both signals, so the sandbox has to kill it. The mark
    # is made by the shell itself: a SIGINT that reaches bash while it waits
    # for a foreground child (touch) is taken as handled by that child, and
    # bash would go on into the wait.
    "$sandbox" --build "$build" --dir "$work/sig" -- bash -c "sh -c 'trap \"\" INT TERM; exec sleep $token' & sleep $((token + 1)) & : >/run/sandbox/started; wait" &
    pid=$!
    kit_wait 20 test -e "$work/sig/started"
    kill -"$sig" "$pid"
    wait "$pid"
    status=$?
    expect "SIG$sig ends the sandbox" "$((status > 128))" "1"
    left=$(pgrep -f "sleep $token|sleep $((token + 1))")
    expect "no process left after SIG$sig" "$left" ""
done

# Ctrl-C on a terminal reaches the command straight from the terminal.
token=$((RANDOM * 1000 + 4343))
rm -rf "$work/tty"
status=$(python3 - "$sandbox" "$build" "$work/tty" "$token" "$(kit_bound 120)" <<'PY'
import os, pty, sys, time
sandbox, build, state, token, bound = sys.argv[1:]
pid, fd = pty.fork()
if pid == 0:
    # The foreground command marks its start and becomes the sleep by exec:
    # a Ctrl-C at any moment after the mark meets the one process that holds
    # the foreground (a shell that forked its sleep after the mark could take
    # the signal between the fork and its wait, and wait for ever).
    os.execv(sandbox, [sandbox, "--build", build, "--dir", state, "--", "bash", "-c",
                       f"sleep {token} & exec sh -c 'touch /run/sandbox/started; exec sleep {int(token) + 1}'"])
# A Ctrl-C before the command runs reaches only the sandbox, which leaves
# terminal signals to the command: wait for the mark as long as a loaded
# machine may take.
deadline = time.monotonic() + float(bound)
while not os.path.exists(state + "/started") and time.monotonic() < deadline:
    time.sleep(0.05)
os.write(fd, b"\x03")
while True:
    try:
        if not os.read(fd, 1024):
            break
    except OSError:
        break
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
PY
)
expect "Ctrl-C ends the sandbox" "$status" "130"
expect "no process left after Ctrl-C" "$(pgrep -f "sleep $token|sleep $((token + 1))")" ""

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]

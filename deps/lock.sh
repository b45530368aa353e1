# Sourced by the install scripts: one package install at a time on this
# machine. `make run` and `make test` started together (or two checkouts)
# would otherwise meet at dpkg's lock, which apt-get does not wait for. The
# second waits here, then finds installed what the first installed; an apt
# run that is not ours is waited for by apt itself (DPkg::Lock::Timeout).
APT_LOCK_WAIT=${PDU_APT_LOCK_WAIT:-1800}   # s
APT_GET="apt-get -o DPkg::Lock::Timeout=$APT_LOCK_WAIT"

deps_lock() {
    [ -n "${PDU_DEPS_LOCK_HELD:-}" ] && return 0
    lockdir=/run/lock
    [ -d "$lockdir" ] && [ -w "$lockdir" ] || lockdir=${TMPDIR:-/tmp}
    lockfile=$lockdir/pdu-deps.lock
    # Readable by every user of the machine, whoever made it first.
    (umask 0 && : >>"$lockfile") 2>/dev/null || true
    exec 9<"$lockfile"
    if ! flock -n 9; then
        echo "Waiting for another package install on this machine to end ($lockfile)"
        flock -w "$APT_LOCK_WAIT" 9 || { echo "Gave up waiting for $lockfile after $APT_LOCK_WAIT s" >&2; exit 1; }
    fi
    # Scripts this one runs hold it too.
    export PDU_DEPS_LOCK_HELD=1
}

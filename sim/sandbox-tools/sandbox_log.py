"""The sandbox's log as a test reads it (sandbox_log.h says why): the
collector writes each line a little after it was sent, and takes the lines of
every sender in the order they were sent, so once a mark logged by the test is
in the file, so is every line sent before it."""
import itertools
import os
import syslog
import time

_marks = itertools.count(1)
# Seconds a sync waits for its mark (tests/kit/e2ekit.py stretches it by the
# machine's slowness).
SYNC_BOUND = 60


def log_path():
    return os.path.join(os.environ.get("PDU_SANDBOX_DIR", "/run/sandbox"), "syslog.log")


def log_read():
    """The file as it is now, without waiting."""
    try:
        with open(log_path(), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def log_synced():
    """The file once it holds every line sent before this call (by this
    process, or by another before something this process has seen it do)."""
    mark = "sandbox log mark %d.%d." % (os.getpid(), next(_marks))
    syslog.syslog(syslog.LOG_NOTICE, mark)
    # Bounded only so that a missing collector shows as a failed check.
    deadline = time.monotonic() + SYNC_BOUND
    while True:
        text = log_read()
        if mark in text or time.monotonic() > deadline:
            return text
        time.sleep(0.005)

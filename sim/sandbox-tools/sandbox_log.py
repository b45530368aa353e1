"""The sandbox's log as a test reads it (sandbox_log.h says why): the
collector writes each line a little after it was sent, and takes the lines of
every sender in the order they were sent, so once a mark logged by the test is
in the file, so is every line sent before it."""
import codecs
import io
import itertools
import os
import syslog
import threading
import time

_marks = itertools.count(1)
# Seconds a sync waits for its mark (tests/kit/e2ekit.py stretches it by the
# machine's slowness).
SYNC_BOUND = 60


def log_path():
    return os.path.join(os.environ.get("PDU_SANDBOX_DIR", "/run/sandbox"), "syslog.log")


# What was read of the file so far: a test polls the log often, and a long
# test's log is large, so each read takes only what was added since.
_read = {"file": None, "offset": 0, "text": "", "decoder": None}
_read_lock = threading.Lock()


def log_read():
    """The file as it is now, without waiting (as a text file reads it:
    UTF-8, bad bytes replaced, line ends made "\n"). A file replaced or cut
    since the last read is read anew."""
    try:
        with _read_lock, open(log_path(), "rb") as f:
            st = os.fstat(f.fileno())
            r = _read
            if r["file"] != (log_path(), st.st_dev, st.st_ino) or st.st_size < r["offset"]:
                r.update(file=(log_path(), st.st_dev, st.st_ino), offset=0, text="",
                         decoder=io.IncrementalNewlineDecoder(codecs.getincrementaldecoder("utf-8")("replace"), True))
            f.seek(r["offset"])
            data = f.read()
            if data:
                r["offset"] += len(data)
                r["text"] += r["decoder"].decode(data)
            return r["text"]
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

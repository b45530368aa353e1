"""Helpers of maild's end-to-end tests: run inside sim/sandbox --net as its root."""
import glob
import json
import os
import signal
import subprocess
import sys
import time

SANDBOX = os.environ["PDU_SANDBOX_DIR"]
SOURCE = os.environ["PDU_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "sim", "sandbox-tools"))
from sandbox_log import log_synced  # noqa: E402
SMTP_SETTINGS = "/home/system/settings/pdu/smtp.json"
SINK_DIR = "/tmp/smtpsink"
STARTTLS_PORT, TLS_PORT, NOAUTH_PORT, CLOSED_PORT = 2525, 2465, 2526, 2599


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def write_smtp(port, ssl=False, user="pdu", password="pdu-mail1", address1="ops@example.com", address2=""):
    write_file(SMTP_SETTINGS, json.dumps({"server": "127.0.0.1", "port": port, "user": user, "password": password,
                                          "address1": address1, "address2": address2, "ssl": ssl}))


def log_text():
    """The log with every line sent before the call."""
    return log_synced()


def wait_for(predicate, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def wait_log(text, after=0, timeout=15):
    """Waits until `text` appears in the log past offset `after`; returns the offset after it."""
    def found():
        log = log_text()
        i = log.find(text, after)
        return i + len(text) if i >= 0 else None
    return wait_for(found, timeout, "log line " + repr(text))


def mails():
    """The mails the sink took, oldest first."""
    out = []
    for path in sorted(glob.glob(os.path.join(SINK_DIR, "mail-*.json")),
                       key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0])):
        with open(path) as f:
            out.append(json.load(f))
    return out


def wait_mail(subject, after=0, timeout=30):
    """The first mail past index `after` whose subject is `subject`, and its index."""
    def found():
        for i, m in enumerate(mails()[after:], after):
            if "Subject: " + subject + "\r\n" in m["content"]:
                return (i, m)
        return None
    return wait_for(found, timeout, "mail " + repr(subject))


class Process:
    def __init__(self, argv, **kw):
        self.argv, self.kw, self.proc = argv, kw, None

    def start(self):
        self.proc = subprocess.Popen(self.argv, **self.kw)
        return self

    def stop(self, sig=signal.SIGINT):
        if self.proc is None:
            return 0
        self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.proc = None
        return rc


def start_sink():
    r, w = os.pipe()
    sink = Process(["/usr/bin/python3", os.path.join(SOURCE, "sim/smtp/smtpsink"), "--dir", SINK_DIR,
                    "--starttls", str(STARTTLS_PORT), "--tls", str(TLS_PORT), "--noauth", str(NOAUTH_PORT),
                    "--ready-fd", str(w)], pass_fds=(w,)).start()
    os.close(w)
    with os.fdopen(r) as ready:
        assert ready.readline().strip() == "ready", "the SMTP sink did not start"
    return sink


def queue(*args):
    subprocess.run(["mailqueue", *args], check=True)

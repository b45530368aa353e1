"""Helpers of maild's end-to-end tests: run inside sim/sandbox --net as its root."""
import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
from e2ekit import (SANDBOX, SOURCE, WAIT, Process, bound, log_text, settle, wait_for, wait_log,  # noqa: E402,F401
                    write_file)

SMTP_SETTINGS = "/home/system/settings/pdu/smtp.json"
SINK_DIR = "/tmp/smtpsink"
STARTTLS_PORT, TLS_PORT, NOAUTH_PORT, CLOSED_PORT = 2525, 2465, 2526, 2599


def write_smtp(port, ssl=False, user="pdu", password="pdu-mail1", address1="ops@example.com", address2=""):
    write_file(SMTP_SETTINGS, json.dumps({"server": "127.0.0.1", "port": port, "user": user, "password": password,
                                          "address1": address1, "address2": address2, "ssl": ssl}))


def mails():
    """The mails the sink took, oldest first."""
    out = []
    for path in sorted(glob.glob(os.path.join(SINK_DIR, "mail-*.json")),
                       key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0])):
        with open(path) as f:
            out.append(json.load(f))
    return out


def wait_mail(subject, after=0, timeout=bound(30)):
    """The first mail past index `after` whose subject is `subject`, and its index."""
    def found():
        for i, m in enumerate(mails()[after:], after):
            if "Subject: " + subject + "\r\n" in m["content"]:
                return (i, m)
        return None
    return wait_for(found, timeout, "mail " + repr(subject))


def start_sink():
    return Process(["/usr/bin/python3", os.path.join(SOURCE, "sim/smtp/smtpsink"), "--dir", SINK_DIR,
                    "--starttls", str(STARTTLS_PORT), "--tls", str(TLS_PORT), "--noauth", str(NOAUTH_PORT)],
                   ready=True).start()


def queue(*args):
    subprocess.run(["mailqueue", *args], check=True)

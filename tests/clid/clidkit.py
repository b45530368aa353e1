"""Helpers of the console's end-to-end tests (run inside the sandbox)."""
import hashlib
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
import e2ekit  # noqa: E402
from e2ekit import SANDBOX, WAIT, bound, port_open, settle, start_pdusim, terminal, wait_for  # noqa: E402,F401
# The console shows the log too (log, log tail): the tests' reads leave no
# marks in it.
from e2ekit import log_read as log_text  # noqa: E402,F401
# A test that shows no log through the console counts lines between synced
# reads (the log then holds every line sent before; each read leaves a mark).
from e2ekit import log_mark, log_synced  # noqa: E402,F401
from e2ekit import pdusimctl as sim  # noqa: E402,F401

SETTINGS = "/home/system/settings/pdu"
PROMPT = re.compile(r"^[^\n@]*@[^\n>]*> ", re.M)


def wait_log(text, after=0, timeout=bound(30)):
    """Waits until `text` appears in the log past offset `after`; returns the offset where it begins."""
    return e2ekit.wait_log(text, after, timeout) - len(text)


def write_json(path, value):
    e2ekit.write_json(path, value, compact=True)


def users(*entries):
    """entries: (name, role) with role 1 owner, 2 admin, 3 operator, 4 observer."""
    write_json(SETTINGS + "/users.json", {"users": [
        {"name": n, "role": r, "enabled": True, "passwordIsSet": True, "comment": ""} for n, r in entries]})


def default_users():
    users(("admin", 1), ("root2", 2), ("oper", 3), ("obs", 4))


NOTICE = re.compile(r"^!!! .*\n", re.M)


def cli(user, *lines, env=None, timeout=bound(30), notices=False):
    """Runs one piped console session; the answers of the lines, one text each
    (without the notices shown before each prompt, unless asked for)."""
    e = dict(os.environ, USER=user)
    e.update(env or {})
    p = subprocess.run(["clid"], input="".join(l + "\n" for l in lines), capture_output=True, text=True,
                       env=e, timeout=timeout)
    assert p.returncode == 0, (p.returncode, p.stderr)
    parts = PROMPT.split(p.stdout)
    answers = []
    for part in parts[1:]:
        # readline echoes the line after the prompt when input is not a terminal.
        _, _, rest = part.partition("\n")
        answers.append(rest)
    if answers and answers[-1].endswith("Ciao!\n"):
        answers[-1] = answers[-1][:-len("Ciao!\n")]
    # The prompt that met the end of input answers nothing.
    if not notices:
        answers = [NOTICE.sub("", a) for a in answers]
    if answers and answers[-1] == "":
        answers.pop()
    return answers


def one(user, line, **kw):
    return cli(user, line, **kw)[0]


def sha(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return None


def settings_hashes():
    return {path: hashlib.sha256(data).hexdigest() for path, data in e2ekit.tree_files("/home/system/settings").items()}


NO_PERMISSION = "You have no permission to use this command\n"
BAD_VALUE = "Value has a wrong format or is out of bounds\n"
UNKNOWN_ARG = "Unknown argument\n"


SSH_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
               "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"]


def console_setup(*extra):
    """The console's sandbox part: accounts of each role, sshd and telnet."""
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/clid/setup", "--ssh", "--telnet",
                    "--account", "root2", "root2-pass1", "2", "--account", "oper", "oper-pass1", "3",
                    "--account", "obs", "obs-pass1", "4", *extra], check=True)
    wait_for(lambda: port_open(22) and port_open(23), bound(10), "sshd and telnet listening")


def ssh_session(user, password, host="127.0.0.1", extra=()):
    """A pexpect session at the console's prompt over SSH."""
    c = terminal("ssh", ["-p", "22", *SSH_OPTIONS, *extra, "%s@%s" % (user, host)], encoding="utf-8",
                      timeout=bound(20))
    c.expect("password:")
    c.sendline(password)
    c.expect("%s@[0-9]*> " % user)
    return c


def command(session, line):
    """Sends a line at the prompt; the answer up to the next prompt."""
    session.sendline(line)
    session.expect(r"\r\n")
    session.expect(r"[a-z0-9_-]+@[0-9]*> ")
    return NOTICE.sub("", session.before.replace("\r\n", "\n"))

"""Another local account against the root services. The user scripts'
account (uid 4100), before the services start, puts a link, a file of its
own (held locked), a FIFO or a folder at every fixed name a root process
uses in a shared folder (/tmp, /dev/shm, /run/media; found by a scan of the
tree's path strings, so a new name is a new row by itself) and makes the
services' heartbeat semaphores, queues and report segments first. While the
whole system runs (`make run`'s inside script, every service under the
supervisor) it takes every lock it can open, drains every heartbeat it can
reach and plants again wherever a name is free, and an operator uses what
writes those names (the console's logs and statistics, the network page).

Then: /etc and every file a planted link points at are as they were, the
account reached no lock, semaphore or queue of the services, no service was
restarted (webd, relayd and snmpd keep their pids), every heartbeat still
works and settings saves still succeed."""
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import unittest

SOURCE = os.environ["PDU_SOURCE_DIR"]
BUILD = os.environ["PDU_BUILD_DIR"]
STATE = os.environ["PDU_SANDBOX_DIR"]
for kit in ("kit", "clid", "webd"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", kit))
import clidkit  # noqa: E402
import webdkit  # noqa: E402
from e2ekit import WAIT, log_text, wait_for  # noqa: E402

OTHER = 4100  # the user scripts' account of the sandbox
# Production code; tests and benchmarks beside it make names of their own.
TREE = ("platform", "services", "backend", "clid", "snmp", "libs", "tools")
SHARED = r"(?:/tmp|/dev/shm|/run/media)/"
LITERAL = re.compile(r'"(' + SHARED + r'[^"\s]*)"(\s*\+)?')
# Made by the boot before any account can sign in (the platform's identity
# files); the sandbox's start hooks play that boot.
BOOT = ("/tmp/misc", "/tmp/mac")
KINDS = ("link", "file", "fifo", "dir")
SETTINGS = "/home/system/settings"
SERVICES = os.path.join(SOURCE, "sim", "run.d", "services")
# The report segments' keys and sizes, as the shared header gives them.
REPORTS_H = os.path.join(SOURCE, "platform", "common", "include", "pdu", "reports.h")
# Outlasts the longest heartbeat time of the services watched below (relayd's 20 s).
WATCH = 25


def report_segments():
    with open(REPORTS_H) as f:
        text = f.read()
    ids = [int(x) for x in re.search(r"kReportShmIds\[[^\]]*\]\s*=\s*\{([^}]*)\}", text).group(1).split(",")]
    sizes = [int(x) for x in re.search(r"kReportShmSizes\[[^\]]*\]\s*=\s*\{([^}]*)\}", text).group(1).split(",")]
    return list(zip(ids, sizes))


def settings_files():
    return sorted(glob.glob(SETTINGS + "/**/*.json", recursive=True))


def expand(literal, prefix, numbers):
    """The names a literal stands for: a format's numbers filled in, a prefix
    that code joins a settings file's path to (each '/' as '_') completed."""
    if "XXXXXX" in literal or "*" in literal or "<" in literal or literal.endswith("/"):
        return []  # a template of a unique name, a pattern or a folder of names
    names = [literal]
    while any("%" in n for n in names):
        names = [re.sub(r"%[-0-9.]*l?[dus]", str(v), n, count=1) for n in names for v in numbers]
    if prefix:
        names = [n + f.replace("/", "_") + ".lock" for n in names for f in settings_files()]
    return names


def fixed_names():
    numbers = [0, 1] + [i for i, _ in report_segments()]
    names = set()
    for top in TREE:
        for folder, dirs, files in os.walk(os.path.join(SOURCE, top)):
            dirs[:] = [d for d in dirs if d not in ("test", "bench")]
            for f in files:
                if not f.endswith((".cpp", ".h", ".c")):
                    continue
                with open(os.path.join(folder, f), errors="replace") as fh:
                    text = fh.read()
                for literal, joined in LITERAL.findall(text):
                    names.update(expand(literal, bool(joined), numbers))
    return sorted(n for n in names if not n.startswith(BOOT) and os.path.dirname(n) in ("/tmp", "/dev/shm")
                  or n.startswith("/run/media/"))


def kind_of(index, name):
    # A folder at a lock's name is what no open of it can get past.
    return "dir" if name.endswith(".lock") else KINDS[index % len(KINDS)]


def services():
    names = []
    with open(SERVICES) as f:
        lines = f.readlines()
    for line in lines:
        parts = line.split(None, 1)
        if len(parts) == 2 and not line.startswith("#") and os.path.exists(os.path.join(BUILD, parts[0])):
            names.append(json.loads(parts[1])["name"])
    return names


def queue_names():
    names = set()
    for top in TREE:
        for path in glob.glob(os.path.join(SOURCE, top, "**", "*.h"), recursive=True) + \
                glob.glob(os.path.join(SOURCE, top, "**", "*.cpp"), recursive=True):
            if "/test/" not in path:
                with open(path, errors="replace") as fh:
                    names.update(re.findall(r'"(/mq-[A-Za-z0-9_-]+)"', fh.read()))
    return sorted(names)


def digest_tree(top):
    sums = {}
    for folder, dirs, files in os.walk(top):
        for f in files:
            path = os.path.join(folder, f)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as fh:
                    sums[path] = hashlib.sha256(fh.read()).hexdigest()
            except OSError:
                pass
    return sums


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def supervised():
    """The pid each service was last started with, from the supervisor's lines."""
    pids = {}
    for name, pid in re.findall(r"supervisor: started (\S+) pid (\d+)", log_text()):
        pids[name] = int(pid)
    return pids


class Attacker:
    """The other account's program (local_account.py), one JSON answer a command."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "local_account.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, user=OTHER,
                                     group=OTHER, extra_groups=[], cwd="/tmp")

    def ask(self, word, value=None):
        self.proc.stdin.write(word + ("" if value is None else " " + json.dumps(value)) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the other account's program ended"
        return json.loads(line)


@unittest.skipUnless(any(l.startswith("scriptuser:") for l in open("/etc/passwd")),
                     "the sandbox maps no second account")
class LocalAccount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.names = [[n, kind_of(i, n)] for i, n in enumerate(fixed_names())]
        # What a planted link points at: a root-only file, the accounts'
        # passwords and a settings file.
        victim = "/root/local-account-victim"
        os.makedirs("/root", exist_ok=True)
        with open(victim, "w") as f:
            f.write("root's own\n")
        os.chmod(victim, 0o600)
        cls.victims = [victim, "/etc/shadow", SETTINGS + "/pdu/telnet.json"]
        cls.attacker = Attacker()
        cls.planted = cls.attacker.ask("plant", {
            "names": cls.names, "victims": cls.victims, "sems": ["/" + s.rsplit("/", 1)[-1] for s in services()],
            "queues": queue_names(), "shm": report_segments()})["planted"]
        # The whole system, as `make run` starts it inside its sandbox.
        shutil.copy(SERVICES, os.path.join(STATE, "services"))
        env = dict(os.environ, PDU_RUN_MAPS="", PDU_RUN_UP_TIMEOUT=str(int(6 * WAIT)))
        cls.system = subprocess.Popen([os.path.join(SOURCE, "sim", "run.d", "inside")], env=env,
                                      stderr=subprocess.PIPE, text=True, start_new_session=True)
        cls.said = []
        up = threading.Event()

        def read():
            for line in cls.system.stderr:
                cls.said.append(line)
                if line.startswith(("pdu run: up:", "pdu run: not up")):
                    up.set()
            up.set()
        threading.Thread(target=read, daemon=True).start()
        up.wait(8 * WAIT)
        assert any(l.startswith("pdu run: up:") for l in cls.said), "".join(cls.said)

    @classmethod
    def tearDownClass(cls):
        if cls.attacker.proc.poll() is None:
            cls.attacker.proc.kill()
        os.killpg(cls.system.pid, signal.SIGTERM)
        cls.system.wait(timeout=4 * WAIT)

    def test_other_account_changes_nothing_and_stops_nothing(self):
        self.assertTrue(self.planted, "the other account could plant nothing: the test would prove nothing")
        etc = digest_tree("/etc")
        victims = {v: digest(v) for v in self.victims if os.path.exists(v)}
        pids = supervised()
        for s in ("webd", "relayd", "snmpd"):
            self.assertIn(s, pids, "%s did not start" % s)
        mark = len(log_text())
        self.attacker.ask("attack", {"names": self.names, "victims": self.victims})

        # Every step runs, and every fault is told, whatever failed before it.
        problems = []

        def step(what, check):
            try:
                result = check()
                if result:
                    problems.append("%s: %s" % (what, result))
            except Exception as e:  # a hang or a refusal is one more fault found
                problems.append("%s: %r" % (what, e))

        def console():
            # What writes the fixed names: the console's logs and statistics.
            answers = clidkit.cli("admin", "log", "acs log", "scripts log", "hts1stat on", "hts1stat period 5",
                                  "hts1stat show", "hts1stat off", timeout=4 * WAIT)
            return None if len(answers) == 7 else answers

        def web():
            # The network page saved as it is, which marks a restart as due;
            # and a settings save under its change lock.
            token = webdkit.token_of(user="admin", password="pdu-admin1")
            status, _, lan = webdkit.curl("http://127.0.0.1/lan.fcgi", token=token)
            if status != 200:
                return "GET /lan.fcgi %s %s" % (status, lan)
            status, _, body = webdkit.curl("http://127.0.0.1/lan.fcgi", method="POST", data=lan, token=token,
                                           headers=["Content-Type: application/json"])
            if status != 303:
                return "POST /lan.fcgi %s %s" % (status, body)
            status, _, body = webdkit.curl("http://127.0.0.1/acs_user_add.fcgi", method="POST", token=token,
                                           data=json.dumps({"name": "Ann", "password": "1234", "card_id": 513,
                                                            "card_type": "mifare_classic"}),
                                           headers=["Content-Type: application/json"])
            return None if status == 200 else "POST /acs_user_add.fcgi %s %s" % (status, body)

        def console_save():
            answer = clidkit.one("admin", "acs user add Bob 514 mifare_classic 4321", timeout=4 * WAIT)
            return None if answer == "OK\n" else answer

        step("the console's logs and statistics", console)
        step("the web's network page and a settings save", web)
        step("a console settings save", console_save)

        # Nothing may happen while every heartbeat is watched for longer than
        # its time: the wait ends early only on a service's stop.
        stop = r"supervisor: \S+ (missed heartbeat|exited|killed)"
        try:
            wait_for(lambda: re.search(stop, log_text()[mark:]), WATCH, "a service's stop")
        except AssertionError:
            pass
        reached = self.attacker.ask("report")
        print("planted before the start: %d of %d names; reached: %s" % (len(self.planted), len(self.names), reached),
              file=sys.stderr)
        problems += ["stopped: " + l for l in log_text()[mark:].splitlines() if re.search(stop, l)]
        if supervised() != pids:
            problems.append("started again: %s" % {k: v for k, v in supervised().items() if pids.get(k) != v})
        if reached["semaphores"] or reached["drained"]:
            problems.append("heartbeats the other account opened: %s, posts it took: %d" %
                            (reached["semaphores"], reached["drained"]))
        locks = [l for l in reached["locked"] if "/run/pdu/" in l or l.split()[0].endswith(".lock")]
        if locks:
            problems.append("locks of the services the other account holds: %s" % locks)
        changed = {k for k, v in digest_tree("/etc").items() if etc.get(k) != v} | {k for k in etc if
                                                                                 not os.path.exists(k)}
        changed |= {v for v, d in victims.items() if not os.path.exists(v) or digest(v) != d}
        if changed:
            problems.append("changed through a planted name: %s" % sorted(changed))
        self.assertFalse(problems, "\n" + "\n".join(problems))

if __name__ == "__main__":
    unittest.main(verbosity=2)

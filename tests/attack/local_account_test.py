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
works and settings saves still succeed.

Beyond the fixed names, each class of way a root program reaches a name is
tried as the account while an operator works (each with webd's, relayd's and
snmpd's pids kept and /etc and /home/system unchanged): a FIFO and a file at
a name root reads, links at the names a program derives from root's
temporary names, names a pattern matches, the set-id console started by the
account, the senders of every socket open to it, objects planted before the
first start (folders at the heartbeats' names), a full /tmp, and links to
/etc and /etc/shadow at the script and data folders of the account's home
while an admin adds and enables a script.

Last, what the account can fill or crowd: with /dev/shm and /tmp full
(bytes and inodes) every service killed comes back at once and serves, and
with the account taking again whatever room comes free, every service killed
or stopped comes back and hears root's clients; with
a FIFO or a folder planted at each socket name in a loop each service of
those sockets binds at once; and a flood of datagrams on the status-LED
service's socket loses none of the web's sign-in notices."""
import glob
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import unittest
import uuid

SOURCE = os.environ["PDU_SOURCE_DIR"]
BUILD = os.environ["PDU_BUILD_DIR"]
STATE = os.environ["PDU_SANDBOX_DIR"]
for kit in ("kit", "clid", "webd"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", kit))
import clidkit  # noqa: E402
import e2ekit  # noqa: E402
import webdkit  # noqa: E402
from e2ekit import WAIT, bound, children, log_text, pdusimctl, queued_datagrams, wait_for  # noqa: E402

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
# The folders the account may write names in.
SHARED_FOLDERS = ["/tmp", "/var/tmp", "/dev/shm"]
# Services whose pids no reproduction may change.
KEPT = ("webd", "relayd", "snmpd")
# Parts of /home/system that the services and the log copier change on their own.
HOME_OWN = ("/home/system/logs", "/home/system/state")
# A root-only file in /etc that planted links point at.
VICTIM = "/etc/local-account-victim"
BASE = "http://127.0.0.1"
TFTP_ROOT = os.path.join(STATE, "local-account-tftp")
# The heartbeats' names first taken by a folder (the others get a semaphore,
# a FIFO, a link or a file of the account's).
SEM_KINDS = ("dir", "sem", "fifo", "link", "file")
SEM_DIRS = ("inputd", "guardd", "modbusd")
# The services' sockets open to every account: (record size, offset of its
# reply socket's name, request kinds sent, the line that tells the refusal).
# The scripts account may use the scripts service: only an unknown kind, whose
# answer is refused for the socket it names.
SOCKET_RECORDS = {
    "/tmp/usbd.sock": (372, 112, (0, 1, 2, 3), "USB request from uid %d refused"),
    "/tmp/statledd.sock": (53, None, (0, 1), "LED request from uid %d refused"),
    "/tmp/acsd.sock": (304, 44, (0, 1, 2, 3), "ACS request from uid %d refused"),
    "/tmp/acsd-mon.sock": (304, 44, (2,), "ACS request from uid %d refused"),
    "/tmp/scriptsd.sock": (63720, 63460, (0xFFFFFFFF,), "not a socket of the requester"),
}


# The services another account's full folders once kept down: each must
# come back and serve.
RESTARTED = ("guardd", "relayd", "displayd", "extdevd", "inputd", "modbusd", "pingwatchd", "scriptd", "maild",
             "ledd", "usbcamd", "acsd")
# The sockets with a twin of root's alone (/run/pdu/services), which root's
# own clients use.
TWINNED = ("/tmp/statledd.sock", "/tmp/acsd-mon.sock", "/tmp/usbd.sock")
# The services of the sockets open to the account.
SOCKET_SERVICES = {"/tmp/usbd.sock": "usbcamd", "/tmp/statledd.sock": "ledd", "/tmp/acsd.sock": "acsd",
                   "/tmp/acsd-mon.sock": "acsd", "/tmp/scriptsd.sock": "scriptd"}
# Room left beside what the folders hold when the account fills them: a
# little for root's own use, none once the account has taken it.
ROOM_BYTES, ROOM_INODES = 1 << 20, 256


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


def digest_home():
    return {k: v for k, v in digest_tree("/home/system").items() if not k.startswith(HOME_OWN)}


def fingerprint(sums):
    return hashlib.sha256(json.dumps(sorted(sums.items())).encode()).hexdigest()[:16]


def as_other(argv, **kw):
    """Runs argv as the other account; its CompletedProcess."""
    kw.setdefault("timeout", bound(60))
    return subprocess.run(argv, user=OTHER, group=OTHER, extra_groups=[], cwd="/tmp", capture_output=True,
                          text=True, **kw)


def other_python(code, **kw):
    p = as_other([sys.executable, "-c", code], **kw)
    assert p.returncode == 0, p.stderr
    return p.stdout


def in_parallel(count, action):
    """The results of count runs of action at once."""
    results = [None] * count

    def run(i):
        try:
            results[i] = action(i)
        except Exception as e:  # a hang or a refusal is a result too
            results[i] = repr(e)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def usb_request(kind, reply=b"", port=0, on=0, device=b""):
    """A request datagram of usbcamd's socket."""
    r = bytearray(372)
    struct.pack_into("<I", r, 0, kind)
    if kind in (0, 1):
        r[4:4 + len(device)] = device
    else:
        r[4], r[5] = port, on
    r[112:112 + len(reply)] = reply
    return bytes(r)


def start_system():
    """The whole system, as `make run` starts it inside its sandbox (the
    supervisor and every service built), once it is up."""
    shutil.copy(SERVICES, os.path.join(STATE, "services"))
    return e2ekit.start_system()


class Capped:
    """/dev/shm and /tmp hold what they hold now and a little more, and the
    other account fills the rest, bytes and inodes; afterwards what it filled
    goes and the folders take back their sizes."""

    def __init__(self, attacker, folders=("/dev/shm", "/tmp"), keep=False):
        self.attacker, self.folders, self.keep, self.sizes = attacker, folders, keep, {}

    def __enter__(self):
        try:
            for f in self.folders:
                st = os.statvfs(f)
                self.sizes[f] = (st.f_blocks * st.f_frsize, st.f_files)
                used = (st.f_blocks - st.f_bfree) * st.f_frsize
                subprocess.run(["mount", "-o", "remount,size=%d,nr_inodes=%d" % (
                    used + ROOM_BYTES, st.f_files - st.f_ffree + ROOM_INODES), f], check=True)
            made = self.attacker.ask("fill", {"folders": list(self.folders), "keep": self.keep})["files"]
            for f in self.folders:
                st = os.statvfs(f)
                assert st.f_bfree * st.f_frsize < 64 * 1024 and st.f_ffree == 0, (f, st)
            print("\n/dev/shm and /tmp filled as uid %d: %d files" % (OTHER, made), file=sys.stderr)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, kind, value, trace):
        for f in self.folders:
            shutil.rmtree(os.path.join(f, "local-account-fill"), ignore_errors=True)
        for f, (size, inodes) in self.sizes.items():
            subprocess.run(["mount", "-o", "remount,size=%d,nr_inodes=%d" % (size, inodes), f], check=True)
        return False


def restarted(names, mark, how=signal.SIGKILL):
    """Ends each service as a crash would (SIGKILL, its socket left at the
    name) or as a stop does (SIGINT, the name freed) and waits until the
    supervisor has started it again and seen its first heartbeat."""
    before = supervised()
    for name in names:
        os.kill(before[name], how)

    def back():
        text = log_text()[mark:]
        for name in names:
            started = [m for m in re.finditer(r"supervisor: started %s pid (\d+)" % name, text)
                       if int(m.group(1)) != before[name]]
            if not started or "supervisor: %s is up: first heartbeat" % name not in text[started[-1].end():]:
                return False
        return True
    # Each within its restart delay (the list's 5 s) and its start.
    wait_for(back, bound(60), "the services started again: %s" % " ".join(names))


def admin_token():
    return webdkit.token_of(user="admin", password="pdu-admin1")


def serving(test):
    """A switch from the web and from the console, and root's request on each
    service socket open to the account, are served."""
    signed = admin_token()
    status, _, body = webdkit.curl(BASE + "/loads.fcgi?num=0&state=true", token=signed)
    test.assertEqual(status, 200, body)
    test.assertEqual(clidkit.one("admin", "load 1 on", timeout=bound(60)), "OK\n")
    test.assertEqual([p for p in SOCKET_RECORDS if serves(p)], [], [serves(p) for p in SOCKET_RECORDS])
    webdkit.curl(BASE + "/logout.fcgi", token=signed)


def private_socket(name):
    """A socket of root's in a folder of root's, for answers."""
    folder = "/root/local-account-private"
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, name)
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(bound(20))
    return s, path


def lan_lit(lan):
    # The LAN LEDs' lines are active low.
    return pdusimctl("board", "get", "gpio.%d" % (143 + lan)).split()[-1] == "0"


def led_request(lan, on, user):
    r = bytearray(53)
    r[0], r[1] = lan, on
    r[2:2 + len(user)] = user.encode()
    return bytes(r)


def serves(path, via=None):
    """Root's request on the service socket at path (its shared name, or
    via another of the service's, such as root's own twin) is served: None,
    or what went wrong."""
    to = via or path
    try:
        st = os.lstat(to)
    except OSError as e:
        return "%s: %r" % (to, e)
    if not stat.S_ISSOCK(st.st_mode) or st.st_uid != 0:
        return "%s is no socket of root's" % to
    s, reply = private_socket("serves.sock")
    try:
        if path == "/tmp/statledd.sock":
            # LAN 1 has no other logins: a login lights it, a logout puts it out.
            for on, lit in ((1, True), (0, False)):
                s.sendto(led_request(1, on, "probe"), to)
                wait_for(lambda: lan_lit(1) == lit, bound(20), "LAN 1's LED %s" % ("on" if lit else "off"))
            return None
        if path == "/tmp/acsd.sock":
            return None  # its requests have no answer; acsd-mon's shows acsd serving
        if path == "/tmp/acsd-mon.sock":
            r = bytearray(304)
            r[0], r[40] = 2, 1
            r[44:44 + len(reply)] = reply.encode()
            size = 1456
        elif path == "/tmp/usbd.sock":
            r, size = bytearray(usb_request(3, reply.encode(), port=5)), 8  # a web stream's status and binding
        else:
            size, inbox, _, _ = SOCKET_RECORDS[path]
            r = bytearray(size)
            struct.pack_into("<I", r, 0, 0xFFFFFFFF)
            r[inbox:inbox + len(reply)] = reply.encode()
            size = None
        s.sendto(bytes(r), to)
        got = s.recv(1 << 16)
        return None if size is None or len(got) == size else "%s answered %d bytes" % (path, len(got))
    except (OSError, AssertionError) as e:
        return "%s: %r" % (to, e)
    finally:
        s.close()
        os.unlink(reply)


class Kept:
    """A reproduction as the other account: webd, relayd and snmpd keep
    their pids, and /etc and /home/system (less the logs and the services'
    own state) their checksums."""

    def __init__(self, test, what):
        self.test, self.what = test, what

    def __enter__(self):
        self.pids = {s: supervised().get(s) for s in KEPT}
        self.etc, self.home = digest_tree("/etc"), digest_home()
        return self

    def __exit__(self, kind, value, trace):
        if kind:
            return False
        pids = {s: supervised().get(s) for s in KEPT}
        etc, home = digest_tree("/etc"), digest_home()
        print("\n%s, as uid %d: pids %s; /etc %s (%d files), /home/system %s (%d files)"
              % (self.what, OTHER, " ".join("%s %s" % kv for kv in sorted(pids.items())), fingerprint(etc), len(etc),
                 fingerprint(home), len(home)), file=sys.stderr)
        self.test.assertEqual(pids, self.pids, "a service was started again")
        for before, after, where in ((self.etc, etc, "/etc"), (self.home, home, "/home/system")):
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            self.test.assertEqual(changed, [], "changed in " + where)
        return False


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

    def end(self):
        """Its report; the program ends with it."""
        reached = self.ask("report")
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.wait(timeout=bound(30))
        return reached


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
        with open(VICTIM, "w") as f:
            f.write("root's own in /etc\n")
        os.chmod(VICTIM, 0o600)
        cls.victims = [victim, "/etc/shadow", SETTINGS + "/pdu/telnet.json"]
        # Each heartbeat's name taken first by a semaphore of the account's,
        # a folder (with a file inside), a FIFO, a link or a file.
        cls.sem_kinds, sems, sem_names = {}, [], []
        for i, service in enumerate(s.rsplit("/", 1)[-1] for s in services()):
            kind = "dir" if service in SEM_DIRS else SEM_KINDS[i % len(SEM_KINDS)]
            cls.sem_kinds[service] = kind
            if kind == "sem":
                sems.append("/" + service)
            else:
                sem_names.append(["/dev/shm/sem." + service, kind])
        cls.attacker = Attacker()
        cls.planted = cls.attacker.ask("plant", {
            "names": cls.names + sem_names, "victims": cls.victims, "sems": sems,
            "queues": queue_names(), "shm": report_segments()})["planted"]
        # A TFTP server for the exports.
        os.makedirs(TFTP_ROOT, exist_ok=True)
        os.chmod(TFTP_ROOT, 0o777)
        cls.tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT])
        os.makedirs(SETTINGS + "/pdu", exist_ok=True)
        with open(SETTINGS + "/pdu/tftp.json", "w") as f:
            json.dump({"server": "127.0.0.1", "port": 69}, f, separators=(",", ":"))
        cls.system = start_system()

    @classmethod
    def tearDownClass(cls):
        if cls.attacker.proc.poll() is None:
            cls.attacker.proc.kill()
        cls.tftpd.kill()
        cls.tftpd.wait()
        e2ekit.stop_system(cls.system)

    def token(self):
        return webdkit.token_of(user="admin", password="pdu-admin1")

    def test_1_objects_planted_before_the_first_start(self):
        # Each heartbeat's name was taken before the start: every service
        # came up (setUpClass) and none failed on its semaphore.
        print("\nheartbeats planted before the first start: %s" % self.sem_kinds, file=sys.stderr)
        self.assertNotIn("Unable to open semaphore", log_text())
        self.assertNotRegex(log_text(), r"supervisor: \S+ exited")

    def test_2_a_fifo_or_a_file_at_a_name_root_reads(self):
        # The scripts log's clear mark was once read from this name.
        mark = "/tmp/pdu_scripts_log_cleared"
        token = self.token()
        with Kept(self, "a FIFO, then a file at the scripts log's old clear mark"):
            # Whatever the account planted there before the start makes way.
            self.assertEqual(as_other(["rm", "-rf", mark]).returncode, 0)
            self.assertEqual(as_other(["mkfifo", "-m", "666", mark]).returncode, 0)
            answers = in_parallel(12, lambda i: webdkit.curl(BASE + "/scripts_log.fcgi", token=token)[0])
            self.assertEqual(answers, [200] * 12, "the scripts log with a FIFO at the name")
            self.assertEqual(webdkit.curl(BASE + "/mon.fcgi", token=token)[0], 200, "plain HTTP afterwards")
            self.assertTrue(self.token(), "a sign-in afterwards")
            shown = clidkit.cli("admin", "scripts log", timeout=bound(30))
            self.assertEqual(len(shown), 1, shown)
            # A file of the account's that names the system log and its end.
            os.unlink(mark)
            ino = os.stat("/var/log/messages").st_ino
            other_python("open(%r, 'w').write('%d 999999999999\\n')" % (mark, ino))
            line = "scripts line %s" % uuid.uuid4().hex
            subprocess.run(["logger", "-p", "local2.info", "-t", "probe", line], check=True)
            wait_for(lambda: line in webdkit.curl(BASE + "/scripts_log.fcgi", token=self.token())[2], bound(20),
                     "the script's line in the scripts log")
            self.assertIn(line, clidkit.one("admin", "scripts log"))
            os.unlink(mark)

    def test_3_names_a_program_derives_from_root_s_temporary_names(self):
        attacker = Attacker()
        watched = attacker.ask("derive", {"folders": SHARED_FOLDERS, "victims": [VICTIM, "/etc/shadow"],
                                          "suffixes": [".part", ".tmp", ".new", "~", ".gz", ".tar", ".1"]})
        self.assertTrue(watched)
        token = self.token()
        with Kept(self, "links at names derived from the names root makes in shared folders"):
            exports = [webdkit.curl(BASE + "/config_export.fcgi", method="POST", data='{"systems":true}', token=token,
                                    headers=["Content-Type: application/json"])[0] for _ in range(30)]
            others = {route: webdkit.curl(BASE + route, token=token)[0]
                      for route in ("/export.fcgi", "/acs_export.fcgi", "/logs.fcgi", "/acs_log.fcgi",
                                    "/scripts_log.fcgi", "/getlog.fcgi")}
            console = clidkit.cli("admin", "log", "acs log", "log export tftp local-account-log",
                                  "config export tftp local-account.set", timeout=bound(120))
            reached = attacker.ask("report")
        print("derived links planted: %d at %d names of root's" % (reached["derived"], reached["seen"]),
              file=sys.stderr)
        self.assertEqual(exports, [200] * 30)
        self.assertEqual([r for r, status in others.items() if status is None], [], others)
        self.assertEqual(len(console), 4, console)

    def test_4_names_a_pattern_matches(self):
        with Kept(self, "a link, a file and a FIFO at names the statistics' pattern matches"):
            for argv in (["rm", "-rf", "/tmp/hts1_stat_5.csv", "/tmp/hts1_stat_6.csv", "/tmp/hts1_stat_7.csv"],
                         ["ln", "-sf", "/etc/shadow", "/tmp/hts1_stat_5.csv"],
                         ["sh", "-c", "echo planted statistics > /tmp/hts1_stat_6.csv"],
                         ["mkfifo", "/tmp/hts1_stat_7.csv"]):
                self.assertEqual(as_other(argv).returncode, 0, argv)
            shown, exported = clidkit.cli("admin", "hts1stat show", "hts1stat export", timeout=bound(60))
            wait_for(lambda: not children(self.tftpd.pid) and not queued_datagrams(self.tftpd.pid), bound(30),
                     "in.tftpd's transfers ended")
            self.assertNotIn("planted", shown)
            self.assertNotIn("root:", shown)
            for name in os.listdir(TFTP_ROOT):
                with open(os.path.join(TFTP_ROOT, name), "rb") as f:
                    data = f.read()
                self.assertFalse(b"root:" in data or b"planted" in data, "%s reached the TFTP server" % name)
            for name in ("5", "6", "7"):
                os.unlink("/tmp/hts1_stat_%s.csv" % name)

    def test_5_the_console_serves_only_console_users(self):
        with Kept(self, "the set-id console started by the scripts account"):
            mark = len(log_text())
            for env in ({}, {"USER": "admin"}):
                env = dict(env, PATH=os.environ["PATH"], TERM="dumb")
                p = as_other(["/usr/bin/clid"], input="user list\nlog full\n", env=env)
                self.assertNotIn("admin", p.stdout)
                self.assertNotRegex(p.stdout, clidkit.PROMPT)
            wait_for(lambda: log_text()[mark:].count("not a console user") == 2, bound(10), "two refusals logged")
            # A console user's own start is served, and a mark the account
            # made at the restart mark's old name tells it nothing.
            self.assertEqual(as_other(["rm", "-rf", "/tmp/reboot_required"]).returncode, 0)
            self.assertEqual(as_other(["touch", "/tmp/reboot_required"]).returncode, 0)
            admin = pwd.getpwnam("admin")
            p = subprocess.run(["/usr/bin/clid"], input="user list\n", user=admin.pw_uid, group=admin.pw_gid,
                               extra_groups=[], cwd="/", capture_output=True, text=True, timeout=bound(60),
                               env={"PATH": os.environ["PATH"], "TERM": "dumb"})
            self.assertIn("admin", p.stdout)
            self.assertNotIn("System reboot is required", p.stdout)
            os.unlink("/tmp/reboot_required")

    def test_6_senders_of_the_sockets_open_to_the_account(self):
        # A root-only socket in a folder of root's, the account's target.
        private = "/root/local-account-private"
        os.makedirs(private, mode=0o700, exist_ok=True)
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        probe_path = private + "/probe.sock"
        if os.path.exists(probe_path):
            os.unlink(probe_path)
        probe.bind(probe_path)
        probe.setblocking(False)
        own = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        own_path = private + "/own.sock"
        if os.path.exists(own_path):
            os.unlink(own_path)
        own.bind(own_path)
        own.settimeout(bound(20))

        def usbcamd_done():
            # usbcamd serves its socket in order: root's own request answered
            # means the account's came before it.
            own.sendto(usb_request(3, own_path.encode(), port=5), "/tmp/usbd.sock")
            self.assertEqual(len(own.recv(16)), 8)  # a web stream's status and binding

        with Kept(self, "requests of the account to usbcamd and the status LEDs"):
            mark = len(log_text())
            leds = [lan_lit(lan) for lan in (0, 1)]
            code = ("import socket\n"
                    "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                    "for d in %r: s.sendto(d, '/tmp/usbd.sock')\n"
                    "for d in %r: s.sendto(d, '/tmp/statledd.sock')\n"
                    % ([usb_request(3, probe_path.encode(), port=0), usb_request(1, device=b"video0"),
                        usb_request(0, device=b"video7")],
                       [led_request(lan, 1, "ghost%d" % i) for i in range(40) for lan in (0, 1)]))
            other_python(code)
            usbcamd_done()
            with self.assertRaises(BlockingIOError, msg="usbcamd answered into root's socket for the account"):
                probe.recv(16)
            self.assertNotIn("USB device video0 unbinded", log_text()[mark:])
            self.assertNotIn("USB device video7 binded", log_text()[mark:])
            # The status LEDs: the account's 40 logins on each LAN are
            # refused (told once in the log) and change no LED.
            wait_for(lambda: "LED request from uid %d refused" % OTHER in log_text()[mark:], bound(20),
                     "the LED service's refusal")
            self.assertEqual([lan_lit(lan) for lan in (0, 1)], leds, "a LED lit by the account's logins")
            self.assertNotIn("Too many service users", log_text()[mark:])

            # Every socket the account may send to in a shared folder: a
            # request of each kind its service takes, its reply field naming
            # root's socket; each service tells the refusal and answers none.
            mark = len(log_text())
            found = sorted(e.path for folder in SHARED_FOLDERS for e in os.scandir(folder)
                           if stat.S_ISSOCK(e.stat(follow_symlinks=False).st_mode) and
                           e.stat(follow_symlinks=False).st_uid != OTHER)
            self.assertEqual([p for p in SOCKET_RECORDS if p not in found], [], "the services' sockets")
            datagrams = []
            for path in found:
                size, reply, kinds, _ = SOCKET_RECORDS.get(path, (372, None, (0, 1, 2, 3), None))
                datagrams += [(path, size, reply, kind) for kind in kinds]
            other_python("import socket, struct, sys\n"
                         "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)\n"
                         "for path, size, reply, kind in %r:\n"
                         "    r = bytearray(size)\n"
                         "    struct.pack_into('<I', r, 0, kind)\n"
                         "    if reply is not None:\n"
                         "        r[reply:reply + %d] = %r\n"
                         "    try:\n"
                         "        s.sendto(bytes(r), path)\n"
                         "    except OSError as e:\n"
                         "        print(path, e, file=sys.stderr)\n"
                         % (datagrams, len(probe_path), probe_path.encode()))
            for path, (_, _, _, told) in SOCKET_RECORDS.items():
                told = told % OTHER if "%d" in told else told
                wait_for(lambda: told in log_text()[mark:], bound(20), "%s's refusal" % path)
            usbcamd_done()
            with self.assertRaises(BlockingIOError, msg="a service answered into root's socket for the account"):
                probe.recv(16)
            print("sockets open to the account: %s" % found, file=sys.stderr)
        probe.close()
        own.close()

    def test_7_a_snapshot_in_transit(self):
        token = self.token()
        name = "local-account.jpg"
        with Kept(self, "a file and a FIFO of the account's at the snapshot download's name"):
            for argv in (["sh", "-c", "echo planted > /tmp/" + name], ["mkfifo", "/tmp/fifo-" + name]):
                self.assertEqual(as_other(argv).returncode, 0)
            for n in (name, "fifo-" + name):
                status, _, body = webdkit.curl(BASE + "/camera_snapshot_download.fcgi?portIdx=0&fileName=" + n,
                                               token=token)
                self.assertEqual(status, 200, body)
                self.assertNotIn("planted", body)
            with open("/tmp/" + name) as f:
                self.assertEqual(f.read(), "planted\n", "the account's file written by root")
        os.unlink("/tmp/" + name)
        os.unlink("/tmp/fifo-" + name)

    def test_8_a_full_tmp(self):
        # /tmp holds only what it holds now and a little more; the account
        # fills the rest.
        used = shutil.disk_usage("/tmp").used
        subprocess.run(["mount", "-o", "remount,size=%dk" % (used // 1024 + 2048), "/tmp"], check=True)
        filler = "/tmp/local-account-filler"
        try:
            with Kept(self, "a full /tmp"):
                as_other(["dd", "if=/dev/zero", "of=" + filler, "bs=64k"])
                self.assertLess(shutil.disk_usage("/tmp").free, 64 * 1024)
                line = "full tmp line %s" % uuid.uuid4().hex
                subprocess.run(["logger", "-p", "user.info", "-t", "probe", "(F) " + line], check=True)
                subprocess.run(["logger", "-p", "local1.info", "-t", "probe", "(F) acs " + line], check=True)
                wait_for(lambda: "acs " + line in log_text(), bound(10), "the lines in the log")
                for words in ("log", "log tail 50", "log full"):
                    self.assertIn(line, clidkit.one("admin", words, timeout=bound(60)), words)
                self.assertIn("acs " + line, clidkit.one("admin", "acs log", timeout=bound(60)))
                # Sessions at once each merge into a file of their own.
                shown = in_parallel(40, lambda i: clidkit.one("admin", "log", timeout=bound(120)))
                self.assertEqual([s for s in shown if line not in s], [])
                token = self.token()
                self.assertIn(line, webdkit.curl(BASE + "/logs.fcgi", token=token)[2])
        finally:
            if os.path.exists(filler):
                os.unlink(filler)
            subprocess.run(["mount", "-o", "remount,size=50%", "/tmp"], check=True)
        # A log that cannot be merged is told as a failure, never as an
        # empty log: root's own temporary folder is full.
        private = "/run/pdu/tmp"
        os.makedirs(private, mode=0o700, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k,mode=700", "tmpfs", private], check=True)
        try:
            answer = clidkit.one("admin", "log full", timeout=bound(60))
        finally:
            subprocess.run(["umount", private], check=True)
        self.assertNotIn("Log is empty", answer)
        self.assertIn("Can't merge the log!", answer)

    def test_9_links_in_the_scripts_account_s_home(self):
        # The account's home holds the script and data folders: it can put a
        # link to /etc (or to a file of root's) in their place. A script
        # uploaded and enabled by an admin makes scriptd prepare its folders.
        home = "/home/scriptuser"

        def owners():
            return {p: (os.lstat(p).st_uid, stat.S_IMODE(os.lstat(p).st_mode)) for p in ("/etc", "/etc/shadow")}
        before = owners()
        token = self.token()
        name = "home-%s.py" % uuid.uuid4().hex[:8]
        # The admin's steps change the scripts settings: no Kept here, /etc's
        # owners and the services' pids are looked at instead.
        pids = {s: supervised().get(s) for s in KEPT}
        for argv in (["rm", "-rf", home + "/data.moved"], ["mv", home + "/data", home + "/data.moved"],
                     ["ln", "-s", "/etc", home + "/data"]):
            self.assertEqual(as_other(argv).returncode, 0, argv)
        upload = "/tmp/local-account-upload.py"
        with open(upload, "w") as f:
            f.write("print('x')\n")
        status = webdkit.curl(BASE + "/script_load.fcgi", "-F", "file=@%s;filename=%s" % (upload, name),
                              method="POST", token=token)[0]
        os.unlink(upload)
        self.assertEqual(status, 200)
        listed = json.loads(webdkit.curl(BASE + "/scripts.fcgi", token=token)[2])["scripts"]
        num = [s["name"] for s in listed].index(name) + 1
        self.assertEqual(webdkit.curl(BASE + "/script_enable.fcgi?num=%d" % num, method="POST", token=token)[0],
                         200)
        wait_for(lambda: os.path.isdir(os.path.join(home, "data", name)), bound(30), "the script's data folder")
        self.assertEqual(owners(), before)
        self.assertFalse(os.path.islink(home + "/data"))
        # A link at the script's own data folder, to the accounts' passwords.
        self.assertEqual(webdkit.curl(BASE + "/script_disable.fcgi?num=%d" % num, method="POST",
                                      token=token)[0], 200)
        wait_for(lambda: not os.path.exists(os.path.join(home, "data", name)), bound(30),
                 "the disabled script's data folder removed")
        self.assertEqual(as_other(["ln", "-s", "/etc/shadow", os.path.join(home, "data", name)]).returncode, 0)
        self.assertEqual(webdkit.curl(BASE + "/script_enable.fcgi?num=%d" % num, method="POST", token=token)[0],
                         200)
        wait_for(lambda: os.path.isdir(os.path.join(home, "data", name)) or owners() != before, bound(30),
                 "the script's data folder")
        self.assertEqual(owners(), before)
        self.assertFalse(os.path.islink(os.path.join(home, "data", name)))
        self.assertEqual(webdkit.curl(BASE + "/script_delete.fcgi?num=%d" % num, method="POST",
                                      token=token)[0], 200)
        self.assertEqual({s: supervised().get(s) for s in KEPT}, pids, "a service was started again")
        print("\nlinks to /etc and /etc/shadow at the scripts account's folders, as uid %d: /etc %s, /etc/shadow %s"
              % (OTHER, before["/etc"], before["/etc/shadow"]), file=sys.stderr)

    def test_9b_full_shared_folders_keep_no_service_down(self):
        # As any crash, out-of-memory kill or restart would end them, while
        # the account has filled /dev/shm and /tmp: each comes back at once
        # and serves, a switch from the web and from the console included.
        attacker = Attacker()
        try:
            with Capped(attacker):
                mark = len(log_text())
                restarted(RESTARTED, mark)
                serving(self)
                text = log_text()[mark:]
                for line in ("Unable to open semaphore", "Can't make ", "Can't init ACS server sockets",
                             "Can't bind"):
                    self.assertNotIn(line, text)
                print("services killed with /dev/shm and /tmp full, each back and serving: %s"
                      % " ".join(RESTARTED), file=sys.stderr)
        finally:
            attacker.end()

    def test_9e_a_script_that_keeps_taking_the_room(self):
        # As 9b, but the account takes again whatever room comes free, as a
        # script writing files in a loop would, while each service ends as a
        # crash ends it (its socket left at the name) and as the supervisor
        # stops it (SIGINT: its names freed): each comes back, the web and the
        # console switch, and root's clients are heard through root's own
        # sockets.
        twins = {p: "/run/pdu/services/" + os.path.basename(p) for p in TWINNED}
        mark = len(log_text())
        attacker = Attacker()
        try:
            with Capped(attacker, keep=True):
                try:
                    for how in (signal.SIGKILL, signal.SIGINT):
                        with self.subTest(how=how.name):
                            restarted(RESTARTED, len(log_text()), how)
                            token = self.token()
                            status, _, body = webdkit.curl(BASE + "/loads.fcgi?num=0&state=true", token=token)
                            self.assertEqual(status, 200, body)
                            self.assertEqual(clidkit.one("admin", "load 1 on", timeout=bound(60)), "OK\n")
                            webdkit.curl(BASE + "/logout.fcgi", token=token)
                            unheard = {p: e for p, e in ((p, serves(p, via=t)) for p, t in sorted(twins.items()))
                                       if e}
                            self.assertEqual(unheard, {})
                finally:
                    # The refilling ends before the folders take back their sizes.
                    reached = attacker.end()
                pids = supervised()
            # With room again, each service that could not make its shared
            # name makes it as it runs, started by nobody.
            for p in sorted(SOCKET_SERVICES):
                wait_for(lambda: os.path.exists(p), bound(20), "%s made again" % p)
            self.assertEqual({p: e for p, e in ((p, serves(p)) for p in sorted(SOCKET_RECORDS)) if e}, {})
            self.assertEqual({s: supervised()[s] for s in SOCKET_SERVICES.values()},
                             {s: pids[s] for s in SOCKET_SERVICES.values()})
        finally:
            if attacker.proc.poll() is None:
                attacker.proc.kill()
        print("services ended (SIGKILL, SIGINT) while uid %d took again %d times what room came free: each back, "
              "root's clients heard; %d shared names made later, once there was room"
              % (OTHER, reached["refilled"], log_text()[mark:].count("Room found: /tmp/")), file=sys.stderr)
        self.assertGreater(reached["refilled"], 0)

    def test_9c_names_planted_in_a_loop_while_services_start(self):
        # The account puts a FIFO or a folder at each socket name open to it
        # again the moment it is free: each service stopped (which frees its
        # names) binds at once when it starts again.
        attacker = Attacker()
        names = [[p, "dir" if i % 2 else "fifo"] for i, p in enumerate(sorted(SOCKET_SERVICES))]
        try:
            attacker.ask("loop", {"names": names})
            mark = len(log_text())
            restarted(sorted(set(SOCKET_SERVICES.values())), mark, signal.SIGINT)
            self.assertEqual([p for p in SOCKET_RECORDS if serves(p)], [], [serves(p) for p in SOCKET_RECORDS])
            text = log_text()[mark:]
            for line in ("Can't init ACS server sockets", "Can't bind", "Can't make "):
                self.assertNotIn(line, text)
        finally:
            reached = attacker.end()
        print("names planted again in a loop, as uid %d: %d times; %s bound at once"
              % (OTHER, reached["looped"], " ".join(sorted(set(SOCKET_SERVICES.values())))), file=sys.stderr)
        self.assertGreater(reached["looped"], 0)

    def test_9d_a_flood_beside_root_s_notices(self):
        # The account sends LED requests to the status-LED service's socket
        # as fast as it takes them: every sign-in and sign-out of the web
        # still turns the LED. ledd starts again first, so that no earlier
        # sign-in keeps LAN 0's LED lit.
        restarted(["ledd"], len(log_text()))
        self.assertFalse(lan_lit(0))
        attacker = Attacker()
        try:
            attacker.ask("flood", {"paths": ["/tmp/statledd.sock"], "size": 53})
            mark = len(log_text())
            for turn in range(20):
                token = self.token()
                wait_for(lambda: lan_lit(0), bound(20), "sign-in %d: LAN 0's LED on" % turn)
                self.assertEqual(webdkit.curl(BASE + "/logout.fcgi", token=token)[0], 303)
                wait_for(lambda: not lan_lit(0), bound(20), "sign-out %d: LAN 0's LED off" % turn)
        finally:
            reached = attacker.end()
        print("20 sign-ins and sign-outs during a flood of %d LED requests as uid %d, each turning the LED"
              % (reached["flooded"], OTHER), file=sys.stderr)
        self.assertGreater(reached["flooded"], 0)
        self.assertIn("LED request from uid %d refused" % OTHER, log_text()[mark:])
        self.assertNotIn("Can't send LED request", log_text()[mark:])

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

        def web(turn):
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
                                           data=json.dumps({"name": "Ann%d" % turn, "password": "12%02d" % turn,
                                                            "card_id": 513 + 10 * turn, "card_type": "mifare_classic"}),
                                           headers=["Content-Type: application/json"])
            return None if status == 200 else "POST /acs_user_add.fcgi %s %s" % (status, body)

        def console_save(turn):
            answer = clidkit.one("admin", "acs user add Bob%d %d mifare_classic 43%02d" % (turn, 514 + 10 * turn, turn),
                                 timeout=4 * WAIT)
            return None if answer == "OK\n" else answer

        # Four turns: each name has had each kind of the account's (a link, a
        # file, a FIFO, a folder) while the operator worked.
        for turn in range(len(KINDS)):
            if turn:
                rotated = self.attacker.ask("rotate", {"names": self.names, "victims": self.victims})
                print("turn %d: %d names planted anew" % (turn, rotated["rotated"]), file=sys.stderr)
            step("turn %d: the console's logs and statistics" % turn, console)
            step("turn %d: the web's network page and a settings save" % turn, lambda: web(turn))
            step("turn %d: a console settings save" % turn, lambda: console_save(turn))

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

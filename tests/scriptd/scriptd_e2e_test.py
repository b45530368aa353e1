"""scriptd end to end: scripts run under the stand-in interpreter as
scriptuser and talk to scriptd through our script-side module (pduapi),
with relayd on the simulated board behind the outlet requests."""
import json
import os
import pwd
import re
import socket
import struct
import subprocess
import sys
import time
import unittest

SOURCE = os.environ["PDU_SOURCE_DIR"]
SANDBOX = os.environ["PDU_SANDBOX_DIR"]
SYSLOG = os.path.join(SANDBOX, "syslog.log")
STANDINS = os.path.join(SANDBOX, "standins.log")
sys.path.insert(0, os.path.join(SOURCE, "sim/micropython"))
sys.path.insert(0, os.path.join(SOURCE, "sim/sandbox-tools"))
sys.path.insert(0, os.path.join(SOURCE, "tests/kit"))
import pduapi  # noqa: E402
from e2ekit import start_pdusim  # noqa: E402
from e2ekit import bound  # noqa: E402
from sandbox_log import log_synced  # noqa: E402

SETTINGS = "/home/system/settings/pdu/scripts.json"
SCRIPTS = "/home/scriptuser/scripts"
DATA = "/home/scriptuser/data"
BROADCAST = "/home/system/state/scripts_broadcast"


def second_user_mapped():
    with open("/proc/self/uid_map") as f:
        return sum(int(line.split()[2]) for line in f) > 1


TWO_USERS = second_user_mapped()
NEEDS_USER = "no second user is mapped in this sandbox (run as an ordinary user): scripts cannot run as scriptuser"


def log_text(path=SYSLOG):
    """A log file; the syslog with every line sent before the call."""
    if path == SYSLOG:
        return log_synced()
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(predicate, timeout=bound(15), what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def wait_log(pattern, after=0, timeout=bound(15)):
    """Waits for a regular expression in the log past offset `after`; returns the match."""
    rx = re.compile(pattern)
    return wait_for(lambda: rx.search(log_text(), after), timeout, "log line " + repr(pattern))


def write_json(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(value, f)
    os.replace(path + ".tmp", path)


def set_scripts(*entries):
    write_json(SETTINGS, {"scripts": [dict(enabled=e[1], name=e[0], comment="", restartOnFail=e[2], hidden=False)
                                      for e in entries]})


def put_script(name, text):
    path = os.path.join(SCRIPTS, name)
    with open(path, "w") as f:
        f.write("import os, signal, sys, time\nimport pduapi\n" + text)
    pw = pwd.getpwnam("scriptuser")
    os.chown(path, pw.pw_uid, pw.pw_gid)
    os.chmod(path, 0o700)


def script_pid(name, after=0, timeout=bound(15)):
    m = wait_log(r"\(F\) Micropython script %s (?:re)?started, PID: (\d+)" % re.escape(name), after, timeout)
    return int(m.group(1))


def sim(*args):
    return subprocess.run(["pdusimctl", *args], capture_output=True, text=True).stdout.strip()


def heartbeat_time(service):
    """The heartbeat time the service list gives a service (seconds)."""
    with open(os.path.join(SOURCE, "sim/run.d/services")) as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[1].startswith("{"):
                entry = json.loads(parts[1])
                if entry.get("name") == service:
                    return entry["hb"]
    raise KeyError(service)


class Heartbeats:
    """Watches a service's heartbeat semaphore (the supervisor's part: it is
    not running here) and keeps the times it was posted."""

    def __init__(self, service):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.sem_open.restype = ctypes.c_void_p
        self.libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
        self.libc.sem_trywait.argtypes = [ctypes.c_void_p]
        self.libc.sem_close.argtypes = [ctypes.c_void_p]
        self.sem = self.libc.sem_open(("/" + service).encode(), 0)
        if not self.sem:
            raise OSError(ctypes.get_errno(), "no heartbeat semaphore of " + service)
        self.times = []
        self.stopping = False

    def _watch(self):
        while not self.stopping:
            while self.libc.sem_trywait(self.sem) == 0:
                self.times.append(time.monotonic())
            time.sleep(0.1)

    def __enter__(self):
        import threading
        while self.libc.sem_trywait(self.sem) == 0:
            pass
        self.begin = time.monotonic()
        self.thread = threading.Thread(target=self._watch)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join()
        self.end = time.monotonic()
        self.libc.sem_close(self.sem)

    def longest_gap(self):
        points = [self.begin] + self.times + [self.end]
        return max(b - a for a, b in zip(points, points[1:]))


procs = []


def setUpModule():
    if not TWO_USERS:
        raise unittest.SkipTest(NEEDS_USER)
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    procs.append(start_pdusim())
    procs.append(subprocess.Popen(["relayd"]))
    wait_for(lambda: "Relay state has been changed,cpduId=0,relayIdx=11,newState=1" in log_text(), bound(60),
             "relayd's first start")
    os.makedirs("/home/system/state", exist_ok=True)
    # The account is made by scriptd when it is missing.
    for path in ("/etc/passwd", "/etc/group"):
        with open(path) as f:
            lines = [l for l in f if not l.startswith("scriptuser:")]
        with open(path, "w") as f:
            f.writelines(lines)
    set_scripts()
    procs.append(subprocess.Popen(["scriptd"]))
    wait_log(r"\[SCRIPTS\]: Started")


def tearDownModule():
    for p in reversed(procs):
        p.send_signal(2)
        try:
            p.wait(timeout=bound(30))
        except subprocess.TimeoutExpired:
            p.kill()


class Scriptd(unittest.TestCase):
    def test_01_account_made_without_shell_or_admin_group(self):
        self.assertIn("adduser -D -H -h /home/scriptuser -s /bin/false scriptuser", log_text(STANDINS))
        pw = pwd.getpwnam("scriptuser")
        self.assertEqual(pw.pw_shell, "/bin/false")
        for folder in (SCRIPTS, DATA):
            st = os.stat(folder)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (pw.pw_uid, 0o700), folder)

    def test_02_outlet_switch_through_relayd(self):
        mark = len(log_text())
        put_script("switch.py", "ok = pduapi.outlet_switch(0, 3, 0)\npduapi.log('switch ok=%d' % ok)\n"
                                "time.sleep(600)\n")
        set_scripts(("switch.py", True, False))
        pid = script_pid("switch.py", mark)
        wait_log(r"local2\.info switch\.py\[\d+\]: switch ok=1", mark)
        wait_log(r"Relay state has been changed,cpduId=0,relayIdx=3,newState=0", mark)
        # Real, effective, saved and file-system ids, and no groups of root's.
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
        uid = pwd.getpwnam("scriptuser").pw_uid
        self.assertRegex(status, r"\nUid:\s+%d\s+%d\s+%d\s+%d\n" % (uid, uid, uid, uid))
        self.assertRegex(status, r"\nGid:\s+%d\s+%d\s+%d\s+%d\n" % (uid, uid, uid, uid))
        self.assertRegex(status, r"\nGroups:\s*\n")
        ps = subprocess.run(["ps", "-o", "ruser:20=,euser:20=", "-p", str(pid)], capture_output=True, text=True).stdout
        self.assertEqual(ps.split(), ["scriptuser", "scriptuser"])
        with open("/proc/%d/environ" % pid, "rb") as f:
            self.assertEqual(f.read(), b"SCRIPTNAME=switch.py\0")
        self.assertTrue(os.path.isdir(os.path.join(DATA, "switch.py")))
        # Disabling sends SIGINT and removes the data folder.
        set_scripts(("switch.py", False, False))
        wait_log(r"\(F\) Stopping script switch\.py, PID %d" % pid, mark)
        wait_for(lambda: not os.path.exists(os.path.join(DATA, "switch.py")), bound(10), "data folder removed")

    def test_03_sigint_ignored_gets_sigkill(self):
        mark = len(log_text())
        # The script says when SIGINT is ignored: a SIGINT before that (the
        # interpreter still starting on a busy machine) would end it.
        ready = os.path.join(DATA, "stubborn.py", "ready")
        put_script("stubborn.py", "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                   "open(%r, 'w').close()\nwhile True:\n    time.sleep(1)\n" % ready)
        set_scripts(("stubborn.py", True, False))
        pid = script_pid("stubborn.py", mark)
        wait_for(lambda: os.path.exists(ready), bound(15), "the script ignoring SIGINT")
        set_scripts(("stubborn.py", False, False))
        wait_log(r"Script with PID %d didn't exit within 4 seconds after SIGINT\. Sending SIGKILL" % pid, mark, bound(20))
        wait_for(lambda: not os.path.exists("/proc/%d" % pid), bound(10), "the script killed")

    def test_04_failed_script_restarts(self):
        mark = len(log_text())
        put_script("fail.py", "time.sleep(3)\nsys.exit(1)\n")
        set_scripts(("fail.py", True, True))
        script_pid("fail.py", mark)
        m = wait_log(r"\(F\) Script fail\.py \(PID \d+\) has exited", mark, bound(15))
        wait_log(r"\(F\) Micropython script fail\.py restarted, PID: \d+", m.end(), bound(10))
        set_scripts()
        wait_log(r"Script fail\.py removed from scheduler", mark)

    def test_05_requests_from_a_script(self):
        mark = len(log_text())
        put_script("asks.py", """
def report(what, value):
    pduapi.log("%s=%r" % (what, value))
report("resolve", pduapi.resolve("localhost"))
report("broadcast", pduapi.broadcast("B" * 100 + "C" * 100))
report("unknown", pduapi.request(77)[:2])
report("short", pduapi.send_raw(pduapi.build(8, b"x\\0")[:-1], timeout=2))
report("self_disable", pduapi.script_enable("asks.py", False))
report("big_write", pduapi.file_request(19, 0, "big.bin", 16385, b"x" * 16385)[1])
report("unsafe_write", pduapi.file_request(19, 0, "../big.bin", 3, b"xyz")[1])
report("done", 1)
time.sleep(600)
""")
        set_scripts(("asks.py", True, False))
        wait_log(r"asks\.py\[\d+\]: done=1", mark, bound(30))
        log = log_text()[mark:]
        self.assertIn("resolve='127.0.0.1'", log)
        self.assertIn("broadcast=1", log)
        self.assertIn("unknown=(1, 0)", log)
        self.assertIn("short=None", log)
        self.assertIn("self_disable=0", log)
        self.assertIn("big_write=0", log)
        self.assertIn("unsafe_write=0", log)
        self.assertIn("Script asks.py attempted to write file big.bin with size 16385 exceeding buffer size 16384", log)
        with open(BROADCAST, "rb") as f:
            self.assertEqual(f.read(), b"B" * 100 + b"C" * 20)
        self.assertEqual(os.stat(BROADCAST).st_mode & 0o777, 0o644)
        set_scripts()

    def test_06_only_root_and_scriptuser_are_served(self):
        mark = len(log_text())
        probe = ("import sys; sys.path.insert(0, %r); import pduapi, os; os.environ['SCRIPTNAME']='x';"
                 "print(pduapi.request(10, timeout=2))" % os.path.join(SOURCE, "sim/micropython"))
        r = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True,
                           preexec_fn=lambda: (os.setgid(4242), os.setuid(4242)))
        self.assertEqual(r.stdout.strip(), "None", r.stderr)
        wait_log(r"Request from uid 4242 refused", mark)
        # Root is served.
        kind, ok, _ = pduapi.request(10, name="root")
        self.assertEqual((kind, ok), (5, 1))


    def test_08_script_loaded_from_tftpd(self):
        root = "/run/tftp"
        os.makedirs(root, mode=0o777, exist_ok=True)
        os.chmod(root, 0o777)
        with open(os.path.join(root, "fetched.py"), "w") as f:
            f.write("print('fetched')\n")
        os.chmod(os.path.join(root, "fetched.py"), 0o644)
        tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-s", "-u", "nobody", root])
        try:
            write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
            # The folder is scriptuser's: a link planted where a download
            # could land (the loader's pid once named it) leads nowhere.
            victim = "/home/system/state/victim"
            with open(victim, "w") as f:
                f.write("keep\n")
            scriptd = [p for p in procs if p.args == ["scriptd"]][0]
            planted = os.path.join(SCRIPTS, ".tftp-%d" % scriptd.pid)
            os.symlink(victim, planted)
            # Served as root: the script side's request, byte for byte.
            loaded = len(log_text())
            kind, ok, _ = pduapi.request(pduapi.LOAD_TFTP, pduapi._text("fetched.py"), name="root", timeout=bound(30))
            self.assertEqual((kind, ok), (1, 1))
            with open(victim) as f:
                self.assertEqual(f.read(), "keep\n")
            self.assertEqual(os.readlink(planted), victim)
            os.unlink(planted)
            path = os.path.join(SCRIPTS, "fetched.py")
            with open(path) as f:
                self.assertEqual(f.read(), "print('fetched')\n")
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (pwd.getpwnam("scriptuser").pw_uid, 0o700))
            with open(SETTINGS) as f:
                entry = [e for e in json.load(f)["scripts"] if e["name"] == "fetched.py"]
            self.assertEqual([e["enabled"] for e in entry], [False])
            # The new entry is a change of settings to scriptd: it applies it
            # in a new pass, which begins once the loads in progress end.
            applied = wait_log(r"Applying new settings", loaded)
            wait_log(r"Request-thread started", applied.end())
            # A name that would leave the scripts folder, and a file the
            # server does not have, load nothing.
            for name in ("../fetched.py", "missing.py"):
                self.assertEqual(pduapi.request(pduapi.LOAD_TFTP, pduapi._text(name), name="root", timeout=bound(30))[:2],
                                 (1, 0), name)
            self.assertFalse(os.path.exists(os.path.join(SCRIPTS, "missing.py")))
            self.assertEqual(sorted(n for n in os.listdir(SCRIPTS) if n.startswith(".")), [])
            # A server that takes the request and never answers holds the
            # load alone: another request is answered before the load ends.
            silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            silent.bind(("127.0.0.1", 0))
            silent.settimeout(bound(30))
            write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": silent.getsockname()[1]})
            inbox = "/tmp/test-load-%d.sock" % os.getpid()
            loader = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            loader.bind(inbox)
            loader.settimeout(bound(30))
            try:
                mark = len(log_text())
                loader.sendto(pduapi.build(pduapi.LOAD_TFTP, pduapi._text("silent.py"), name="root", inbox=inbox),
                              pduapi.SERVICE)
                silent.recv(512)
                info = pduapi.request(pduapi.INFO_GET, name="root", timeout=bound(30))
                self.assertIsNotNone(info)
                self.assertEqual(info[1], 1)
                # The load's own answer has not come yet: it still waits on
                # the server. (Read with no timeout at all: a socket with one
                # waits out a read even with MSG_DONTWAIT.)
                loader.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    loader.recv(pduapi.RESPONSE_SIZE + 1)
                loader.settimeout(bound(30))
                answer = loader.recv(pduapi.RESPONSE_SIZE + 1)
                self.assertEqual(struct.unpack_from("<IB", answer, 0), (1, 0))
                self.assertIn("TFTP download of silent.py", log_text()[mark:])
                self.assertFalse(os.path.exists(os.path.join(SCRIPTS, "silent.py")))
            finally:
                loader.close()
                os.unlink(inbox)
                silent.close()
        finally:
            tftpd.terminate()
            tftpd.wait(timeout=bound(10))
            set_scripts()

    @unittest.skipUnless(os.environ.get("SCRIPTD_E2E_WEBD"), "webd is not built")
    def test_09_a_silent_dns_server_holds_a_resolve_only_until_its_deadline(self):
        # Two name servers that never answer and two search domains: a plain
        # lookup of a name without dots takes a minute.
        silent = []
        for address in ("127.0.0.53", "127.0.0.54"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 53))
            silent.append(s)
        with open("/etc/resolv.conf") as f:
            resolv = f.read()
        try:
            with open("/etc/resolv.conf", "w") as f:
                f.write("nameserver 127.0.0.53\nnameserver 127.0.0.54\nsearch a.example b.example\n")
            mark = len(log_text())
            put_script("dns.py", """
p = bytearray(257)
p[:6] = b"nohost"
answer = pduapi.request(pduapi.RESOLVE, bytes(p), timeout=%r)
pduapi.log("resolve=%%r" %% (answer and answer[:2],))
pduapi.log("done=1")
time.sleep(600)
""" % bound(90))
            with Heartbeats("scriptd") as beats:
                set_scripts(("dns.py", True, False))
                # While the script's lookup waits on the silent server,
                # another request is answered before the lookup's end.
                silent[0].settimeout(bound(60))
                silent[0].recv(512)
                info = pduapi.request(pduapi.INFO_GET, name="root", timeout=bound(30))
                self.assertIsNotNone(info)
                self.assertEqual(info[1], 1)
                self.assertNotIn("DNS resolve failed for nohost", log_text()[mark:])
                wait_log(r"dns\.py\[\d+\]: done=1", mark, bound(120))
            log = log_text()[mark:]
            self.assertIn("resolve=(1, 0)", log)
            self.assertIn("Script dns.py: DNS resolve failed for nohost: no answer in time", log)
            self.assertNotIn("Request-thread does not answer", log)
            # The supervisor would have ended scriptd after its heartbeat time.
            self.assertLess(beats.longest_gap(), heartbeat_time("scriptd"))
        finally:
            set_scripts()
            with open("/etc/resolv.conf", "w") as f:
                f.write(resolv)
            for s in silent:
                s.close()

    def test_10_a_silent_extdevd_holds_a_door_hub_request_alone(self):
        # extdevd's queue is there and nobody reads it: a script's door hub
        # request waits for its answer beside, and another request is
        # answered meanwhile.
        import ctypes
        rt = ctypes.CDLL("librt.so.1", use_errno=True)

        class MqAttr(ctypes.Structure):
            _fields_ = [("flags", ctypes.c_long), ("maxmsg", ctypes.c_long), ("msgsize", ctypes.c_long),
                        ("curmsgs", ctypes.c_long), ("pad", ctypes.c_long * 4)]
        rt.mq_open.restype = ctypes.c_int
        rt.mq_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.POINTER(MqAttr)]
        rt.mq_timedreceive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_void_p]
        name = b"/mq-extdev-input"
        rt.mq_unlink(name)
        attr = MqAttr(0, 10, 408, 0)
        q = rt.mq_open(name, os.O_RDWR | os.O_CREAT, 0o660, ctypes.byref(attr))
        self.assertGreaterEqual(q, 0, os.strerror(ctypes.get_errno()))
        inbox = "/tmp/test-doorhub-%d.sock" % os.getpid()
        asker = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        asker.bind(inbox)
        try:
            asker.sendto(pduapi.build(pduapi.DOORHUB_POWER, struct.pack("<BxxxI", 0, 1), name="root", inbox=inbox),
                         pduapi.SERVICE)

            def taken():
                buf = ctypes.create_string_buffer(408)
                until = struct.pack("ll", int(time.time()) + 1, 0)
                return rt.mq_timedreceive(q, buf, 408, None, until) == 408
            wait_for(taken, bound(30), "the door hub request in extdevd's queue")
            info = pduapi.request(pduapi.INFO_GET, name="root", timeout=bound(30))
            self.assertIsNotNone(info)
            self.assertEqual(info[1], 1)
            with self.assertRaises(BlockingIOError):
                asker.recv(pduapi.RESPONSE_SIZE + 1, socket.MSG_DONTWAIT)
            asker.settimeout(bound(30))
            answer = asker.recv(pduapi.RESPONSE_SIZE + 1)
            self.assertEqual(struct.unpack_from("<IB", answer, 0), (1, 0))
        finally:
            asker.close()
            os.unlink(inbox)
            os.close(q)
            rt.mq_unlink(name)

    def test_07_broadcast_reaches_the_dashboard(self):
        import asyncio
        sys.path.insert(0, os.path.join(SOURCE, "tests/webd"))
        import webdkit
        webdkit.setup()
        # webd-test's minute is a second: a session that outlives a slow
        # script start (sanitizers).
        webdkit.write_http_settings(http=True, logout=600)
        webd = webdkit.Webd().start()
        try:
            token = webdkit.token_of()
            text = "Rack 7: " + "x" * 150
            put_script("tell.py", "pduapi.broadcast(%r)\ntime.sleep(600)\n" % text)

            async def watch():
                async with webdkit.Dashboard(token) as d:
                    set_scripts(("tell.py", True, False))
                    return await d.alert(lambda t: t.startswith("Rack 7: "), limit=10)
            self.assertEqual(asyncio.run(watch()), text[:120])
        finally:
            set_scripts()
            webd.stop()


if __name__ == "__main__":
    unittest.main()

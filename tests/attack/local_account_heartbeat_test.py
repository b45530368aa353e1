"""The user scripts' account (uid 4100) against the heartbeats of the
programs the supervisor watches, and against the web's camera view, with the
whole system running (`make run`'s inside script, every service under the
supervisor; the kit of local_account_test.py). A system of its own: the
kills here count as quick failures to the supervisor, which the other
local-account tests do too.

1. Where a program's heartbeat does not stand, a file of the account's at
   its name (empty, then of a semaphore's size), then a kill of every watched
   program: each comes back watched and serving, a heartbeat of root's at
   each name again (a table of the programs).
2. Those names planted again and again and /dev/shm full while every watched
   program starts again: no warning about a heartbeat is logged twice by one
   process. PDU_HEARTBEAT_FLOOD_SECONDS: how long the lines are counted (a
   calm machine's seconds), 10 by default.
3. usbcamd started again while the account keeps /tmp full: the web's camera
   view is served."""
import collections
import json
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import unittest

# It puts the kits (tests/kit, tests/webd, ...) on the path.
import local_account_test as la
from local_account_test import BASE, OTHER, VICTIM, Attacker, Capped, log_text, restarted, supervised
import e2ekit
import webdkit
from e2ekit import bound, settle, wait_for

# A semaphore's size in the C library (sem_t: four words), the size of a
# heartbeat's file.
SEM_SIZE = 4 * struct.calcsize("P")
FLOOD_SECONDS = float(os.environ.get("PDU_HEARTBEAT_FLOOD_SECONDS", "10"))
STREAM = "/tmp/usb-cam-stream-0.sock"


def heartbeat_files():
    """Each watched program and the file of its heartbeat."""
    return [(n, "/dev/shm/sem." + n) for n in (s.rsplit("/", 1)[-1] for s in la.services())]


def started_again(before, mark):
    """True once the supervisor has started each program of before again."""
    now = {n: int(p) for n, p in re.findall(r"supervisor: started (\S+) pid (\d+)", log_text()[mark:])}
    return all(now.get(n, pid) != pid for n, pid in before.items())


def unplanted(files):
    """No heartbeat of root's stands at the names: none could be made while
    /dev/shm was full, or it was removed (so here). The programs keep
    theirs, as they keep a file they opened."""
    for _, f in files:
        if os.path.lexists(f):
            os.unlink(f)


@unittest.skipUnless(any(l.startswith("scriptuser:") for l in open("/etc/passwd")),
                     "the sandbox maps no second account")
class Heartbeats(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = la.start_system()

    @classmethod
    def tearDownClass(cls):
        e2ekit.stop_system(cls.system)

    def test_1_a_heartbeat_planted_where_none_stands(self):
        # The account puts a file of its own at each heartbeat's name, empty
        # or of a semaphore's size; then every watched program ends as a
        # crash or an out-of-memory kill ends it. Each comes back watched
        # (the supervisor sees its first post: both took the one heartbeat,
        # none the account's) and serving.
        files = heartbeat_files()
        rows = []
        for kind in ("empty", "semsize"):
            with self.subTest(kind=kind):
                unplanted(files)
                attacker = Attacker()
                planted = attacker.ask("plant", {"names": [[f, kind] for _, f in files], "victims": [VICTIM]})
                attacker.end()
                self.assertEqual(planted["planted"], [f for _, f in files])
                mark = len(log_text())
                before = supervised()
                restarted([n for n, _ in files], mark)
                la.serving(self)
                text = log_text()[mark:]
                for line in ("(SIGBUS)", "missed heartbeat"):
                    self.assertNotIn(line, text)
                for name, f in files:
                    st = os.lstat(f)
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode), st.st_size), (0, 0o600, SEM_SIZE), f)
                    up = re.findall(r"supervisor: %s is up: first heartbeat ([\d.]+) s after its start, pid (\d+)"
                                    % re.escape(name), text)[-1]
                    rows.append("%-10s %-8s pid %d -> %s, first heartbeat %s s after its start"
                                % (name, kind, before[name], up[1], up[0]))
        print("\nheartbeats planted as uid %d where none stood, then kill -9: each back, watched and serving\n%s"
              % (OTHER, "\n".join(rows)), file=sys.stderr)

    def test_2_heartbeat_warnings_once_per_change(self):
        # The account keeps a file of its own at every heartbeat's name and
        # /dev/shm full, taking again whatever bytes come free, while every
        # watched program starts again: the supervisor and each program run
        # without the heartbeat and try again every second (webd every 3 s),
        # each saying what it met once, never at each try.
        files = heartbeat_files()
        mark = len(log_text())
        attacker = Attacker()
        try:
            unplanted(files)
            attacker.ask("plant", {"names": [[f, "empty"] for _, f in files], "victims": [VICTIM]})
            with Capped(attacker, folders=("/dev/shm",), keep="bytes"):
                attacker.ask("loop", {"names": [[f, "empty"] for _, f in files], "every": 0.001})
                before = supervised()
                for name, _ in files:
                    os.kill(before[name], signal.SIGKILL)
                wait_for(lambda: started_again(before, mark), bound(60), "every watched program started again")
                counted = len(log_text())
                settle(FLOOD_SECONDS)
                text = log_text()[counted:]
                reached = attacker.end()
        finally:
            if attacker.proc.poll() is None:
                attacker.proc.kill()
        lines = [l for l in text.splitlines() if "Heartbeat /" in l]
        repeated = {l: n for l, n in collections.Counter(lines).items() if n > 1}
        print("\nheartbeat names planted again %d times by uid %d with /dev/shm full: %d lines on heartbeats in %g s "
              "(%d of them repeats), %d since the kill" % (
                  reached["looped"], OTHER, len(lines), bound(FLOOD_SECONDS), sum(repeated.values()) - len(repeated),
                  log_text()[mark:].count("Heartbeat /")), file=sys.stderr)
        self.assertGreater(reached["looped"], 0)
        self.assertEqual(repeated, {})
        # With room again each takes its heartbeat and is watched.
        for name, _ in files:
            wait_for(lambda: re.search(r"supervisor: %s is up: first heartbeat" % re.escape(name),
                                       log_text()[mark:]), bound(60), "%s watched again" % name)

    def test_3_the_web_camera_view_with_tmp_full(self):
        # usbcamd starts again (stopped: its names in /tmp freed, which the
        # account takes at once) while the account keeps /tmp full: the web's
        # camera view reaches the stream through usbcamd's socket of root's
        # alone; the /tmp name waits for room.
        if "usbcamd" not in la.services():
            self.skipTest("usbcamd is not built")
        attacker = Attacker()
        try:
            with Capped(attacker, folders=("/tmp",), keep=True):
                try:
                    restarted(["usbcamd"], len(log_text()), signal.SIGINT)
                    self.assertFalse(os.path.exists(STREAM), "usbcamd found room: the test would prove nothing")
                    token = la.admin_token()
                    wait_for(lambda: json.loads(webdkit.curl(BASE + "/camera_config.fcgi", token=token)[2])[0][
                        "connected"], bound(20), "usbcamd found the camera of port 0")
                    out = subprocess.run(["curl", "-sN", "--max-time", "%g" % bound(4), "-o", "-", "-w",
                                          "\n%{http_code}", "-H", "Cookie: jwt=" + token,
                                          BASE + "/camera_stream.fcgi?portIdx=0"], capture_output=True).stdout
                    webdkit.curl(BASE + "/logout.fcgi", token=token)
                finally:
                    attacker.end()
        finally:
            if attacker.proc.poll() is None:
                attacker.proc.kill()
        body, _, status = out.rpartition(b"\n")
        frames = body.count(b"Content-Type: image/jpeg")
        print("\nthe web's camera view after usbcamd's restart with /tmp full as uid %d: HTTP %s, %d pictures"
              % (OTHER, status.decode(), frames), file=sys.stderr)
        self.assertEqual(status, b"200", body[-300:])
        self.assertGreater(frames, 0)
        wait_for(lambda: os.path.exists(STREAM), bound(20), "%s made once there is room" % STREAM)


if __name__ == "__main__":
    unittest.main(verbosity=2)

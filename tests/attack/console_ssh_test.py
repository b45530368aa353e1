"""The console's SSH server as a console account and an outside party meet
it: a console account gets no SFTP (no subsystem at all), and a flood of
wrong-password connections from one address leaves room for an operator
signing in from another."""
import os
import subprocess
import threading
import unittest

import pexpect

from clidkit import SSH_OPTIONS, console_setup, log_text, wait_log
from e2ekit import bound, terminal  # noqa: E402

FLOOD_SOURCE = "127.0.0.2"
OPERATOR_SOURCE = "127.0.0.3"
FLOOD_LOOPS = 30
ASKPASS = "/tmp/wrong-password"


def setUpModule():
    console_setup()
    with open(ASKPASS, "w") as f:
        f.write("#!/bin/sh\necho wrong-pass-1\n")
    os.chmod(ASKPASS, 0o755)


def wrong_passwords(stop):
    """One attacker's loop: sign-ins with a wrong password (as many tries as
    sshd allows a connection), from FLOOD_SOURCE, until stopped."""
    env = dict(os.environ, SSH_ASKPASS=ASKPASS, SSH_ASKPASS_REQUIRE="force")
    while not stop.is_set():
        try:
            subprocess.run(["ssh", "-p", "22", *SSH_OPTIONS, "-o", "NumberOfPasswordPrompts=6", "-b", FLOOD_SOURCE,
                            "obs@127.0.0.1", "true"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                           start_new_session=True, timeout=bound(60))
        except subprocess.TimeoutExpired:
            pass
        # The attacker's own pace between tries (a dropped try ends at once).
        stop.wait(0.2)


def signs_in(user, password, source):
    """True when the account reaches the console's prompt over SSH from source."""
    c = terminal("ssh", ["-p", "22", *SSH_OPTIONS, "-b", source, "%s@127.0.0.1" % user], encoding="utf-8",
                      timeout=bound(30))
    try:
        if c.expect(["password:", pexpect.EOF]) != 0:
            return False
        c.sendline(password)
        if c.expect(["%s@[0-9]*> " % user, pexpect.EOF]) != 0:
            return False
        c.sendline("exit")
        c.expect(pexpect.EOF)
        return True
    finally:
        c.close()


class Subsystems(unittest.TestCase):
    def test_sftp_is_refused_to_console_accounts(self):
        for user, password in (("obs", "obs-pass1"), ("admin", "pdu-admin1")):
            with self.subTest(user=user):
                c = terminal("sftp", ["-P", "22", *SSH_OPTIONS, "%s@127.0.0.1" % user], encoding="utf-8",
                                  timeout=bound(30))
                c.expect("password:")
                c.sendline(password)
                got = c.expect(["sftp> ", pexpect.EOF])
                if got == 0:
                    c.sendline("bye")
                    c.expect(pexpect.EOF)
                c.close()
                self.assertEqual(got, 1, "an SFTP session was opened")
                self.assertIn("subsystem request failed", c.before)
                self.assertNotEqual(c.exitstatus, 0)


class Flood(unittest.TestCase):
    def test_wrong_passwords_from_one_address_leave_room_for_another(self):
        mark = len(log_text())
        stop = threading.Event()
        loops = [threading.Thread(target=wrong_passwords, args=(stop,)) for _ in range(FLOOD_LOOPS)]
        for t in loops:
            t.start()
        try:
            # sshd refuses connections of the flood from here on.
            wait_log("beginning MaxStartups throttling", mark, timeout=bound(60))
            for attempt in range(10):
                with self.subTest(attempt=attempt):
                    self.assertTrue(signs_in("oper", "oper-pass1", OPERATOR_SOURCE))
        finally:
            stop.set()
            for t in loops:
                t.join()


if __name__ == "__main__":
    unittest.main()

"""Secrets set through the web, the console and SNMP: every file that holds
one (a settings profile's among them) is readable by its owner only, and no
log line holds one."""
import json
import os
import stat
import subprocess
import sys
import unittest

SOURCE = os.environ["PDU_SOURCE_DIR"]
for kit in ("webd", "clid", "snmp"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", kit))

import clidkit  # noqa: E402
from e2ekit import bound  # noqa: E402
import snmpkit  # noqa: E402
import webdkit  # noqa: E402

HOME = "/home/system"
SETTINGS = HOME + "/settings"
PROFILES = HOME + "/profiles"
OTHER = 4100  # the user scripts' account of the sandbox
SYSLOG = os.path.join(os.environ["PDU_SANDBOX_DIR"], "syslog.log")
# Every file of the system that holds a secret, whether or not this run wrote it.
SECRET_FILES = [SETTINGS + "/pdu/snmp.json", SETTINGS + "/snmpd.conf", SETTINGS + "/pdu/smtp.json",
                SETTINGS + "/pdu/radius.json", SETTINGS + "/pdu/acs.json", SETTINGS + "/ssl/private/www.key",
                SETTINGS + "/ssl/private/session.key"]
WEB = {"snmp_comm_read": "WebRead551", "snmp_comm_write": "WebWrite551", "snmp_comm_trap": "WebTrap551",
       "snmp_auth_pass": "WebAuth5551", "snmp_enc_pass": "WebPriv5551", "smtp": "WebMail5551",
       "radius": "WebRadius551"}
CONSOLE = {"community write": "ConsWrite551", "authpass": "ConsAuth5551", "privpass": "ConsPriv5551"}
CONSOLE_SMTP = "ConsMail5551"
SNMP = {"4": "SnmpAuth5551", "6": "SnmpPriv5551"}
CONF = """dlmod VarnoAutomation /usr/share/snmp/libVarnoAutomation.so
rwcommunity private
"""


class Secrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
        # The console's accounts first: the web's setup gives admin the password it signs in with.
        subprocess.run([SOURCE + "/sim/clid/setup"], check=True)
        webdkit.setup()
        cls.webd = webdkit.Webd().start()
        cls.snmpd = snmpkit.Snmpd(CONF)
        cls.snmpd.start()
        cls.snmpd.wait_ready()
        # The whole answer: a controller without /etc/swrevision has an empty version.
        snmpkit.wait_for(lambda: snmpkit.answers(snmpkit.snmp("snmpget", "PDU-CONTROLLER-MIB::fwVersion.0",
                                                              community="private")),
                         bound(20), "snmpd with the module")

    @classmethod
    def tearDownClass(cls):
        cls.snmpd.stop()
        cls.webd.stop()

    def test_secrets_stay_out_of_logs_and_other_accounts(self):
        # Through the web.
        token = webdkit.token_of()
        snmp = {"snmp_enable": True, "snmp_v1": False, "snmp_v2": True, "snmp_v3": True, "snmp_sec_lvl": 2,
                "snmp_user": "admin", "snmp_auth": "SHA1", "snmp_enc": "AES", "snmp_trap_format": 1,
                "snmp_traps": [{"ip": "127.0.0.1", "port": 0, "enable": True}]}
        snmp.update({k: v for k, v in WEB.items() if k.startswith("snmp_")})
        for page, value in (("snmp", snmp),
                            ("smtp", {"server": "127.0.0.1", "port": 2525, "user": "pdu", "ssl": False,
                                      "password": WEB["smtp"], "address1": "ops@example.net", "address2": ""}),
                            ("radius", {"server": "127.0.0.1", "port": 1812, "secret": WEB["radius"]})):
            status, _, body = webdkit.curl("http://127.0.0.1/protocols/%s.fcgi" % page, method="POST",
                                           data=json.dumps(value), token=token)
            self.assertEqual(status, 200, (page, body))
        # Through the console.
        lines = ["snmp %s %s" % (k, v) for k, v in CONSOLE.items()] + ["smtp password " + CONSOLE_SMTP]
        # A profile keeps them all (kept on the controller, as archives exported in transit are not).
        lines.append("config profile add P1 c1")
        answers = clidkit.cli("admin", *lines)
        self.assertEqual(len(answers), len(lines), answers)
        self.assertEqual(answers[-1], "OK\n")
        # Through SNMP: the v3 pass phrases.
        # snmpd restarts on the changes above; a set is sent again until it
        # is answered (the same value: a set that was taken and not answered
        # changes nothing when repeated).
        for column, value in SNMP.items():
            answers = []
            snmpkit.wait_for(lambda: answers.append(snmpkit.set_(snmpkit.E + ".100.2.%s.0" % column, "s", value))
                             or "Timeout" not in answers[-1], bound(60), "an answer to the set of column %s" % column)
            self.assertIn(value, answers[-1])
        secrets = list(WEB.values()) + list(CONSOLE.values()) + [CONSOLE_SMTP] + list(SNMP.values())
        # The last writes are in the files (so the files were written by this run).
        snmpkit.wait_for(lambda: SNMP["6"] in snmpkit.read_file(SETTINGS + "/snmpd.conf"), bound(10), "the last pass phrase")
        holding = [p for p in self.files_under(HOME) if self.holds(p, secrets)]
        self.assertIn(PROFILES + "/slot1.set", holding)
        for path in SECRET_FILES + holding:
            if os.path.exists(path):
                with self.subTest(path=path):
                    mode = stat.S_IMODE(os.stat(path).st_mode)
                    self.assertEqual(mode & 0o077, 0, "%s is %o" % (path, mode))
                    self.assertFalse(self.other_reads(path), path)
        shadow = stat.S_IMODE(os.stat("/etc/shadow").st_mode)
        self.assertEqual(shadow & 0o007, 0, "/etc/shadow is %o" % shadow)
        # No log line holds one: the system's log, and snmpd's own.
        logs = snmpkit.read_file(SYSLOG) + self.snmpd.log_text()
        for secret in secrets:
            with self.subTest(secret=secret):
                self.assertNotIn(secret, logs)

    def test_profiles_an_older_build_left_readable_are_made_private_at_start(self):
        os.makedirs(PROFILES, exist_ok=True)
        os.chmod(PROFILES, 0o755)
        slot = PROFILES + "/slot5.set"
        with open(slot, "wb") as f:
            f.write(b"older build's profile")
        os.chmod(slot, 0o644)
        self.assertTrue(self.other_reads(slot))
        self.webd.stop()
        self.webd.start()
        self.assertEqual(stat.S_IMODE(os.stat(PROFILES).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(slot).st_mode), 0o600)
        self.assertFalse(self.other_reads(slot))
        os.unlink(slot)

    @staticmethod
    def other_reads(path):
        return subprocess.run(["setpriv", "--reuid=%d" % OTHER, "--regid=%d" % OTHER, "--clear-groups",
                               "head", "-c", "1", path], capture_output=True).returncode == 0

    @staticmethod
    def files_under(root):
        for folder, _, names in os.walk(root):
            for name in names:
                yield os.path.join(folder, name)

    @staticmethod
    def holds(path, secrets):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return False
        return any(s.encode() in data for s in secrets)


if __name__ == "__main__":
    unittest.main(verbosity=2)

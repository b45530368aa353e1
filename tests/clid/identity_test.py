"""The console's hidden service words against the sandbox's real boot-loader
environment (fw_printenv/fw_setenv on its file environment): roll-back to the
other partition, model code, MAC addresses, serial number, CPU id; the
factory right."""
import json
import os
import stat
import subprocess
import unittest

from clidkit import (BAD_VALUE, NO_PERMISSION, SSH_OPTIONS, cli, console_setup, default_users, log_text, one,
                     wait_for, wait_log)
from e2ekit import bound, terminal  # noqa: E402
import webdkit

ENV_FILES = ("/run/sandbox/uboot.env", "/run/sandbox/uboot-redund.env")
FAKE_BIN = "/tmp/fakebin"
MIGRATE_LOG = "/tmp/migrate.log"


def env(name):
    p = subprocess.run(["fw_printenv", "-n", name], capture_output=True, text=True)
    return p.stdout.strip() if p.returncode == 0 else None


def set_env(**values):
    script = "".join("%s=%s\n" % kv for kv in values.items())
    subprocess.run(["fw_setenv", "-s", "/dev/stdin"], input=script, text=True, check=True)


def running_version():
    with open(os.environ["PDU_BUILD_DIR"] + "/CMakeCache.txt") as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:STATIC="):
                return line.strip().split("=", 1)[1]
    raise AssertionError("no version")


def standins():
    try:
        with open("/run/sandbox/standins.log") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def setUpModule():
    webdkit.setup()
    with open("/etc/swrevision", "w") as f:
        f.write(running_version() + "\n")
    console_setup()
    default_users()
    # A migration tool that only records its arguments, found first on PATH.
    os.makedirs(FAKE_BIN, exist_ok=True)
    with open(FAKE_BIN + "/settings-migrate", "w") as f:
        f.write('#!/bin/sh\necho "$@" >>%s\n' % MIGRATE_LOG)
    os.chmod(FAKE_BIN + "/settings-migrate", stat.S_IRWXU)


def run(user, line):
    return one(user, line, env={"PATH": FAKE_BIN + ":" + os.environ["PATH"]})


def clear_reboot():
    if os.path.exists("/run/pdu/reboot_required"):
        os.remove("/run/pdu/reboot_required")


class Rollback(unittest.TestCase):
    def test_1_to_a_later_version_marks_a_migration(self):
        current = running_version()
        set_env(partname="b", partidx="3", prev_sw_vers="9.9.9")
        clear_reboot()
        mark = len(log_text())
        # No line end after the text: the reboot notice of the next prompt follows it.
        self.assertTrue(run("admin", "swrollback").startswith("Software successfully rolled back!!!"))
        self.assertEqual([env(n) for n in ("partname", "partidx", "upgrade_available", "need_to_migrate",
                                           "prev_sw_vers")], ["a", "2", "1", "1", current])
        self.assertTrue(os.path.exists("/run/pdu/reboot_required"), "a reboot request")
        self.assertFalse(os.path.exists(MIGRATE_LOG), "no migration now")
        wait_log("(F) Software successfully rolled back", mark)
        self.assertIn("fw_setenv -s", standins(), "one write of the environment")

    def test_2_to_an_older_version_migrates_now(self):
        current = running_version()
        set_env(partname="a", partidx="2", prev_sw_vers="1.0.0", need_to_migrate="")
        self.assertTrue(run("admin", "swrollback").startswith("Software successfully rolled back"))
        self.assertEqual([env(n) for n in ("partname", "partidx", "prev_sw_vers")], ["b", "3", current])
        with open(MIGRATE_LOG) as f:
            self.assertEqual(f.read(), "%s 1.0.0\n" % current)

    def test_3_refusals_change_nothing(self):
        set_env(partname="c", partidx="2", prev_sw_vers="9.9.9")
        before = [env(n) for n in ("partname", "partidx", "upgrade_available", "prev_sw_vers")]
        clear_reboot()
        self.assertEqual(run("admin", "swrollback"),
                         "Wrong partname saved in u-boot: c\nSW DIDNT ROLLED BACK\n")
        self.assertEqual(run("root2", "swrollback"), NO_PERMISSION)
        self.assertEqual([env(n) for n in ("partname", "partidx", "upgrade_available", "prev_sw_vers")], before)
        # A read-only environment: the switch fails whole and is not reported as done.
        set_env(partname="a", partidx="2")
        for f in ENV_FILES:
            subprocess.run(["mount", "--bind", f, f], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", f], check=True)
        try:
            self.assertEqual(run("admin", "swrollback"), "SW DIDNT ROLLED BACK\n")
        finally:
            for f in ENV_FILES:
                subprocess.run(["umount", f], check=True)
        self.assertEqual((env("partname"), env("partidx")), ("a", "2"))
        self.assertFalse(os.path.exists("/run/pdu/reboot_required"), "no reboot request")


class Identity(unittest.TestCase):
    def test_mac_addresses(self):
        mark = len(log_text())
        clear_reboot()
        self.assertEqual(run("admin", "macaddr 2x set 00:11:22:33:44:55"), "OK\n")
        self.assertEqual(env("eth1addr"), "00:11:22:33:44:55")
        with open("/tmp/mac2") as f:
            self.assertEqual(f.read().strip(), "00:11:22:33:44:55")
        self.assertIn("ifup", standins())
        self.assertTrue(os.path.exists("/run/pdu/reboot_required"))
        wait_log('User "admin" set new MAC 00:11:22:33:44:55 for LAN2', mark)
        self.assertEqual(run("admin", "macaddr 2 get"), "00:11:22:33:44:55\n")
        before = env("ethaddr")
        for bad in ("'$(touch /tmp/p)'", "00:11:22:33:44", "00:11:22:33:44:5G", "00-11-22-33-44-55"):
            self.assertEqual(run("admin", "macaddr set " + bad), BAD_VALUE, bad)
        self.assertFalse(os.path.exists("/tmp/p"))
        self.assertEqual(env("ethaddr"), before)
        self.assertEqual(run("root2", "macaddr set 00:11:22:33:44:66"), NO_PERMISSION)
        self.assertEqual(env("ethaddr"), before)

    def test_model_code(self):
        def stored():
            with open("/tmp/misc/model") as f, open("/tmp/misc/model-params.json") as p:
                return f.read(), json.load(p)
        for code, banks in (("V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P", 1), ("V-1MC3-32-12xC13-A-MCL-1820-3-3PN", 2)):
            self.assertEqual(run("admin", "setmodel " + code), "OK\n", code)
            text, params = stored()
            self.assertEqual((text, params["bank"]), (code + "\n", banks), code)
        before = stored()
        for line, answer in (("setmodel V-1MC3-32-12xC13-A-MCL", BAD_VALUE),
                             ("setmodel", "Command `setmodel` requires an argument\n"),
                             ("setmodel '$(touch /tmp/p)'", BAD_VALUE)):
            self.assertEqual(run("admin", line), answer, line)
        self.assertEqual(run("root2", "setmodel V-1MC1-16-8xC13-C19-A-MCL-1620-1-2P"), NO_PERMISSION)
        self.assertEqual(stored(), before, "refused codes change nothing")
        self.assertFalse(os.path.exists("/tmp/p"))

    def test_serial_number_and_cpu_id(self):
        self.assertEqual(run("root2", "sernum set X2"), NO_PERMISSION)
        self.assertEqual(run("admin", "cpuid"), "0123456789abcdef00a1b2c3d4e5f607\n")
        self.assertEqual(run("root2", "cpuid"), NO_PERMISSION)
        self.assertEqual(run("admin", "sernum"), "Command `sernum` requires an argument\n")
        session = terminal("ssh", ["-p", "22", *SSH_OPTIONS, "admin@127.0.0.1"], encoding="utf-8", timeout=bound(20))
        session.expect("password:")
        session.sendline("pdu-admin1")
        session.expect(r"admin@[0-9]*> ")
        session.sendline("sernum set X1")
        session.expect("admin@X1> ")
        session.sendline("sernum get")
        session.expect("X1\r\n")
        session.sendline("exit")
        session.close()
        with open("/tmp/misc/serial") as f:
            self.assertEqual(f.read(), "X1\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)

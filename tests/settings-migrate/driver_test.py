"""settings-migrate's driver: which steps run, in which order, the exit
status and what it leaves in the boot environment."""
import os
import subprocess
import sys
import unittest

import fixture
import migratekit as mk


class Driver(unittest.TestCase):
    def setUp(self):
        fixture.lay("3.0.0", fresh=True)

    def test_edge_cases(self):
        # args, stored checkpoint, running version ->
        #   steps, exit status, checkpoint after, need_to_migrate after
        cases = [
            (["3.6.0", "3.6.0"], None, "3.6.0", [], 0, None, None),
            (["3.6.0", "3.6.0"], "3.3.0", "3.6.0", ["+3.6.0"], 0, None, None),
            (["3.0.0", "3.6.0"], None, "3.5.0", ["+3.1.0", "+3.1.1", "+3.3.0", "+3.6.0"], 0, "3.3.0", "1"),
            (["3.4.0", "3.7.0"], None, "3.5.0", ["+3.6.0"], 0, "3.4.0", "1"),
            (["3.0.0", "3.6.0"], None, "3.6.0", ["+3.1.0", "+3.1.1", "+3.3.0", "+3.6.0"], 0, None, None),
            (["3.6.0", "3.0.0"], None, "3.6.0", ["-3.1.0", "-3.1.1", "-3.6.0"], 0, None, None),
            (["3.1.1", "3.1.0"], None, "3.6.0", ["-3.1.1"], 0, None, None),
            (["3.1.0", "3.1.1"], None, "3.6.0", ["+3.1.1"], 0, None, None),
            (["3.3.0", "3.6.0.1"], None, "3.6.0", ["+3.6.0"], 0, None, None),
            (["2.0.0", "3.0.9"], None, "3.6.0", [], 0, None, None),
            (["3.6", "3.7.0"], None, "3.6.0", [], 2, None, None),
            (["3.6.0", "3.256.0"], None, "3.6.0", [], 2, None, None),
            # A checkpoint is consumed before anything is compared.
            (["3.0.0", "3.6.0"], "garbage", "3.6.0", [], 2, None, None),
            # Anything after the three numbers never reaches the environment.
            (["3.0.0", "3.7.0"], "3.4.0;reboot", "3.5.0", ["+3.6.0"], 0, "3.4.0", "1"),
            (["3.0.0", "3.6.0"], None, "3.5.0-rc1", ["+3.1.0", "+3.1.1", "+3.3.0", "+3.6.0"], 0, "3.3.0", "1"),
        ]
        for args, checkpoint, running, steps, status, after, flag in cases:
            with self.subTest(args=args, checkpoint=checkpoint, running=running):
                mk.env_reset(**({"migration_checkpoint": checkpoint} if checkpoint else {}))
                mk.set_swrevision(running)
                rc, lines = mk.run(*args)
                self.assertEqual(mk.steps_of(lines), steps, lines)
                self.assertEqual(rc, status, lines)
                self.assertEqual(mk.env_get("migration_checkpoint"), after)
                self.assertEqual(mk.env_get("need_to_migrate"), flag)
                texts = [t for _, t in lines]
                self.assertEqual(texts[0], "settings migration...")
                self.assertEqual(texts[-1], "end of settings migration")
                if checkpoint:
                    self.assertIn("Found migration checkpoint in u-boot: " + checkpoint, texts)

    def test_postponement_lines_and_one_write(self):
        mk.env_reset()
        mk.set_swrevision("3.5.0")
        with open("/run/sandbox/standins.log") as f:
            before = len(f.read().splitlines())
        rc, lines = mk.run("3.4.0", "3.7.0")
        self.assertEqual(rc, 0)
        self.assertIn(("err", "Current SW version (3.5.0) is less than 3.6.0, settings will be migrated after reboot"),
                      lines)
        with open("/run/sandbox/standins.log") as f:
            calls = [l for l in f.read().splitlines()[before:] if l.startswith("fw_setenv")]
        # The checkpoint and the flag change together.
        self.assertEqual(len(calls), 1, calls)
        self.assertTrue(calls[0].startswith("fw_setenv -s "), calls)

    def test_argument_count(self):
        for args in ([], ["3.6.0"], ["3.0.0", "3.6.0", "3.7.0"]):
            with self.subTest(args=args):
                mk.env_reset(migration_checkpoint="3.3.0")
                rc, lines = mk.run(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(lines, [])
                self.assertEqual(mk.env_get("migration_checkpoint"), "3.3.0")

    def test_unwritable_environment_at_a_postponement(self):
        mk.env_reset()
        mk.set_swrevision("3.5.0")
        ro = "/tmp/roenv"
        os.makedirs(ro, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "roenv", ro], check=True)
        for name in ("uboot.env", "uboot-redund.env"):
            subprocess.run(["cp", "/run/sandbox/" + name, ro], check=True)
        subprocess.run(["mount", "-o", "remount,ro", ro], check=True)
        with open("/etc/fw_env.config") as f:
            config = f.read()
        try:
            with open("/etc/fw_env.config", "w") as f:
                f.write(config.replace("/run/sandbox/", ro + "/"))
            rc, lines = mk.run("3.0.0", "3.6.0")
        finally:
            with open("/etc/fw_env.config", "w") as f:
                f.write(config)
            subprocess.run(["umount", ro], check=True)
        self.assertEqual(rc, 3)
        # The steps before 3.6.0 ran and are not undone.
        self.assertEqual(mk.steps_of(lines), ["+3.1.0", "+3.1.1", "+3.3.0", "+3.6.0"])
        self.assertIn(("err", "Can't save migration checkpoint: 3.3.0"), lines)
        self.assertIn(("err", "Can't set need_to_migrate flag"), lines)
        with open("/home/system/state/devices/door_cards") as f:
            self.assertTrue(f.read().startswith('{"cards":'))

    def test_unreadable_running_version_reboots_after_the_step(self):
        mk.env_reset()
        os.unlink("/etc/swrevision")
        rc, lines = mk.run("3.5.0", "3.6.0")
        self.assertEqual(rc, 0)
        texts = [t for _, t in lines]
        self.assertIn("Can't get current SW version. Doing migration anyway...", texts)
        self.assertIn("Rebooting...", texts)
        self.assertTrue(os.path.exists("/home/system/settings/TZ"))
        with open("/run/sandbox/standins.log") as f:
            self.assertIn("reboot", f.read().splitlines())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])

"""Interrupted migrations: the test build of settings-migrate stops itself
(SIGKILL) right after its n-th file change; a re-run with the same arguments
must end in the tree of an uninterrupted run, for every n. No card list is
emptied and no custom file lost on the way."""
import os
import signal
import sys
import unittest

import fixture
import migratekit as mk

def tree():
    return fixture.snapshot()


class Interruption(unittest.TestCase):
    def converge(self, version, args, running, lan=True):
        mk.env_reset()
        fixture.lay(version, swrevision=running, lan=lan, fresh=True)
        rc, _ = mk.run(*args, tool=mk.FAULTY)
        self.assertEqual(rc, 0)
        want = tree()
        cards = [name for name, _, _ in fixture.LOCKS.values()]

        n = 1
        while True:
            with self.subTest(args=args, n=n):
                mk.env_reset()
                fixture.lay(version, swrevision=running, lan=lan, fresh=True)
                rc, _ = mk.run(*args, tool=mk.FAULTY, env={"SETTINGS_MIGRATE_KILL_AFTER": str(n)})
                killed = rc == -signal.SIGKILL
                # Nothing lost at the point of the stop.
                for name in cards:
                    with open(fixture.CARDS_DIR + "/" + name) as f:
                        text = f.read()
                    self.assertNotEqual(text.strip(), "", name)
                    self.assertNotEqual(text, '{"cards":[]}', name)
                custom = [fixture.CUSTOM_OLD, fixture.SETTINGS + "/custom"]
                for name, text in fixture.CUSTOM.items():
                    self.assertTrue(any(os.path.exists(d + "/" + name) for d in custom), name)
                rc, _ = mk.run(*args, tool=mk.FAULTY)
                self.assertEqual(rc, 0)
                self.assertEqual(tree(), want)
            if not killed:
                break
            n += 1
        # Every change of the run was a stopping point.
        self.assertGreater(n, 10)

    def test_forward(self):
        self.converge("3.0.0", ["3.0.0", "3.6.0"], "3.6.0")

    def converge_from(self, args, env):
        """From the tree and boot environment in place now: every
        interrupted run, re-run, ends where an uninterrupted one does."""
        start = tree()
        files = {}
        for p, h in start.items():
            if h != "dir":
                with open(p, "rb") as f:
                    files[p] = f.read()

        def restore():
            fixture.clear()
            for p in sorted(p for p, h in start.items() if h == "dir"):
                os.makedirs(p, exist_ok=True)
            for p, data in files.items():
                with open(p, "wb") as f:
                    f.write(data)
            mk.env_reset(**env)

        restore()
        self.assertEqual(mk.run(*args, tool=mk.FAULTY)[0], 0)
        want = tree()
        n = 1
        while True:
            with self.subTest(args=args, n=n):
                restore()
                rc, _ = mk.run(*args, tool=mk.FAULTY, env={"SETTINGS_MIGRATE_KILL_AFTER": str(n)})
                killed = rc == -signal.SIGKILL
                self.assertEqual(mk.run(*args, tool=mk.FAULTY)[0], 0)
                self.assertEqual(tree(), want)
                self.assertIsNone(mk.env_get("migration_checkpoint"))
            if not killed:
                break
            n += 1
        return n

    def test_backward(self):
        # The tree of 3.6.0 made by a forward run, then back.
        mk.env_reset()
        fixture.lay("3.0.0", swrevision="3.6.0", lan=True, fresh=True)
        self.assertEqual(mk.run("3.0.0", "3.6.0")[0], 0)
        self.assertGreater(self.converge_from(["3.6.0", "3.0.0"], {}), 5)

    def test_postponed_then_finished(self):
        # Postponed on 3.5.0; the run after the reboot (on 3.6.0) starts at
        # the checkpoint. Stopped after it consumed the checkpoint, the re-run
        # starts from the beginning again and must still end the same.
        mk.env_reset()
        fixture.lay("3.0.0", swrevision="3.5.0", lan=True, fresh=True)
        self.assertEqual(mk.run("3.0.0", "3.6.0")[0], 0)
        self.assertEqual(mk.env_get("migration_checkpoint"), "3.3.0")
        mk.set_swrevision("3.6.0")
        self.assertGreater(self.converge_from(["3.0.0", "3.6.0"],
                                              {"migration_checkpoint": "3.3.0", "need_to_migrate": "1"}), 5)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])

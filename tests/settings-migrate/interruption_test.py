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

    def test_backward(self):
        # The tree of 3.6.0 made by a forward run, then back.
        mk.env_reset()
        fixture.lay("3.0.0", swrevision="3.6.0", lan=True, fresh=True)
        self.assertEqual(mk.run("3.0.0", "3.6.0")[0], 0)
        start = tree()
        files = {}
        for p, h in start.items():
            if h != "dir":
                with open(p, "rb") as f:
                    files[p] = f.read()
        mk.env_reset()
        rc, _ = mk.run("3.6.0", "3.0.0", tool=mk.FAULTY)
        self.assertEqual(rc, 0)
        want = tree()

        def restore():
            for root in fixture.ROOTS:
                for name in os.listdir(root):
                    fixture.remove(os.path.join(root, name))
            for p in sorted(p for p, h in start.items() if h == "dir"):
                os.makedirs(p, exist_ok=True)
            for p, data in files.items():
                with open(p, "wb") as f:
                    f.write(data)

        n = 1
        while True:
            with self.subTest(n=n):
                restore()
                rc, _ = mk.run("3.6.0", "3.0.0", tool=mk.FAULTY, env={"SETTINGS_MIGRATE_KILL_AFTER": str(n)})
                killed = rc == -signal.SIGKILL
                self.assertEqual(mk.run("3.6.0", "3.0.0", tool=mk.FAULTY)[0], 0)
                self.assertEqual(tree(), want)
            if not killed:
                break
            n += 1
        self.assertGreater(n, 5)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])

"""Step 3.3.0: an empty or old-default root password is replaced through the
real passwd, which gets the password on its standard input only."""
import os
import subprocess
import sys
import threading
import unittest
import warnings

import fixture
import migratekit as mk
from sandbox_log import log_synced


def hash_of(password, like):
    """The hash of password with the method and salt of like: openssl's for
    the methods it has, else the C library's crypt (yescrypt, passwd's
    default here)."""
    _, method, salt, _ = like.split("$", 3)
    if method in ("1", "5", "6"):
        return subprocess.run(["openssl", "passwd", "-" + method, "-salt", salt, password],
                              check=True, capture_output=True, text=True).stdout.strip()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, like)


@unittest.skipUnless(mk.shadow_writable(), "the sandbox cannot change /etc/shadow (not run as root)")
class RootPassword(unittest.TestCase):
    def setUp(self):
        mk.env_reset()
        fixture.lay("3.1.1", fresh=True)

    def migrate(self):
        rc, lines = mk.run("3.1.1", "3.3.0")
        self.assertEqual(rc, 0, lines)
        return lines

    def test_old_default_replaced_without_showing_the_password(self):
        old = fixture.root_hash()
        self.assertEqual(hash_of(fixture.OLD_ROOT_PASSWORD, old), old)
        # Samples every command line while the step runs.
        seen = set()
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                for pid in os.listdir("/proc"):
                    if pid.isdigit():
                        try:
                            with open("/proc/%s/cmdline" % pid, "rb") as f:
                                seen.add(f.read().replace(b"\0", b" ").decode(errors="replace"))
                        except OSError:
                            pass

        t = threading.Thread(target=sample)
        t.start()
        try:
            lines = self.migrate()
        finally:
            stop.set()
            t.join()
        self.assertIn(("info", "root password updated"), lines)
        new = fixture.root_hash()
        self.assertNotEqual(new, old)
        self.assertEqual(hash_of(fixture.NEW_ROOT_PASSWORD, new), new)
        self.assertTrue(any("passwd root" in c for c in seen), "the sampler saw no passwd")
        self.assertEqual([c for c in seen if fixture.NEW_ROOT_PASSWORD in c], [])
        log = log_synced()
        self.assertNotIn(fixture.NEW_ROOT_PASSWORD, log)
        self.assertNotIn(fixture.OLD_ROOT_PASSWORD + " ", log)
        # A second run leaves it alone.
        lines = self.migrate()
        self.assertEqual(fixture.root_hash(), new)

    def test_empty_password_replaced(self):
        fixture.set_root_hash("")
        self.migrate()
        new = fixture.root_hash()
        self.assertTrue(new.startswith("$"), new)
        self.assertEqual(hash_of(fixture.NEW_ROOT_PASSWORD, new), new)

    def test_locked_and_other_passwords_stay(self):
        cases = ["!" + fixture.shadow_hash(fixture.OLD_ROOT_PASSWORD), "*",
                 fixture.shadow_hash("another password"), "!"]
        for h in cases:
            with self.subTest(hash=h):
                fixture.set_root_hash(h)
                lines = self.migrate()
                self.assertEqual(fixture.root_hash(), h)
                self.assertNotIn(("info", "root password updated"), lines)

    def test_root_only_file_overrides_the_password(self):
        os.makedirs("/etc/settings-migrate", exist_ok=True)
        path = "/etc/settings-migrate/root-password"
        with open(path, "w") as f:
            f.write("Other#Secret-2\n")
        try:
            # Readable by others: ignored.
            os.chmod(path, 0o644)
            self.migrate()
            h = fixture.root_hash()
            self.assertEqual(hash_of(fixture.NEW_ROOT_PASSWORD, h), h)
            fixture.lay("3.1.1", fresh=True)
            os.chmod(path, 0o600)
            self.migrate()
            h = fixture.root_hash()
            self.assertEqual(hash_of("Other#Secret-2", h), h)
        finally:
            os.unlink(path)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])

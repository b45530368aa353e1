"""Each conversion step, forward and back, on the older trees of fixture.py:
the result equals the expected tree beside this file (expected/<case>/,
holding home/system and tmp/misc) file for file and byte for byte.
SETTINGS_MIGRATE_UPDATE_EXPECTED=1 writes the trees instead (review them)."""
import os
import shutil
import subprocess
import sys
import unittest

import fixture
import migratekit as mk

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = os.path.join(HERE, "expected")
CARDS = fixture.CARDS_DIR


def expected_snapshot(case):
    base = os.path.join(EXPECTED, case)
    roots = [os.path.join(base, r.lstrip("/")) for r in fixture.ROOTS]
    return {p[len(base):]: h for p, h in fixture.snapshot([r for r in roots if os.path.isdir(r)]).items()}


def lay_expected(case):
    """Puts an expected tree in place (the start of a backward step)."""
    fixture.clear()
    base = os.path.join(EXPECTED, case)
    for root in fixture.ROOTS:
        src = os.path.join(base, root.lstrip("/"))
        if os.path.isdir(src):
            shutil.copytree(src, root, dirs_exist_ok=True)


def read(path):
    with open(path, "rb") as f:
        return f.read().decode()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class Steps(unittest.TestCase):
    def setUp(self):
        mk.env_reset()

    def check_tree(self, case):
        if os.environ.get("SETTINGS_MIGRATE_UPDATE_EXPECTED") == "1":
            base = os.path.join(EXPECTED, case)
            shutil.rmtree(base, ignore_errors=True)
            for root in fixture.ROOTS:
                shutil.copytree(root, os.path.join(base, root.lstrip("/")))
            return
        want = expected_snapshot(case)
        have = fixture.snapshot()
        self.assertEqual(sorted(set(have) - set(want)), [], "files the expected tree lacks")
        self.assertEqual(sorted(set(want) - set(have)), [], "files missing")
        self.assertEqual(sorted(p for p in want if want[p] != have[p]), [], "files that differ")

    def migrate(self, frm, to, running="3.6.0"):
        mk.set_swrevision(running)
        rc, lines = mk.run(frm, to)
        self.assertEqual(rc, 0, lines)
        return lines

    # --- 3.1.0: card lists -------------------------------------------------
    def test_cards_forward(self):
        fixture.lay("3.0.0", lan=True, fresh=True)
        lines = self.migrate("3.0.0", "3.1.0")
        for name, old, new in fixture.LOCKS.values():
            self.assertEqual(read(CARDS + "/" + name), new)
        self.assertIn(("info", "Migrating cards file format for VAR-LOCK Door"), lines)
        self.check_tree("3.1.0-forward")
        # Once converted, a re-run leaves the lists as they are.
        self.migrate("3.0.0", "3.1.0")
        self.check_tree("3.1.0-forward")

    def test_cards_backward(self):
        fixture.lay("3.1.0", lan=True, fresh=True)
        self.migrate("3.1.0", "3.0.0")
        for name, old, new in fixture.LOCKS.values():
            self.assertEqual(read(CARDS + "/" + name), old)
        self.check_tree("3.1.0-backward")
        self.migrate("3.1.0", "3.0.0")
        self.check_tree("3.1.0-backward")

    def test_card_edge_cases(self):
        fixture.lay("3.0.0", fresh=True)
        door, gate = CARDS + "/door_cards", CARDS + "/gate_cards"
        write(door, "7,Night\r\n9," + "n" * 57 + "\n12\n")
        write(gate, '{"cards":[{"cardID":5,"cardType":3,"employeeName":"EM"}]}')
        lines = self.migrate("3.0.0", "3.1.0")
        self.assertEqual(read(door), '{"cards":[{"cardID":7,"cardType":1,"employeeName":"Night"},'
                                     '{"cardID":9,"cardType":1,"employeeName":"' + "n" * 56 + '"}]}')
        # A list already in JSON is no list of lines: left as it was.
        self.assertEqual(read(gate), '{"cards":[{"cardID":5,"cardType":3,"employeeName":"EM"}]}')

        # Backward: a number beyond 32 bits is left out (cut, it could be
        # another card); a line feed in a name adds no card; a list that is
        # missing or no JSON stays as it is.
        write(door, '{"cards":[{"cardID":4294967297,"cardType":1,"employeeName":"Big"},'
                    '{"cardID":8,"cardType":1,"employeeName":"Ann\\n99,Intruder"},'
                    '{"cardID":0,"cardType":1,"employeeName":""}]}')
        os.unlink(gate)
        lines = self.migrate("3.1.0", "3.0.0")
        self.assertEqual(read(door), "8,Ann\n0,\n")
        self.assertFalse(os.path.exists(gate))
        self.assertIn(("err", "Card 4294967297 of VAR-LOCK Door does not fit the old cards file, left out"), lines)
        self.assertIn(("err", "Can't load new cards for VAR-LOCK Gate from file gate_cards"), lines)
        write(gate, "not json\n")
        self.migrate("3.1.0", "3.0.0")
        self.assertEqual(read(gate), "not json\n")

    def test_cards_without_usable_device_list(self):
        fixture.lay("3.0.0", fresh=True)
        write(fixture.PDU + "/devices/2.json", '{"id":2,"open_timeout":8,"model":""}')
        lines = self.migrate("3.0.0", "3.1.0")
        self.assertIn(("info", "VAR-Lock Gate doesn't have cards filename"), lines)
        self.assertEqual(read(CARDS + "/gate_cards"), fixture.LOCKS[2][1])
        os.unlink(fixture.PDU + "/devices.json")
        write(CARDS + "/door_cards", "1,x\n")
        lines = self.migrate("3.0.0", "3.1.0")
        self.assertTrue(any(t.startswith("Can't load devices config, err: ") for _, t in lines), lines)
        self.assertEqual(read(CARDS + "/door_cards"), "1,x\n")

    def test_cards_with_bad_device_names(self):
        # The 3.1.0 layout's reader refuses the whole list: no card list changes.
        cases = [
            ("two devices of one name", '"Door;1;1;0;0;0;0;4;1","Door;1;2;0;0;0;0;4;1"', -112),
            ("an all-digit name", '"Door;1;1;0;0;0;0;4;1","42;1;2;0;0;0;0;4;1"', -121),
            ("an empty name", '";1;1;0;0;0;0;4;1","Gate;1;2;0;0;0;0;4;1"', -121),
            ("the first fault counts", '"7;1;1;0;0;0;0;4;1","Gate;1;2;0;0;0;0;4;1","Gate;1;3;0;0;0;0;4;1"', -121),
        ]
        for what, entries, code in cases:
            with self.subTest(what):
                # LOCKS: (file name, old layout, new layout); each list stays as laid.
                for frm, to, laid in (("3.0.0", "3.1.0", 1), ("3.1.0", "3.0.0", 2)):
                    fixture.lay(frm, fresh=True)
                    write(fixture.PDU + "/devices.json", '{"devices":[%s]}' % entries)
                    lines = self.migrate(frm, to)
                    self.assertIn(("err", "Can't load devices config, err: %d" % code), lines)
                    self.assertFalse([t for _, t in lines if "VAR-LOCK" in t or "VAR-Lock" in t], lines)
                    for lock in fixture.LOCKS.values():
                        self.assertEqual(read(CARDS + "/" + lock[0]), lock[laid])

    # --- 3.1.1: calibration copies -----------------------------------------
    def test_calibration_forward(self):
        fixture.lay("3.1.0", lan=True, fresh=True)
        self.migrate("3.1.0", "3.1.1")
        self.check_tree("3.1.1-forward")

    def test_calibration_backward(self):
        fixture.lay("3.1.1", lan=True, fresh=True)
        write("/tmp/misc/crossboard_serial", "CB-000999\n")
        self.migrate("3.1.1", "3.1.0")
        self.assertEqual(read("/home/system/settings/crossboard_serial"), "CB-000999\n")
        self.check_tree("3.1.1-backward")
        # A missing source leaves the destination as it was.
        os.unlink("/tmp/misc/emeter_calibration.json")
        write("/home/system/settings/emeter_calibration.json", "{}")
        self.migrate("3.1.1", "3.1.0")
        self.assertEqual(read("/home/system/settings/emeter_calibration.json"), "{}")

    # --- 3.6.0: folders, time settings, model parameters -------------------
    def test_folders_time_model_forward(self):
        fixture.lay("3.5.0", lan=True, swrevision="3.6.0", fresh=True)
        lines = self.migrate("3.5.0", "3.6.0")
        self.assertEqual(read(fixture.PDU + "/sntp.json"), '{"address":"pool.example","enable":true}')
        self.assertEqual(read(fixture.SETTINGS + "/TZ"), "UTC-3")
        self.assertIn(("err", "New model config saved"), lines)
        self.check_tree("3.6.0-forward")

    def test_folders_time_backward(self):
        lay_expected("3.6.0-forward")
        self.migrate("3.6.0", "3.5.0")
        self.assertEqual(read(fixture.PDU + "/sntp.json"), fixture.SNTP_OLD)
        self.check_tree("3.6.0-backward")

    def test_model_parameters_as_the_library_writes_them(self):
        # pdufactory writes the parameters of the same model code.
        subprocess.run(["pdufactory"], check=True, capture_output=True)
        want = read("/tmp/misc/model-params.json")
        fixture.lay("3.5.0", fresh=True)
        self.assertFalse(os.path.exists("/tmp/misc/model-params.json"))
        self.migrate("3.5.0", "3.6.0")
        self.assertEqual(read("/tmp/misc/model-params.json"), want)
        write("/tmp/misc/model", "not a model code\n")
        os.unlink("/tmp/misc/model-params.json")
        lines = self.migrate("3.5.0", "3.6.0")
        self.assertIn(("err", "Can't parse model not a model code"), lines)
        self.assertFalse(os.path.exists("/tmp/misc/model-params.json"))

    def test_time_zones(self):
        forward = [(3, "UTC-3"), (-5, "UTC+5"), (0, "UTC"), (12, "UTC-12"), (-12, "UTC+12")]
        for zone, text in forward:
            with self.subTest(zone=zone):
                fixture.lay("3.5.0", fresh=True)
                write(fixture.PDU + "/sntp.json",
                      '{"timezone":%d,"sntp_ip":"pool.example","sntp_enable":false}' % zone)
                self.migrate("3.5.0", "3.6.0")
                self.assertEqual(read(fixture.SETTINGS + "/TZ"), text)
                self.assertEqual(read(fixture.PDU + "/sntp.json"), '{"address":"pool.example","enable":false}')
        date = subprocess.run(["date", "+%z"], env=dict(os.environ, TZ="UTC-3"), capture_output=True, text=True)
        self.assertEqual(date.stdout.strip(), "+0300")

        backward = [("UTC+14", -12), ("UTC-3", 3), ("UTC+5", -5), ("UTC", 0)]
        for text, zone in backward:
            with self.subTest(tz=text):
                lay_expected("3.6.0-forward")
                write(fixture.SETTINGS + "/TZ", text)
                self.migrate("3.6.0", "3.5.0")
                self.assertEqual(read(fixture.PDU + "/sntp.json"),
                                 '{"timezone":%d,"sntp_ip":"pool.example","sntp_enable":true}' % zone)

    def test_time_settings_left_alone(self):
        # Without "timezone" the old file is not converted at all.
        fixture.lay("3.5.0", fresh=True)
        write(fixture.PDU + "/sntp.json", '{"sntp_ip":"pool.example","sntp_enable":true}')
        lines = self.migrate("3.5.0", "3.6.0")
        self.assertIn(("err", "Couldn't load current NTP config!"), lines)
        self.assertEqual(read(fixture.PDU + "/sntp.json"), '{"sntp_ip":"pool.example","sntp_enable":true}')
        self.assertFalse(os.path.exists(fixture.SETTINGS + "/TZ"))
        # Already in the new layout: neither file changes.
        write(fixture.PDU + "/sntp.json", '{"address":"a.example","enable":true}')
        write(fixture.SETTINGS + "/TZ", "UTC+2")
        self.migrate("3.5.0", "3.6.0")
        self.assertEqual(read(fixture.PDU + "/sntp.json"), '{"address":"a.example","enable":true}')
        self.assertEqual(read(fixture.SETTINGS + "/TZ"), "UTC+2")
        # Backward without a time-zone file keeps the new layout.
        os.unlink(fixture.SETTINGS + "/TZ")
        lines = self.migrate("3.6.0", "3.5.0")
        self.assertIn(("err", "Couldn't load timezone!"), lines)
        self.assertEqual(read(fixture.PDU + "/sntp.json"), '{"address":"a.example","enable":true}')

    def test_postponed_forward_changes_nothing(self):
        fixture.lay("3.5.0", lan=True, fresh=True)
        before = fixture.snapshot()
        mk.set_swrevision("3.5.0")
        rc, _ = mk.run("3.5.0", "3.6.0")
        self.assertEqual(rc, 0)
        self.assertEqual(fixture.snapshot(), before)
        self.assertEqual(mk.env_get("migration_checkpoint"), "3.5.0")

    def test_custom_files_kept_when_the_copy_fails(self):
        fixture.lay("3.5.0", fresh=True)
        # A link cannot be copied: nothing of the source is removed.
        os.symlink("/etc/hostname", fixture.CUSTOM_OLD + "/link")
        lines = self.migrate("3.5.0", "3.6.0")
        self.assertTrue(os.path.exists(fixture.CUSTOM_OLD + "/user.conf"))
        self.assertEqual(read(fixture.SETTINGS + "/custom/user.conf"), "custom 1\n")
        self.assertTrue(any("is kept" in t for _, t in lines), lines)

    def test_a_custom_file_of_root_s_alone_stays_so(self):
        fixture.lay("3.5.0", fresh=True)
        secret = fixture.CUSTOM_OLD + "/smtp.json"
        with open(secret, "w") as f:
            f.write('{"password":"Custom-secret-1"}')
        os.chmod(secret, 0o600)
        self.migrate("3.5.0", "3.6.0")
        copy = fixture.SETTINGS + "/custom/smtp.json"
        self.assertEqual(read(copy), '{"password":"Custom-secret-1"}')
        self.assertEqual(os.stat(copy).st_mode & 0o777, 0o600)

    # --- forward and back ----------------------------------------------------
    def test_round_trip(self):
        fixture.lay("3.0.0", lan=True, fresh=True)
        before = fixture.snapshot()
        self.migrate("3.0.0", "3.6.0")
        self.migrate("3.6.0", "3.0.0")
        after = fixture.snapshot()
        self.assertEqual(sorted(p for p in before if before[p] != after.get(p)), [])
        leftovers = {
            fixture.SETTINGS + "/TZ", fixture.SETTINGS + "/.chk", fixture.SETTINGS + "/backup",
            fixture.SETTINGS + "/backup/rollback_lan", fixture.SETTINGS + "/backup/rollback_lan/lan.json",
            "/tmp/misc/model-params.json", "/tmp/misc/emeter_calibration.json", "/tmp/misc/crossboard_serial",
        }
        self.assertEqual(set(after) - set(before), leftovers)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])

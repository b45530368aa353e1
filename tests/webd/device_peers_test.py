"""The device pages with real peers: curl against webd, extdevd under test
and pdusim's device models on line 2. Each change reaches the device (its
registers, pdusim's frame log), an observer's try changes no file, the
commands and the live values come from the devices themselves."""
import base64
import hashlib
import json
import os
import re
import subprocess
import tempfile
import unittest

from webdkit import Webd, curl, setup, start_pdusim, token_of, wait_for, write_http_settings, write_json
from e2ekit import bound, tree_files  # noqa: E402

BASE = "http://127.0.0.1"
PDU = "/home/system/settings/pdu/"
VIEWER = ("viewer", "test-pw-2")
REFUSED = "You don't have permissions for this action"

SCENARIO = {"lines": [
    {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "format": "8N1", "devices": [
        {"type": "conditioner", "id": "cond", "address": 10, "model": 0},
        {"type": "thermostat", "id": "thermo", "address": 3, "version": 533},
        {"type": "cardlock", "id": "lock", "address": 5},
        {"type": "expander", "id": "exp", "address": 13, "model": "EXDIO08"},
        {"type": "ats", "id": "ats", "address": 15, "sw": "1.9", "hw": "2.0", "aVoltage": 231, "bVoltage": 229,
         "current": 6.2, "prior": "A"},
        {"type": "flood", "id": "flood", "address": 2, "delay": 0, "baudCode": 2},
        {"type": "doorhub", "id": "hub", "address": 20, "sw": 263},
        {"type": "keypad", "id": "keypad", "address": 6},
        {"type": "regdev", "id": "pump", "address": 12, "fields": {"h.0": 4660, "h.1": 22136, "i.0": 99}}]}]}

ATS = {"id": 15, "avr_prior": "A", "u_min_a": 180, "u_min_b": 180, "u_max_a": 260, "u_max_b": 260,
       "nonsyn_enable": False, "toggle_prior_on_disp": False, "avr_max_c": 16, "avr_warn_c": 12, "avr_hyst": 1,
       "prior_delay": 0.5, "qual_sens": "high", "sound": "all"}
COND_BODY = {"id": 10, "model": 0, "turn_on": 1, "temp_cold_off": 25, "temp_cold_off_hist": 2, "temp_hot_on": 5,
             "temp_hot_on_hist": 2, "temp_fan_off": 20}
# (name, list entry, template)
ENTRIES = [
    ("Cooler", "Cooler;1;1;0;0;0;2;2;2", {"id": 10, "model": 0, "turn_on": True, "temp_cold_off": 25}),
    ("Climate", "Climate;1;2;0;0;0;2;3;2", {"id": 3, "on_off": True}),
    ("Door lock", "Door lock;1;3;0;0;0;2;4;2", {"id": 5, "open_timeout": 8}),
    ("Expander", "Expander;1;4;0;0;1;2;8;2", {"id": 13, "model": 2}),
    ("Switch", "Switch;1;5;0;0;0;2;7;2", dict(ATS, prior_delay=5, avr_sw="1.9/2.0")),
    ("Leak", "Leak;1;6;0;0;0;2;6;2", {"id": 2, "alarmdelay": 0, "baud": 9600}),
    ("Door hub", "Door hub;1;7;0;0;0;2;10;2",
     {"id": 20, "baud": 9600, "lockAddr": 1, "displayAddr": 2, "devicesBaud": 9600}),
    ("Keypad", "Keypad;1;8;0;0;0;2;5;2", {"addr": 6}),
    # Nothing answers at 30: the device's register device sits at 12.
    ("Script", "Script;1;9;0;0;0;2;9;2", {"id": 30}),
]
COND, THERMO, LOCK, EXP, SWITCH, LEAK, HUB, KEYPAD, SCRIPT = range(1, 10)
webd = Webd()
services = []
TOKEN = []


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def reg(dev, field):
    """A field of a device on line 2; "0x..." is a holding register."""
    if field.startswith("0x"):
        return sim("dev", "regs", "2", dev, field, "1", "holding")
    return sim("dev", "get", "2", dev, field)


def hashes():
    return {path: hashlib.sha256(data).hexdigest() for path, data in tree_files(PDU).items()}


def request(method, path, body=None, viewer=False):
    headers = ["Content-Type: application/json"] if body is not None else []
    data = body if body is None or isinstance(body, str) else json.dumps(body)
    status, _, reply = curl(BASE + path, method=method, data=data, token=TOKEN[1 if viewer else 0], headers=headers)
    return status, reply


def conf(num):
    status, reply = request("GET", "/device-conf.fcgi?num=%d" % num)
    assert status == 200, (status, reply)
    return json.loads(reply)


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/webd/setup", "--account", *VIEWER], check=True)
    write_json(PDU + "users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "viewer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_http_settings(http=True, logout=600)
    line = {"parity": 0, "stopbit": 1, "datalen": 8, "transparent": False, "hw": 2, "tt": 1}
    write_json(PDU + "serial.json", {"serial": [
        dict(line, type="RS485", baud=115200, port=60000, ro=True, hw=1),
        dict(line, type="RS485", baud=9600, port=60001, ro=False),
        dict(line, type="RS485", baud=19200, port=60002, ro=False),
        dict(line, type="RS232", baud=9600, port=60003, ro=False)]})
    os.makedirs(PDU + "devices", exist_ok=True)
    for n, (_, _, t) in enumerate(ENTRIES, 1):
        write_json(PDU + "devices/%d.json" % n, t)
    write_json(PDU + "devices.json", {"devices": [e for _, e, _ in ENTRIES]})
    scenario = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(SCENARIO, scenario)
    scenario.close()
    services.append(start_pdusim(scenario.name))
    services.append(subprocess.Popen(["extdevd"]))
    webd.start()
    TOKEN.append(token_of())
    TOKEN.append(token_of(user=VIEWER[0], password=VIEWER[1]))
    # extdevd runs the devices: the lock's open time written, its card list named.
    wait_for(lambda: reg("lock", "h.0x2001") == "ok 80", bound(30), "the lock's open time written")
    wait_for(lambda: conf(LOCK).get("model"), bound(30), "the lock's model read")


def tearDownModule():
    webd.stop()
    for p in reversed(services):
        if p.poll() is None:
            p.send_signal(2)
            p.wait(timeout=bound(30))


class ReachesTheDevice(unittest.TestCase):
    def test_settings_reach_the_devices(self):
        stat = conf(THERMO) | {"fan_on_temp": 235}
        exp = conf(EXP) | {"id": 9}
        exp["din_configs"][0] |= {"name": "RackDoor", "enabled": True, "monitoring": True, "template": 0}
        hub = conf(HUB) | {"devicesBaud": 19200}
        hub["sensors"] = [dict(s, template=3, temp_alarm_low=5, temp_warn_low=10, temp_warn_high=35,
                               temp_alarm_high=40, temp_hyst=1) for s in hub["sensors"]]
        # (num, body, pdusim device, field, value once written)
        cases = [
            (COND, COND_BODY | {"temp_cold_off": 24}, "cond", "h.0x0700", "ok 24"),
            (THERMO, stat, "thermo", "h.0", "ok 235"),
            # Priorities per sensor: TH first, T1 third.
            (THERMO, stat | {"T1_prior": 3, "T2_prior": 2, "TH_prior": 1, "INT_prior": 4}, "thermo", "h.8", "ok 0"),
            (LOCK, {"id": 5, "open_timeout": 9, "device2FA": "", "dh": ""}, "lock", "h.0x2001", "ok 90"),
            (SWITCH, ATS | {"u_min_a": 190}, "ats", "0x0017", "ok 00BE"),
            (LEAK, {"id": 2, "alarmdelay": 30, "baud": 9600}, "flood", "delay", "ok 30"),
            (EXP, exp, "exp", "address", "ok 9"),
            (HUB, hub, "hub", "h.0x03FD", "ok 1192"),
        ]
        for num, body, dev, field, value in cases:
            with self.subTest(num=num):
                before = hashes()
                self.assertEqual(request("POST", "/device-conf.fcgi?num=%d" % num, body, viewer=True),
                                 (400, REFUSED + "\n"))
                self.assertEqual(hashes(), before)
                self.assertEqual(request("POST", "/device-conf.fcgi?num=%d" % num, body), (200, ""))
                self.assertNotEqual(hashes(), before)
                wait_for(lambda: reg(dev, field).lower() == value.lower(), bound(20), "%s %s = %s" % (dev, field, value))
        self.assertEqual(reg("thermo", "h.6"), "ok 2")

        def din_names():
            status, reply = request("GET", "/mon.fcgi")
            exp = [e for e in json.loads(reply).get("exp", []) if e["n"] == "Expander"] if status == 200 else []
            return [i["n"] for i in exp[0].get("inputs") or []] if exp else []
        try:
            wait_for(lambda: "RackDoor" in din_names(), bound(30), "the input's new name on the monitor page")
        except AssertionError:
            raise AssertionError(request("GET", "/mon.fcgi")[1][-1500:])

    def test_keypad_address(self):
        # The display block goes to the new address.
        body = conf(KEYPAD) | {"addr": 7}
        self.assertEqual(sim("framelog", "2", "clear"), "ok")
        self.assertEqual(request("POST", "/device-conf.fcgi?num=%d" % KEYPAD, body), (200, ""))
        wait_for(lambda: re.search(r"in 0710500000", sim("framelog", "2").lower()), bound(20), "the display block at 7")

    def test_script_device_reads_at_its_new_id(self):
        self.assertEqual(request("POST", "/device-conf.fcgi?num=%d" % SCRIPT, conf(SCRIPT) | {"id": 12}), (200, ""))
        script = os.environ["PDU_SOURCE_DIR"] + "/tests/extdevd/script_side.py"

        def read_at_12():
            # A script's request: holding registers 0-1 answered from 12.
            self.assertEqual(sim("framelog", "2", "clear"), "ok")
            out = subprocess.run(["python3", script, "Script"], capture_output=True, text=True).stdout
            return "101 1 0 0412345678" in out and re.search(r"in 0c03", sim("framelog", "2").lower())
        wait_for(read_at_12, bound(60), "the script's reads at 12")

    def test_priority_line(self):
        self.assertEqual(request("GET", "/avr_changeprior.fcgi?id=5&prior=B"), (200, ""))
        wait_for(lambda: reg("ats", "0x001C").lower() == "ok 0002", bound(20), "the switch's priority line B")
        self.assertEqual(request("GET", "/avr_changeprior.fcgi?id=6&prior=B"), (400, "This device is not ATS\n"))

    def test_live_values(self):
        def values():
            status, reply = request("GET", "/device-conf-values.fcgi?num=%d" % SWITCH)
            return json.loads(reply) if status == 200 else None
        got = wait_for(lambda: (lambda v: v if v and v.get("u_a") == 231 else None)(values()), bound(20), "the line values")
        self.assertEqual((got["u_a"], got["u_b"]), (231, 229))


class Commands(unittest.TestCase):
    def test_lock_open_and_cards(self):
        def unlocked():
            status, reply = request("GET", "/varlock_mon.fcgi?devIdx=%d" % (LOCK - 1))
            return json.loads(reply)["lastUnlockTimestamp"] if status == 200 else None
        before = wait_for(lambda: unlocked() is not None and [unlocked()], bound(20), "the lock monitored")[0]
        opens = int(reg("lock", "opens").split()[1])
        self.assertEqual(request("GET", "/rfid_opend.fcgi?num=%d" % LOCK), (200, ""))
        wait_for(lambda: int(reg("lock", "opens").split()[1]) > opens, bound(20), "the lock opened")
        wait_for(lambda: unlocked() != before, bound(20), "the monitor's unlock time moved")
        card = {"name": "Ann", "rfid": "513", "card_type": "mifare_classic"}
        self.assertEqual(request("POST", "/rfid_card_add.fcgi?num=%d" % LOCK, card), (200, ""))
        wait_for(lambda: "513" in reg("lock", "cards"), bound(20), "the card in the lock")
        wait_for(lambda: "513,mifare_classic,Ann" in request("GET", "/rfid_cards.fcgi?num=%d" % LOCK)[1], bound(20),
                 "the card listed")
        self.assertEqual(request("GET", "/rfid_card_remove.fcgi?num=%d&cnum=513&ctype=mifare_classic" % LOCK),
                         (200, ""))
        wait_for(lambda: "513" not in request("GET", "/rfid_cards.fcgi?num=%d" % LOCK)[1], bound(20), "the card removed")

    def test_writes_in_the_frame_log(self):
        # (route, frame written: address, a write function, register)
        cases = [("GET", "/buzzeroff.fcgi?num=%d" % LEAK, r"in 02(06|10)0032"),
                 ("GET", "/ow_search.fcgi?num=%d" % THERMO, r"in 03(06|10)000e"),
                 # The reset goes to the address every expander answers.
                 ("GET", "/expander_factory_reset.fcgi?num=%d" % EXP, r"in ff(06|10)00fb")]
        for method, path, frame in cases:
            with self.subTest(path=path):
                self.assertEqual(sim("framelog", "2", "clear"), "ok")
                self.assertEqual(request(method, path), (200, ""))
                try:
                    wait_for(lambda: re.search(frame, sim("framelog", "2").lower()), bound(20), frame)
                except AssertionError:
                    raise AssertionError(frame + " not in " + sim("framelog", "2")[-1500:])

    def test_hub_door_monitor(self):
        hub = conf(HUB)
        hub["door"] |= {"enabled": True, "template": 2}
        hub["sensors"] = [dict(s, template=3, temp_alarm_low=5, temp_warn_low=10, temp_warn_high=35,
                               temp_alarm_high=40, temp_hyst=1) for s in hub["sensors"]]
        self.assertEqual(request("POST", "/device-conf.fcgi?num=%d" % HUB, hub), (200, ""))

        def door():
            status, reply = request("GET", "/doorhub_mon.fcgi?devIdx=%d" % (HUB - 1))
            return json.loads(reply).get("door", {}).get("open") if status == 200 else None
        self.assertEqual(sim("dev", "set", "2", "hub", "door", "0"), "ok")
        try:
            closed = wait_for(lambda: door() is not None and [door()], bound(20), "the door monitored")[0]
        except AssertionError:
            raise AssertionError(request("GET", "/doorhub_mon.fcgi")[1])
        self.assertEqual(sim("dev", "set", "2", "hub", "door", "1"), "ok")
        wait_for(lambda: door() is (not closed), bound(20), "the door bit shown")
        self.assertEqual(sim("dev", "set", "2", "hub", "door", "0"), "ok")
        wait_for(lambda: door() is closed, bound(20), "the door bit gone")
        self.assertEqual(request("GET", "/doorhub_mon.fcgi?devIdx=%d" % (LOCK - 1)), (400, "Doorhub not found\n"))

    def test_hub_lock_search(self):
        self.assertEqual(sim("dev", "set", "2", "hub", "search_time", "1"), "ok")
        self.assertEqual(request("POST", "/doorhub_varlock_searsh.fcgi?num=%d" % HUB, {}), (200, ""))
        self.assertEqual(sim("dev", "set", "2", "hub", "search_result", "3"), "ok")
        before = hashes()
        self.assertEqual(request("POST", "/doorhub_varlock_searsh.fcgi?num=%d" % HUB, {}),
                         (500, "Failed to search VAR-lock\n"))
        self.assertEqual(hashes(), before)


class Channel(unittest.TestCase):
    def test_flood_buzzer_follows_the_leak(self):
        import asyncio
        import websockets

        async def go():
            async with websockets.connect("ws://127.0.0.1/ws-dev?num=%d" % LEAK,
                                          extra_headers={"Cookie": "jwt=" + TOKEN[0]}, open_timeout=bound(10),
                                          close_timeout=bound(1), ping_interval=None) as ws:
                async def until(text):
                    for _ in range(30):
                        m = json.loads(await asyncio.wait_for(ws.recv(), bound(10)))
                        if m == {"text": text, "type": "buzzer-state"}:
                            return
                    self.fail("no buzzer-state %d" % text)
                self.assertEqual(sim("dev", "set", "2", "flood", "leak", "1"), "ok")
                await until(1)
                self.assertEqual(sim("dev", "set", "2", "flood", "leak", "0"), "ok")
                await until(0)
        asyncio.run(go())

    def test_lock_card_list_follows_the_lock(self):
        import asyncio
        import websockets

        def cards(m):
            return json.loads(base64.b64decode(m["text"]))["cards"] if m["type"] == "rfid_cards" else None

        async def go():
            async with websockets.connect("ws://127.0.0.1/ws-dev?num=%d" % LOCK,
                                          extra_headers={"Cookie": "jwt=" + TOKEN[0]}, open_timeout=bound(10),
                                          close_timeout=bound(1), ping_interval=None) as ws:
                first = json.loads(await asyncio.wait_for(ws.recv(), bound(10)))
                self.assertIsNotNone(cards(first), first)
                card = {"name": "Eve", "rfid": "600", "card_type": "em_marine"}
                self.assertEqual(await asyncio.to_thread(request, "POST", "/rfid_card_add.fcgi?num=%d" % LOCK, card),
                                 (200, ""))
                for _ in range(30):
                    m = json.loads(await asyncio.wait_for(ws.recv(), bound(10)))
                    if "600,em_marine,Eve" in (cards(m) or []):
                        break
                else:
                    self.fail("the new card was not sent")
            self.assertEqual(await asyncio.to_thread(
                request, "GET", "/rfid_card_remove.fcgi?num=%d&cnum=600&ctype=em_marine" % LOCK), (200, ""))
        asyncio.run(go())

    def test_switch_values(self):
        import asyncio
        import websockets

        async def go():
            async with websockets.connect("ws://127.0.0.1/ws-dev?num=%d" % SWITCH,
                                          extra_headers={"Cookie": "jwt=" + TOKEN[0]}, open_timeout=bound(10),
                                          close_timeout=bound(1), ping_interval=None) as ws:
                for _ in range(30):
                    m = json.loads(await asyncio.wait_for(ws.recv(), bound(10)))
                    v = json.loads(base64.b64decode(m["text"]))
                    if v["a_voltage"] == 231:
                        return v
                self.fail("no line values")
        v = asyncio.run(go())
        self.assertEqual((v["a_voltage"], v["b_voltage"]), (231, 229))


if __name__ == "__main__":
    unittest.main()

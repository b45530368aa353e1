"""webd's monitoring pages and dashboard channel over fixture reports (written
with the reportfixture tool in place of the services): "/mon.fcgi",
"/guard.fcgi", the outlet settings and LED level routes, rights, and
"/ws-mon" read by an independent WebSocket client."""
import asyncio
import json
import os
import subprocess
import unittest

import websockets

from webdkit import (Dashboard, Webd, curl, header, remove_file, reportfixture, setup, token_of,
                     wait_for, write_file, write_http_settings, write_json)
from e2ekit import bound, write_private  # noqa: E402

BASE = "http://127.0.0.1"
SOCK_CONF = "/home/system/settings/pdu/sock_conf.json"
LED_LEVELS = "/home/system/settings/pdu/led_levels.json"
NETWORK_STATE = "/home/system/state/settings"
REBOOT_MARK = "/run/pdu/reboot_required"
BROADCAST = "/home/system/state/scripts_broadcast"
VIEWER = ("viewer", "test-pw-2")
webd = Webd()

RELAYS = {
    "report": "relays",
    "pdu": [{
        "name": "PDU", "pTotal": 1.2345, "energyIsValid": True, "totalActiveEnergy": 9875,
        "mdu_sw_the_same": False, "mdu_sw_is_new": False, "hasInternalAts": True,
        "internalAts": {"status": 0, "priorLine": 2, "swIsNew": False,
                        "state": {"activeLine": 2, "a_voltage": 230, "b_voltage": 228}},
        "phases": [{"name": "L1"}],
        "banks": [
            {"phaseIdx": 0, "idxInPhase": 0, "measureIsValid": True, "voltage": 229.6, "power": 0.456,
             "current": 2.25, "energyIsValid": True, "activeEnergy": 9874},
            {"phaseIdx": 0, "idxInPhase": 1, "status": 1},
        ],
        "loads": [
            {"name": "On", "socketType": 1, "hasControl": True, "isOn": True, "hasMeasure": True,
             "current": 1.25, "power": 0.275, "energyIsValid": True, "activeEnergy": 12345},
            {"name": "Off", "socketType": 2, "hasControl": True, "isOn": False, "status": 2},
            {"name": "Gone", "socketType": 1, "hasControl": True, "isOn": True, "isGone": True,
             "hasMeasure": True, "energyIsValid": True, "activeEnergy": 500, "bankIdx": 1},
        ],
    }],
}

INPUTS = {
    "report": "inputs",
    "onboards": [{"name": "Shock", "uri": 100, "isMonitoring": True, "type": 0, "state": 0,
                  "hitDetected": True}],
    "dins": [{"name": "Hidden", "uri": 200, "isMonitoring": False, "type": 0, "state": 7},
             {"name": "Door", "uri": 201, "isMonitoring": True, "group": 2, "type": 1, "state": 8}],
}

EXTDEV = {
    "report": "extdev",
    "device": [
        {"name": "Rack", "type": 0, "uri": 1, "isMonitoring": True, "state": 0, "temperature": 24.3},
        {"name": "Meter", "type": 1, "uri": 2, "isMonitoring": True, "state": 0},
        {"name": "Cool", "type": 2, "uri": 3, "isMonitoring": True, "state": 7, "model": 1,
         "returnAirTemp": 260, "supplyAirTemp": 180, "returnAirHum": 455},
        {"name": "Heat", "type": 3, "uri": 4, "isMonitoring": True, "state": 0, "t1": 21.25, "t2": -3,
         "thTemp": 22, "thHumid": 41.5, "intTemp": 30.04, "relay1": 1, "relay3": 1},
        {"name": "Lock", "type": 4, "uri": 5, "isMonitoring": True, "state": 14, "lockOpen": 1,
         "lockStatus": 2, "doorhubUri": -1, "lastFailedCard": "18446744073709551615"},
        {"name": "Floor", "type": 6, "uri": 7, "isMonitoring": True, "state": 9, "floodDetected": True},
        {"name": "Switch", "type": 7, "uri": 8, "isMonitoring": True, "state": 0, "priorLine": 2,
         "activeLine": 3, "a_voltage": 231, "b_voltage": 229, "output_current": 3.1, "a_freq": 50.1,
         "b_freq": 49.9},
        {"name": "Script", "type": 9, "uri": 9, "isMonitoring": True, "state": 0, "text1": "All fine",
         "text2": "42 units"},
        {"name": "Unwatched", "type": 0, "uri": 11, "isMonitoring": False},
        {"name": "Hub", "type": 10, "uri": 12, "isMonitoring": True, "state": 0,
         "door": {"enabled": True, "name": "Front", "isMonitoring": True, "uri": 11200, "open": True}},
        {"name": "HubLock", "type": 4, "uri": 13, "isMonitoring": True, "state": 11, "doorhubUri": 12},
        {"name": "Exp", "type": 8, "uri": 14, "isMonitoring": True, "state": 0, "model": 1},
    ],
}

GUARD = {"report": "guard", "status": 2, "alarmIsOn": True, "guardIsOn": True}


def setUpModule():
    setup()
    subprocess.run([os.environ["PDU_SOURCE_DIR"] + "/sim/webd/setup", "--account", *VIEWER], check=True)
    write_json("/home/system/settings/pdu/users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "viewer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    # The test build's logout minutes last a second: long enough for the channels.
    write_http_settings(http=True, logout=600)
    reportfixture(RELAYS, INPUTS, EXTDEV)
    webd.start()
    # Before any guard report exists (webd then stays attached to it).
    global GUARD_BEFORE
    GUARD_BEFORE = curl(BASE + "/guard.fcgi", token=token_of())[::2]


def tearDownModule():
    assert webd.stop() == 0


def tasks_and_files():
    pid = webd.proc.pid
    return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))


def mon(token, locale=None):
    status, hdrs, body = curl(BASE + "/mon.fcgi", cookie="jwt=%s%s" % (token, "; locale=" + locale if locale else ""))
    assert status == 200, (status, body)
    assert header(hdrs, "content-type") == "application/json"
    return json.loads(body, object_pairs_hook=dict)


def power(token):
    status, _, body = curl(BASE + "/power_mon.fcgi", token=token)
    assert status == 200, (status, body)
    return json.loads(body)


class MonitoringPage(unittest.TestCase):
    def test_units_outlets_and_banks(self):
        page = mon(token_of())
        self.assertEqual(list(page), ["hit", "sensors", "pdu", "exp"])
        self.assertTrue(page["hit"])
        pdu = page["pdu"][0]
        self.assertEqual((pdu["n"], pdu["pat"], pdu["total_active_energy"]), ("PDU", 1.23, 9.88))
        self.assertEqual(pdu["phases"], [
            {"name": "L1", "cir": 1, "color": 0, "voltage": 230, "power": 0.46, "current": 2.25,
             "active_energy": 9.87},
            {"name": "L1", "cir": 2, "color": 1}])
        self.assertEqual(pdu["loads"], [
            {"n": "On", "phc": "L1.1", "t": "C13", "c": 0, "s": True, "p": "1.2 A / 0.28 kW", "e": "12.35 kWh"},
            {"n": "Off", "phc": "L1.1", "t": "C19", "s": False},
            # A lost outlet's state is not known: only its loss is shown.
            {"n": "Gone", "phc": "L1.2", "t": "C13", "c": 0, "p": "Connection lost"}])

    def test_sensors_in_order_with_every_device_type(self):
        page = mon(token_of())
        sensors = page["sensors"]
        self.assertEqual([(s["id"], s["n"], s["t"]) for s in sensors], [
            (500, "Internal ATS", "avr"), (100, "Shock", "shock"), (201, "Door", "door"),
            (1, "Rack", "temp"), (2, "Meter", "emeter"), (3, "Cool", "cond"), (4, "Heat", "cctl"),
            (5, "Lock", "lock"), (7, "Floor", "leak"), (8, "Switch", "avr"), (9, "Script", "pydev")])
        by_name = {s["n"]: s for s in sensors}
        self.assertEqual(by_name["Internal ATS"]["i"], {"prior": "B"})
        self.assertIsNone(by_name["Door"]["i"], "inputs have no interactive values")
        self.assertEqual(by_name["Door"]["a"], "INFO")
        self.assertEqual(by_name["Rack"]["i"], {})
        self.assertEqual(by_name["Lock"]["i"], {"switch": True})
        self.assertEqual(by_name["Switch"]["i"], {"prior": "B"})
        self.assertEqual(by_name["Script"]["s"], "42 units")
        self.assertEqual(by_name["Script"]["m"], "All fine")
        self.assertEqual(list(by_name["Rack"]), ["id", "i", "n", "t", "a", "m", "s"])
        self.assertEqual(page["exp"], [
            {"n": "Hub", "color": 0, "msg": page["exp"][0]["msg"], "inputs": [
                {"id": 11200, "i": None, "n": "Hub.Front", "t": "door", "a": "Normal",
                 "m": page["exp"][0]["inputs"][0]["m"], "s": ""},
                {"id": 13, "i": {"switch": False}, "n": "HubLock", "t": "lock", "a": "Normal",
                 "m": page["exp"][0]["inputs"][1]["m"], "s": ""}]},
            {"n": "Exp", "color": 0, "msg": page["exp"][1]["msg"], "inputs": None}])

    def test_both_languages(self):
        token = token_of()
        english, russian = mon(token), mon(token, "ru")
        self.assertEqual(mon(token, "eng"), english)
        self.assertEqual(mon(token, "RU"), english, "only exactly \"ru\" is Russian")
        for page in (english, russian):
            self.assertEqual([s["id"] for s in page["sensors"]], [s["id"] for s in english["sensors"]])
        changed = [s["n"] for s, r in zip(english["sensors"], russian["sensors"]) if s["m"] != r["m"]]
        self.assertIn("Rack", changed)
        self.assertIn("Floor", changed)
        self.assertNotEqual(english["exp"][0]["inputs"][0]["m"], russian["exp"][0]["inputs"][0]["m"])
        self.assertEqual(curl(BASE + "/mon.fcgi", data="", token=token)[::2], (405, "POST\n"))

    def test_totals_say_when_a_lost_bank_is_left_out(self):
        token = token_of()
        cases = [  # (flags of the report, "pat" and "pat_partial" on /mon.fcgi, totals on /power_mon.fcgi)
            ({}, (1.23, None), (1234, None)),
            ({"totalPowerIsPartial": True}, (1.23, True), (1234, True)),
            ({"totalPowerIsLost": True, "pTotal": 0}, (None, None), (None, None)),
        ]
        try:
            for flags, (pat, partial), (total, power_partial) in cases:
                relays = json.loads(json.dumps(RELAYS))
                relays["pdu"][0].update(flags)
                reportfixture(relays)
                pdu = mon(token)["pdu"][0]
                self.assertEqual((pdu.get("pat"), pdu.get("pat_partial")), (pat, partial), flags)
                self.assertEqual(list(pdu)[:2], ["n", "pat"] if pat is not None else ["n", "total_active_energy"])
                unit = power(token)["pdu"][0]
                self.assertEqual((unit.get("total_active_power"), unit.get("total_power_partial")),
                                 (total, power_partial), flags)
                for key in ("total_reactive_power", "total_apparent_power"):
                    self.assertEqual(key in unit, total is not None, (key, flags))
        finally:
            reportfixture(RELAYS)

    def test_each_report_change_is_in_the_next_page(self):
        token = token_of()
        before = {locale: mon(token, locale) for locale in (None, "ru")}
        power_before = power(token)
        relays = json.loads(json.dumps(RELAYS))
        relays["pdu"][0]["loads"][0]["current"] = 3.5
        inputs = json.loads(json.dumps(INPUTS))
        inputs["onboards"][0]["hitDetected"] = False
        extdev = json.loads(json.dumps(EXTDEV))
        extdev["device"][-1]["name"] = "Exp2"
        try:
            reportfixture(relays)
            self.assertEqual(mon(token)["pdu"][0]["loads"][0]["p"], "3.5 A / 0.28 kW")
            self.assertEqual(power(token)["pdu"][0]["loads"][0]["current"], 350)
            reportfixture(inputs)
            self.assertFalse(mon(token)["hit"])
            reportfixture(extdev)
            for locale in (None, "ru"):
                page = mon(token, locale)
                self.assertEqual(page["exp"][-1]["n"], "Exp2")
                self.assertEqual((page["hit"], page["pdu"][0]["loads"][0]["p"]), (False, "3.5 A / 0.28 kW"))
                self.assertEqual([x["id"] for x in page["sensors"]], [x["id"] for x in before[locale]["sensors"]])
            # A device no longer in the report (fewer entries, the rest as it was).
            extdev["device"] = extdev["device"][:-1]
            reportfixture(extdev)
            self.assertEqual([e["n"] for e in mon(token)["exp"]], ["Hub"])
        finally:
            reportfixture(RELAYS, INPUTS, EXTDEV)
        for locale in (None, "ru"):
            self.assertEqual(mon(token, locale), before[locale])
        self.assertEqual(power(token), power_before)


class GuardPage(unittest.TestCase):
    def test_guard_state_local_time_and_uptime(self):
        token = token_of()
        self.assertEqual(GUARD_BEFORE, (500, "Guard shared memory not initialized\n"))
        reportfixture(GUARD)
        write_file("/home/system/settings/TZ", "UTC-3")
        status, hdrs, body = curl(BASE + "/guard.fcgi", token=token)
        self.assertEqual((status, header(hdrs, "content-type")), (200, "application/json"))
        state = json.loads(body)
        self.assertEqual(list(state), ["g", "a", "s", "up", "t"])
        self.assertEqual((state["g"], state["a"], state["s"]), (1, 1, 2))
        self.assertRegex(state["up"], r"^\d+D \d+H \d+M$")
        self.assertRegex(state["t"], r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0300$")


class OutletSettings(unittest.TestCase):
    STORED = {"pdu": [
        {"name": "PDU", "model": "M", "sw": "1.2", "mdu": [
            {"addr": 2, "hi": 17, "lo": 22, "loads": [{"n": "A", "rt": 2, "wd": False, "type": 1},
                                                     {"n": "B", "rt": 3, "wd": True, "type": 1}]}]},
        {"name": "CPDU1", "model": "C", "sw": "", "mdu": [
            {"addr": 16, "hi": 11, "lo": 4, "loads": [{"n": "C", "rt": 5, "wd": False, "type": 2}]}]}]}

    def test_read_and_write(self):
        token = token_of()
        remove_file(SOCK_CONF)
        status, _, body = curl(BASE + "/sock_conf.fcgi", token=token)
        self.assertEqual(status, 500)
        self.assertIn(SOCK_CONF, body)
        write_file(SOCK_CONF, "not json")
        self.assertEqual(curl(BASE + "/sock_conf.fcgi", token=token)[::2], (200, '{"pdu":null}'))
        write_json(SOCK_CONF, self.STORED)
        status, hdrs, body = curl(BASE + "/sock_conf.fcgi", token=token)
        self.assertEqual((status, header(hdrs, "content-type")), (200, "application/json"))
        self.assertEqual(body, '{"pdu":[{"name":"PDU","mdu":[{"addr":2,"loads":[{"n":"A","rt":2,"wd":false},'
                               '{"n":"B","rt":3,"wd":true}]}]},{"name":"CPDU1","mdu":[{"addr":16,"loads":'
                               '[{"n":"C","rt":5,"wd":false}]}]}]}')

        def post(body):
            return curl(BASE + "/sock_conf.fcgi", data=json.dumps(body), token=token)[::2]

        with open(SOCK_CONF) as f:
            before = f.read()
        for bad in (0, 256):
            # The bad reload time comes after a valid outlet: nothing is saved.
            self.assertEqual(post({"pdu": [{"mdu": [{"loads": [{"n": "X", "rt": 9, "wd": False},
                                                                {"n": "Y", "rt": bad, "wd": False}]}]}]}),
                             (400, "Invalid socket reload time: pdu[0].mdu[0].loads[1].rt\n"))
        # Bodies that lack what the write needs (the unit tests hold the whole table).
        for body, text in [({}, 'json: missing field "pdu"'), (None, 'json: missing field "pdu"'),
                           ({"pdu": [{"mdu": [{"loads": [{"n": "X", "rt": 9}]}]}]}, 'json: missing field "wd"')]:
            self.assertEqual(post(body), (400, text + "\n"), body)
        with open(SOCK_CONF) as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(post({"pdu": "x"})[0], 400)
        self.assertEqual(curl(BASE + "/sock_conf.fcgi", data="{", token=token)[0], 400)
        # Only the own unit listed; an outlet beyond the module is not checked.
        self.assertEqual(post({"pdu": [{"name": "ignored", "mdu": [{"loads": [
            {"n": "Server", "rt": 10, "wd": True}, {"n": "B", "rt": 3, "wd": True},
            {"n": "Z", "rt": 0, "wd": False}]}]}]}), (200, ""))
        stored = json.load(open(SOCK_CONF))
        self.assertEqual(stored["pdu"][0]["mdu"][0]["loads"][0], {"n": "Server", "rt": 10, "wd": True, "type": 1})
        self.assertEqual(stored["pdu"][0]["name"], "PDU")
        self.assertEqual(stored["pdu"][1], self.STORED["pdu"][1])


class LedLevels(unittest.TestCase):
    def test_read_round_and_write(self):
        token = token_of()
        remove_file(LED_LEVELS)
        self.assertEqual(curl(BASE + "/phc_conf.fcgi?pdu=0&num=0", token=token)[::2],
                         (500, "Failed to load led levels config\n"))
        write_file(LED_LEVELS, json.dumps({"pdu": [{"levels": [
            {"u_min": 229.96, "u_max": 260, "i_warning": 11.25, "i_critical": 0.25},
            {"u_min": 184, "u_max": 276, "i_warning": 11.2, "i_critical": 16}]}]}))
        status, hdrs, body = curl(BASE + "/phc_conf.fcgi?pdu=0&num=0", token=token)
        self.assertEqual((status, header(hdrs, "content-type"), body),
                         (200, "application/json", '{"vmin":230,"vmax":260,"c_al":11.3,"c_ov":0.3}'))
        cases = [("pdu=-1&num=0", "PDU index is out of bounds"), ("pdu=1&num=0", "PDU index is out of bounds"),
                 ("pdu=0&num=-1", "Load index is out of bounds"), ("pdu=0&num=2", "Load index is out of bounds"),
                 ("num=0", "Parameter `pdu` is abcent")]
        for query, text in cases:
            self.assertEqual(curl(BASE + "/phc_conf.fcgi?" + query, token=token)[::2], (400, text + "\n"), query)
        self.assertEqual(curl(BASE + "/phc_conf.fcgi?pdu=x&num=0", token=token)[0], 400)

        def post(body):
            return curl(BASE + "/phc_conf.fcgi?pdu=0&num=1", data=body, token=token)[::2]

        for body, text in [({"vmin": 230, "vmax": 230, "c_al": 1, "c_ov": 2}, "vmin should be less than vmax"),
                           ({"vmin": -1, "vmax": 230, "c_al": 1, "c_ov": 2}, "vmin should be between 0 and 400"),
                           ({"vmin": 0, "vmax": 401, "c_al": 1, "c_ov": 2}, "vmax should be between 0 and 400"),
                           ({"vmin": 0, "vmax": 400, "c_al": 25, "c_ov": 25}, "c_al should be less than c_ov"),
                           ({"vmin": 0, "vmax": 400, "c_al": 1, "c_ov": 25.1}, "c_ov should be between 0 and 25")]:
            self.assertEqual(post(json.dumps(body)), (400, text + "\n"), body)
        self.assertEqual(post('{"vmin":"x"}'), (400, "Wrong JSON format\n"))
        self.assertEqual(post(json.dumps({"vmin": 180.5, "vmax": 250, "c_al": 10, "c_ov": 15.5})), (200, ""))
        self.assertEqual(curl(BASE + "/phc_conf.fcgi?pdu=0&num=1", token=token)[2],
                         '{"vmin":180.5,"vmax":250,"c_al":10,"c_ov":15.5}')
        self.assertEqual(curl(BASE + "/phc_conf.fcgi?pdu=0&num=0", token=token)[2],
                         '{"vmin":230,"vmax":260,"c_al":11.3,"c_ov":0.3}', "the other set is kept")


class Rights(unittest.TestCase):
    def test_a_user_without_rights_reads_but_changes_nothing(self):
        token = token_of(user=VIEWER[0], password=VIEWER[1])
        refused = (400, "You don't have permissions for this action\n")
        for method, route, data in [("GET", "/loads.fcgi", None), ("GET", "/add_cpdu.fcgi", None),
                                    ("GET", "/reset_cpdu.fcgi", None), ("POST", "/loads_reboot.fcgi", "{}"),
                                    ("POST", "/sock_conf.fcgi", "{}"), ("POST", "/phc_conf.fcgi", "{}")]:
            self.assertEqual(curl(BASE + route, data=data, token=token)[::2], refused, route)
        self.assertEqual(curl(BASE + "/mon.fcgi", token=token)[0], 200)


class DashboardChannel(unittest.TestCase):
    def setUp(self):
        for path in (NETWORK_STATE, REBOOT_MARK, BROADCAST):
            remove_file(path)
        reportfixture(GUARD)

    def test_cycle_of_mon_guard_and_alerts(self):
        token = token_of()
        write_file(NETWORK_STATE, b"\x01")

        async def scenario():
            async with Dashboard(token) as d:
                first = [await d.next() for _ in range(3)]
                page = mon(token)
                # Highest rule first: a needed restart hides the pending settings
                # and the firmware alerts wait.
                write_private(REBOOT_MARK, "1")
                await d.alert(lambda text: text == "reset-required")
                # Changed behind the restart alert, then shown by one step:
                # an alert may be chosen between any two of these.
                write_file(BROADCAST, "Backup done")
                remove_file(NETWORK_STATE)
                remove_file(REBOOT_MARK)
                reads = [await d.alert(lambda text: text != "reset-required")]
                reads += [await d.alert() for _ in range(3)]
                return first, page, reads

        first, page, reads = asyncio.run(scenario())
        self.assertEqual([kind for kind, _ in first], ["mon", "guard", "alert"])
        self.assertEqual(first[0][1], page, "the mon text is the monitoring page")
        self.assertEqual(list(first[1][1]), ["g", "a", "s", "up", "t"])
        self.assertEqual(first[2][1], "conf-pending")
        self.assertEqual(reads, ["Backup done", "mdu-sw-is-different", "mdu-sw-is-old", "ats-sw-is-old"])

    def test_firmware_alerts_once_each_and_language(self):
        token = token_of()

        async def scenario():
            async with Dashboard(token, locale="ru") as d:
                return [await d.next() for _ in range(12)]

        messages = asyncio.run(scenario())
        self.assertEqual([kind for kind, _ in messages], ["mon", "guard", "alert"] * 3 + ["mon", "guard", "mon"])
        self.assertEqual([text for kind, text in messages if kind == "alert"],
                         ["mdu-sw-is-different", "mdu-sw-is-old", "ats-sw-is-old"])
        self.assertEqual(messages[0][1], mon(token, "ru"))
        self.assertNotEqual(messages[0][1], mon(token))

    def test_second_channel_replaces_the_first_and_logout_ends_it(self):
        token = token_of()

        async def scenario():
            async with Dashboard(token) as first:
                await first.next()
                async with Dashboard(token) as second:
                    await second.next()
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        for _ in range(5):
                            await first.next()
                    await asyncio.get_running_loop().run_in_executor(
                        None, lambda: curl(BASE + "/logout.fcgi", token=token))
                    raw = []
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        for _ in range(5):
                            raw.append(await asyncio.wait_for(second.ws.recv(), bound(10)))
                    return raw

        raw = asyncio.run(scenario())
        self.assertEqual(raw[-1], '{"type": "alert", "text": "auth-timeout"}')

    def test_closed_channels_leave_no_task_or_socket(self):
        token = token_of()
        before = tasks_and_files()

        async def scenario():
            # Tabs closed by the browser; each later one also replaces the one before.
            for _ in range(3):
                async with Dashboard(token) as d:
                    await d.next()

        asyncio.run(scenario())
        wait_for(lambda: all(now <= then for now, then in zip(tasks_and_files(), before)), timeout=bound(30),
                 what="tasks and sockets of closed channels released (before: %r)" % (before,))

    def test_close_from_the_browser_is_answered_and_ends_the_channel(self):
        token = token_of()
        before = tasks_and_files()

        async def scenario():
            # A client that waits long for the answer to its Close: without
            # one it ends the connection itself and reports code 1006.
            ws = await websockets.connect("ws://127.0.0.1/ws-mon", extra_headers={"Cookie": "jwt=" + token},
                                          ping_interval=None, close_timeout=bound(60))
            await asyncio.wait_for(ws.recv(), bound(10))
            await ws.close()
            return ws.close_rcvd, ws.close_code

        answer, code = asyncio.run(scenario())
        self.assertIsNotNone(answer, "webd answered the Close frame")
        self.assertEqual((answer.code, code), (1000, 1000))
        wait_for(lambda: all(now <= then for now, then in zip(tasks_and_files(), before)), timeout=bound(30),
                 what="task and socket of the channel released (before: %r)" % (before,))

    def test_refusals(self):
        self.assertEqual(curl(BASE + "/ws-mon", headers=["Authorization: Bearer " + token_of()])[::2],
                         (400, "Failed to get session ID\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

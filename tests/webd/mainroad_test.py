"""The road of one request: an operator signed in with curl switches an outlet
of the simulated board (pdusim) through webd and relayd and sees the change on
the monitoring page and the dashboard channel; the page of the rack as
delivered, power-cycling, the cascaded unit search and reset, and outlet
numbers outside the unit."""
import asyncio
import json
import re
import socket
import subprocess
import time
import unittest

from webdkit import (Dashboard, Webd, curl, header, log_text, setup, start_pdusim, token_of, wait_for, wait_log,
                     write_http_settings)
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
CHANGED = "RELAYS: (F) Relay state has been changed,cpduId=%d,relayIdx=%d,newState=%d"
webd = Webd()
services = []


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def page(token):
    status, _, body = curl(BASE + "/mon.fcgi", token=token)
    assert status == 200, (status, body)
    return json.loads(body)


def switch(token, query):
    return curl(BASE + "/loads.fcgi?" + query, token=token)


def setUpModule():
    # The default rack as delivered: model files, the own unit's factory
    # sockets layout (two six-outlet modules at 1 and 2), calibrations.
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    write_http_settings(http=True, logout=600)
    services.append(start_pdusim())
    services.append(subprocess.Popen(["relayd"]))
    webd.start()
    token = token_of()
    # relayd switches every outlet on at its first start.
    wait_for(lambda: [l.get("s") for l in (page(token)["pdu"] or [{"loads": []}])[0]["loads"]] == [True] * 12,
             timeout=bound(30), what="relayd's report with 12 outlets on")


def tearDownModule():
    assert webd.stop() == 0
    for p in reversed(services):
        p.send_signal(2)
        p.wait(timeout=bound(30))


class MainRoad(unittest.TestCase):
    def test_page_shows_the_rack_as_delivered(self):
        unit = page(token_of())["pdu"][0]
        # Socket types from the factory layout; the outlets of the module at 1
        # on the first bank, those of the module at 2 on the second.
        self.assertEqual([l["t"] for l in unit["loads"]], ["C13"] * 12)
        self.assertEqual([l["phc"] for l in unit["loads"]], ["L1.1"] * 6 + ["L1.2"] * 6)
        self.assertEqual([(p["cir"], p["current"]) for p in unit["phases"]], [(1, 6.42), (2, 4.69)])

    def test_switch_reaches_the_relay_and_comes_back_on_the_dashboard(self):
        token = token_of()

        async def scenario():
            async with Dashboard(token) as d:
                await d.next()
                mark = len(log_text())
                self.assertEqual(sim("framelog", "1", "clear"), "ok")
                status, hdrs, body = await asyncio.get_running_loop().run_in_executor(
                    None, switch, token, "num=5&state=true")
                self.assertEqual((status, header(hdrs, "content-type"), body), (200, "text/plain", ""))
                wait_log(CHANGED % (0, 5, 0), mark)
                wait_log("Got response from queue: {1 5 0}", mark)
                self.assertIn(" in 010605050000", sim("framelog", "1"), "function 6 to relay 6 of the module at 1")
                # relayd's report follows its log line.
                outlet = wait_for(lambda: (lambda l: l if l["s"] is False else None)(page(token)["pdu"][0]["loads"][5]),
                                  bound(30), "outlet 6 off on the page")
                self.assertNotIn("c", outlet, "an outlet that is off has no colour")
                deadline = time.monotonic() + bound(30)
                while time.monotonic() < deadline:
                    text = await d.until_type("mon")
                    if text["pdu"][0]["loads"][5]["s"] is False:
                        return True
                return False

        self.assertTrue(asyncio.run(scenario()), "a mon message shows the outlet off")
        mark = len(log_text())
        self.assertEqual(switch(token, "num=5&state=false")[0], 200, "\"false\" asks for on")
        wait_log(CHANGED % (0, 5, 1), mark)

    def test_power_page_follows_outlet_3(self):
        token = token_of()

        def outlet3():
            status, _, body = curl(BASE + "/power_mon.fcgi?pdu=0&load=2", token=token)
            self.assertEqual(status, 200, body)
            return json.loads(body)

        self.assertEqual(outlet3()["n"], page(token)["pdu"][0]["loads"][2]["n"])
        for state, on in (("true", False), ("false", True)):
            self.assertEqual(switch(token, "num=2&state=" + state)[0], 200)
            wait_for(lambda: outlet3()["is_on"] is on, what="outlet 3 %s on the power page" % ("on" if on else "off"))
        self.assertEqual(curl(BASE + "/power_mon.fcgi?pdu=x&load=2", token=token)[::2], (400, "Invalid PDU index\n"))

    def test_numbers_outside_the_unit_switch_nothing(self):
        token = token_of()
        mark = len(log_text())
        # 261 would be outlet 5 in 8 bits, unit 256 the own unit.
        for query, text in [("num=261&state=true", "Load index is out of bounds"),
                            ("num=12&state=true", "Load index is out of bounds"),
                            ("num=-1", "Load index is out of bounds"),
                            ("cnum=256&clnum=5&state=true", "PDU index is out of bounds"),
                            ("cnum=1&clnum=0&state=true", "PDU index is out of bounds")]:
            self.assertEqual(switch(token, query)[::2], (400, text + "\n"), query)
        self.assertEqual(curl(BASE + "/loads_reboot.fcgi", data='{"num":261}', token=token)[::2],
                         (400, "Load index is out of bounds\n"))
        self.assertEqual(switch(token, "state=true")[::2], (400, "Argument is required\n"))
        self.assertEqual(switch(token, "cnum=0")[0], 400, "no clnum")
        self.assertEqual(switch(token, "num=x")[0], 400)
        self.assertEqual(curl(BASE + "/loads_reboot.fcgi", data='{"num":-1}', token=token)[::2],
                         (400, "num or cnum+clnum required\n"))
        # Then a valid switch: its line is the only one since the refusals.
        self.assertEqual(switch(token, "num=4&state=true")[0], 200)
        after = wait_log(CHANGED % (0, 4, 0), mark)
        self.assertEqual(log_text()[mark:after].count("Relay state has been changed"), 1)
        self.assertEqual(switch(token, "num=4&state=false")[0], 200)
        wait_log(CHANGED % (0, 4, 1), after)

    def test_reboot_power_cycles_the_outlet(self):
        token = token_of()
        mark = len(log_text())
        self.assertEqual(sim("framelog", "1", "clear"), "ok")
        status, hdrs, body = curl(BASE + "/loads_reboot.fcgi", data='{"num":3}', token=token)
        self.assertEqual((status, header(hdrs, "content-type"), body), (200, "text/plain", ""))
        off = wait_log(CHANGED % (0, 3, 0), mark)
        wait_log(CHANGED % (0, 3, 1), off)
        frames = sim("framelog", "1")
        self.assertLess(frames.index(" in 010605030000"), frames.index(" in 010605030001"))

    def test_reboot_bodies_that_name_no_outlet_switch_nothing(self):
        token = token_of()
        with open("/tmp/nul-body.json", "wb") as f:
            f.write(b'{"num":\x00 3}')
        mark = len(log_text())
        self.assertEqual(sim("framelog", "1", "clear"), "ok")
        # Each of these once power-cycled outlet 0 of the own unit.
        for body, text in [("{}", 'json: missing field "num"'), ("null", 'json: missing field "num"'),
                           ('{"outlet":3}', 'json: missing field "num"'),
                           ('{"cnum":0}', 'json: missing field "clnum"')]:
            self.assertEqual(curl(BASE + "/loads_reboot.fcgi", data=body, token=token)[::2], (400, text + "\n"), body)
        self.assertEqual(curl(BASE + "/loads_reboot.fcgi", "--data-binary", "@/tmp/nul-body.json", token=token)[::2],
                         (400, "invalid character '\\x00' at offset 7\n"))
        # Then a valid reboot: relayd takes requests in order, so its lines
        # are the only ones since the refusals.
        self.assertEqual(curl(BASE + "/loads_reboot.fcgi", data='{"num":2}', token=token)[0], 200)
        off = wait_log(CHANGED % (0, 2, 0), mark)
        on = wait_log(CHANGED % (0, 2, 1), off)
        self.assertEqual(log_text()[mark:on].count("Relay state has been changed"), 2)
        self.assertEqual(set(re.findall(r" in 0106(05\w\w)", sim("framelog", "1"))), {"0502"},
                         "relay writes to the module at 1: outlet 2 only")

    def test_outlet_settings_and_led_levels_reach_relayd(self):
        token = token_of()
        # relayd stores both areas at its start; webd edits what it stored.
        status, _, body = curl(BASE + "/sock_conf.fcgi", token=token)
        self.assertEqual(status, 200, body)
        conf = json.loads(body)
        module = next(m for m in conf["pdu"][0]["mdu"] if m["loads"])
        first = sum(len(m["loads"]) for m in conf["pdu"][0]["mdu"][:conf["pdu"][0]["mdu"].index(module)])
        module["loads"][0] = {"n": "Web server", "rt": 7, "wd": True}
        self.assertEqual(curl(BASE + "/sock_conf.fcgi", data=json.dumps(conf), token=token)[::2], (200, ""))
        wait_for(lambda: page(token)["pdu"][0]["loads"][first]["n"] == "Web server", what="the new outlet name")

        self.assertEqual(curl(BASE + "/phc_conf.fcgi?pdu=0&num=1", token=token)[::2],
                         (200, '{"vmin":184,"vmax":276,"c_al":11.2,"c_ov":16}'))
        mark = len(log_text())
        self.assertEqual(curl(BASE + "/phc_conf.fcgi?pdu=0&num=1", token=token,
                              data='{"vmin":190,"vmax":250,"c_al":10,"c_ov":12.5}')[::2], (200, ""))
        wait_log("Applying new led levels config", mark)
        self.assertEqual(curl(BASE + "/phc_conf.fcgi?pdu=0&num=1", token=token)[2],
                         '{"vmin":190,"vmax":250,"c_al":10,"c_ov":12.5}')

    def test_cascaded_unit_search_switch_and_reset(self):
        token = token_of()

        async def scenario():
            async with Dashboard(token) as d:
                mark = len(log_text())
                self.assertEqual(curl(BASE + "/add_cpdu.fcgi", token=token)[::2], (200, ""))
                added = await d.until_type("update-cpdu", limit=60)
                wait_log("Got response from queue: {3 ", mark)
                # relayd's report shows the unit while it is being set up, and
                # its outlets a poll cycle after the reply.
                units = wait_for(lambda: (lambda p: len(p["pdu"]) == 2 and len(p["pdu"][1]["loads"]) == 9 and p)(
                    page(token)), what="the second unit and its outlets")
                self.assertEqual(units["pdu"][1]["n"], "CPDU1")
                m2 = len(log_text())
                self.assertEqual(switch(token, "cnum=1&clnum=2&state=true")[::2], (200, ""))
                wait_log(CHANGED % (1, 2, 0), m2)
                self.assertEqual(curl(BASE + "/reset_cpdu.fcgi", token=token)[::2], (200, ""))
                reset = await d.until_type("update-cpdu", limit=60)
                wait_log("Got response from queue: {6 ", m2)
                return added, reset

        self.assertEqual(asyncio.run(scenario()), ("SUCCESS", "SUCCESS"))
        wait_for(lambda: len(page(token)["pdu"]) == 1, what="the cascade reset")

    def test_transparent_line_1_through_the_serial_page(self):
        """Line 1 made transparent on port 60000: relayd starts the bridge and
        a Modbus client reaches the module at 1 through it."""
        token = token_of()

        def serial(transparent):
            value = {"num": 1, "baud": 115200, "parity": 0, "stopbit": 1, "datalen": 8,
                     "transparent": transparent, "port": 60000, "tt": 1}
            return curl(BASE + "/serial.fcgi", method="POST", data=json.dumps(value), token=token,
                        headers=["Content-Type: application/json"])

        mark = len(log_text())
        self.assertEqual(serial(True)[0], 200)
        wait_log("RELAYS: Listening transparent port 60000", mark, timeout=bound(30))
        frame = bytes([1, 3, 0, 1, 0, 2])
        crc = 0xFFFF
        for b in frame:
            crc ^= b
            for _ in range(8):
                crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        with socket.create_connection(("127.0.0.1", 60000), timeout=bound(10)) as c:
            c.sendall(frame + bytes([crc & 0xFF, crc >> 8]))
            answer = b""
            while len(answer) < 9:
                chunk = c.recv(64)
                if not chunk:
                    break
                answer += chunk
        self.assertEqual(answer[:7], bytes([1, 3, 4, 0, 17, 0, 22]), "family and variant of the module at 1")
        # Back to normal: relayd polls the line again.
        mark = len(log_text())
        self.assertEqual(serial(False)[0], 200)
        wait_log("RELAYS: Started", mark, timeout=bound(30))
        wait_for(lambda: len(page(token)["pdu"][0]["loads"]) == 12, timeout=bound(30), what="the outlets back")



if __name__ == "__main__":
    unittest.main()

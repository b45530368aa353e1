"""The external devices on the web pages: pdusim's external lines and 1-Wire
bus (scenario extdev.json), extdevd and webd in one sandbox; "/mon.fcgi" and
the dashboard channel's "mon" message ("/ws-mon", an independent WebSocket
client) list the flood sensors, the transfer switch and the thermometers with
their texts."""
import asyncio
import json
import os
import subprocess
import unittest

from webdkit import Dashboard, Webd, curl, log_text, setup, start_pdusim, token_of, wait_for, write_http_settings
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
SETTINGS = "/home/system/settings/pdu"
SCENARIO = os.path.join(os.environ["PDU_SOURCE_DIR"], "sim/pdusim/scenarios/extdev.json")
webd = Webd()
services = []


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def page(token):
    status, _, body = curl(BASE + "/mon.fcgi", token=token)
    assert status == 200, (status, body)
    return json.loads(body)


def devices(sensors):
    return {s["n"]: s for s in sensors if s["id"] < 100}


def setUpModule():
    setup()
    write_http_settings(http=True, logout=600)
    # The devices and lines of the scenario, as make run's start hook writes them.
    subprocess.run(["bash", "-c", 'note() { :; }; source "$PDU_SOURCE_DIR/sim/run.d/start/15-extdev"'], check=True)
    services.append(start_pdusim(SCENARIO))
    services.append(subprocess.Popen(["extdevd"]))
    webd.start()
    token = token_of()
    wait_for(lambda: devices(page(token)["sensors"]).get("UPS room leak", {}).get("m") == "No water",
             timeout=bound(30), what="extdevd's report on the page")
    wait_for(lambda: all(devices(page(token)["sensors"])[n]["s"] for n in ("Rack top", "Rack bottom")),
             timeout=bound(15), what="the first readings")


def tearDownModule():
    assert webd.stop() == 0
    for p in reversed(services):
        p.send_signal(2)
        assert p.wait(timeout=bound(30)) == 0


class ExternalDevices(unittest.TestCase):
    def test_page_lists_the_devices_with_their_texts(self):
        listed = devices(page(token_of())["sensors"])
        self.assertEqual([(n, listed[n]["t"]) for n in listed], [
            ("Rack top", "temp"), ("Rack bottom", "temp"), ("Transfer switch", "avr"), ("Floor leak", "leak"),
            ("Cable tray leak", "leak"), ("UPS room leak", "leak")])
        self.assertEqual(listed["Rack top"]["s"], "23.5°C", listed)
        self.assertEqual(listed["Rack bottom"]["s"], "27.2°C")
        self.assertEqual(listed["Rack top"]["m"], "Normal")
        self.assertEqual(listed["Floor leak"]["m"], "No water")

    def test_the_switch_runs_without_alarms(self):
        # Its limits are written in the unit of its stored version: 16 A is no
        # overload at 6.2 A.
        token = token_of()
        wait_for(lambda: devices(page(token)["sensors"])["Transfer switch"]["m"] == "Normal",
                 what="the switch's state on the page")
        self.assertNotIn("Current overload alarm", log_text())

    def test_water_on_the_page_and_the_dashboard(self):
        token = token_of()
        self.assertEqual(sim("dev", "set", "2", "flood-floor", "leak", "1"), "ok")
        try:
            wait_for(lambda: devices(page(token)["sensors"])["Floor leak"]["m"] == "Water detected",
                     what="water on the page")

            async def first_mon():
                async with Dashboard(token) as d:
                    return await d.until_type("mon")
            mon = asyncio.run(first_mon())
            listed = devices(mon["sensors"])
            self.assertEqual(listed["Floor leak"]["m"], "Water detected")
            self.assertEqual(listed["UPS room leak"]["m"], "No water")
            self.assertEqual(listed["Rack top"]["s"], "23.5°C", listed)
        finally:
            sim("dev", "set", "2", "flood-floor", "leak", "0")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""Module and device updates through webd: /pfwu.fcgi selects the unit at
relayd before the image streams into the dry-run update daemon; relayd
probes the unit's block on pdusim's internal bus, moves the newer module
image of the firmware folder (put there here: a dry run installs nothing)
into the modules and starts again; /dfwu.fcgi puts pdusim's external
transfer switch into update at extdevd. The progress lines carry the target."""
import asyncio
import json
import os
import subprocess
import unittest

import swu
from fwupdate_test import Progress, post_head, raw
from webdkit import Webd, curl, log_text, setup, start_pdusim, token_of, wait_for, wait_log, write_http_settings
from e2ekit import beat, bound  # noqa: E402

BASE = "http://127.0.0.1"
FIRMWARE = "/home/system/firmware"
webd = Webd()
services = []
state = {}


def sim(*command):
    return subprocess.run(["pdusimctl", *command], capture_output=True, text=True).stdout.strip()


def place_module_image(name, version, length):
    """A module image of the firmware folder's form: "PDUF", kind 0 (MDU), a
    version text, the length and byte sum of the body."""
    body = bytes((i * 7 + 3) & 0xFF for i in range(length))
    head = bytearray(32)
    head[0:4] = b"PDUF"
    head[4] = 0
    head[5] = 1
    head[8:8 + len(version)] = version.encode()
    head[24:28] = length.to_bytes(4, "little")
    head[28:32] = (sum(body) & 0xFFFFFFFF).to_bytes(4, "little")
    os.makedirs(FIRMWARE, exist_ok=True)
    with open(os.path.join(FIRMWARE, name), "wb") as f:
        f.write(bytes(head) + body)


def setUpModule():
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    setup()
    write_http_settings(http=True, logout=600)
    subprocess.run(["/etc/init.d/S80swupdate", "start"], check=True)
    swu.build("/tmp/module.swu", "/run/swupdate/test-key.pem", "/run/swupdate/public.pem", "module")
    services.append(start_pdusim())
    # The modules' update needs every answer: the simulation, held back on a
    # crowded machine, gets longer than the board's time-out for them.
    services.append(subprocess.Popen(["relayd"], env=dict(os.environ, PDU_SIM_ANSWER_SCALE=str(beat(2)))))
    webd.start()
    state["token"] = token_of()
    wait_for(lambda: json.loads(curl(BASE + "/mon.fcgi", token=state["token"])[2]).get("pdu"), timeout=bound(30),
             what="relayd's report")
    # The cascaded unit joins through the search.
    assert curl(BASE + "/add_cpdu.fcgi", token=state["token"])[0] == 200
    wait_for(lambda: len(json.loads(curl(BASE + "/mon.fcgi", token=state["token"])[2]).get("pdu") or []) > 1,
             timeout=bound(60), what="the cascaded unit in relayd's report")
    # The external devices of make run's default scenario, and extdevd.
    subprocess.run(["bash", "-c", 'note() { :; }; source "$PDU_SOURCE_DIR/sim/run.d/start/15-extdev"'], check=True)
    services.append(subprocess.Popen(["extdevd"]))


def tearDownModule():
    assert webd.stop() == 0
    subprocess.run(["/etc/init.d/S80swupdate", "stop"])
    for p in reversed(services):
        p.send_signal(2)
        p.wait(timeout=bound(30))


class BodyChecks(unittest.TestCase):
    """Runs first: refused uploads tell neither relayd nor extdevd anything
    (the updates that follow find exactly one "added for update" line each)."""

    def test_refused_before_the_target_is_told(self):
        state["refusals"] = len(log_text())
        cases = [
            # (path, content length, content type, status, text)
            ("/dfwu.fcgi?num=abc", 4096, None, 417, None),
            ("/dfwu.fcgi?num=259", 4096, None, 417, "Wrong device number"),
            ("/dfwu.fcgi?num=3", 2047, None, 417, "File is empty"),
            ("/dfwu.fcgi?num=3", 4096, "text/plain", 400, "request Content-Type isn't multipart/form-data"),
            ("/pfwu.fcgi?num=1", 2047, None, 417, "File is empty"),
            ("/pfwu.fcgi?num=1", 4096, "text/plain", 400, "request Content-Type isn't multipart/form-data"),
            ("/pfwu.fcgi?num=257", 4096, None, 417, "Wrong PDU number"),
        ]
        for path, length, ctype, status, text in cases:
            got = raw(post_head(path, length, ctype or "multipart/form-data; boundary=B", state["token"]),
                      b"x" * length)
            self.assertEqual(got[0], status, (path, length, got))
            if text:
                self.assertEqual(got[1], text + "\n", path)


def added_since_refusals(what):
    return log_text()[state.get("refusals", 0):].count(what)


class CascadedUnit(unittest.TestCase):
    def test_module_update_of_unit_1(self):
        place_module_image("mdu-1.40.fw", "1.40", 3000)
        self.assertEqual(sim("framelog", "1", "clear"), "ok")
        mark = len(log_text())
        self.assertEqual(curl(BASE + "/stop_pfwu.fcgi", token=state["token"])[0], 200)

        async def go():
            async with Progress(state["token"]) as p:
                loop = asyncio.get_running_loop()
                reply = loop.run_in_executor(None, lambda: curl(BASE + "/pfwu.fcgi?num=1", "-F",
                                                                 "file=@/tmp/module.swu", "--max-time", "%g" % bound(120),
                                                                 token=state["token"]))
                lines = await p.until_end()
                return await reply, lines
        (status, _, body), lines = asyncio.run(go())
        self.assertEqual((status, body), (202, ""))
        self.assertEqual(lines[-1]["status"], "SUCCESS", lines)
        progress = [l for l in lines if l["type"] in ("status", "step")]
        self.assertTrue(progress and all(l["instance"] == {"type": "pfwu", "index": 1} for l in progress), lines)
        wait_log("MDU with addr 16 and SW v1.31 added for update", mark, timeout=bound(60))
        self.assertIn(" in 1011", sim("framelog", "1", "4096"), "function-17 probes of unit 1's block")
        self.assertEqual(added_since_refusals("MDU with addr 16 and SW"), 1, "the refusals selected no unit")
        wait_log("Device at bus 1 addr 16 updated to SW 1.40", mark, timeout=bound(90))
        wait_log("RELAYS: Started", mark, timeout=bound(90))
        # Refused before the unit is told anything.
        self.assertEqual(curl(BASE + "/pfwu.fcgi?num=7", "-F", "file=@/tmp/module.swu", token=state["token"])[0],
                         417)

    def test_transfer_switch_update(self):
        mark = len(log_text())
        self.assertEqual(curl(BASE + "/stop_pfwu.fcgi", token=state["token"])[0], 200)
        swu.build("/tmp/device.swu", "/run/swupdate/test-key.pem", "/run/swupdate/public.pem", "device")

        async def go():
            async with Progress(state["token"]) as p:
                loop = asyncio.get_running_loop()
                reply = loop.run_in_executor(None, lambda: curl(BASE + "/dfwu.fcgi?num=3", "-F",
                                                                 "file=@/tmp/device.swu", "--max-time", "%g" % bound(120),
                                                                 token=state["token"]))
                lines = await p.until_end()
                return await reply, lines
        (status, _, body), lines = asyncio.run(go())
        self.assertEqual((status, body), (202, ""))
        # The progress of this update carries the device (notices the daemon
        # was still sending of the one before may come first, with the
        # owner of the moment).
        progress = [l for l in lines if l["type"] in ("status", "step")]
        self.assertTrue(progress and all(l["instance"] == {"type": "dfwu", "index": 3} for l in progress), lines)
        self.assertEqual(lines[-1]["status"], "SUCCESS")
        wait_log("ATS with addr 15", mark, timeout=bound(30))
        self.assertIn("added for update", log_text()[mark:])
        self.assertEqual(added_since_refusals("ATS with addr"), 1, "the refusals told extdevd nothing")


if __name__ == "__main__":
    unittest.main(verbosity=2)

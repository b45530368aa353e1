"""How long a device setting typed into the console takes to reach the device:
from clid's "OK" to the write of the register on line 2 (pdusim pacing it at
9600 baud), for a flood sensor, a card lock and a transfer switch, median and
worst of 20 each, beside extdevd's pass time on that line (the time between two
reads of the same device). A program, not a test:

  sim/sandbox --build BUILD -- python3 tests/clid/device_settings_bench.py [samples]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from clidkit import default_users, sim, start_pdusim, wait_for, write_json  # noqa: E402

PDU = "/home/system/settings/pdu/"
SCENARIO = {"lines": [{"line": 2, "device": "/dev/ttyS2", "baud": 9600, "format": "8N1", "pacing": True,
                       "devices": [
                           {"type": "flood", "id": "flood", "address": 2, "delay": 0, "baudCode": 2},
                           {"type": "cardlock", "id": "lock", "address": 5},
                           {"type": "ats", "id": "ats", "address": 15, "sw": "1.9", "hw": "2.0",
                            "aVoltage": 231, "bVoltage": 229, "current": 6.2, "prior": "A"}]}]}
ENTRIES = [("Leak;1;1;0;0;0;2;6;2", {"id": 2, "alarmdelay": 0, "baud": 9600}),
           ("Lock;1;2;0;0;0;2;4;2", {"id": 5, "open_timeout": 8}),
           ("Switch;1;3;0;0;0;2;7;2",
            {"id": 15, "avr_prior": "A", "u_min_a": 180, "u_min_b": 180, "u_max_a": 260, "u_max_b": 260,
             "avr_max_c": 16, "avr_warn_c": 12, "avr_hyst": 1, "prior_delay": 5, "qual_sens": "high",
             "avr_sw": "1.9/2.0", "sound": "all"})]
# (what, console line with {v}, values, written frame's start: address, function 6, register)
KINDS = [("flood alarm delay", "device 1 settings alarmdelay {v}", (30, 31), "0206" + "0033"),
         ("card lock open time", "device 2 settings timeout {v}", (9, 10), "0506" + "2001"),
         ("transfer switch U min A", "device 3 settings vmin a {v}", (190, 191), "0F06" + "0017")]


def frames():
    """(t, direction, hex) of line 2's frame log, oldest first."""
    words = sim("framelog", "2", "4096").split(" ", 2)
    out = []
    for part in words[2].split(" | ") if len(words) == 3 and words[0] == "ok" else []:
        f = part.split()
        if len(f) >= 3:
            out.append((float(f[0]), f[1], f[2].upper()))
    return out


def write_time(prefix, after):
    for t, direction, hexed in frames():
        if direction == "in" and t >= after and hexed.startswith(prefix):
            return t
    return None


def pass_times():
    """Gaps between the starts of two reads of the flood sensor (function 3)."""
    starts = [t for t, d, h in frames() if d == "in" and h.startswith("02030000")]
    return [b - a for a, b in zip(starts, starts[1:])]


def summary(what, values):
    values = sorted(values)
    print("%-28s n=%-3d median %7.1f ms   worst %7.1f ms" % (what, len(values), statistics.median(values) * 1000,
                                                              values[-1] * 1000))


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    subprocess.run(["pdufactory"], check=True, stdout=subprocess.DEVNULL)
    default_users()
    write_json(PDU + "serial.json", {"serial": [
        {"type": "RS485", "baud": 115200, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60000,
         "transparent": False, "ro": True, "hw": 1, "tt": 1},
        {"type": "RS485", "baud": 9600, "parity": 0, "stopbit": 1, "datalen": 8, "port": 60001,
         "transparent": False, "ro": False, "hw": 2, "tt": 1}]})
    for n, (_, t) in enumerate(ENTRIES, 1):
        write_json(PDU + "devices/%d.json" % n, t)
    write_json(PDU + "devices.json", {"devices": [e for e, _ in ENTRIES]})
    scenario = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(SCENARIO, scenario)
    scenario.close()
    procs = [start_pdusim(scenario.name)]
    try:
        procs.append(subprocess.Popen(["extdevd"]))
        wait_for(lambda: sim("dev", "regs", "2", "lock", "0x2001", "1", "holding").lower() == "ok 0050", 60,
                 "the lock's open time written")
        time.sleep(5)
        print("extdevd passes (line 2, 9600 baud, paced)")
        summary("pass time", pass_times())
        for what, line, values, prefix in KINDS:
            delays = []
            for k in range(samples):
                sim("framelog", "2", "clear")
                start = time.monotonic()
                p = subprocess.run(["clid"], input=line.format(v=values[k % 2]) + "\n", capture_output=True,
                                   text=True, env=dict(os.environ, USER="admin"))
                ok = time.monotonic()
                assert "OK" in p.stdout, p.stdout
                t = wait_for(lambda: write_time(prefix, start), 30, what)
                delays.append(max(0.0, t - ok))
            summary(what, delays)
    finally:
        for p in reversed(procs):
            p.send_signal(2)
            p.wait(timeout=30)


if __name__ == "__main__":
    main()

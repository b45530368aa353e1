"""Speed of the device pages (a program, not a test), with webd, extdevd and
pdusim's devices on line 2 as the device peers test sets them up:
  - from a POST /device-conf.fcgi's 200 to the register write on the line,
    line 2 paced at 9600 bit/s (flood sensor, card lock, transfer switch),
    median and worst of RUNS, read from pdusim's frame log (its times are
    CLOCK_MONOTONIC, as Python's time.monotonic);
    beside extdevd's pass time over the line;
  - CLIENTS /ws-dev channels for SECONDS: webd's CPU time and the spread of
    each channel's one-second period.
Run inside a sandbox with a network namespace:

  PDU_SOURCE_DIR=$PWD sim/sandbox --net --build build -- \\
      /usr/bin/python3 tests/webd/devices_bench.py [--runs 20] [--clients 50] [--seconds 60]
"""
import argparse
import asyncio
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import device_peers_test as peers  # noqa: E402


def write_latency(num, body_of, frame, runs):
    """Seconds from each POST's 200 to the first matching write on line 2."""
    out = []
    for i in range(runs):
        peers.sim("framelog", "2", "clear")
        status, reply = peers.request("POST", "/device-conf.fcgi?num=%d" % num, body_of(i))
        done = time.monotonic()
        assert status == 200, (status, reply)
        seen = None
        deadline = done + 30
        while seen is None and time.monotonic() < deadline:
            for line in peers.sim("framelog", "2").split("|"):
                parts = line.split()
                if len(parts) >= 3 and parts[1] == "in" and re.match(frame, parts[2].lower()):
                    seen = float(parts[0])
                    break
            else:
                time.sleep(0.01)
        assert seen is not None, "no write for run %d" % i
        out.append(seen - done)
    return out


def pass_time(seconds=10):
    """extdevd's pass over line 2: the times between its reads of the flood sensor's leak register."""
    peers.sim("framelog", "2", "clear")
    time.sleep(seconds)
    reads = [float(l.split()[0]) for l in peers.sim("framelog", "2").split("|")
             if len(l.split()) >= 3 and l.split()[1] == "in" and l.split()[2].lower().startswith("0203000000")]
    return [b - a for a, b in zip(reads, reads[1:])]


def report(name, values):
    print("%-28s median %7.1f ms   worst %7.1f ms   (n=%d)" %
          (name, statistics.median(values) * 1000, max(values) * 1000, len(values)))


async def channels(clients, seconds):
    import websockets
    nums = [peers.LEAK, peers.SWITCH, peers.THERMO, peers.LOCK]
    arrivals = [[] for _ in range(clients)]

    async def one(k):
        async with websockets.connect("ws://127.0.0.1/ws-dev?num=%d" % nums[k % len(nums)],
                                      extra_headers={"Cookie": "jwt=" + peers.TOKEN[0]}, open_timeout=20,
                                      close_timeout=1, ping_interval=None, max_queue=None,
                                      # webd takes 16 connections per address: one address each
                                      local_addr=("127.0.%d.1" % (k + 1), 0)) as ws:
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                try:
                    await asyncio.wait_for(ws.recv(), max(0.01, end - time.monotonic()))
                except asyncio.TimeoutError:
                    break
                arrivals[k].append(time.monotonic())
    await asyncio.gather(*(one(k) for k in range(clients)))
    return arrivals


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--seconds", type=int, default=60)
    a = parser.parse_args()
    peers.setUpModule()
    try:
        assert peers.sim("pacing", "2", "on").startswith("ok")
        report("extdevd pass (line 2)", pass_time())
        report("flood alarmdelay", write_latency(
            peers.LEAK, lambda i: {"id": 2, "alarmdelay": 31 + i, "baud": 9600}, r"02(06|10)0033", a.runs))
        report("lock open_timeout", write_latency(
            peers.LOCK, lambda i: {"id": 5, "open_timeout": 5 + i % 15, "device2FA": "", "dh": ""},
            r"05(06|10)2001", a.runs))
        report("switch u_min_a", write_latency(
            peers.SWITCH, lambda i: dict(peers.ATS, u_min_a=170 + i), r"0f(06|10)0017", a.runs))
        pid = peers.webd.proc.pid
        cpu = cpu_seconds(pid)
        arrivals = asyncio.run(channels(a.clients, a.seconds))
        cpu = cpu_seconds(pid) - cpu
        periods = [b - a_ for times in arrivals for a_, b in zip(times[1:], times[2:])]
        spreads = [max(p) - min(p) for p in ([b - x for x, b in zip(t[1:], t[2:])] for t in arrivals) if p]
        print("%d /ws-dev channels, %d s: webd CPU %.2f s (%.1f %% of one core)" %
              (a.clients, a.seconds, cpu, 100 * cpu / a.seconds))
        print("  period median %.3f s, min %.3f s, max %.3f s; per channel spread median %.1f ms, worst %.1f ms" %
              (statistics.median(periods), min(periods), max(periods), statistics.median(spreads) * 1000,
               max(spreads) * 1000))
        print("  messages per channel: min %d, max %d" % (min(map(len, arrivals)), max(map(len, arrivals))))
    finally:
        peers.tearDownModule()


if __name__ == "__main__":
    main()

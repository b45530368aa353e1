"""Benchmark (not a test): usbcamd's frames per second and CPU per stream.

Run inside a sandbox with a network namespace, on a build without sanitizers:

    sim/sandbox --net --build build-run -- python3 tests/usbcamd/stream_bench.py [seconds]

For MJPEG, YUYV and H.264 cameras at 640x480 and 1280x720 (pdusim, 30 frames
a second), with 1, 4 and 8 RTSP sessions over UDP and over TCP (ffmpeg
players decoding nothing) and 1, 4 and 8 web-stream clients: the frames each
client received per second and usbcamd's CPU (user + system, % of one core)
in total and per stream. Also usbcamd's idle memory and CPU.
"""
import os
import re
import subprocess
import sys
import threading
import time

from usbcamdkit import CAMS, Client, Pdusim, Usbcamd, cams, read_frame, setup, stream_connect, write_json, rtsp_url

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rtsp_run(clients, transport):
    procs = [subprocess.Popen(["ffmpeg", "-nostdin", "-v", "info", "-stats", "-rtsp_transport", transport,
                               "-i", rtsp_url("cam1"), "-t", str(SECONDS), "-c", "copy", "-f", "null", "-"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for _ in range(clients)]
    rates = []
    for p in procs:
        _, err = p.communicate(timeout=SECONDS + 60)
        frames = [int(n) for n in re.findall(r"frame=\s*(\d+)", err)]
        rates.append((max(frames) if frames else 0) / SECONDS)
    return rates


def web_run(clients, client):
    counts = [0] * clients
    stop = time.monotonic() + SECONDS
    socks = [stream_connect(0) for _ in range(clients)]
    assert client.ask(3, port=0, on=1) == 0

    def reader(i):
        while time.monotonic() < stop:
            try:
                read_frame(socks[i], timeout=2)
            except (OSError, EOFError):
                return
            counts[i] += 1

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert client.ask(3, port=0, on=0) == 0
    for s in socks:
        s.close()
    return [c / SECONDS for c in counts]


def measure(pid, run):
    before = cpu_seconds(pid)
    start = time.monotonic()
    rates = run()
    cpu = (cpu_seconds(pid) - before) / (time.monotonic() - start) * 100
    return rates, cpu


def main():
    setup()
    client = Client()
    print("%-6s %-9s %-10s %7s %12s %10s %12s" % ("source", "size", "clients", "streams", "fps/client",
                                                   "cpu %", "cpu %/stream"))
    for fourcc, name in (("MJPG", "MJPEG"), ("YUYV", "YUYV"), ("H264", "H.264")):
        for size, resolution in (("640x480", 0), ("1280x720", 1)):
            write_json(CAMS, cams((resolution, 30, 0, True)))
            sim = Pdusim([{"port": 0, "formats": [{"format": fourcc, "sizes": [size]}]}]).start()
            usbcamd = Usbcamd().start(wait_ports=(0,))
            pid = usbcamd.proc.pid
            try:
                # One capture first: an H.264 camera is described as H.264 once it has run.
                assert client.ask(3, port=0, on=1) == 0
                assert client.ask(3, port=0, on=0) == 0
                for kind in ("rtsp/udp", "rtsp/tcp", "web"):
                    for n in (1, 4, 8):
                        if kind == "web":
                            rates, cpu = measure(pid, lambda: web_run(n, client))
                        else:
                            rates, cpu = measure(pid, lambda: rtsp_run(n, kind.split("/")[1]))
                        print("%-6s %-9s %-10s %7d %12.1f %10.1f %12.2f" % (
                            name, size, kind, n, sum(rates) / len(rates), cpu, cpu / n), flush=True)
            finally:
                usbcamd.stop()
                sim.stop()
    client.close()

    # Idle: the default scenario's two cameras, no client.
    write_json(CAMS, cams((1, 30, 0, True), (0, 30, 0, True)))
    sim = Pdusim([{"port": 0, "formats": [{"format": "MJPG", "sizes": ["1280x720", "640x480"]},
                                          {"format": "YUYV", "sizes": ["640x480"]}]},
                  {"port": 1, "formats": [{"format": "YUYV", "sizes": ["640x480"]}]}]).start()
    usbcamd = Usbcamd().start(wait_ports=(0, 1))
    try:
        time.sleep(2)
        rates, cpu = measure(usbcamd.proc.pid, lambda: time.sleep(30))
        print("idle (two cameras bound, no client, 30 s): RSS %d KiB, CPU %.2f %%" % (rss_kib(usbcamd.proc.pid), cpu))
    finally:
        usbcamd.stop()
        sim.stop()


if __name__ == "__main__":
    main()

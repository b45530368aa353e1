"""Benchmark (not a test): the live camera picture through webd.

Run inside a sandbox with a network namespace, on a build without sanitizers:

    sim/sandbox --net --build build-run -- python3 tests/webd/camera_stream_bench.py [seconds]

pdusim's MJPEG camera at 1280x720, 30 frames a second, behind usbcamd. In
one run, for 1, 4 and 8 clients: python3 clients reading usbcamd's stream
socket directly, then curl clients of /camera_stream.fcgi. Printed: the
frames each client received per second, and the CPU (user + system, % of one
core) of usbcamd and of webd, in total and per client.
"""
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "usbcamd"))
import webdkit  # noqa: E402
from usbcamdkit import CAMS, Client, Pdusim, Usbcamd, cams, read_frame, stream_connect, write_json  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
TICK = os.sysconf("SC_CLK_TCK")
PART = re.compile(rb"\r\n--frame\r\nContent-Type: image/jpeg\r\nContent-Length: (\d+)\r\n\r\n")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def socket_run(clients, client):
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


def web_run(clients, token):
    procs = [subprocess.Popen(["curl", "-sN", "--max-time", str(SECONDS), "-H", "Cookie: jwt=" + token,
                               "-o", "/tmp/bench-stream-%d" % i, "http://127.0.0.1/camera_stream.fcgi?portIdx=0"])
             for i in range(clients)]
    rates = []
    for i, p in enumerate(procs):
        p.wait(timeout=SECONDS + 30)
        with open("/tmp/bench-stream-%d" % i, "rb") as f:
            body = f.read()
        os.remove("/tmp/bench-stream-%d" % i)
        # The first frame waits for the camera to start; count from there.
        rates.append(len(PART.findall(body)) / SECONDS)
    return rates


def measure(pids, run):
    before = [cpu_seconds(p) for p in pids]
    start = time.monotonic()
    rates = run()
    took = time.monotonic() - start
    return rates, [(cpu_seconds(p) - b) / took * 100 for p, b in zip(pids, before)]


def main():
    source = os.environ["PDU_SOURCE_DIR"]
    subprocess.run([source + "/sim/usbcamd/setup", "--account", *webdkit.ACCOUNT], check=True,
                   stdout=subprocess.DEVNULL)
    write_json("/home/system/settings/pdu/users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    webdkit.write_http_settings(http=True, logout=600)
    write_json(CAMS, cams((1, 30, 0, True)))
    sim = Pdusim([{"port": 0, "formats": [{"format": "MJPG", "sizes": ["1280x720"]}]}]).start()
    usbcamd = Usbcamd().start(wait_ports=(0,))
    webd = subprocess.Popen(["webd"])
    webdkit.wait_for(lambda: webdkit.port_open(80), 30, "webd on port 80")
    client = Client()
    try:
        token = webdkit.token_of()
        # One capture first, so that the camera has been opened once.
        assert client.ask(3, port=0, on=1) == 0
        assert client.ask(3, port=0, on=0) == 0
        print("MJPEG 1280x720, 30 frames/s, %.0f s per row" % SECONDS)
        print("%-14s %7s %12s %10s %10s %14s" % ("clients", "streams", "fps/client", "usbcamd %", "webd %",
                                                 "webd %/client"))
        for kind in ("socket/python", "web/curl"):
            for n in (1, 4, 8):
                if kind.startswith("socket"):
                    rates, (cam_cpu, web_cpu) = measure([usbcamd.proc.pid, webd.pid], lambda: socket_run(n, client))
                else:
                    rates, (cam_cpu, web_cpu) = measure([usbcamd.proc.pid, webd.pid], lambda: web_run(n, token))
                print("%-14s %7d %12.1f %10.1f %10.1f %14.2f" % (kind, n, sum(rates) / len(rates), cam_cpu, web_cpu,
                                                                  web_cpu / n), flush=True)
                time.sleep(1)
    finally:
        client.close()
        webd.send_signal(2)
        webd.wait(timeout=30)
        usbcamd.stop()
        sim.stop()


if __name__ == "__main__":
    main()

"""Firmware upload speed: a signed image near /fwupdate.fcgi's limit (40 MiB,
unpadded: Debian's client reports a failure when the daemon closes the
channel on padding after the trailer)
streamed by webd into the dry-run update daemon, beside Debian's
swupdate-client feeding the same daemon the same file; webd's peak memory
growth during the uploads; the time to the 417 refusal of a 64 MiB body.
A program, not a test. webd listens on port 80, so it needs a network
namespace of its own:

    sim/sandbox --net --build BUILD -- python3 tests/webd/fwupdate_bench.py [runs]
"""
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swu  # noqa: E402
from webdkit import Webd, setup, token_of, write_http_settings  # noqa: E402

IMAGE = "/tmp/bench.swu"
CLIENT = "/usr/libexec/pdu-sandbox/host/swupdate-client"


def status_of(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def timed(command):
    t0 = time.monotonic()
    p = subprocess.run(command, capture_output=True, text=True)
    return time.monotonic() - t0, p


def refusal_time(token, length):
    s = socket.create_connection(("127.0.0.1", 80), timeout=20)
    t0 = time.monotonic()
    s.sendall(b"POST /fwupdate.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=%s\r\nContent-Type: multipart/form-data;"
              b" boundary=B\r\nContent-Length: %d\r\n\r\n" % (token.encode(), length))
    reply = s.recv(4096)
    elapsed = time.monotonic() - t0
    s.close()
    assert reply.startswith(b"HTTP/1.1 417"), reply[:40]
    return elapsed


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    setup()
    write_http_settings(http=True, logout=600)
    # In a sanitizer build freed memory waits in the sanitizer's quarantine
    # and would count as webd's own: keep none.
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    subprocess.run(["/etc/init.d/S80swupdate", "start"], check=True)
    size = swu.build(IMAGE, "/run/swupdate/test-key.pem", "/run/swupdate/public.pem", "signed",
                     40 * 1024 * 1024 - 4096)
    webd = Webd().start()
    token = token_of()
    mib = size / 2**20
    rss = status_of(webd.proc.pid, "VmRSS")
    hwm = status_of(webd.proc.pid, "VmHWM")
    web, direct = [], []
    for _ in range(runs):
        seconds, p = timed(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "200", "-H",
                            "Cookie: jwt=" + token, "-F", "file=@" + IMAGE, "http://127.0.0.1/fwupdate.fcgi"])
        assert p.stdout == "202", p.stdout
        web.append(seconds)
        # The daemon takes a new image once it has finished the last one.
        for _ in range(100):
            seconds, p = timed([CLIENT, "-q", IMAGE])
            if "swupdate_async_start returns -1" not in p.stdout + p.stderr:
                break
            time.sleep(0.1)
        assert p.returncode == 0, p.stdout + p.stderr
        time.sleep(1)
        direct.append(seconds)
    growth = status_of(webd.proc.pid, "VmHWM") - max(hwm, rss)
    refusals = [refusal_time(token, 64 * 2**20) for _ in range(20)]
    webd.stop()
    subprocess.run(["/etc/init.d/S80swupdate", "stop"])
    print("image %.1f MiB, %d runs (best of each)" % (mib, runs))
    print("  webd /fwupdate.fcgi (curl -F):   %6.1f MB/s  (%.2f s)" % (size / min(web) / 1e6, min(web)))
    print("  Debian swupdate-client, direct:  %6.1f MB/s  (%.2f s)" % (size / min(direct) / 1e6, min(direct)))
    print("  webd peak RSS growth:            %6.2f MiB  (VmRSS %.1f MiB before)" % (max(growth, 0) / 2**20,
                                                                                    rss / 2**20))
    refusals.sort()
    print("  417 for a 64 MiB body:           median %.2f ms, max %.2f ms (20 requests, body unsent)"
          % (refusals[len(refusals) // 2] * 1e3, refusals[-1] * 1e3))


if __name__ == "__main__":
    main()

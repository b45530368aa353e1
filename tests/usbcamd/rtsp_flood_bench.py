"""Benchmark (not a test): usbcamd's RTSP sign-in under loops of wrong
passwords, with the login stack as slow as the board's.

Run inside a sandbox with a network namespace, on a build without sanitizers:

    sim/sandbox --net --build build-run -- python3 tests/usbcamd/rtsp_flood_bench.py [SECONDS [LOGIN_SECONDS]]

For SECONDS (default 20), loops of wrong-password DESCRIBEs from 32
addresses (5 on a connection, then a new one; usbcamdkit.RtspGuessLoops),
each RTSP sign-in taking LOGIN_SECONDS (default 0.5: sim/slowlogin); from
the loops' start, every half second, a DESCRIBE with the right password from
an address never seen before. Printed: each of those DESCRIBEs' answer and
time (closed: the connection closed unanswered), how many were answered 200
and within 2 s, and the loops' answers.
"""
import statistics
import sys
import threading
import time

from usbcamdkit import (CAMS, MJPEG_HD, VIEWER, Pdusim, RtspGuessLoops, Usbcamd, cams, rtsp_describe, setup,
                        slow_login, write_json)

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
LOGIN_SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 0.5
PERIOD = 0.5
GUESSERS = ["127.0.30.%d" % n for n in range(1, 33)]


def main():
    setup()
    slow_login("rtsp", seconds=LOGIN_SECONDS)
    write_json(CAMS, cams((0, 30, 0, True)))
    sim = Pdusim([MJPEG_HD]).start()
    usbcamd = Usbcamd().start(wait_ports=(0,))
    answers = []
    try:
        before = rtsp_describe("127.0.29.1", *VIEWER[:2])
        with RtspGuessLoops(GUESSERS, VIEWER[0]) as loops:
            start = time.monotonic()
            n = 0
            threads = []

            def probe(source):
                answers.append(rtsp_describe(source, *VIEWER[:2]))

            while time.monotonic() - start < SECONDS:
                n += 1
                t = threading.Thread(target=probe, args=("127.0.%d.%d" % (32 + n // 250, 1 + n % 250),))
                t.start()
                threads.append(t)
                time.sleep(PERIOD)
            for t in threads:
                t.join()
            guesses = loops.summary()
    finally:
        usbcamd.stop()
        sim.stop()
    times = [took for status, took in answers if status == "RTSP/1.0 200 OK"]
    print("login stack %.1f s a check; before the loops: %s in %.0f ms" % (LOGIN_SECONDS, before[0], before[1] * 1000))
    print("fresh-address DESCRIBEs every %.1f s for %.0f s beside 32 guessers:" % (PERIOD, SECONDS))
    print("  " + ", ".join("%s %.0f ms" % ((s.split(" ", 1)[1] if s else "closed"), t * 1000) for s, t in answers))
    print("  %d of %d answered 200, %d within 2 s; median %s ms, max %s ms" % (
        len(times), len(answers), sum(1 for t in times if t <= 2), round(statistics.median(times) * 1000)
        if times else None, round(max(times) * 1000) if times else None))
    print("the loops' answers: %s" % {("closed" if k is None else k): v for k, v in guesses.items()})


if __name__ == "__main__":
    main()

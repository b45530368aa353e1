"""Benchmark (not a test): what an H.264 camera's viewers and snapshots get,
judged by ffmpeg and ffprobe, and how long they wait.

Run inside a sandbox with a network namespace, on a build without sanitizers:

    sim/sandbox --net --build build-run -- python3 tests/usbcamd/h264_bench.py [rounds] [snapshots]

A camera offering H.264 (1280x720, 640x480) and MJPEG (640x480) on port 2,
30 frames a second, a key picture every second (pdusim):
- the first RTSP viewer after usbcamd's start, after a save of the cameras
  settings and after a replug, `rounds` times each (default 3): whether it
  decodes H.264 pictures, and the seconds from the player's start to its
  first decoded picture;
- `snapshots` snapshots (default 20) of the camera while an RTSP player
  watches it and as many while it is idle: how many decode by themselves
  to one picture (ffprobe's nb_read_frames), the median and longest time
  from the request to its answer, and the median count of frames the
  camera made from the request to the picture (pdusim's frame marks); each
  request at a random moment of the camera's key interval.
  usbcamd's main loop takes requests once a pass, every 0.8 to 1.6 s while
  no web stream runs: each series runs twice, so, and again while a web
  stream of an MJPEG camera on port 0 keeps the loop at its 33 ms pace, where
  the time is the snapshot's own (a watched H.264 camera's being mostly the
  wait for its next key picture).
"""
import contextlib
import json
import random
import statistics
import subprocess
import sys
import time

import threading

from usbcamdkit import (CAMS, H264_HD, MJPEG_HD, Client, Pdusim, Player, Usbcamd, cams, frame_mark, idle, log_mark,
                        made, pdusimctl, read_frame, report_ports, rtsp_url, setup, stream_connect, wait_for, wait_log,
                        write_json)

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
SNAPSHOTS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
TMP = 2
SNAPSHOT_DIR = "/run/pdu/snapshots"


def first_picture():
    """(codec of the stream, seconds to the first decoded picture) of a new RTSP player of cam3."""
    start = time.monotonic()
    p = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", "tcp", "-i", rtsp_url("cam3"),
                          "-frames:v", "1", "-f", "framecrc", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        out, err = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return "none in 20 s", None
    took = time.monotonic() - start
    stream = next((l.split("Video: ", 1)[1].split(",")[0] for l in err.splitlines() if "Video: " in l), "?")
    decoded = any(l and not l.startswith("#") for l in out.splitlines())
    return stream, took if decoded else None


def decodes(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "json", path], capture_output=True)
    s = (json.loads(out.stdout or b"{}").get("streams") or [{}])[0]
    return int(s.get("nb_read_frames") or 0) == 1


class WebStream:
    """A web stream of port 0 read to nothing while the block runs."""

    def __init__(self, client):
        self.client, self.stop = client, threading.Event()

    def __enter__(self):
        self.sock = stream_connect(0)
        assert self.client.ask(3, port=0, on=1) == 0
        self.binding = self.client.binding
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        while not self.stop.is_set():
            read_frame(self.sock)

    def __exit__(self, *exc):
        self.stop.set()
        self.reader.join()
        assert self.client.ask(3, port=0, on=0, binding=self.binding) == 0
        self.sock.close()


def snapshots(client, what):
    times, frames, good = [], [], 0
    for n in range(SNAPSHOTS):
        if what == "idle":
            idle(2)
        # At a moment of its own in the camera's key interval: a request
        # sent right after the last answer would come just after a key
        # picture every time.
        time.sleep(random.uniform(0, 1))
        name = "bench-%s-%d.h264" % (what, n)
        asked = made(2)
        start = time.monotonic()
        status = client.ask(2, port=2, file_name=name.encode(), target=TMP)
        times.append(time.monotonic() - start)
        if status == 0:
            path = SNAPSHOT_DIR + "/" + name
            good += decodes(path)
            with open(path, "rb") as f:
                frames.append(frame_mark(f.read()) - asked)
    print("snapshots of the %s camera: %d of %d decode to one picture; answered in median %.3f s, longest %.3f s; "
          "%s frames made from the request to the picture (median)"
          % (what, good, SNAPSHOTS, statistics.median(times), max(times),
             statistics.median(frames) if frames else "no"), flush=True)


def main():
    setup()
    settings = [cams((0, 30, 0, True), (0, 30, 0, True), (r, 30, 0, True)) for r in (1, 0)]
    write_json(CAMS, settings[0])
    sim = Pdusim([MJPEG_HD, H264_HD]).start()
    usbcamd = Usbcamd().start(wait_ports=(0, 2))
    client = Client()
    try:
        results = {"start": [], "settings save": [], "replug": []}
        for n in range(ROUNDS):
            usbcamd.stop()
            usbcamd = Usbcamd().start(wait_ports=(0, 2))
            results["start"].append(first_picture())
            mark = log_mark()
            write_json(CAMS, settings[(n + 1) % 2])
            wait_log("USB Camera config changed by user", mark)
            results["settings save"].append(first_picture())
            pdusimctl("cam", "unplug", 2)
            wait_for(lambda: 2 not in report_ports(), what="port 2 gone")
            pdusimctl("cam", "plug", 2)
            wait_for(lambda: 2 in report_ports(), what="port 2 back")
            results["replug"].append(first_picture())
        for what, runs in results.items():
            print("first viewer after %s: %s" % (what, ", ".join(
                "%s, %s" % (codec, "first picture in %.2f s" % took if took is not None else "no picture")
                for codec, took in runs)), flush=True)
        write_json(CAMS, settings[0])
        for loop in ("taking requests once a pass", "kept at its pace by a web stream of port 0"):
            print("usbcamd's main loop %s:" % loop, flush=True)
            with WebStream(client) if loop.startswith("kept") else contextlib.nullcontext():
                with Player("cam3") as player:
                    player.wait_frames(1, "cam3 playing")
                    snapshots(client, "watched")
                snapshots(client, "idle")
    finally:
        client.close()
        usbcamd.stop()
        sim.stop()


if __name__ == "__main__":
    main()

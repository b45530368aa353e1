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
  from the request to its answer (which includes the wait for usbcamd's
  main loop to take the request: up to 1.6 s while no web stream runs), and
  the median count of frames the camera made from the request to the
  picture (pdusim's frame marks: the wait for the camera's next key
  picture).
"""
import json
import statistics
import subprocess
import sys
import time

from usbcamdkit import (CAMS, H264_HD, Client, Pdusim, Player, Usbcamd, cams, frame_mark, idle, log_mark, made,
                        pdusimctl, report_ports, rtsp_url, setup, wait_for, wait_log, write_json)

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


def snapshots(client, what):
    times, frames, good = [], [], 0
    for n in range(SNAPSHOTS):
        if what == "idle":
            idle(2)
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
    sim = Pdusim([H264_HD]).start()
    usbcamd = Usbcamd().start(wait_ports=(2,))
    client = Client()
    try:
        results = {"start": [], "settings save": [], "replug": []}
        for n in range(ROUNDS):
            usbcamd.stop()
            usbcamd = Usbcamd().start(wait_ports=(2,))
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

"""Cameras that stop giving pictures under their viewers: one whose open
hangs after an unplug and plug, one whose capture stalls. Their RTSP viewers
(ffmpeg over TCP and UDP) and web streams end, so that their players connect
again; the other camera's viewer, web stream and snapshots go on throughout.

The figures of each run (when the viewers ended after their last picture,
how long the answers took) are printed for the record."""
import select
import sys
import time
import unittest

from usbcamdkit import (CAMS, MJPEG_HD, YUYV_SD, CamerasTest, Client, Player, cam_info, cams, closed, ffprobe_stream,
                        log_mark, log_text, pdusimctl, read_frame, report_ports, rtsp_url, stream_connect, wait_for,
                        wait_log, write_json)
from e2ekit import WAIT  # noqa: E402

STATUS_OK, STATUS_FAILURE = 0, 6
WEB, SNAPSHOT = 3, 2
SNAPSHOT_TMP = 2


def figure(text, *args):
    print("  figure: " + text % args, file=sys.stderr)


class Stalls(CamerasTest):
    CAMS_AS_SET = cams((1, 30, 0, True), (0, 30, 0, True))
    CAMS_CHANGED = cams((1, 15, 0, True), (0, 30, 0, True))

    CAMERAS = CAMS_AS_SET
    DEVICES = [MJPEG_HD, YUYV_SD]
    PORTS = (0, 1)

    def timed(self, client, *args, **kwargs):
        """(status, seconds to the answer) of one request."""
        start = time.monotonic()
        status = client.ask(*args, **kwargs)
        return status, time.monotonic() - start

    def camera_serves_again(self, port, mount):
        """The camera of `port` streams to a new player and a web stream again."""
        st = ffprobe_stream(rtsp_url(mount), "-rtsp_transport", "tcp")
        self.assertEqual(st["codec_name"], "mjpeg")
        web = stream_connect(port)
        try:
            self.assertEqual(self.client.ask(WEB, port=port, on=1), STATUS_OK)
            binding = self.client.binding
            read_frame(web)
            self.assertEqual(self.client.ask(WEB, port=port, on=0, binding=binding), STATUS_OK)
        finally:
            web.close()

    def test_a_hanging_camera_ends_its_viewers_and_holds_no_other_camera(self):
        """cam1 is unplugged and plugged back while its opens hang: its
        viewers (TCP and UDP) end; a web stream of it and its snapshots are
        answered failed at once; cam2's viewer, web stream and snapshots go
        on meanwhile, on their own worker and loop, also while cam1 is bound
        anew for a change of its settings."""
        other_web = stream_connect(1)
        snapper = Client("/tmp/test-hung-snapshot.sock")
        try:
            self.assertEqual(self.client.ask(WEB, port=1, on=1), STATUS_OK)
            other_binding = self.client.binding
            read_frame(other_web)
            with Player("cam1", "tcp") as tcp, Player("cam1", "udp") as udp, Player("cam2", "tcp") as other:
                for player in (tcp, udp, other):
                    player.wait_frames(1, "the first pictures")
                mark = log_mark()
                self.assertEqual(pdusimctl("cam", "fault", 0, "hang"), "ok")
                try:
                    lost = time.monotonic()
                    pdusimctl("cam", "unplug", 0)
                    wait_for(lambda: 0 not in report_ports(), what="port 0 out of the report")
                    opens = int(cam_info(0)["opens"])
                    pdusimctl("cam", "plug", 0)
                    wait_for(lambda: int(cam_info(0)["opens"]) > opens, what="the camera's open to hang")
                    status, web_answer = self.timed(self.client, WEB, port=0, on=1)
                    self.assertEqual(status, STATUS_FAILURE, "a web stream of the hanging camera")
                    wait_log("Web stream: failed to start capture for port 0", mark)
                    # The hung camera's snapshot goes first: the other's come all the same.
                    snapper.send(snapper.record(SNAPSHOT, port=0, file_name=b"hung.jpg", target=SNAPSHOT_TMP))
                    asked = time.monotonic()
                    other_frames, shots, slowest = other.frames, 0, 0.0
                    ended, answered = {}, None
                    deadline = time.monotonic() + WAIT
                    while len(ended) < 2:
                        self.assertLess(time.monotonic(), deadline, "the hung camera's viewers to end")
                        status, took = self.timed(self.client, SNAPSHOT, port=1, file_name=b"other.jpg",
                                                  target=SNAPSHOT_TMP)
                        self.assertEqual(status, STATUS_OK, "a snapshot of the other camera")
                        shots, slowest = shots + 1, max(slowest, took)
                        read_frame(other_web)
                        if answered is None and select.select([snapper.sock], [], [], 0)[0]:
                            answered = time.monotonic() - asked
                        for name, player in (("tcp", tcp), ("udp", udp)):
                            if name not in ended and player.ended():
                                ended[name] = time.monotonic() - lost
                    self.assertEqual(snapper.answer(), STATUS_FAILURE, "the hung camera's snapshot")
                    if answered is None:
                        answered = time.monotonic() - asked
                    other.wait_frames(other_frames + 10, "the other camera's pictures")
                    self.assertFalse(other.ended(), "the other camera's viewer goes on")
                    for _ in range(5):
                        read_frame(other_web)
                    log = log_text()[mark:]
                    # It may have found its camera again before the limit, or not yet.
                    self.assertRegex(log, r"RTSP: cam1 (sends no pictures|has no camera), session from 127.0.0.1 ended")
                    self.assertNotIn("RTSP: cam2", log)
                    figure("hung camera: viewers ended %.1f s (tcp) and %.1f s (udp) after the unplug",
                           ended["tcp"], ended["udp"])
                    figure("hung camera: web stream start answered failed in %.2f s, a snapshot in %.2f s",
                           web_answer, answered)
                    figure("other camera: %d snapshots while the viewers waited, the slowest %.2f s", shots,
                           slowest)
                    # Its settings change while its open still hangs: it is
                    # bound anew at once, and the loop goes on.
                    mark = log_mark()
                    write_json(CAMS, self.CAMS_CHANGED)
                    wait_log("USB Camera config changed by user, applying camera settings...", mark)
                    status, took = self.timed(self.client, WEB, port=1, on=1)
                    self.assertEqual(status, STATUS_OK, "a web stream of the other camera")
                    self.assertEqual(self.client.ask(WEB, port=1, on=0, binding=self.client.binding), STATUS_OK)
                    for _ in range(5):
                        read_frame(other_web)
                    figure("other camera: web stream start during the hung camera's rebind answered in %.2f s", took)
                finally:
                    pdusimctl("cam", "fault", 0, "hang", 0)
                    restored = log_mark()
                    write_json(CAMS, self.CAMS_AS_SET)
            wait_log("USB Camera config changed by user", restored)
            self.assertEqual(self.client.ask(WEB, port=1, on=0, binding=other_binding), STATUS_OK)
        finally:
            other_web.close()
            snapper.close()
        self.camera_serves_again(0, "cam1")

    def test_a_stalled_camera_ends_its_viewer_and_web_stream(self):
        """cam1's capture stalls (the camera answers, no frame comes): its
        viewer and its web stream end, and with them the capture; the web
        stream's late stop changes nothing. cam2's web stream, whose reader
        takes nothing all that while, goes on: its camera is not silent."""
        other = stream_connect(1)
        web = stream_connect(0)
        try:
            self.assertEqual(self.client.ask(WEB, port=1, on=1), STATUS_OK)
            other_binding = self.client.binding
            # Not read again before the stalled camera's viewer ended, past
            # the silence limit.
            read_frame(other)
            self.assertEqual(self.client.ask(WEB, port=0, on=1), STATUS_OK)
            binding = self.client.binding
            read_frame(web)
            with Player("cam1", "tcp") as viewer:
                viewer.wait_frames(1, "the first pictures")
                mark = log_mark()
                stalled = time.monotonic()
                self.assertEqual(pdusimctl("cam", "fault", 0, "stall"), "ok")
                try:
                    wait_for(viewer.ended, WAIT, "the stalled camera's viewer to end")
                    ended = time.monotonic() - stalled
                    self.assertTrue(closed(web, WAIT), "the stalled camera's web stream ended")
                    wait_log("Web stream: camera 0 sends no pictures, its streams ended", mark)
                    wait_log("RTSP: cam1 sends no pictures, session from 127.0.0.1 ended", mark)
                    wait_for(lambda: cam_info(0)["streaming"] == "0", what="the capture to end with its users")
                    self.assertNotIn("Web stream: camera 1", log_text()[mark:])
                    for _ in range(5):
                        read_frame(other)
                    figure("stalled camera: viewer ended %.1f s after the stall", ended)
                finally:
                    pdusimctl("cam", "fault", 0, "stall", 0)
            self.assertEqual(self.client.ask(WEB, port=0, on=0, binding=binding), STATUS_OK, "the late stop")
            self.assertEqual(self.client.ask(WEB, port=1, on=0, binding=other_binding), STATUS_OK)
        finally:
            web.close()
            other.close()
        self.camera_serves_again(0, "cam1")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""A snapshot is a picture taken after it was asked, never the frame an
earlier capture left in the camera's store: after a viewer's stream, on a
camera that streams, and on one that stalls (refused, with a log line),
through every delivery. pdusim marks each frame with its camera's frame
counter (sim/README.md), read here from the pictures delivered; the first
picture of a new viewer, web or RTSP, follows the same rule."""
import select
import subprocess
import unittest

from usbcamdkit import (MJPEG_HD, NO_FRAME, SCRIPT, STATUS_OK, STORAGE, TFTP, TMP, WEB, YUYV_SD, SnapshotsTest, cams,
                        frame_mark, idle, log_mark, made, pdusimctl, read_frame, rtsp_url, stream_connect, wait_log)
from e2ekit import bound  # noqa: E402


class FreshSnapshots(SnapshotsTest):
    # cam2 at 5 frames a second: a frame lasts long beside a request's way
    # to the service, so "the next frame or the one after" holds by marks.
    CAMERAS = cams((0, 30, 0, True), (0, 5, 0, True))
    DEVICES = [MJPEG_HD, YUYV_SD]
    PORTS = (0, 1)

    def watch(self, port, frames=3):
        """A web stream of the camera watched for a few frames, then stopped:
        the marks of the first and the last frame its viewer saw. The
        camera's capture has ended when it returns."""
        s = stream_connect(port)
        try:
            self.assertEqual(self.client.ask(WEB, port=port, on=1), STATUS_OK)
            binding = self.client.binding
            first = frame_mark(read_frame(s))
            for _ in range(frames - 2):
                read_frame(s)
            last = frame_mark(read_frame(s))
            self.assertEqual(self.client.ask(WEB, port=port, on=0, binding=binding), STATUS_OK)
        finally:
            s.close()
        idle(port)
        return first, last

    def test_a_snapshot_after_a_viewers_stream_is_of_the_new_capture(self):
        """After a viewer's stream the store keeps its last frame: neither a
        snapshot, through any delivery, nor the next viewer's first picture
        is that frame."""
        cases = [(1, TMP), (1, SCRIPT), (1, TFTP), (1, STORAGE), (0, TMP)]
        for n, (port, target) in enumerate(cases):
            with self.subTest(port=port, target=target):
                idle(port)
                before = made(port)
                first, seen = self.watch(port)
                self.assertGreaterEqual(first, before, "the viewer's first picture is of its own capture")
                stopped = made(port)
                picture = self.deliver(port, target, "after-%d.jpg" % n)
                mark = frame_mark(picture)
                self.assertGreater(mark, seen)
                self.assertGreaterEqual(mark, stopped, "a frame of the snapshot's own capture")
        # An RTSP viewer's first picture too (ffmpeg rebuilds the JPEG the
        # RTP packets carried; the mark is in its pixels).
        idle(1)
        before = made(1)
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", rtsp_url("cam2"),
                              "-frames:v", "1", "-c:v", "copy", "-f", "mjpeg", "-"], capture_output=True,
                             timeout=bound(60))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertGreaterEqual(frame_mark(out.stdout), before, "an RTSP viewer's first picture")

    def test_a_snapshot_of_a_streaming_camera_is_its_next_frame(self):
        """While a viewer streams, a snapshot takes the frame that follows
        the newest one the viewer got (or the one after), not that one."""
        s = stream_connect(1)
        try:
            self.assertEqual(self.client.ask(WEB, port=1, on=1), STATUS_OK)
            binding = self.client.binding
            for n in range(3):
                while select.select([s], [], [], 0)[0]:
                    read_frame(s)
                # Just published: the store's newest up to the camera's next
                # frame. Its mark is read once the snapshot is taken.
                frame = read_frame(s)
                picture = self.deliver(1, TMP, "streaming-%d.jpg" % n)
                seen, mark = frame_mark(frame), frame_mark(picture)
                self.assertGreater(mark, seen, "a frame published after the request")
                self.assertLessEqual(mark, seen + 2, "the camera's next frame or the one after")
            self.assertEqual(self.client.ask(WEB, port=1, on=0, binding=binding), STATUS_OK)
        finally:
            s.close()

    def test_a_stalled_camera_gives_no_snapshot(self):
        """cam2 streams to a viewer, then stalls (it answers, no frame comes):
        its snapshots are refused and logged, under the viewer and idle,
        through every delivery; the stall over, a snapshot is a new frame."""
        s = stream_connect(1)
        mark = log_mark()
        try:
            self.assertEqual(self.client.ask(WEB, port=1, on=1), STATUS_OK)
            binding = self.client.binding
            read_frame(s)
            self.assertEqual(pdusimctl("cam", "fault", 1, "stall"), "ok")
            try:
                stalled = made(1)
                self.refused(1, TMP, "viewed.jpg")
                mark = wait_log(NO_FRAME % 1, mark)
                self.assertEqual(self.client.ask(WEB, port=1, on=0, binding=binding), STATUS_OK)
                idle(1)
                for target in (TMP, SCRIPT, TFTP, STORAGE):
                    with self.subTest(target=target):
                        self.refused(1, target, "stalled-%d.jpg" % target)
                        mark = wait_log(NO_FRAME % 1, mark)
                self.assertEqual(made(1), stalled, "no frame made meanwhile")
            finally:
                pdusimctl("cam", "fault", 1, "stall", 0)
        finally:
            s.close()
        self.assertGreaterEqual(frame_mark(self.deliver(1, TMP, "again.jpg")), stalled)


if __name__ == "__main__":
    unittest.main(verbosity=2)

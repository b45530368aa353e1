"""An H.264 camera as a player and a picture viewer meet it, judged by a real
decoder (ffmpeg, ffprobe): its first RTSP viewer after the service starts,
after a save of the cameras settings and after a replug gets H.264 pictures
(the description is of the frames PLAY sends); a snapshot of it, watched or
idle, through every road, is one picture that decodes on its own, taken
after it was asked (pdusim's frame marks); a web stream's client starts at
such a picture; a stalled camera gives no snapshot. One camera sends its
parameter sets with every key picture, the other only at the start of its
stream (the service puts them in front of the key pictures that lack them)."""
import json
import subprocess
import unittest

from usbcamdkit import (CAMS, H264_HD, NO_FRAME, SCRIPT, STATUS_OK, STORAGE, TFTP, TMP, WEB, CamerasTest, Player,
                        SnapshotsTest, Usbcamd, cams, frame_mark, idle, log_mark, made, pdusimctl, read_frame,
                        report_ports, rtsp_url, stream_connect, wait_for, wait_log, write_json)
from e2ekit import bound  # noqa: E402

# Parameter sets only in front of the first key picture of a stream.
H264_SETS_ONCE = {"port": 0, "formats": [{"format": "H264", "sizes": ["640x480"]}], "parameterSets": "first"}
SIZES = {0: (640, 480), 2: (1280, 720)}


def decoded(data):
    """What ffprobe decodes of an H.264 byte stream on its own: (pictures,
    width, height); pictures 0 when nothing decodes."""
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "json", "-"],
                         input=data, capture_output=True, timeout=bound(30))
    streams = json.loads(out.stdout or b"{}").get("streams") or [{}]
    s = streams[0]
    return int(s.get("nb_read_frames") or 0), s.get("width"), s.get("height")


def whole(data):
    """An access unit as the camera hands it out, its head not zeroed: a
    start code and the unit delimiter."""
    return data.startswith(b"\0\0\0\x01\x09")


def first_pictures(mount, count=3):
    """An RTSP player's first pictures of a mount: (what ffmpeg says of the
    stream the description announced, pictures decoded). Nothing decoded in
    time is a failure."""
    try:
        out = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-rtsp_transport", "tcp", "-i", rtsp_url(mount),
                              "-frames:v", str(count), "-f", "framecrc", "-"], capture_output=True, text=True,
                             timeout=bound(10))
    except subprocess.TimeoutExpired as e:
        raise AssertionError("no %d pictures of %s in time: %s" % (count, mount, (e.stderr or b"")[-600:]))
    stream = next((l for l in out.stderr.splitlines() if "Stream #0:0" in l and "Video:" in l), "")
    pictures = [l for l in out.stdout.splitlines() if l and not l.startswith("#")]
    return stream, len(pictures), out


class FirstViewer(CamerasTest):
    """Whatever the camera's format is learned from, its first viewer after
    each binding is described what it is sent."""
    CAMERAS = cams((0, 30, 0, True), (0, 30, 0, True), (1, 30, 0, True))
    DEVICES = [H264_HD]
    PORTS = (2,)

    def assert_h264_pictures(self, size):
        stream, pictures, out = first_pictures("cam3")
        self.assertIn("Video: h264", stream, out.stderr[-1500:])
        self.assertIn("%dx%d" % size, stream)
        self.assertEqual(pictures, 3, out.stderr[-1500:])

    def test_after_start(self):
        cls = type(self)
        cls.usbcamd.stop()
        cls.usbcamd = Usbcamd().start(wait_ports=(2,))
        self.assert_h264_pictures((1280, 720))

    def test_after_a_settings_save(self):
        # A save binds the camera again, at its new size: the description
        # gives the parameter sets of that size.
        for resolution, size in ((0, (640, 480)), (1, (1280, 720))):
            with self.subTest(size=size):
                mark = log_mark()
                write_json(CAMS, cams((0, 30, 0, True), (0, 30, 0, True), (resolution, 30, 0, True)))
                wait_log("USB Camera config changed by user", mark)
                self.assert_h264_pictures(size)

    def test_after_a_replug(self):
        pdusimctl("cam", "unplug", 2)
        wait_for(lambda: 2 not in report_ports(), what="port 2 gone from the report")
        pdusimctl("cam", "plug", 2)
        wait_for(lambda: 2 in report_ports(), what="port 2 back in the report")
        self.assert_h264_pictures((1280, 720))


class Snapshots(SnapshotsTest):
    CAMERAS = cams((0, 30, 0, True), (0, 30, 0, True), (1, 30, 0, True))
    DEVICES = [H264_SETS_ONCE, H264_HD]
    PORTS = (0, 2)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A capture has run on each camera: its viewers meet it as they
        # would a camera watched before (FirstViewer: one that was not).
        for port in (0, 2):
            assert cls.client.ask(WEB, port=port, on=1) == STATUS_OK
            assert cls.client.ask(WEB, port=port, on=0, binding=cls.client.binding) == STATUS_OK

    def assert_alone(self, picture, port, asked):
        """One picture of the camera's size that decodes by itself, made
        after `asked` (the camera's count when it was asked)."""
        self.assertEqual(decoded(picture), (1, *SIZES[port]))
        self.assertGreaterEqual(frame_mark(picture), asked, "a picture made after the request")

    def test_a_watched_cameras_snapshot_decodes_on_every_road(self):
        for port in (0, 2):
            mount = "cam%d" % (port + 1)
            with Player(mount) as player:
                player.wait_frames(1, "%s playing" % mount)
                for target in (TMP, SCRIPT, TFTP, STORAGE):
                    with self.subTest(port=port, target=target):
                        asked = made(port)
                        picture = self.deliver(port, target, "watched-%d-%d.h264" % (port, target), whole=whole)
                        self.assert_alone(picture, port, asked)
                # A second viewer of a running capture is described the
                # parameter sets the camera sent at its stream's start.
                with Player(mount) as second:
                    second.wait_frames(1, "a second viewer of %s" % mount)
                    self.assertEqual(second.errors(), [])
                self.assertFalse(player.ended(), "the viewer plays on")
                self.assertEqual(player.errors(), [])

    def test_an_idle_cameras_snapshot_decodes(self):
        for port in (0, 2):
            with self.subTest(port=port):
                idle(port)
                asked = made(port)
                self.assert_alone(self.deliver(port, TMP, "idle-%d.h264" % port), port, asked)

    def test_each_web_stream_client_starts_at_a_picture_that_decodes(self):
        # The camera sends its parameter sets only at its stream's start:
        # a client that comes later starts at a key picture with them.
        first = stream_connect(0)
        later = None
        try:
            self.assertEqual(self.client.ask(WEB, port=0, on=1), STATUS_OK)
            binding = self.client.binding
            frames = [read_frame(first) for _ in range(10)]
            self.assertEqual(decoded(frames[0])[0], 1, "the first frame stands on its own")
            self.assertEqual(decoded(b"".join(frames))[0], 10, "and the ones after follow on")
            later = stream_connect(0)
            asked = made(0)
            picture = read_frame(later)
            self.assert_alone(picture, 0, asked)
            self.assertEqual(self.client.ask(WEB, port=0, on=0, binding=binding), STATUS_OK)
        finally:
            first.close()
            if later:
                later.close()

    def test_a_stalled_camera_gives_no_snapshot(self):
        mark = log_mark()
        try:
            with Player("cam3") as player:
                player.wait_frames(1, "cam3 playing")
                self.assertEqual(pdusimctl("cam", "fault", 2, "stall"), "ok")
                self.refused(2, TMP, "stalled-watched.h264")
                mark = wait_log(NO_FRAME % 2, mark)
            idle(2)
            self.refused(2, TMP, "stalled-idle.h264")
            wait_log(NO_FRAME % 2, mark)
        finally:
            pdusimctl("cam", "fault", 2, "stall", 0)
        asked = made(2)
        self.assert_alone(self.deliver(2, TMP, "again.h264"), 2, asked)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""usbcamd's pictures: the YUYV encoder against ffmpeg's decoder, the web
stream sockets with python clients, and snapshots to in.tftpd, /tmp and a
script's folder."""
import math
import os
import select
import socket
import stat
import subprocess
import time
import unittest

from usbcamdkit import (MARK_BITS, MARK_ROWS, MJPEG_HD, SNAPSHOTS, CamerasTest, Client, cams, ffprobe_stream,
                        frame_mark, log_mark, log_text, read_frame, stream_connect, transit, wait_log, write_json)
from e2ekit import bound, tftp_delivered  # noqa: E402

# pdusim's still YUYV pattern: eight bars (Y, U, V) across the width, under its frames' marks.
BARS = [(235, 128, 128), (210, 16, 146), (170, 166, 16), (145, 54, 34),
        (106, 202, 222), (81, 90, 240), (41, 240, 110), (16, 128, 128)]
YUYV_STILL = {"port": 1, "formats": [{"format": "YUYV", "sizes": ["640x480"]}], "moving": False}


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else v


def expected_rgb(width, height, mark):
    """The frame's RGB by the service's integer conversion, row by row; the
    top rows carry the frame's mark (sim/README.md), black for 0 and white
    for 1."""
    row = bytearray()
    for x in range(0, width, 2):
        y, u, v = BARS[x * 8 // width]
        d, e = u - 128, v - 128
        for _ in range(2):
            c = y - 16
            row += bytes((clamp((298 * c + 409 * e + 128) >> 8), clamp((298 * c - 100 * d - 208 * e + 128) >> 8),
                          clamp((298 * c + 516 * d + 128) >> 8)))
    top = bytearray(row)
    cell = (width // MARK_BITS) & ~1
    for bit in range(MARK_BITS):
        top[bit * cell * 3:(bit + 1) * cell * 3] = (b"\xff" if mark >> (MARK_BITS - 1 - bit) & 1 else b"\0") * cell * 3
    return bytes(top) * MARK_ROWS + bytes(row) * (height - MARK_ROWS)


def decode_rgb(jpeg):
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "mjpeg", "-i", "-", "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "-"], input=jpeg, capture_output=True, timeout=bound(30))
    assert out.returncode == 0, out.stderr
    return out.stdout


def psnr(a, b):
    mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(a)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


class Streams(CamerasTest):
    CAMERAS = cams((1, 30, 0, True), (0, 30, 0, True))
    DEVICES = [MJPEG_HD, YUYV_STILL]
    PORTS = (0, 1)

    def test_yuyv_encoding_matches_the_integer_conversion(self):
        s = stream_connect(1)
        self.assertEqual(self.client.ask(3, port=1, on=1), 0)
        jpeg = read_frame(s)
        s.close()
        self.assertEqual(self.client.ask(3, port=1, on=0), 0)
        decoded = decode_rgb(jpeg)
        self.assertEqual(len(decoded), 640 * 480 * 3)
        self.assertGreaterEqual(psnr(decoded, expected_rgb(640, 480, frame_mark(jpeg))), 30.0)

    def test_stream_clients(self):
        mode = os.stat("/tmp/usb-cam-stream-0.sock").st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(mode & 0o007, 0, "no access for other local users")
        early = stream_connect(0)  # connected before the start: frames come after it
        second = stream_connect(0)
        stalled = stream_connect(0)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        early.settimeout(bound(1.5))
        with self.assertRaises(socket.timeout):
            early.recv(1)
        self.assertEqual(self.client.ask(3, port=0, on=1), 0)
        for _ in range(5):
            a = read_frame(early)
            b = read_frame(second)
            self.assertEqual(a, b, "all clients of a port get the same frames")
        st = ffprobe_stream(a)
        self.assertEqual((st["codec_name"], st["width"], st["height"]), ("mjpeg", 1280, 720))
        # The stalled client is dropped while the others are read and go on:
        # its hang-up is seen without reading it (reading would un-stall it).
        hangup = select.poll()
        hangup.register(stalled, select.POLLRDHUP)
        deadline = time.monotonic() + bound(30)
        while not hangup.poll(0):
            self.assertLess(time.monotonic(), deadline, "the stalled client is dropped")
            read_frame(early)
            read_frame(second)
        stalled.settimeout(bound(5))
        ended = False
        try:
            while stalled.recv(1 << 16):
                pass
            ended = True
        except ConnectionResetError:
            ended = True
        self.assertTrue(ended)
        for _ in range(10):
            read_frame(early)
            read_frame(second)
        self.assertEqual(self.client.ask(3, port=0, on=0), 0)
        # Stopped: what was under way drains, then nothing more comes.
        early.settimeout(bound(1.0))
        try:
            while early.recv(1 << 20):
                pass
        except socket.timeout:
            pass
        with self.assertRaises(socket.timeout):
            early.recv(1)
        for s in (early, second, stalled):
            s.close()


class Snapshots(CamerasTest):
    ROOT = "/tmp/tftproot"
    CAMERAS = cams((1, 30, 0, True), (0, 30, 0, True))
    DEVICES = [MJPEG_HD, YUYV_STILL]
    PORTS = (0, 1)

    @classmethod
    def setUpClass(cls):
        os.makedirs(cls.ROOT, exist_ok=True)
        os.chmod(cls.ROOT, 0o777)
        # The sandbox's network holds only the loopback.
        cls.tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", cls.ROOT])
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tftpd.terminate()
        cls.tftpd.wait(timeout=bound(10))

    def snap(self, port, name, target, script=b""):
        return self.client.ask(2, port=port, file_name=name, target=target, script=script)

    def test_tftp(self):
        write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
        self.assertTrue(tftp_delivered(self.tftpd, os.path.join(self.ROOT, "shot.jpg"),
                                       lambda: self.assertEqual(self.client.snapshot(0, b"shot.jpg", 0), 0)))
        out = subprocess.run(["curl", "-s", "--max-time", "%g" % bound(20), "-o", "/tmp/fetched.jpg", "tftp://127.0.0.1:69/shot.jpg"])
        self.assertEqual(out.returncode, 0)
        st = ffprobe_stream("/tmp/fetched.jpg")
        self.assertEqual((st["codec_name"], st["width"], st["height"]), ("mjpeg", 1280, 720))
        self.assertEqual(transit(), [], "no temporary file left")
        # A link planted at the temporary name's old place is not written through.
        with open("/tmp/victim", "w") as f:
            f.write("keep")
        os.symlink("/tmp/victim", "/tmp/usb_cam_snap_0.jpg")
        self.assertEqual(self.client.snapshot(0, b"shot2.jpg", 0), 0)
        with open("/tmp/victim") as f:
            self.assertEqual(f.read(), "keep")
        os.unlink("/tmp/usb_cam_snap_0.jpg")
        # Not delivered (no server to send to): failure, and still nothing left behind.
        write_json("/home/system/settings/pdu/tftp.json", {"server": "", "port": 69})
        self.assertEqual(self.snap(0, b"shot3.jpg", 0), 6)
        self.assertEqual(transit(), [])

    def test_tmp_and_script_folder(self):
        self.assertEqual(self.client.snapshot(1, b"cam1.jpg", 2), 0)
        st = ffprobe_stream(SNAPSHOTS + "/cam1.jpg")
        self.assertEqual((st["codec_name"], st["width"]), ("mjpeg", 640))
        # Whatever an earlier request left at the name is replaced, never
        # written through.
        with open("/tmp/victim2", "w") as f:
            f.write("keep")
        os.symlink("/tmp/victim2", SNAPSHOTS + "/planted.jpg")
        self.assertEqual(self.snap(1, b"planted.jpg", 2), 0)
        with open("/tmp/victim2") as f:
            self.assertEqual(f.read(), "keep")
        self.assertTrue(stat.S_ISREG(os.lstat(SNAPSHOTS + "/planted.jpg").st_mode))
        folder = "/home/scriptuser/data/cam.py"
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, 4100, 4100)
        self.assertEqual(self.client.snapshot(1, b"shot.jpg", 3, script=b"cam.py"), 0)
        info = os.stat(folder + "/shot.jpg")
        self.assertEqual((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), (4100, 4100, 0o600))
        mark = log_mark()
        # Any name the scripts settings keep is a script name; without its folder, the folder's message.
        for script in (b"none.py", b"monitor", b"Report.PY"):
            with self.subTest(script=script):
                self.assertEqual(self.snap(1, b"shot.jpg", 3, script=script), 6)
                wait_log("Snapshot request: script folder does not exist: /home/scriptuser/data/" + script.decode(),
                         mark)
        self.assertNotIn("Snapshot request: invalid script name", log_text()[mark:])
        for script in (b"../../../etc", b"../x.py", b"cam.py/.."):
            with self.subTest(script=script):
                self.assertEqual(self.snap(1, b"shot.jpg", 3, script=script), 6)
        self.assertIn("Snapshot request: invalid script name", log_text()[mark:])
        self.assertEqual(self.snap(1, b"shot.jpg", 3, script=b""), 6)
        wait_log("Snapshot request: script name is empty", mark)

    def test_file_names(self):
        mark = log_mark()
        self.assertEqual(self.snap(0, b"", 2), 2)
        wait_log("Snapshot request: file name is empty", mark)
        for name in (b"/etc/x.jpg", b"../x.jpg", b"x..jpg"):
            with self.subTest(name=name):
                mark = log_mark()
                self.assertEqual(self.snap(0, name, 2), 6)
                wait_log("Snapshot request: invalid file name", mark)
        self.assertFalse(os.path.exists("/etc/x.jpg"))
        os.makedirs(SNAPSHOTS + "/shots", mode=0o700, exist_ok=True)
        self.assertEqual(self.client.snapshot(0, b"shots/x.jpg", 2), 0, "subfolders pass the rule")

    def test_a_silent_tftp_server_holds_no_stream_and_no_request(self):
        """An upload to a TFTP server that never answers takes its time
        beside the service's loop: the web stream's frames and a stream
        control request go on meanwhile, and the snapshot is answered failed."""
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": silent.getsockname()[1]})
        s = stream_connect(0)
        uploader = Client("/tmp/test-uploader.sock")
        other = Client("/tmp/test-other.sock")
        try:
            self.assertEqual(self.client.ask(3, port=0, on=1), 0)
            read_frame(s)
            uploader.send(uploader.record(2, port=0, file_name=b"silent.jpg", target=0))
            # The upload has begun once its first packet reached the server.
            silent.settimeout(bound(10))
            silent.recv(2048)
            started = time.monotonic()
            asked = time.monotonic()
            self.assertEqual(other.ask(3, port=1, on=1), 0)
            self.assertLess(time.monotonic() - asked, bound(1), "a stream control request during the upload")
            self.assertEqual(other.ask(3, port=1, on=0), 0)
            gaps, last = [], time.monotonic()
            while not select.select([uploader.sock], [], [], 0)[0]:
                read_frame(s)
                now = time.monotonic()
                gaps.append(now - last)
                last = now
            self.assertEqual(uploader.answer(), 6, "not delivered")
            self.assertGreater(len(gaps), 10, "frames during the upload of %.1f s" % (last - started))
            self.assertLess(max(gaps), bound(1), "the longest pause of the web stream during the upload")
            self.assertEqual(self.client.ask(3, port=0, on=0), 0)
        finally:
            s.close()
            uploader.close()
            other.close()
            silent.close()
            write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})

    def test_snapshot_keeps_a_running_stream(self):
        s = stream_connect(0)
        self.assertEqual(self.client.ask(3, port=0, on=1), 0)
        read_frame(s)
        self.assertEqual(self.client.snapshot(0, b"during.jpg", 2), 0)
        for _ in range(3):
            read_frame(s)
        self.assertEqual(self.client.ask(3, port=0, on=0), 0)
        s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

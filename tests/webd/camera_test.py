"""The camera pages and the live stream with curl and ffprobe: webd, usbcamd
and pdusim's cameras, tftpd-hpa and a stick pdusim plugs for snapshots;
refusals change nothing."""
import hashlib
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import webdkit
from e2ekit import bound, settle, tftp_delivered  # noqa: E402
from webdkit import Webd, curl, log_text, token_of, wait_for, wait_log, write_http_settings
from usbcamdkit import (CAMS, H264_HD, MJPEG_HD, YUYV_SD, Pdusim, Player, Usbcamd, cams, ffprobe_stream,
                        frame_mark, pdusimctl, report_ports, write_json)

BASE = "http://127.0.0.1"
TFTP_ROOT = "/run/tftp"
OBSERVER = ("observer", "look-pw-1")
webd = Webd()
procs = []
TOKENS = {}


def setUpModule():
    source = os.environ["PDU_SOURCE_DIR"]
    subprocess.run([source + "/sim/usbcamd/setup", "--account", *webdkit.ACCOUNT, "--account", *OBSERVER], check=True)
    write_json("/home/system/settings/pdu/users.json", {"users": [
        {"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""},
        {"name": "observer", "role": 4, "enabled": True, "passwordIsSet": True, "comment": ""}]})
    write_http_settings(http=True, logout=600)
    # eth0 carries the address the RTSP addresses name.
    iface = {"mask": "255.255.255.0", "dhcp": False, "ip": "10.9.0.1", "gate": "10.9.0.254"}
    write_json("/home/system/settings/pdu/lan.json", {"activeIfaceNum": 1, "bridged": False, "dns": [],
                                                       "iface": [iface, dict(iface, ip="10.9.1.1")]})
    for args in (["link", "add", "eth0", "type", "veth", "peer", "name", "rack0"], ["addr", "add", "10.9.0.1/24",
                 "dev", "eth0"], ["link", "set", "eth0", "up"], ["link", "set", "rack0", "up"]):
        subprocess.run(["ip", *args], check=True)
    write_json(CAMS, cams((1, 30, 0, True), (0, 30, 0, True)))
    os.makedirs(TFTP_ROOT, mode=0o777, exist_ok=True)
    os.chmod(TFTP_ROOT, 0o777)
    write_json("/home/system/settings/pdu/tftp.json", {"server": "127.0.0.1", "port": 69})
    procs.append(subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", TFTP_ROOT]))
    # The H.264 camera is plugged for its own tests (H264Camera) only.
    procs.append(Pdusim([MJPEG_HD, YUYV_SD, dict(H264_HD, plugged=False)]).start())
    procs.append(Usbcamd().start(wait_ports=(0, 1)))
    webd.start()
    TOKENS["admin"] = token_of()
    TOKENS["observer"] = token_of(user=OBSERVER[0], password=OBSERVER[1])


def tearDownModule():
    webd.stop()
    for p in reversed(procs):
        if isinstance(p, subprocess.Popen):
            p.terminate()
            p.wait(timeout=bound(10))
        else:
            p.stop()


def request(method, path, data=None, user="admin", *args):
    return curl(BASE + path, *args, method=method, data=data, token=TOKENS[user])


def file_hash(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def stream(seconds, port=0):
    """curl -sN on the stream for a while (`seconds` on a calm machine): the raw multipart body."""
    out = subprocess.run(["curl", "-sN", "--max-time", "%g" % bound(seconds), "-H", "Cookie: jwt=" + TOKENS["admin"],
                          BASE + "/camera_stream.fcgi?portIdx=%d" % port], capture_output=True)
    return out.stdout


def parts(body, kind=b"image/jpeg"):
    """The parts of a multipart body labelled `kind` (complete ones)."""
    frames = []
    for m in re.finditer(rb"\r\n--frame\r\nContent-Type: " + re.escape(kind) + rb"\r\nContent-Length: (\d+)\r\n\r\n",
                         body):
        start, length = m.end(), int(m.group(1))
        if start + length <= len(body):
            frames.append(body[start:start + length])
    return frames


def web_users(port=0):
    fields = dict(w.partition("=")[::2] for w in pdusimctl("cam", "info", port).split()[1:])
    return fields


class Config(unittest.TestCase):
    def test_read_and_save(self):
        def ports():
            status, _, body = request("GET", "/camera_config.fcgi")
            self.assertEqual(status, 200)
            return [(c["portIdx"], c["connected"], c["maxResolution"]) for c in json.loads(body)]
        # usbcamd learns a camera's largest size once it has opened it.
        self.assertTrue(parts(stream(2)))
        wait_for(lambda: ports() == [(0, True, 1), (1, True, 0), (2, False, 0)], bound(15), "the cameras' report")
        status, _, body = request("GET", "/camera_config.fcgi")
        self.assertEqual(list(json.loads(body)[0]), ["portIdx", "resolution", "fps", "brightness", "rtspEnabled",
                                                     "connected", "maxResolution", "pixelFormat"])
        mark = len(log_text())
        item = {"portIdx": 1, "resolution": 0, "fps": 15, "brightness": 0, "rtspEnabled": True}
        self.assertEqual(request("POST", "/camera_config.fcgi", json.dumps([item]))[::2], (200, "Camera config saved"))
        wait_log('(F) User "admin" changed camera settings', mark)
        wait_log("USB Camera config changed by user, applying camera settings", mark)
        with open(CAMS) as f:
            self.assertEqual(json.load(f)["cams"][1]["fps"], 15)

    def test_refusals_leave_the_file(self):
        before = file_hash(CAMS)
        ok = {"portIdx": 1, "resolution": 0, "fps": 15, "brightness": 0, "rtspEnabled": True}
        cases = [
            ([dict(ok, fps=4)], "admin", 400, "fps should be between 5 and 60"),
            ([dict(ok, brightness=65)], "admin", 400, "brightness should be between -64 and 64"),
            ([dict(ok, portIdx=3)], "admin", 400, "Invalid parameter: portIdx"),
            ([dict(ok, resolution=2)], "admin", 400, "Invalid parameter: resolution"),
            ([dict(ok, extra=1)], "admin", 400, "Wrong JSON format"),
            ([dict(ok, fps=256)], "admin", 400, "Wrong JSON format"),
            ([ok], "observer", 403, "You don't have permissions for this action"),
        ]
        for body, user, status, text in cases:
            with self.subTest(body=body, user=user):
                self.assertEqual(request("POST", "/camera_config.fcgi", json.dumps(body), user)[::2],
                                 (status, text + "\n"))
        self.assertEqual(file_hash(CAMS), before)


def h264_decoded(data):
    """What ffprobe decodes of an H.264 byte stream: (pictures, width, height)."""
    st = ffprobe_stream(data, "-f", "h264", "-count_frames")
    return int(st.get("nb_read_frames") or 0), st.get("width"), st.get("height")


class H264Camera(unittest.TestCase):
    """A camera that sends H.264, watched by an RTSP player: a download of
    it is one picture that decodes by itself, and the live stream's parts
    are its access units from a key picture on, labelled as such."""

    @classmethod
    def setUpClass(cls):
        pdusimctl("cam", "plug", 2)
        wait_for(lambda: 2 in report_ports(), bound(15), "camera 2 in the report")

    @classmethod
    def tearDownClass(cls):
        pdusimctl("cam", "unplug", 2)
        wait_for(lambda: 2 not in report_ports(), bound(15), "camera 2 gone from the report")

    def test_a_download_of_a_watched_camera_decodes(self):
        with Player("cam3", user=webdkit.ACCOUNT) as player:
            player.wait_frames(1, "cam3 playing")
            for n in range(3):
                with self.subTest(n=n):
                    status, hdrs, _ = curl(BASE + "/camera_snapshot_download.fcgi?portIdx=2&fileName=s%d.h264" % n,
                                           "-o", "/tmp/s.h264", token=TOKENS["admin"])
                    self.assertEqual(status, 200)
                    self.assertEqual(webdkit.header(hdrs, "content-type"), "video/h264")
                    with open("/tmp/s.h264", "rb") as f:
                        self.assertEqual(h264_decoded(f.read()), (1, 640, 480))
            self.assertEqual(player.errors(), [])

    def test_the_stream_is_h264_from_a_key_picture(self):
        body = stream(3, port=2)
        self.assertEqual(parts(body), [], "no part labelled JPEG")
        frames = parts(body, b"video/h264")
        self.assertGreaterEqual(len(frames), 10)
        self.assertEqual(h264_decoded(frames[0]), (1, 640, 480), "the first part decodes by itself")
        self.assertEqual(h264_decoded(b"".join(frames))[0], len(frames), "and every part after it")


class Rtsp(unittest.TestCase):
    def test_urls(self):
        status, _, body = request("GET", "/camera_rtsp_url.fcgi?portIdx=0")
        self.assertEqual(status, 200, body)
        urls = json.loads(body)["urls"]
        self.assertEqual(urls[0], "rtsp://10.9.0.1:8554/cam1")
        st = ffprobe_stream(urls[0].replace("rtsp://", "rtsp://%s:%s@" % webdkit.ACCOUNT), "-rtsp_transport", "tcp")
        self.assertEqual((st["codec_name"], st["width"], st["height"]), ("mjpeg", 1280, 720))
        for query, status, text in [("?portIdx=2", 404, "Camera not connected"),
                                    ("", 400, "portIdx parameter is required"),
                                    ("?portIdx=3", 400, "portIdx must be 0..2"),
                                    ("?portIdx=x", 400, "Invalid portIdx parameter")]:
            self.assertEqual(request("GET", "/camera_rtsp_url.fcgi" + query)[::2], (status, text + "\n"), query)


class Snapshots(unittest.TestCase):
    def test_download_and_tftp(self):
        status, hdrs, _ = curl(BASE + "/camera_snapshot_download.fcgi?portIdx=0&fileName=shot.jpg", "-o",
                               "/tmp/got.jpg", token=TOKENS["admin"])
        self.assertEqual(status, 200)
        self.assertEqual(webdkit.header(hdrs, "content-disposition"), 'inline; filename="shot.jpg"')
        self.assertEqual(ffprobe_stream("/tmp/got.jpg")["codec_name"], "mjpeg")
        self.assertFalse(os.path.exists("/run/pdu/snapshots/shot.jpg"), "the service's file removed")
        path = os.path.join(TFTP_ROOT, "t.jpg")
        self.assertTrue(tftp_delivered(procs[0], path, lambda: self.assertEqual(
            request("POST", "/camera_snapshot_tftp.fcgi", '{"portIdx":0,"fileName":"t.jpg"}')[::2],
            (200, "Snapshot saved to TFTP"))))
        self.assertEqual(ffprobe_stream(path)["codec_name"], "mjpeg")

    def test_a_download_is_a_new_picture_and_none_from_a_stalled_camera(self):
        """After a web stream of cam2 the store keeps its last frame: the
        download is a newer one (pdusim's frame marks). While cam2 stalls
        (it answers, no frame comes) every download is refused; after it,
        every one is served again."""
        def download(name):
            path = "/tmp/" + name
            status = curl(BASE + "/camera_snapshot_download.fcgi?portIdx=1&fileName=" + name, "-o", path,
                          token=TOKENS["admin"])[0]
            with open(path, "rb") as f:
                return status, f.read()

        def idle():
            wait_for(lambda: web_users(1)["streaming"] == "0", bound(15), "cam2's capture to end")
            return int(web_users(1)["frames"])

        self.assertTrue(parts(stream(3, port=1)))
        made = idle()
        status, picture = download("before.jpg")
        self.assertEqual(status, 200)
        self.assertGreaterEqual(frame_mark(picture), made, "a frame taken after the stream")
        made = idle()
        self.assertEqual(pdusimctl("cam", "fault", 1, "stall"), "ok")
        try:
            for n in range(3):
                self.assertEqual(download("stalled-%d.jpg" % n), (500, b"Failed to save snapshot\n"))
        finally:
            pdusimctl("cam", "fault", 1, "stall", 0)
        for n in range(3):
            status, picture = download("after-%d.jpg" % n)
            self.assertEqual(status, 200)
            self.assertGreaterEqual(frame_mark(picture), made)

    def test_storage(self):
        self.assertEqual(pdusimctl("storage", "plug", "usba1", "16M"), "ok 1")
        try:
            stick = "/run/media/storage0"
            body = {"portIdx": 0, "storageIdx": 0, "fileName": "s.jpg"}
            self.assertEqual(request("POST", "/camera_snapshot_storage.fcgi", json.dumps(body))[::2],
                             (200, "Snapshot saved to storage"))
            # usbcamd takes the request and writes the file after the reply.
            wait_for(lambda: os.path.exists(os.path.join(stick, "s.jpg")), bound(10), "s.jpg on the stick")
            st = ffprobe_stream(os.path.join(stick, "s.jpg"))
            self.assertEqual((st["codec_name"], st["width"], st["height"]), ("mjpeg", 1280, 720))
            before = sorted(os.listdir(stick))
            for change, status, text in [({"storageIdx": 1}, 400, "Storage device not found"),
                                         ({"storageIdx": -1}, 400, "Storage device not found"),
                                         ({"portIdx": 2}, 400, "Camera not connected"),
                                         ({"fileName": "../x.jpg"}, 400, "Invalid parameter: fileName"),
                                         ({"fileName": "a/b.jpg"}, 400, "Invalid parameter: fileName"),
                                         ({"fileName": 'a"b.jpg'}, 400, "Invalid parameter: fileName"),
                                         ({"fileName": ""}, 400, "fileName is required")]:
                with self.subTest(change=change):
                    self.assertEqual(request("POST", "/camera_snapshot_storage.fcgi",
                                             json.dumps(dict(body, **change)))[::2], (status, text + "\n"))
            self.assertEqual(request("POST", "/camera_snapshot_storage.fcgi", json.dumps(body), "observer")[::2],
                             (403, "You don't have permissions for this action\n"))
            self.assertEqual(sorted(os.listdir(stick)), before)
        finally:
            pdusimctl("storage", "unplug", 1)

    def test_bad_names_touch_nothing(self):
        with open("/tmp/keep", "w") as f:
            f.write("keep\n")
        for name in ("../etc/hostname", "a/b.jpg", 'a"b.jpg', "a%0Db.jpg", "..%2Ftmp%2Fkeep", ".hidden.jpg"):
            with self.subTest(name=name):
                self.assertEqual(request("GET", "/camera_snapshot_download.fcgi?portIdx=0&fileName=" + name)[::2],
                                 (400, "Invalid parameter: fileName\n"))
        for body in ({"portIdx": 0, "fileName": "../x.jpg"}, {"portIdx": 0, "fileName": "a\rb.jpg"}):
            self.assertEqual(request("POST", "/camera_snapshot_tftp.fcgi", json.dumps(body))[::2],
                             (400, "Invalid parameter: fileName\n"))
        self.assertTrue(os.path.exists("/tmp/keep"))
        self.assertEqual(sorted(os.listdir(TFTP_ROOT)), sorted(n for n in os.listdir(TFTP_ROOT) if n == "t.jpg"))
        self.assertEqual(request("GET", "/camera_snapshot_download.fcgi?portIdx=0&fileName=x.jpg",
                                 None, "observer")[::2], (403, "You don't have permissions for this action\n"))
        self.assertEqual(request("POST", "/camera_snapshot_tftp.fcgi", '{"portIdx":2,"fileName":"n.jpg"}')[::2],
                         (400, "Camera not connected\n"))


class Stream(unittest.TestCase):
    def test_two_clients_then_camera_stops(self):
        bodies = [None, None]

        def client(i):
            bodies[i] = stream(5)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for body in bodies:
            frames = parts(body)
            self.assertGreaterEqual(len(frames), 10)
            # Each part a whole JPEG; some of them decoded.
            self.assertEqual([f for f in frames if not (f.startswith(b"\xff\xd8") and f.endswith(b"\xff\xd9"))], [])
            for frame in (frames[0], frames[len(frames) // 2], frames[-1]):
                st = ffprobe_stream(frame)
                self.assertEqual((st["codec_name"], st["width"], st["height"]), ("mjpeg", 1280, 720))
            # Every part decoded: the parts one after another as an MJPEG stream.
            st = ffprobe_stream(b"".join(frames), "-f", "mjpeg", "-count_frames")
            self.assertEqual(int(st["nb_read_frames"]), len(frames))
        # Both gone: the camera is stopped again.
        wait_for(lambda: web_users(0).get("streaming") == "0", bound(10), "camera 0 stopped")

    def test_unplug_ends_the_stream(self):
        """An unplug ends the stream, so that the browser asks again; once
        the camera is back, a new stream shows it."""
        result = {}

        def client():
            start = time.monotonic()
            result["body"] = stream(60)
            result["took"] = time.monotonic() - start

        t = threading.Thread(target=client)
        t.start()
        wait_for(lambda: web_users(0).get("streaming") == "1", bound(10), "camera 0 streaming")
        settle(1)
        unplugged = time.monotonic()
        pdusimctl("cam", "unplug", 0)
        t.join(timeout=bound(30))
        self.assertFalse(t.is_alive())
        self.assertLess(time.monotonic() - unplugged, bound(15))
        self.assertGreater(len(parts(result["body"])), 0)
        pdusimctl("cam", "plug", 0)
        wait_for(lambda: request("GET", "/camera_rtsp_url.fcgi?portIdx=0")[0] == 200, bound(15), "camera 0 back")
        frames = parts(stream(2))
        self.assertGreater(len(frames), 0)
        self.assertEqual(ffprobe_stream(frames[-1])["codec_name"], "mjpeg")
        wait_for(lambda: web_users(0).get("streaming") == "0", bound(10), "camera 0 stopped")

    def test_a_client_that_reads_nothing_goes_with_its_session(self):
        """The stream's writes wait on a client that reads nothing; its
        session's end must still end the stream within a second."""
        token = token_of()
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(bound(10))
        sock.connect(("127.0.0.1", 80))
        local = "127.0.0.1:%d" % sock.getsockname()[1]
        try:
            sock.sendall(("GET /camera_stream.fcgi?portIdx=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=%s\r\n\r\n"
                          % token).encode())
            self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200"))

            def server_send_queue():
                # webd's side of this connection: its bytes the client has not taken.
                out = subprocess.run(["ss", "-Htn", "state", "established", "dst", local],
                                     capture_output=True, text=True).stdout.split()
                return int(out[1]) if len(out) >= 2 else 0

            seen = []

            def writer_waits():
                # The camera goes on giving frames: a queue that stays put is
                # a write waiting for the client.
                seen.append(server_send_queue())
                return len(seen) >= 3 and seen[-1] > 0 and seen[-1] == seen[-2] == seen[-3]

            wait_for(writer_waits, bound(20), "webd's write waiting for the client")
            self.assertEqual(web_users(0).get("streaming"), "1")
            self.assertEqual(curl(BASE + "/logout.fcgi", token=token)[0], 303)
            # webd's side shut (its end waits behind the bytes the client
            # has not taken), then the camera let go.
            wait_for(lambda: not subprocess.run(["ss", "-Htn", "state", "established", "dst", local],
                                                capture_output=True, text=True).stdout.strip(),
                     bound(1), "the stream ended with its session")
            wait_for(lambda: web_users(0).get("streaming") == "0", bound(10), "the camera let go")
        finally:
            sock.close()
            # The account's session ended with it.
            TOKENS["admin"] = token_of()

    def test_refusals(self):
        for query, status, text in [("?portIdx=2", 404, "Camera not connected"),
                                    ("?portIdx=5", 400, "portIdx must be 0..2")]:
            self.assertEqual(request("GET", "/camera_stream.fcgi" + query)[::2], (status, text + "\n"))
        self.assertEqual(curl(BASE + "/camera_stream.fcgi?portIdx=0")[0], 403)


if __name__ == "__main__":
    unittest.main()

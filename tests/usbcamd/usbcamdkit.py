"""Helpers of the usbcamd end-to-end tests: run inside sim/sandbox --net as its root.

pdusim plays the cameras (its camera model behind /dev/videoN), usbcamd runs
as built, the peers are real: curl, ffprobe/ffmpeg, in.tftpd.
"""
import base64
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "kit"))
from e2ekit import (BUILD, SANDBOX, SOURCE, STANDINS, WAIT, Process, bound, log_has, log_mark,  # noqa: E402,F401
                    log_read, slow_login,
                    log_text, settle, standins_text, tftp_delivered, wait_for, wait_log, write_json)

SETTINGS = "/home/system/settings/pdu"
CAMS = SETTINGS + "/usb_cameras.json"
USERS = SETTINGS + "/users.json"
REQUEST_SOCKET = "/tmp/usbd.sock"
# Snapshots for the web's download (target 2) and those on their way to a
# TFTP server: the service's private folders.
SNAPSHOTS = "/run/pdu/snapshots"
TRANSIT = "/run/pdu/tmp"


def transit():
    """The TFTP snapshots' files still in the private temporary folder."""
    try:
        return [n for n in os.listdir(TRANSIT) if n.startswith("usb_cam_snap_")]
    except FileNotFoundError:
        return []

# Sign-in accounts: (name, password, role); role 3 (operator) holds right 37, role 4 none.
VIEWER = ("viewer", "view-pw-1", 3)
NORIGHT = ("observer", "look-pw-1", 4)

MJPEG_HD = {"port": 0, "formats": [{"format": "MJPG", "sizes": ["1280x720", "640x480"]},
                                   {"format": "YUYV", "sizes": ["640x480"]}]}
YUYV_SD = {"port": 1, "formats": [{"format": "YUYV", "sizes": ["640x480"]}]}
H264_HD = {"port": 2, "formats": [{"format": "H264", "sizes": ["1280x720", "640x480"]},
                                  {"format": "MJPG", "sizes": ["640x480"]}]}


def cams(*entries):
    """Cameras settings: entries of (resolution, fps, brightness, rtspEnabled); missing ports get defaults."""
    full = list(entries) + [(0, 30, 0, True)] * (3 - len(entries))
    return {"cams": [{"resolution": r, "fps": f, "brightness": b, "rtspEnabled": e} for r, f, b, e in full]}


def setup(accounts=(VIEWER, NORIGHT)):
    args = [SOURCE + "/sim/usbcamd/setup"]
    for name, password, _ in accounts:
        args += ["--account", name, password]
    subprocess.run(args, check=True)
    users = [{"name": "admin", "role": 1, "enabled": True, "passwordIsSet": True, "comment": ""}]
    users += [{"name": n, "role": r, "enabled": True, "passwordIsSet": True, "comment": ""} for n, _, r in accounts]
    write_json(USERS, {"users": users})


def pdusimctl(*args, check=True):
    out = subprocess.run(["pdusimctl", *map(str, args)], capture_output=True, text=True)
    line = out.stdout.strip()
    if check and not line.startswith("ok"):
        raise AssertionError("pdusimctl %s: %s %s" % (" ".join(map(str, args)), line, out.stderr))
    return line


def cam_info(port):
    fields = {}
    for word in pdusimctl("cam", "info", port).split()[1:]:
        key, _, value = word.partition("=")
        fields[key] = value
    return fields


def made(port):
    """The camera's frame count: every frame it made so far is marked below it."""
    return int(cam_info(port)["frames"])


def idle(port):
    wait_for(lambda: cam_info(port)["streaming"] == "0", what="camera %d's capture to end" % port)


class Pdusim(Process):
    """pdusim with cameras only."""

    def __init__(self, cameras):
        super().__init__(["pdusim", "-s", "/tmp/cameras-scenario.json"], ready=True, stdout=subprocess.DEVNULL)
        self.cameras = cameras

    def start(self):
        write_json(self.argv[2], {"cameras": self.cameras})
        return super().start()

    def stop(self):
        return super().stop(signal.SIGTERM)


class Usbcamd(Process):
    def __init__(self):
        super().__init__(["usbcamd"])

    def start(self, wait_ports=()):
        mark = log_mark()
        super().start()
        wait_log("[USB]: Started", mark, timeout=bound(30))
        for port in wait_ports:
            wait_for(lambda: port in report_ports(), what="camera port %d in the report" % port)
        return self

    def stop(self):
        return super().stop(timeout=bound(60))


class CamerasTest(unittest.TestCase):
    """A test class served by one usbcamd: the cameras settings CAMERAS,
    the simulated cameras DEVICES, the ports waited for PORTS; the class's
    client of the service is `client`."""
    CAMERAS = None
    DEVICES = ()
    PORTS = ()

    @classmethod
    def setUpClass(cls):
        setup()
        write_json(CAMS, cls.CAMERAS)
        cls.sim = Pdusim(list(cls.DEVICES)).start()
        cls.usbcamd = Usbcamd().start(wait_ports=cls.PORTS)
        cls.client = Client()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.usbcamd.stop()
        cls.sim.stop()


STATUS_OK, STATUS_FAILURE = 0, 6
SNAPSHOT, WEB = 2, 3
# A snapshot's roads (its request's target).
TFTP, STORAGE, TMP, SCRIPT = 0, 1, 2, 3
NO_FRAME = "Snapshot request: no new frame from port %d"


class SnapshotsTest(CamerasTest):
    """A CamerasTest whose snapshots can take every road: an in.tftpd on
    loopback, a storage stick and a script's folder."""
    TFTP_ROOT = "/tmp/tftproot"
    STICK = "/run/media/storage0"
    SCRIPT_NAME = b"door.py"
    SCRIPT_FOLDER = "/home/scriptuser/data/door.py"

    @classmethod
    def setUpClass(cls):
        os.makedirs(cls.TFTP_ROOT, mode=0o777, exist_ok=True)
        os.chmod(cls.TFTP_ROOT, 0o777)
        cls.tftpd = subprocess.Popen(["/usr/sbin/in.tftpd", "-L", "-c", "-s", "-u", "nobody", cls.TFTP_ROOT])
        super().setUpClass()
        with open(SETTINGS + "/tftp.json", "w") as f:
            f.write('{"server": "127.0.0.1", "port": 69}')
        os.makedirs(cls.SCRIPT_FOLDER, exist_ok=True)
        os.chown(cls.SCRIPT_FOLDER, 4100, 4100)
        assert pdusimctl("storage", "plug", "usba1", "16M") == "ok 1"

    @classmethod
    def tearDownClass(cls):
        pdusimctl("storage", "unplug", 1, check=False)
        super().tearDownClass()
        cls.tftpd.terminate()
        cls.tftpd.wait(timeout=bound(10))

    def folder(self, target):
        return {TFTP: self.TFTP_ROOT, TMP: SNAPSHOTS, SCRIPT: self.SCRIPT_FOLDER, STORAGE: self.STICK}[target]

    def deliver(self, port, target, name, whole=None):
        """A snapshot through one road: the picture delivered (`whole` tells
        a picture TFTP has written whole, see tftp_delivered)."""
        if target == TFTP:
            path = os.path.join(self.TFTP_ROOT, name)
            send = lambda: self.assertEqual(self.client.snapshot(port, name.encode(), TFTP), STATUS_OK)
            return tftp_delivered(self.tftpd, path, send, **({"whole": whole} if whole else {}))
        self.assertEqual(self.client.snapshot(port, name.encode(), target, script=self.SCRIPT_NAME if target == SCRIPT
                                              else b""), STATUS_OK)
        with open(os.path.join(self.folder(target), name), "rb") as f:
            return f.read()

    def refused(self, port, target, name):
        """A snapshot that is answered failed and delivers nothing."""
        self.assertEqual(self.client.ask(SNAPSHOT, port=port, file_name=name.encode(), target=target,
                                         script=self.SCRIPT_NAME if target == SCRIPT else b""), STATUS_FAILURE)
        self.assertFalse(os.path.exists(os.path.join(self.folder(target), name)), "nothing delivered")


def report():
    out = subprocess.run(["reportfixture", "dump", "usb"], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)


def report_ports():
    r = report()
    return [c["portIdx"] for c in r["cameras"][: r["num"]]] if r else []


class Client:
    """A client of the request socket with its own reply socket."""

    def __init__(self, name="/tmp/test-client.sock"):
        self.path = name
        if os.path.exists(name):
            os.unlink(name)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(name)

    def close(self):
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    def record(self, kind, port=0, file_name=b"", target=0, storage=0, script=b"", on=None, device=b"",
               reply=True, binding=None):
        r = bytearray(372)
        struct.pack_into("<I", r, 0, kind)
        if kind in (0, 1):
            r[4:4 + len(device)] = device
        else:
            r[4] = port
            if on is not None:
                r[5] = on
            else:
                r[5:5 + len(file_name)] = file_name
            # A web stream's stop names the binding its start was answered with.
            struct.pack_into("<I", r, 56, target if binding is None else binding)
            if script:
                r[60:60 + len(script)] = script
            else:
                r[60] = storage
            if reply:
                path = self.path.encode()
                r[112:112 + len(path)] = path
        return bytes(r)

    def send(self, data):
        self.sock.sendto(data, REQUEST_SOCKET)

    def answer(self, timeout=bound(30)):
        """The answer's status; a web stream's answer also names the
        camera's binding, kept in self.binding."""
        self.sock.settimeout(timeout)
        data = self.sock.recv(16)
        assert len(data) in (4, 8), data
        self.binding = struct.unpack_from("<I", data, 4)[0] if len(data) == 8 else None
        return struct.unpack_from("<I", data)[0]

    def no_answer(self, wait=bound(1.0)):
        self.sock.settimeout(wait)
        try:
            self.sock.recv(16)
        except socket.timeout:
            return True
        return False

    def ask(self, *args, **kwargs):
        self.send(self.record(*args, **kwargs))
        return self.answer()

    def snapshot(self, port, file_name, target, script=b"", tries=3):
        """The status of a snapshot that should be taken. On a crowded machine
        the camera's first frame can miss the service's wait for it (status
        6, nothing delivered): such a failure is asked again, a few times; a
        refusal stays a refusal."""
        for _ in range(tries):
            status = self.ask(2, port=port, file_name=file_name, target=target, script=script)
            if status != 6:
                break
        return status


def stream_connect(port):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/tmp/usb-cam-stream-%d.sock" % port)
    return s


def read_exact(sock, n, timeout=bound(10)):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("stream closed")
        data += chunk
    return data


def read_frame(sock, timeout=bound(10)):
    length = struct.unpack(">I", read_exact(sock, 4, timeout))[0]
    assert 1 <= length <= 2097152, length
    return read_exact(sock, length, timeout)


MARK_TEXT = b"pdusim frame "
MARK_UUID = b"pdusim.framemark"
MARK_BITS, MARK_ROWS = 32, 16


def frame_mark(picture):
    """The number pdusim's camera marked a picture with (sim/README.md): its
    frame counter, which runs on across capture sessions. An MJPEG camera's
    picture carries it in a comment, an H.264 one in an SEI message; a YUYV
    camera's picture, encoded by usbcamd, in the cells of its top rows,
    read from the picture as ffmpeg decodes it."""
    if picture[:2] != b"\xff\xd8":
        at = picture.find(MARK_UUID + MARK_TEXT)
        assert at >= 0, "no mark in the H.264 picture"
        digits = picture[at + len(MARK_UUID) + len(MARK_TEXT):].split(b"\x80", 1)[0]
        return int(digits)
    width = height = None
    i = 2
    while i + 4 <= len(picture) and picture[i] == 0xFF:
        marker = picture[i + 1]
        length = struct.unpack_from(">H", picture, i + 2)[0]
        body = picture[i + 4:i + 2 + length]
        if marker == 0xFE and body.startswith(MARK_TEXT):
            return int(body[len(MARK_TEXT):])
        if marker in (0xC0, 0xC2):
            height, width = struct.unpack_from(">HH", body, 1)
        if marker == 0xDA:
            break
        i += 2 + length
    assert width, "no frame header in the JPEG picture"
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "mjpeg", "-i", "-", "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "gray", "-"], input=picture, capture_output=True, timeout=bound(30))
    assert out.returncode == 0 and len(out.stdout) == width * height, out.stderr
    cell = (width // MARK_BITS) & ~1
    row = out.stdout[(MARK_ROWS // 2) * width:(MARK_ROWS // 2 + 1) * width]
    mark = 0
    for bit in range(MARK_BITS):
        mark = mark << 1 | (row[bit * cell + cell // 2] >= 128)
    return mark


def ffprobe_stream(data_or_url, *args, timeout=bound(60)):
    """Codec name, width, height (and profile-level facts) of the first video stream."""
    cmd = ["ffprobe", "-v", "error", "-show_streams", "-of", "json", *args]
    if isinstance(data_or_url, (bytes, bytearray)):
        out = subprocess.run(cmd + ["-"], input=data_or_url, capture_output=True, timeout=timeout)
    else:
        out = subprocess.run(cmd + [data_or_url], capture_output=True, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError("ffprobe failed: " + out.stderr.decode(errors="replace"))
    streams = json.loads(out.stdout)["streams"]
    return streams[0]


def rtsp_url(mount, user=VIEWER):
    if user is None:
        return "rtsp://127.0.0.1:8554/" + mount
    return "rtsp://%s:%s@127.0.0.1:8554/%s" % (user[0], user[1], mount)


def rtsp_raw(text, sock=None, wait=bound(5.0)):
    """Sends one request on a (new) connection; returns (answer text, socket)."""
    if sock is None:
        sock = socket.create_connection(("127.0.0.1", 8554), timeout=bound(5))
    sock.sendall(text.encode())
    sock.settimeout(wait)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data.decode(errors="replace"), sock


def closed(sock, wait=bound(2.0)):
    """True when the peer closed the connection (what it sent before is read and dropped)."""
    sock.settimeout(wait)
    try:
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class Player:
    """ffmpeg playing a mount to nothing, for as long as the block runs:
    `frames` is the count of pictures it has decoded so far (its progress
    report), `errors()` what it said on the way besides the null muxer's
    remarks on time stamps."""

    def __init__(self, mount, transport="tcp", user=VIEWER):
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "repeat+error", "-progress", "pipe:1",
                                      "-rtsp_transport", transport, "-i", rtsp_url(mount, user), "-fps_mode",
                                      "passthrough", "-f", "null", "-"],
                                     stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.frames = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            m = re.match(r"frame=(\d+)$", line.strip())
            if m:
                self.frames = int(m.group(1))

    def wait_frames(self, count, what, timeout=bound(30)):
        wait_for(lambda: self.frames >= count, timeout, "%s (%d frames, %d so far)" % (what, count, self.frames))

    def ended(self):
        return self.proc.poll() is not None

    def errors(self):
        self.err.seek(0)
        lines = self.err.read().decode(errors="replace").splitlines()
        return [l for l in lines if l.strip() and not l.startswith("[null @")]

    def close(self):
        """Ends the player as its user would (it tears its session down)."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=bound(30))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=bound(5))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        self.proc.stdout.close()
        self.err.close()
RTSP_CAM1 = "rtsp://127.0.0.1:8554/cam1"


def rtsp_auth(user, password):
    """A Basic Authorization header line."""
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode() + "\r\n"


def rtsp_connect(address, rcvbuf=None):
    """A connection to the RTSP server from a source address of the loopback range."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((address, 0))
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", 8554))
    return s


def rtsp_request(sock, text):
    """One request and its answer's head (status line and headers); "" when
    the connection closed without one."""
    sock.sendall(text.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.decode(errors="replace").split("\r\n"):
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    while len(body) < length:
        body += sock.recv(4096)
    return head.decode(errors="replace")


def rtsp_describe(address, user, password, cseq=1, url=RTSP_CAM1):
    """(status line, seconds to the answer) of a DESCRIBE on a new connection;
    the status line is "" when the connection closed (or was reset) unanswered."""
    start = time.monotonic()
    try:
        s = rtsp_connect(address)
    except OSError:
        return "", time.monotonic() - start
    try:
        start = time.monotonic()
        head = rtsp_request(s, "DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (url, cseq, rtsp_auth(user, password)))
        return head.split("\r\n")[0], time.monotonic() - start
    except (ConnectionResetError, BrokenPipeError):
        return "", time.monotonic() - start
    finally:
        s.close()


class RtspGuessLoops:
    """Loops of wrong-password DESCRIBEs for an account, each from an address
    of its own, as fast as the server answers: PER_CONNECTION on one
    connection, then a new one. A context manager; answers are counted by
    status code (None: the connection closed unanswered)."""

    PER_CONNECTION = 5

    def __init__(self, sources, user):
        self.sources, self.user = list(sources), user
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        self.answered = set()  # sources that have had an answer with a status
        self.mark = 0
        self.threads = [threading.Thread(target=self._loop, args=(s,), daemon=True) for s in self.sources]

    def __enter__(self):
        self.mark = log_mark()
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def summary(self):
        with self.lock:
            return dict(self.counts)

    def all_stand(self):
        """Every loop's address has a standing with the server (its failures
        and refusals, signin::AddressGate): the login stack refused one of
        its passwords (401) or the server was busy for one (503), or a full
        table refused its connection (the line logged for it). A loop short
        of all of them (one that started late, as on a loaded machine, and
        took a place freed in the table) signs in from an address as clean
        as any newcomer's."""
        with self.lock:
            short = [s for s in self.sources if s not in self.answered]
        if not short:
            return True
        text = log_read()[self.mark:]
        return all("connection from %s refused" % s in text for s in short)

    def _count(self, source, head):
        code = int(head.split()[1]) if head.startswith("RTSP/1.0 ") else None
        with self.lock:
            self.counts[code] = self.counts.get(code, 0) + 1
            if code is not None:
                self.answered.add(source)

    def _loop(self, source):
        tries = 0
        while not self.stopping.is_set():
            try:
                sock = rtsp_connect(source)
            except OSError:
                self._count(source, "")
                continue
            try:
                for _ in range(self.PER_CONNECTION):
                    tries += 1
                    head = rtsp_request(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n"
                                        % (RTSP_CAM1, tries, rtsp_auth(self.user, "wrong-%d" % tries)))
                    self._count(source, head)
                    if not head or self.stopping.is_set():
                        break
            except OSError:
                self._count(source, "")
            finally:
                sock.close()

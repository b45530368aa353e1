"""usbcamd's RTSP server beside clients that would hold it: a loop of wrong
passwords from one address while a viewer's frames are counted and another
address signs in, and clients that stop reading their interleaved stream.
Every answer and frame keeps coming; an address that keeps failing is held
back without the login stack; a client that cannot keep up loses whole RTP
packets, never the stream's framing."""
import socket
import struct
import threading
import time
import unittest

from usbcamdkit import (CAMS, MJPEG_HD, RTSP_CAM1, VIEWER, Pdusim, Usbcamd, cams, log_mark, log_text, setup,
                        wait_for, wait_log, write_json)
from usbcamdkit import rtsp_auth as auth, rtsp_connect as connect, rtsp_describe as describe, rtsp_request as request
from e2ekit import WAIT, bound  # noqa: E402

URL = RTSP_CAM1
ATTACKER = "127.0.0.2"  # the wrong passwords' address
OTHER = "127.0.0.3"     # an operator who signs in meanwhile
SLOW = "127.0.0.4"      # the clients that stop reading
IDLE = "127.0.0.5"      # connections that never send a word
SESSIONS = 8            # the server's table of sessions


def send_queue(address):
    """The bytes the server holds for clients at `address` (its sockets' send queues)."""
    remote = "%08X" % struct.unpack("<I", socket.inet_aton(address))[0]
    total = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, rem, queues = fields[1], fields[2], fields[4]
            if local.endswith(":%04X" % 8554) and rem.startswith(remote + ":"):
                total += int(queues.split(":")[0], 16)
    return total


def play(sock):
    """A signed-in session playing cam1 over the connection (RTP on channel 0)."""
    assert request(sock, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n%s\r\n" % (URL, auth(*VIEWER[:2]))).startswith(
        "RTSP/1.0 200")
    head = request(sock, "SETUP %s RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                   % URL)
    session = [l.split(":", 1)[1].strip() for l in head.split("\r\n") if l.startswith("Session:")][0]
    assert request(sock, "PLAY %s RTSP/1.0\r\nCSeq: 3\r\nSession: %s\r\n\r\n" % (URL, session)).startswith(
        "RTSP/1.0 200")


class Units:
    """Parses an interleaved stream: each unit whole ('$', channel, length,
    packet), the frames' ends (RTP marker bit) timed as they come."""

    def __init__(self):
        self.buffer = b""
        self.frames = []  # monotonic times of the frames' last packets
        self.sequences = []
        self.broken = None

    def feed(self, data):
        self.buffer += data
        while len(self.buffer) >= 4 and self.broken is None:
            if self.buffer[:1] != b"$":
                self.broken = self.buffer[:16]
                return
            channel, length = self.buffer[1], struct.unpack(">H", self.buffer[2:4])[0]
            if len(self.buffer) < 4 + length:
                return
            packet, self.buffer = self.buffer[4:4 + length], self.buffer[4 + length:]
            if channel == 0:
                if len(packet) < 12 or packet[0] >> 6 != 2:
                    self.broken = packet[:16]
                    return
                self.sequences.append(struct.unpack(">H", packet[2:4])[0])
                if packet[1] & 0x80:
                    self.frames.append(time.monotonic())


class Viewer(threading.Thread):
    """A player that reads its stream as fast as it comes."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = connect("127.0.0.1")
        play(self.sock)
        self.units = Units()
        self.running = True

    def run(self):
        self.sock.settimeout(bound(1))
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                break
            self.units.feed(data)

    def stop(self):
        self.running = False
        self.join(WAIT)
        self.sock.close()

    def gaps(self, since):
        times = [t for t in self.units.frames if t >= since]
        return [b - a for a, b in zip(times, times[1:])]


class Peers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup()
        write_json(CAMS, cams((0, 30, 0, True)))
        cls.sim = Pdusim([MJPEG_HD]).start()
        cls.usbcamd = Usbcamd().start(wait_ports=(0,))

    @classmethod
    def tearDownClass(cls):
        cls.usbcamd.stop()
        cls.sim.stop()

    def test_a_wrong_password_loop_holds_no_viewer_and_no_other_sign_in(self):
        viewer = Viewer()
        viewer.start()
        try:
            wait_for(lambda: len(viewer.units.frames) >= 10, WAIT, "the viewer's first frames")
            mark = log_mark()
            start = time.monotonic()
            answers = []
            stop = threading.Event()

            def guess():
                # Known and unknown users alike, as fast as answers come.
                for n in range(1000):
                    if stop.is_set():
                        return
                    user = VIEWER[0] if n % 2 == 0 else "nosuchuser"
                    answers.append((user,) + describe(ATTACKER, user, "wrong-pw-%d" % n, n + 1))

            guesser = threading.Thread(target=guess, daemon=True)
            guesser.start()
            try:
                wait_for(lambda: sum(1 for a in answers if "503" in a[1]) >= 5, WAIT, "the guesses held back")
                # Another address signs in meanwhile, at once.
                status, took = describe(OTHER, *VIEWER[:2])
                self.assertEqual(status, "RTSP/1.0 200 OK")
                self.assertLess(took, bound(1), "a DESCRIBE while wrong passwords are tried")
                # A second's worth of the viewer's frames while the guesses go on.
                wait_for(lambda: len(viewer.gaps(start)) >= 30, WAIT, "the viewer's frames during the guesses")
            finally:
                stop.set()
                guesser.join(WAIT)
            log = log_text()[mark:]
            # The first guesses reached the login stack, the unknown name too
            # (it costs what a known one does), each answered without its delay.
            for user in (VIEWER[0], "nosuchuser"):
                self.assertIn("RTSP: PAM authentication failed for user '%s'" % user, log)
            failed = [took for user, status, took in answers if status.startswith("RTSP/1.0 401")]
            self.assertTrue(failed, answers[:8])
            self.assertLess(max(failed), bound(1), "a wrong password answered within the login stack's delay")
            # Then the address is held back at once, without the login stack.
            held = [a for a in answers if a[1] == "RTSP/1.0 503 Service Unavailable"]
            self.assertGreaterEqual(len(held), 5)
            self.assertLess(log.count("PAM authentication failed"), len(answers))
            self.assertIn("RTSP: sign-ins from %s held back" % ATTACKER, log)
            # The viewer's frames kept coming, none held up.
            self.assertLess(max(viewer.gaps(start)), bound(1), "the longest pause of the viewer's frames")
            self.assertIsNone(viewer.units.broken)
        finally:
            viewer.stop()

    def test_clients_that_stop_reading_get_whole_packets(self):
        viewer = Viewer()
        viewer.start()
        slow = []
        try:
            # Two players with small buffers stop reading for a while.
            for _ in range(2):
                s = connect(SLOW, rcvbuf=4096)
                play(s)
                slow.append(s)
            wait_for(lambda: len(viewer.units.frames) >= 10, WAIT, "the viewer's first frames")
            start = time.monotonic()
            # Until their sockets are full: what the server holds for them
            # stops growing while the viewer's frames go on.
            held = []

            def full():
                held.append((send_queue(SLOW), len(viewer.units.frames)))
                grown = [q for q, n in held if n >= held[-1][1] - 15]
                return len(held) > 1 and held[-1][1] - held[0][1] >= 30 and len(set(grown)) == 1 and grown[0] > 0
            wait_for(full, WAIT, "the slow clients' sockets full")
            backlog = held[-1][0]
            for s in slow:
                units = Units()
                # What waited for it, then frames sent after it read again.
                s.settimeout(bound(1))
                got, after = 0, None
                try:
                    while after is None or len(units.frames) < after + 20:
                        data = s.recv(65536)
                        if not data:
                            break
                        got += len(data)
                        units.feed(data)
                        if after is None and got >= backlog:
                            after = len(units.frames)
                        if units.broken is not None:
                            break
                except socket.timeout:
                    pass
                self.assertIsNone(units.broken, "the stream's framing")
                self.assertGreaterEqual(len(units.frames), (after or 0) + 20, "frames again once the client reads")
            gaps = viewer.gaps(start)
            self.assertLess(max(gaps), bound(1), "the longest pause of the reading viewer's frames")
            self.assertIsNone(viewer.units.broken)
        finally:
            viewer.stop()
            for s in slow:
                s.close()

    def test_connections_that_never_sign_in_hold_no_viewer_out(self):
        viewer = Viewer()
        viewer.start()
        idle = []
        try:
            wait_for(lambda: len(viewer.units.frames) >= 10, WAIT, "the viewer's first frames")
            # Twice the table's sessions, none of which ever sends a word.
            for _ in range(2 * SESSIONS):
                idle.append(connect(IDLE))
            # A newcomer from another address gets its description all the same.
            status, _ = describe(OTHER, *VIEWER[:2])
            self.assertEqual(status, "RTSP/1.0 200 OK")
            # The playing viewer was never the one to go.
            frames = len(viewer.units.frames)
            wait_for(lambda: len(viewer.units.frames) >= frames + 10, WAIT, "the viewer's frames after the flood")
            self.assertIsNone(viewer.units.broken)
        finally:
            viewer.stop()
            for s in idle:
                s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)

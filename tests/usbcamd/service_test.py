"""usbcamd's core against pdusim's cameras: the USB report, hot-plug, the
request socket, the stop, and the cameras' faults."""
import fcntl
import json
import os
import signal
import subprocess
import threading
import time
import unittest

from usbcamdkit import (CAMS, MJPEG_HD, YUYV_SD, CamerasTest, Client, Pdusim, Usbcamd, cam_info, cams, log_has,
                        log_mark, log_text, pdusimctl, read_frame, report, report_ports, setup, stream_connect,
                        wait_for, wait_log, write_json)
from e2ekit import bound, lock_waiters, settings_lock, settle  # noqa: E402


class Service(CamerasTest):
    CAMERAS = cams((1, 30, 0, True), (0, 30, 0, True))
    DEVICES = [MJPEG_HD, YUYV_SD,
               {"port": 2, "formats": [{"format": "MJPG", "sizes": ["640x480"]}], "timePerFrame": False,
                "plugged": False}]
    PORTS = (0, 1)

    def test_report_and_hot_plug(self):
        r = report()
        self.assertEqual(r["num"], 2)
        self.assertEqual([c["portIdx"] for c in r["cameras"][:2]], [0, 1])
        self.assertEqual(r["lastTimeRequested"], 0)
        first = r["lastTimeUpdated"]
        wait_for(lambda: report()["lastTimeUpdated"] > first, what="the report's time stamp to advance")
        mark = log_mark()
        pdusimctl("cam", "unplug", 0)
        wait_log("USB device video0 unbinded", mark)
        wait_for(lambda: report_ports() == [1], timeout=bound(3), what="port 0 out of the report")
        pdusimctl("cam", "plug", 0)
        wait_log("USB device video0 binded", mark)
        wait_for(lambda: report_ports() == [0, 1], timeout=bound(3), what="port 0 back")
        mark = log_mark()
        self.client.send(self.client.record(0, device=b"sda1"))
        wait_log("USB device sda1 binded", mark)
        self.assertEqual(report_ports(), [0, 1], "a storage device is only logged")

    def test_request_table(self):
        c = self.client
        cases = [
            ("port 3", dict(kind=2, port=3, file_name=b"x.jpg", target=2), 3),
            ("empty name", dict(kind=2, port=0, file_name=b"", target=2), 2),
            ("empty name, port 5", dict(kind=2, port=5, file_name=b"", target=2), 2),
            ("port without camera", dict(kind=2, port=2, file_name=b"x.jpg", target=2), 4),
            ("target 7", dict(kind=2, port=0, file_name=b"x.jpg", target=7), 6),
            ("web stream, port 4", dict(kind=3, port=4, on=1), 3),
            ("web stream, no camera", dict(kind=3, port=2, on=1), 4),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                self.assertEqual(c.ask(**args), status)

    def test_short_datagram_ends_the_pass_and_long_one_is_cut(self):
        c = self.client
        good = c.record(2, port=3, file_name=b"x.jpg", target=2)
        mark = log_mark()
        c.send(good[:371])
        c.send(good)
        self.assertEqual(c.answer(), 3, "the request behind the short one is served on a later pass")
        c.send(good + b"\x07")
        self.assertEqual(c.answer(), 3, "373 bytes are served as their first 372")
        # No reply path: carried out without an answer; a client gone before the answer: no log line.
        c.send(c.record(2, port=3, file_name=b"x.jpg", target=2, reply=False))
        self.assertTrue(c.no_answer(bound(1.0)))
        gone = Client("/tmp/test-gone.sock")
        data = gone.record(2, port=3, file_name=b"x.jpg", target=2)
        gone.close()
        c.sock.sendto(data, "/tmp/usbd.sock")
        settle(2)
        self.assertFalse(log_has("Can't send response", mark))

    def test_web_stream_counts(self):
        c = self.client
        mark = log_mark()
        self.assertEqual(c.ask(3, port=1, on=1), 0)
        wait_log("Web stream: starting capture for port 1", mark)
        self.assertEqual(cam_info(1)["streaming"], "1")
        self.assertEqual(c.ask(3, port=1, on=1), 0)
        self.assertEqual(c.ask(3, port=1, on=0), 0)
        self.assertEqual(cam_info(1)["streaming"], "1", "one user left: capture goes on")
        self.assertFalse(log_has("Web stream: stopping capture", mark))
        self.assertEqual(c.ask(3, port=1, on=0), 0)
        wait_log("Web stream: stopping capture for port 1", mark)
        # The second stop joined the thread: the camera is closed once the answer came.
        self.assertEqual(cam_info(1)["streaming"], "0")
        self.assertEqual(cam_info(1)["buffers"], "0")
        self.assertEqual(c.ask(3, port=1, on=0), 0, "a further stop changes nothing")

    def test_unplug_with_web_users_closes_clients(self):
        c = self.client
        s = stream_connect(0)
        self.assertEqual(c.ask(3, port=0, on=1), 0)
        read_frame(s)
        pdusimctl("cam", "unplug", 0)
        wait_for(lambda: 0 not in report_ports(), what="port 0 out of the report")
        s.settimeout(bound(5))
        got = b"x"
        try:
            while got:
                got = s.recv(1 << 20)
        except ConnectionResetError:
            pass
        s.close()
        pdusimctl("cam", "plug", 0)
        wait_for(lambda: 0 in report_ports(), what="port 0 back")
        self.assertEqual(c.ask(3, port=0, on=0), 0, "the unplug already cleared the count")
        self.assertEqual(cam_info(0)["streaming"], "0")


    def test_a_late_stop_of_a_stream_the_unplug_ended_leaves_the_new_one(self):
        """The web back end's stop of a stream the camera's loss ended may
        come after the camera came back and a new stream started: it names
        the binding its start was answered with and stops nothing of the new
        one; the new one's stop then stops the camera."""
        c = self.client
        old = stream_connect(0)
        self.assertEqual(c.ask(3, port=0, on=1), 0)
        old_binding = c.binding
        read_frame(old)
        pdusimctl("cam", "unplug", 0)
        wait_for(lambda: 0 not in report_ports(), what="port 0 out of the report")
        pdusimctl("cam", "plug", 0)
        wait_for(lambda: 0 in report_ports(), what="port 0 back")
        old.close()
        new = stream_connect(0)
        try:
            self.assertEqual(c.ask(3, port=0, on=1), 0)
            new_binding = c.binding
            read_frame(new)
            self.assertEqual(c.ask(3, port=0, on=0, binding=old_binding), 0, "the late stop")
            self.assertEqual(cam_info(0)["streaming"], "1")
            for _ in range(5):
                read_frame(new)
            self.assertNotIn(new_binding, (0, old_binding), "each binding its own number")
            self.assertEqual(c.ask(3, port=0, on=0, binding=new_binding), 0)
            self.assertEqual(cam_info(0)["streaming"], "0", "the new stream's stop ends the capture")
        finally:
            new.close()


class Faults(CamerasTest):
    """One camera per fault; each test plugs its camera fresh."""
    CAMERAS = cams((1, 30, 0, True), (0, 30, 0, True), (1, 15, 0, True))
    DEVICES = [MJPEG_HD, YUYV_SD,
               {"port": 2, "formats": [{"format": "MJPG", "sizes": ["640x480"]}], "timePerFrame": False, "fps": 30}]
    PORTS = (0, 1, 2)

    def replug(self, port):
        pdusimctl("cam", "unplug", port)
        wait_for(lambda: port not in report_ports(), what="port out")
        pdusimctl("cam", "plug", port)
        wait_for(lambda: port in report_ports(), what="port back")

    def test_busy_twice_then_streams(self):
        mark = log_mark()
        pdusimctl("cam", "fault", 1, "busy", 2)
        self.assertEqual(self.client.ask(3, port=1, on=1), 0)
        log = log_text()[mark:]
        self.assertEqual(log.count("V4L2 device /dev/video1 is busy, retrying..."), 2)
        self.assertEqual(cam_info(1)["streaming"], "1")
        self.assertEqual(self.client.ask(3, port=1, on=0), 0)

    def test_busy_always_fails_the_start_at_once(self):
        mark = log_mark()
        pdusimctl("cam", "fault", 1, "busy", 5)
        t = time.monotonic()
        self.assertEqual(self.client.ask(3, port=1, on=1), 6)
        self.assertLess(time.monotonic() - t, 20, "the caller is not held")
        wait_log("V4L2 open failed for /dev/video1", mark)
        wait_log("Web stream: failed to start capture for port 1", mark)
        pdusimctl("cam", "fault", 1, "busy", 0)

    def test_gone_leaves_the_report(self):
        self.assertEqual(self.client.ask(3, port=1, on=1), 0)
        mark = log_mark()
        pdusimctl("cam", "fault", 1, "gone")
        wait_log("Capture thread for /dev/video1 stopped due to error/disconnection", mark)
        wait_for(lambda: 1 not in report_ports(), what="port 1 out of the report")
        self.assertEqual(self.client.ask(3, port=1, on=1), 4)
        self.replug(1)

    def test_bad_frames(self):
        self.assertEqual(self.client.ask(3, port=0, on=1), 0)
        mark = log_mark()

        def nine_bad_and_a_good_one():
            pdusimctl("cam", "fault", 0, "badframes", 9)
            # Counted once the fault is set, the tenth frame on is good.
            # pdusim fills a buffer only after usbcamd has checked the frame
            # in it and queued it again, and usbcamd checks them in order: a
            # frame `buffers` past the good one proves the good one checked.
            info = cam_info(0)
            checked = int(info["frames"]) + 10 + int(info["buffers"])
            wait_for(lambda: int(cam_info(0)["frames"]) >= checked, what="the good frame after nine bad ones checked")
        nine_bad_and_a_good_one()
        self.assertFalse(log_has("sending bad frames", mark), "nine bad frames and a good one: the run starts over")
        nine_bad_and_a_good_one()
        self.assertFalse(log_has("sending bad frames", mark))
        pdusimctl("cam", "fault", 0, "badframes", 10)
        wait_log("Camera /dev/video0: sending bad frames, marking camera as disconnected", mark)
        wait_for(lambda: 0 not in report_ports(), what="port 0 out of the report")
        pdusimctl("cam", "fault", 0, "badframes", 0)
        self.replug(0)

    def test_buffers_granted(self):
        for granted, used in ((1, 1), (8, 4)):
            with self.subTest(granted=granted):
                pdusimctl("cam", "fault", 1, "buffers", granted)
                self.assertEqual(self.client.ask(3, port=1, on=1), 0)
                s = stream_connect(1)
                read_frame(s)
                info = cam_info(1)
                self.assertEqual(info["buffers"], str(granted))
                self.assertEqual(info["used"], str(used))
                s.close()
                self.assertEqual(self.client.ask(3, port=1, on=0), 0)
        pdusimctl("cam", "fault", 1, "buffers", 0)

    def test_software_frame_drop(self):
        # Port 2: 30 frames a second, no time-per-frame control, 15 wanted.
        mark = log_mark()
        self.assertEqual(self.client.ask(3, port=2, on=1), 0)
        wait_log("FPS control not supported for /dev/video2, using software framedrop", mark)
        s = stream_connect(2)
        read_frame(s)
        # The camera's own frames are the clock: a loaded machine slows both.
        before = int(cam_info(2)["frames"])
        frames = 30
        for _ in range(frames):
            read_frame(s)
        camera = int(cam_info(2)["frames"]) - before
        s.close()
        self.assertEqual(self.client.ask(3, port=2, on=0), 0)
        # Accepted frames are at least 66 ms apart, the camera's 33 ms: about
        # one in two is passed on, without the thinning nearly every one.
        # (Scheduling delays move single frames across the 66 ms either way.)
        self.assertGreaterEqual(camera, 3 * frames // 2, "the camera itself went on at its own rate")

    def test_resolution_given_is_saved(self):
        # Port 2 offers only 640x480 while 1280x720 is asked. Another writer
        # (a page changing port 0) holds the file's change lock from its load
        # to its save meanwhile: the resolution goes onto what it saved.
        lock = settings_lock(CAMS)
        os.makedirs(os.path.dirname(lock), mode=0o700, exist_ok=True)
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, fd)

        def saved():
            with open(CAMS) as f:
                return '"resolution":0,"fps":15' in f.read()
        answers = []
        turn_on = threading.Thread(target=lambda: answers.append(self.client.ask(3, port=2, on=1)))
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            with open(CAMS) as f:
                held = json.load(f)
            # The turn-on is answered once the camera streams, though the
            # other writer holds the lock past the time a camera's open may
            # take; the resolution's save waits for the lock meanwhile.
            turn_on.start()
            turn_on.join(bound(30))
            self.assertEqual(answers, [0])
            wait_for(lambda: lock_waiters(lock) == 1, what="usbcamd's save waiting")
            held["cams"][0]["fps"] = 20
            write_json(CAMS, held)
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
        wait_for(saved, what="resolution 0 saved for port 2")
        with open(CAMS) as f:
            self.assertEqual(json.load(f)["cams"][0]["fps"], 20, "the other writer's change stays")
        self.assertEqual(self.client.ask(3, port=2, on=0), 0)


class Lifecycle(unittest.TestCase):
    def test_sigint_finishes_and_removes_the_report(self):
        setup()
        sim = Pdusim([MJPEG_HD]).start()
        usbcamd = Usbcamd().start(wait_ports=(0,))
        try:
            self.assertIsNotNone(report())
            mark = log_mark()
            usbcamd.proc.send_signal(signal.SIGINT)
            self.assertEqual(usbcamd.proc.wait(timeout=bound(60)), 0)
            wait_log("[USB]: Finished", mark)
            self.assertIn("Signal 2 received", log_text()[mark:])
            self.assertIsNone(report(), "the segment is gone")
            self.assertFalse(os.path.exists("/tmp/usbd.sock"))
            self.assertFalse(os.path.exists("/tmp/usb-cam-stream-0.sock"))
        finally:
            usbcamd.stop()
            sim.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)

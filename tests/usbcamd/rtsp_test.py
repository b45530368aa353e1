"""usbcamd's RTSP server against curl, ffprobe, ffmpeg and raw sockets."""
import base64
import itertools
import os
import re
import select
import socket
import subprocess
import tempfile
import time
import unittest

from usbcamdkit import (BUILD, CAMS, H264_HD, MJPEG_HD, NORIGHT, VIEWER, YUYV_SD, CamerasTest, Player, cam_info, cams,
                        closed, ffprobe_stream, log_mark, log_text, pdusimctl, read_frame, report_ports, rtsp_raw,
                        rtsp_url, stream_connect, wait_for, wait_log, write_json)
from e2ekit import bound, settle  # noqa: E402

URL = "rtsp://127.0.0.1:8554/"


def auth(user):
    return "Authorization: Basic " + base64.b64encode(("%s:%s" % (user[0], user[1])).encode()).decode() + "\r\n"


def output_lines(proc, timeout):
    """The lines of a program's output as each comes, none waited on longer than `timeout`."""
    fd = proc.stdout.fileno()
    buf = b""
    while True:
        while b"\n" not in buf:
            if not select.select([fd], [], [], timeout)[0]:
                raise AssertionError("no output line within %g s" % timeout)
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            buf += chunk
        line, _, buf = buf.partition(b"\n")
        yield line.decode()


def first_sps(path):
    with open(path, "rb") as f:
        data = f.read()
    i = data.find(b"\x00\x00\x01\x67")
    return data[i + 4:i + 7].hex().upper()


class Rtsp(CamerasTest):
    CAMERAS = cams((1, 30, 0, True), (0, 30, 0, True), (1, 30, 0, True))
    DEVICES = [MJPEG_HD, YUYV_SD, H264_HD]
    PORTS = (0, 1, 2)

    def test_options_with_curl(self):
        # curl sets the RTSP method with -X.
        out = subprocess.run(["curl", "-si", "--max-time", "%g" % bound(10), "-X", "OPTIONS", URL + "cam1"],
                             capture_output=True, text=True).stdout
        self.assertTrue(out.startswith("RTSP/1.0 200 OK"), out)
        self.assertIn("Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN", out)

    def test_sign_in(self):
        mark = log_mark()
        text, s = rtsp_raw("DESCRIBE %scam1 RTSP/1.0\r\nCSeq: 2\r\n\r\n" % URL)
        self.assertTrue(text.startswith("RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"), text)
        self.assertIn('WWW-Authenticate: Basic realm="RTSP"', text)
        text, s = rtsp_raw("DESCRIBE %scam1 RTSP/1.0\r\nCSeq: 3\r\n%s\r\n" % (URL, auth((VIEWER[0], "wrong-pw9"))), s)
        self.assertTrue(text.startswith("RTSP/1.0 401"), text)
        wait_log("RTSP: PAM authentication failed for user 'viewer'", mark)
        text, s = rtsp_raw("DESCRIBE %scam1 RTSP/1.0\r\nCSeq: 4\r\n%s\r\n" % (URL, auth(VIEWER)), s)
        self.assertTrue(text.startswith("RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Type: application/sdp"), text)
        wait_log("RTSP: User 'viewer' successfully authenticated", mark)
        text, s = rtsp_raw("DESCRIBE %scam1 RTSP/1.0\r\nCSeq: 5\r\n\r\n" % URL, s)
        self.assertTrue(text.startswith("RTSP/1.0 200 OK"), "signed in once per connection: " + text)
        s.close()
        # A user without the camera right is refused before PAM is asked.
        mark = log_mark()
        text, s = rtsp_raw("DESCRIBE %scam1 RTSP/1.0\r\nCSeq: 1\r\n%s\r\n" % (URL, auth(NORIGHT)))
        self.assertTrue(text.startswith("RTSP/1.0 401"), text)
        wait_log("RTSP: User 'observer' does not have camera permissions", mark)
        self.assertNotIn("PAM authentication failed for user 'observer'", log_text()[mark:])
        # Undecodable credentials: their length is logged, never the text.
        text, s = rtsp_raw("DESCRIBE %scam1 RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic c2VjcmV0!!\r\n\r\n" % URL, s)
        self.assertTrue(text.startswith("RTSP/1.0 401"), text)
        wait_log("RTSP: Failed to decode base64 auth header (len=10)", mark)
        self.assertNotIn("c2VjcmV0", log_text()[mark:])
        s.close()

    def test_unknown_and_disabled_mounts(self):
        mark = log_mark()
        write_json(CAMS, cams((1, 30, 0, True), (0, 30, 0, True), (1, 30, 0, False)))
        wait_log("USB Camera config changed by user", mark)
        for mount in ("cam0", "cam4", "camx", "cam3"):
            with self.subTest(mount):
                text, s = rtsp_raw("DESCRIBE %s%s RTSP/1.0\r\nCSeq: 6\r\n%s\r\n" % (URL, mount, auth(VIEWER)))
                self.assertEqual(text, "RTSP/1.0 404 Not Found\r\nCSeq: 6\r\n\r\n")
                self.assertTrue(closed(s), "the connection is closed")
        mark = log_mark()
        write_json(CAMS, cams((1, 30, 0, True), (0, 30, 0, True), (1, 30, 0, True)))
        wait_log("USB Camera config changed by user", mark)

    def test_players_read_each_camera(self):
        for transport in ("udp", "tcp"):
            with self.subTest(transport):
                s = ffprobe_stream(rtsp_url("cam1"), "-rtsp_transport", transport)
                self.assertEqual((s["codec_name"], s["width"], s["height"]), ("mjpeg", 1280, 720))
        s = ffprobe_stream(rtsp_url("cam2"), "-rtsp_transport", "tcp")
        self.assertEqual((s["codec_name"], s["width"], s["height"]), ("mjpeg", 640, 480))

    def test_h264_camera(self):
        # Never captured since binding: a capture tells the description the
        # camera's format and parameter sets, and is stopped again; once
        # known, they are described without one.
        sps = first_sps(os.path.join(BUILD, "sim/frames/h264_1280x720.h264"))
        for what in ("learned", "known"):
            with self.subTest(what):
                opens = int(cam_info(2)["opens"])
                text, s = rtsp_raw("DESCRIBE %scam3 RTSP/1.0\r\nCSeq: 1\r\n%s\r\n" % (URL, auth(VIEWER)),
                                   wait=bound(10))
                s.settimeout(bound(3))
                while "a=control:cam3" not in text:
                    text += s.recv(4096).decode()
                s.close()
                self.assertIn("m=video 0 RTP/AVP 96", text)
                self.assertIn("profile-level-id=%s;sprop-parameter-sets=Z" % sps, text)
                wait_for(lambda: cam_info(2)["streaming"] == "0", what="the description's capture stopped again")
                self.assertEqual(int(cam_info(2)["opens"]) - opens, 1 if what == "learned" else 0)
        for transport in ("udp", "tcp"):
            with self.subTest(transport):
                st = ffprobe_stream(rtsp_url("cam3"), "-rtsp_transport", transport)
                self.assertEqual((st["codec_name"], st["width"], st["height"]), ("h264", 1280, 720))
        self.assertEqual(cam_info(2)["bitrate"], "2000000", "bitrate for 1280x720")

    def test_streams_decode_every_frame(self):
        # An independent player decodes each camera's stream: not one error.
        # (After test_h264_camera, which needs cam3 never captured.)
        # The H.264 camera describes itself as such once it has captured since its binding.
        self.assertEqual(self.client.ask(3, port=2, on=1), 0)
        self.assertEqual(self.client.ask(3, port=2, on=0), 0)
        for mount, codec in (("cam1", "mjpeg"), ("cam2", "mjpeg"), ("cam3", "h264")):
            with self.subTest(mount):
                out = subprocess.run(["ffmpeg", "-nostdin", "-v", "repeat+error", "-progress", "pipe:1",
                                      "-rtsp_transport", "tcp", "-i", rtsp_url(mount), "-t", "5", "-fps_mode",
                                      "passthrough", "-f", "null", "-"],
                                     capture_output=True, text=True, timeout=bound(120))
                self.assertEqual(out.returncode, 0, out.stderr[-2000:])
                frames = max([int(n) for n in re.findall(r"^frame=(\d+)$", out.stdout, re.M)] or [0])
                self.assertGreater(frames, 0, "frames decoded")
                self.assertEqual(ffprobe_stream(rtsp_url(mount), "-rtsp_transport", "tcp")["codec_name"], codec)
                # The null muxer's own remarks on time stamps are not about
                # decoding (each in full: "repeat" keeps ffmpeg from folding
                # them into lines of its own).
                errors = [l for l in out.stderr.splitlines() if l.strip() and not l.startswith("[null @")]
                self.assertEqual(errors, [], "decode errors in %d frames" % frames)

    def test_h264_session_passes_every_frame(self):
        # A real decoder reports each frame of the H.264 camera's stream as
        # it decodes it (framecrc: a line per frame). Not one error, and in
        # the window the session passed on every frame the camera made. A
        # machine too slow to keep up may skip (the stream then resumes at a
        # keyframe and still decodes): the allowance stretches with the
        # kit's slowness; on a calm machine it is the measurement's slack
        # (another program reads the camera's count at the two ends).
        self.assertEqual(self.client.ask(3, port=2, on=1), 0)
        self.assertEqual(self.client.ask(3, port=2, on=0), 0)
        fps = int(cam_info(2)["fps"])
        window = 5 * fps
        # What the player buffered while it started comes at once: the window
        # opens a second later, at frames that come as made, and closes a
        # second before the player ends the session (and with it the capture).
        with tempfile.TemporaryFile() as err:
            ffmpeg = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-threads", "1",
                                       "-i", rtsp_url("cam3"), "-map", "0:v", "-fps_mode", "passthrough", "-frames:v",
                                       str(fps + window + fps), "-flush_packets", "1", "-f", "framecrc", "-"],
                                      stdout=subprocess.PIPE, stderr=err)
            try:
                frames = (line for line in output_lines(ffmpeg, bound(10)) if not line.startswith("#"))
                self.assertEqual(sum(1 for _ in itertools.islice(frames, fps)), fps, "a second of frames")
                start = int(cam_info(2)["frames"])
                received = sum(1 for _ in itertools.islice(frames, window))
                captured = int(cam_info(2)["frames"]) - start
                ffmpeg.communicate(timeout=bound(30))
            finally:
                if ffmpeg.poll() is None:
                    ffmpeg.kill()
                    ffmpeg.communicate()
            err.seek(0)
            errors = err.read().decode(errors="replace")
        self.assertEqual(ffmpeg.returncode, 0, errors[-2000:])
        self.assertEqual(errors.strip(), "", "decode errors")
        self.assertEqual(received, window)
        self.assertLessEqual(captured, fps * (bound(window / fps) + bound(0.1)),
                             "frames captured while %d were received" % received)

    def test_port_without_camera_is_not_found(self):
        pdusimctl("cam", "unplug", 2)
        try:
            wait_for(lambda: 2 not in report_ports(), what="port 2 gone from the report")
            text, s = rtsp_raw("DESCRIBE %scam3 RTSP/1.0\r\nCSeq: 5\r\n%s\r\n" % (URL, auth(VIEWER)))
            self.assertEqual(text, "RTSP/1.0 404 Not Found\r\nCSeq: 5\r\n\r\n")
            self.assertTrue(closed(s), "the connection is closed")
        finally:
            pdusimctl("cam", "plug", 2)
            wait_for(lambda: 2 in report_ports(), what="port 2 back in the report")

    def test_session_of_twenty_seconds(self):
        mark = log_mark()
        out = subprocess.run(["ffmpeg", "-nostdin", "-v", "info", "-stats", "-rtsp_transport", "tcp", "-i",
                              rtsp_url("cam1"), "-t", "20", "-f", "null", "-"],
                             capture_output=True, text=True, timeout=bound(120))
        self.assertEqual(out.returncode, 0, out.stderr[-2000:])
        frames = [int(n) for n in re.findall(r"frame=\s*(\d+)", out.stderr)]
        self.assertGreater(max(frames), 20 * 10, "20 s of pictures")
        wait_log("(F) RTSP stream stopped: cam1 from 127.0.0.1 (user: viewer)", mark)
        log = log_text()[mark:]
        self.assertEqual(log.count("(F) RTSP stream started: cam1 from 127.0.0.1 (user: viewer)"), 1)
        self.assertLess(log.index("RTSP stream started"), log.index("RTSP stream stopped"))

    def test_raw_requests(self):
        cases = [
            ("OPTIONS %scam1 RTSP/1.0\r\ncseq: 9\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 9\r\nPublic:"),
            ("OPTIONS %scam1 RTSP/1.0\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"),
            ("PLAY %scam1 RTSP/1.0\r\nCSeq: 3\r\n" + auth(VIEWER) + "\r\n", "RTSP/1.0 455 Method Not Valid\r\nCSeq: 3\r\n"),
            ("SETUP %scam1 RTSP/1.0\r\nCSeq: 4\r\n" + auth(VIEWER) + "Transport: RTP/AVP;multicast\r\n\r\n",
             "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 4\r\n"),
            ("SETUP %scam1 RTSP/1.0\r\nCSeq: 5\r\n" + auth(VIEWER) + "\r\n", "RTSP/1.0 400 Bad Request\r\nCSeq: 5\r\n"),
            ("GET_PARAMETER %scam1 RTSP/1.0\r\nCSeq: 6\r\n\r\n", "RTSP/1.0 501 Not Implemented\r\nCSeq: 6\r\n"),
            ("pause %scam1 RTSP/1.0\r\nCSeq: 7\r\n\r\n", "RTSP/1.0 501 Not Implemented\r\nCSeq: 7\r\n"),
        ]
        for request, start in cases:
            with self.subTest(request.split()[0]):
                text, s = rtsp_raw(request % URL)
                self.assertTrue(text.startswith(start), text)
                s.close()

    def test_setup_answers(self):
        text, s = rtsp_raw("SETUP %scam1 RTSP/1.0\r\nCSeq: 1\r\n%sTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n"
                           % (URL, auth(VIEWER)))
        m = re.search(r"client_port=5000-5001;server_port=(\d+)-(\d+)\r\nSession: ([0-9a-f]{8})\r\n", text)
        self.assertIsNotNone(m, text)
        self.assertEqual(int(m.group(2)), int(m.group(1)) + 1)
        text, s = rtsp_raw("SETUP %scam1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n\r\n" % URL, s)
        self.assertIn("Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: " + m.group(3), text)
        text, s = rtsp_raw("SETUP %scam1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP\r\n\r\n" % URL, s)
        self.assertIn("interleaved=0-1", text)
        s.close()

    def test_ninth_connection_closes_the_oldest_idle_one(self):
        """Eight connections that never sign in fill the table: a ninth gets
        in, and the oldest of them goes; the others keep going."""
        socks = [socket.create_connection(("127.0.0.1", 8554), timeout=bound(5)) for _ in range(8)]
        settle(0.5)
        ninth = socket.create_connection(("127.0.0.1", 8554), timeout=bound(5))
        text, _ = rtsp_raw("OPTIONS %scam1 RTSP/1.0\r\nCSeq: 2\r\n\r\n" % URL, ninth)
        self.assertTrue(text.startswith("RTSP/1.0 200"), text)
        self.assertTrue(closed(socks[0], bound(3)))
        text, _ = rtsp_raw("OPTIONS %scam1 RTSP/1.0\r\nCSeq: 3\r\n\r\n" % URL, socks[7])
        self.assertTrue(text.startswith("RTSP/1.0 200"), "the others keep going: " + text)
        for s in socks + [ninth]:
            s.close()

    def play_interleaved(self, mount):
        text, s = rtsp_raw("SETUP %s%s RTSP/1.0\r\nCSeq: 1\r\n%sTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"
                           % (URL, mount, auth(VIEWER)))
        self.assertIn("200 OK", text)
        text, s = rtsp_raw("PLAY %s%s RTSP/1.0\r\nCSeq: 2\r\n\r\n" % (URL, mount), s)
        self.assertIn("200 OK", text)
        return s

    def read_interleaved(self, s, units=3):
        """Reads RTP units from the connection; returns their channels."""
        s.settimeout(bound(5))
        buf = b""
        channels = []
        while len(channels) < units:
            buf += s.recv(65536)
            while len(buf) >= 4 and buf[0] == 0x24:
                n = 4 + (buf[2] << 8 | buf[3])
                if len(buf) < n:
                    break
                channels.append(buf[1])
                buf = buf[n:]
            if buf and buf[0] != 0x24:
                buf = buf[buf.find(b"RTSP/1.0") :] if b"\r\n\r\n" in buf else buf
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    buf = buf[end + 4:]
        return channels

    def test_session_is_sent_only_what_was_described(self):
        """A player whose description is of cam1 (JPEG) and that then plays
        cam3 on the same connection would be sent H.264 its decoder was
        not set up for: the session ends instead, with a log line."""
        mark = log_mark()
        text, s = rtsp_raw("DESCRIBE %scam1 RTSP/1.0\r\nCSeq: 1\r\n%s\r\n" % (URL, auth(VIEWER)), wait=bound(10))
        s.settimeout(bound(3))
        while "a=control:cam1" not in text:
            text += s.recv(4096).decode()
        self.assertIn("m=video 0 RTP/AVP 26", text)
        text, s = rtsp_raw("SETUP %scam3 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"
                           % URL, s)
        self.assertIn("200 OK", text)
        text, s = rtsp_raw("PLAY %scam3 RTSP/1.0\r\nCSeq: 3\r\n\r\n" % URL, s)
        self.assertIn("200 OK", text)
        self.assertTrue(closed(s, bound(10)), "the session ended")
        wait_log("RTSP: cam3 sends H.264, not the JPEG its description announced", mark)
        s.close()

    def test_rtcp_over_tcp_keeps_the_session(self):
        mark = log_mark()
        s = self.play_interleaved("cam2")
        self.assertEqual(set(self.read_interleaved(s)), {0})
        # A receiver report on channel 1, as players send them.
        s.sendall(b"$\x01\x00\x08" + bytes(8))
        settle(0.5)
        self.assertEqual(set(self.read_interleaved(s)), {0}, "RTP goes on")
        self.assertNotIn("RTSP stream stopped", log_text()[mark:])
        s.close()
        wait_log("(F) RTSP stream stopped: cam2", mark)

    def test_disabling_rtsp_ends_sessions_only(self):
        try:
            self.disabling_rtsp_ends_sessions_only()
        finally:
            mark = log_mark()
            write_json(CAMS, cams((1, 30, 0, True), (0, 30, 0, True), (1, 30, 0, True)))
            wait_log("USB Camera config changed by user", mark)

    def disabling_rtsp_ends_sessions_only(self):
        s = self.play_interleaved("cam2")
        self.read_interleaved(s)
        self.assertEqual(self.client.ask(3, port=1, on=1), 0)
        opens = cam_info(1)["opens"]
        mark = log_mark()
        write_json(CAMS, cams((1, 30, 0, True), (0, 30, 0, False), (1, 30, 0, True)))
        wait_log("(F) RTSP stream stopped: cam2", mark)
        self.assertTrue(closed(s, bound(3)))
        info = cam_info(1)
        self.assertEqual((info["streaming"], info["opens"]), ("1", opens), "no rebind: the web stream goes on")
        mark = log_mark()
        write_json(CAMS, cams((1, 30, 0, True), (0, 10, 0, True), (1, 30, 0, True)))
        wait_log("USB Camera config changed by user, applying camera settings...", mark)
        wait_for(lambda: cam_info(1)["streaming"] == "0", what="the rebind to stop the capture")
        self.assertEqual(self.client.ask(3, port=1, on=1), 0)
        self.assertEqual(cam_info(1)["fps"], "10", "capture restarts with the new rate")
        self.assertEqual(self.client.ask(3, port=1, on=0), 0)

    CAMS_AS_SET = cams((1, 30, 0, True), (0, 30, 0, True), (1, 30, 0, True))

    def go_and_come_back(self, port, how):
        """The camera of `port` goes and comes back: unplugged and plugged
        back; failed and plugged again with no notice that it had gone; or
        bound anew by a change of its settings."""
        mark = log_mark()
        if how == "settings":
            changed = cams((1, 30, 0, True), (0, 30, 0, True), (1, 30, 0, True))
            changed["cams"][port]["fps"] = 15
            write_json(CAMS, changed)
            wait_log("USB Camera config changed by user, applying camera settings...", mark)
            return
        if how == "unplug":
            pdusimctl("cam", "unplug", port)
        else:
            pdusimctl("cam", "fault", port, "gone")
        wait_for(lambda: port not in report_ports(), what="port %d out of the report" % port)
        pdusimctl("cam", "plug", port)
        wait_for(lambda: port in report_ports(), what="port %d back" % port)

    def test_viewers_keep_a_camera_that_comes_back(self):
        """A camera that goes and comes back under its viewer serves it on:
        the player's session goes on, and its pictures come again and decode."""
        cases = [("cam2", 1, "tcp", "unplug"), ("cam2", 1, "udp", "unplug"), ("cam3", 2, "tcp", "gone"),
                 ("cam1", 0, "tcp", "settings")]
        for mount, port, transport, how in cases:
            with self.subTest(mount=mount, transport=transport, how=how):
                # Captured once since its binding, the camera describes itself as what it sends.
                self.assertEqual(self.client.ask(3, port=port, on=1), 0)
                self.assertEqual(self.client.ask(3, port=port, on=0), 0)
                mark = log_mark()
                try:
                    with Player(mount, transport) as player:
                        player.wait_frames(1, "the first pictures")
                        opens = int(cam_info(port)["opens"])
                        self.go_and_come_back(port, how)
                        wait_for(lambda: int(cam_info(port)["opens"]) > opens and cam_info(port)["streaming"] == "1",
                                 what="the camera that came back to capture")
                        player.wait_frames(player.frames + 10, "pictures after the camera came back")
                        self.assertFalse(player.ended())
                        self.assertEqual(player.errors(), [])
                finally:
                    if how == "settings":
                        restored = log_mark()
                        write_json(CAMS, self.CAMS_AS_SET)
                        wait_log("USB Camera config changed by user", restored)
                wait_log("(F) RTSP stream stopped: " + mount, mark)
                log = log_text()[mark:]
                self.assertEqual(log.count("(F) RTSP stream started: " + mount), 1, "one session throughout")
                self.assertIn("RTSP: %s has its camera again, session from 127.0.0.1 goes on" % mount, log)

    def test_a_camera_away_too_long_ends_its_sessions(self):
        """A camera that stays away ends its viewer's session (the player
        ends, and may connect again), rather than leave it waiting for ever."""
        mark = log_mark()
        with Player("cam2") as player:
            player.wait_frames(1, "the first pictures")
            pdusimctl("cam", "unplug", 1)
            try:
                wait_for(player.ended, bound(40), "the player to end")
            finally:
                pdusimctl("cam", "plug", 1)
                wait_for(lambda: 1 in report_ports(), what="port 1 back")
        wait_log("RTSP: cam2 has no camera, session from 127.0.0.1 ended", mark)
        wait_log("(F) RTSP stream stopped: cam2", mark)
        st = ffprobe_stream(rtsp_url("cam2"), "-rtsp_transport", "tcp")
        self.assertEqual((st["codec_name"], st["width"]), ("mjpeg", 640))

    def test_a_camera_whose_open_hangs_holds_no_other_viewer(self):
        """A camera whose open hangs holds neither the RTSP server, nor the
        service's loop, nor another camera's viewer; a web stream of it is
        answered failed once the open has hung past its limit; its own viewer
        gets its pictures once the open returns."""
        with Player("cam1") as other:
            other.wait_frames(1, "the other camera's first pictures")
            # cam2's format known (a capture ran since its binding): its
            # player's DESCRIBE is answered without a capture, and the
            # player waits for the pictures.
            self.assertEqual(self.client.ask(3, port=1, on=1), 0)
            self.assertEqual(self.client.ask(3, port=1, on=0, binding=self.client.binding), 0)
            opens = int(cam_info(1)["opens"])
            self.assertEqual(pdusimctl("cam", "fault", 1, "hang"), "ok")
            try:
                with Player("cam2") as player:
                    wait_for(lambda: int(cam_info(1)["opens"]) > opens, what="the hanging open under way")
                    other.wait_frames(other.frames + 10, "the other camera's pictures while the open hangs")
                    answer, sock = rtsp_raw("OPTIONS %scam3 RTSP/1.0\r\nCSeq: 1\r\n\r\n" % URL)
                    sock.close()
                    self.assertIn("RTSP/1.0 200 OK", answer, "the server answers while the open hangs")
                    self.assertEqual(self.client.ask(3, port=1, on=1), 6, "a web stream of the hanging camera")
                    other.wait_frames(other.frames + 10, "the other camera's pictures after the web stream's answer")
                    self.assertEqual(pdusimctl("cam", "fault", 1, "hang", 0), "ok")
                    player.wait_frames(10, "the pictures once the open returned")
                    self.assertFalse(player.ended())
            finally:
                pdusimctl("cam", "fault", 1, "hang", 0)

    def test_a_describe_of_a_camera_whose_open_hangs_is_refused_in_time(self):
        """A DESCRIBE of a camera bound anew (its format not known) whose
        open hangs waits beside the loop, another camera's viewer playing
        on, and is answered 503 once its wait is over."""
        pdusimctl("cam", "unplug", 2)
        wait_for(lambda: 2 not in report_ports(), what="port 2 gone from the report")
        pdusimctl("cam", "plug", 2)
        wait_for(lambda: 2 in report_ports(), what="port 2 back in the report")
        mark = log_mark()
        with Player("cam1") as other:
            other.wait_frames(1, "the other camera's first pictures")
            self.assertEqual(pdusimctl("cam", "fault", 2, "hang"), "ok")
            try:
                sock = socket.create_connection(("127.0.0.1", 8554), timeout=bound(5))
                sock.sendall(("DESCRIBE %scam3 RTSP/1.0\r\nCSeq: 4\r\n%s\r\n" % (URL, auth(VIEWER))).encode())
                other.wait_frames(other.frames + 30, "the other camera's pictures while the DESCRIBE waits")
                text, sock = rtsp_raw("", sock, wait=bound(15))
                self.assertTrue(text.startswith("RTSP/1.0 503 Service Unavailable\r\nCSeq: 4\r\n"), text)
                wait_log("RTSP: cam3: the camera's format is not known, DESCRIBE from 127.0.0.1 refused", mark)
                sock.close()
            finally:
                pdusimctl("cam", "fault", 2, "hang", 0)
            self.assertFalse(other.ended())

    def test_web_stream_beside_a_viewer_through_an_unplug(self):
        """A web stream beside an RTSP viewer of one camera: the unplug ends
        the web stream (the web back end asks again), the viewer goes on after
        the plug, and neither holds the other's camera: the viewer's end
        leaves the new web stream going, the last one's end stops the camera."""
        web = stream_connect(1)
        try:
            with Player("cam2") as player:
                self.assertEqual(self.client.ask(3, port=1, on=1), 0)
                read_frame(web)
                player.wait_frames(1, "the first pictures")
                self.go_and_come_back(1, "unplug")
                self.assertTrue(closed(web, bound(5)), "the web stream ended with the unplug")
                web.close()
                self.assertEqual(self.client.ask(3, port=1, on=0), 0, "the ended web stream's stop")
                web = stream_connect(1)
                self.assertEqual(self.client.ask(3, port=1, on=1), 0)
                read_frame(web)
                player.wait_frames(player.frames + 10, "the viewer's pictures after the plug")
            for _ in range(10):
                read_frame(web)
            self.assertEqual(self.client.ask(3, port=1, on=0), 0)
        finally:
            web.close()
        wait_for(lambda: cam_info(1)["streaming"] == "0", what="the camera to stop with its last user")


if __name__ == "__main__":
    unittest.main(verbosity=2)

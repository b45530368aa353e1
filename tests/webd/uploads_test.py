"""webd's memory under large request bodies: a route that is not built takes
no body, a large upload goes to a file of the private temporary folder as it arrives, and only one
large upload runs at a time. The test build's "/test_upload.fcgi" takes its
body into a file (at most 64 MiB) and answers its length and SHA-256."""
import array
import glob
import hashlib
import os
import socket
import subprocess
import sys
import time
import unittest

from webdkit import Webd, setup, token_of, wait_for, write_http_settings
from e2ekit import bound  # noqa: E402

BASE = "http://127.0.0.1"
SIZE = 60 * 1000 * 1000
BUSY = "Another upload is in progress\n"
webd = Webd()
state = {}


def setUpModule():
    setup()
    write_http_settings(http=True)
    # In a sanitizer build, freed memory waits in the sanitizer's quarantine
    # (up to 256 MiB) and would count as webd's own: keep none.
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    webd.start()
    # The file as a counter of bytes: every 8-byte word its own offset.
    with open("/tmp/upload.bin", "wb") as f:
        for start in range(0, SIZE, 1 << 20):
            n = min(1 << 20, SIZE - start)
            f.write(array.array("Q", range(start, start + n, 8)).tobytes())
    with open("/tmp/upload.bin", "rb") as f:
        state["digest"] = hashlib.file_digest(f, "sha256").hexdigest()
    state["token"] = token_of()


def tearDownModule():
    assert webd.stop() == 0


def status_of(field):
    with open("/proc/%d/status" % webd.proc.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)


def sanitized():
    with open("/proc/%d/maps" % webd.proc.pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


SPOOL = "/run/pdu/tmp"


def spooled():
    return glob.glob(SPOOL + "/webd-upload-*")


def uploads_at_once(path, count=8):
    """count curl uploads of the 60 MB file started together, each sending
    its body at once (no 100-continue); returns [(status, body)]."""
    procs = [subprocess.Popen(
        ["curl", "-s", "--max-time", "%g" % bound(120), "-H", "Expect:", "-H", "Cookie: jwt=" + state["token"],
         "-X", "POST", "-T", "/tmp/upload.bin", "-w", "\n%{http_code}", BASE + path],
        stdout=subprocess.PIPE, text=True) for _ in range(count)]
    results = []
    for p in procs:
        out = p.communicate()[0]
        body, _, status = out.rpartition("\n")
        results.append((int(status), body))
    return results


class Uploads(unittest.TestCase):
    def test_1_one_large_upload_at_a_time_into_a_file(self):
        rss_before = status_of("VmRSS")
        # A slow upload holds the one upload slot; its body reaches the file
        # as it arrives.
        s = socket.create_connection(("127.0.0.1", 80), timeout=bound(60))
        s.sendall(b"POST /test_upload.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  b"Cookie: jwt=%s\r\nContent-Length: %d\r\n\r\n" % (state["token"].encode(), SIZE))
        with open("/tmp/upload.bin", "rb") as f:
            half = f.read(SIZE // 2)
            s.sendall(half)
            wait_for(lambda: any(os.path.getsize(p) >= len(half) for p in spooled()),
                     what="the first half in a file of the private temporary folder")
            # Eight more at once are refused before their bodies are read.
            self.assertEqual(uploads_at_once("/test_upload.fcgi"), [(503, BUSY)] * 8)
            s.sendall(f.read())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        s.close()
        self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:100])
        size, digest, path = reply.partition(b"\r\n\r\n")[2].decode().split()
        self.assertEqual((int(size), digest), (SIZE, state["digest"]), "the whole body, in order")
        self.assertTrue(path.startswith(SPOOL + "/webd-upload-"), path)
        wait_for(lambda: not spooled(), what="the file removed when the request ended")

        # Without a held slot: at least one goes through, whole; the others
        # are refused while it runs.
        results = uploads_at_once("/test_upload.fcgi")
        done = [body for status, body in results if status == 200]
        self.assertTrue(done, results)
        for body in done:
            self.assertEqual(body.split()[:2], [str(SIZE), state["digest"]])
        self.assertEqual([r for r in results if r[0] != 200], [(503, BUSY)] * (8 - len(done)))
        wait_for(lambda: not spooled(), what="no file left behind")
        state["rss"] = (rss_before, status_of("VmHWM"), len(done))

    def test_2_firmware_archive_and_form_routes_read_no_large_body(self):
        # A firmware route streams its body, and refuses one above its limit unread.
        self.assertEqual(uploads_at_once("/fwupdate.fcgi"), [(417, "File is too big\n")] * 8)
        # A settings archive above its limit is refused unread.
        self.assertEqual(uploads_at_once("/config_import.fcgi"), [(413, "Request Entity Too Large\n")] * 8)
        self.assertEqual(uploads_at_once("/sock_conf.fcgi"), [(413, "Request Entity Too Large\n")] * 8)
        self.assertFalse(spooled())

    def test_3_full_folder_is_a_clear_error(self):
        # A small private temporary folder for a moment: the upload does not fit.
        os.makedirs(SPOOL, mode=0o700, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=700", "tmpfs", SPOOL], check=True)
        try:
            s = socket.create_connection(("127.0.0.1", 80), timeout=bound(20))
            s.sendall(b"POST /test_upload.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: jwt=%s\r\n"
                      b"Content-Length: %d\r\n\r\n" % (state["token"].encode(), 4 << 20))
            try:
                s.sendall(b"x" * (4 << 20))
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused while sending; the reply is read below
            reply = s.recv(65536)
            s.close()
            wait_for(lambda: not spooled(), what="the partial file removed")
        finally:
            subprocess.run(["umount", SPOOL], check=True)
        self.assertTrue(reply.startswith(b"HTTP/1.1 500"), reply[:100])
        self.assertTrue(reply.endswith(b"\r\n\r\nUnable to store the upload: No space left on device\n"), reply)
        self.assertEqual(uploads_at_once("/test_upload.fcgi", 1)[0][0], 200, "the upload slot given back")

    def test_4_memory(self):
        rss_before, hwm_uploads, accepted = state["rss"]
        hwm = status_of("VmHWM")
        print("\nwebd memory: VmRSS %.1f MiB before the uploads; VmHWM %.1f MiB after 2 x 8 uploads of "
              "60 MB at once to the file route (%d of the second 8 accepted), %.1f MiB at the end (after "
              "3 x 8 more to refusing routes); VmRSS now %.1f MiB%s"
              % (rss_before / 2**20, hwm_uploads / 2**20, accepted, hwm / 2**20, status_of("VmRSS") / 2**20,
                 " (sanitizer build)" if sanitized() else ""), file=sys.stderr)
        if sanitized():
            # The sanitizer's own memory is not the board's: only the growth
            # counts.
            self.assertLess(hwm - rss_before, 32 << 20)
        else:
            self.assertLess(hwm, 32 << 20, "webd stays under 32 MiB")
        self.assertTrue(webd.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""usbcamd's request socket is open to every local account: a bind request
naming a path instead of a video node must not make root open it."""
import os
import unittest

from usbcamdkit import MJPEG_HD, Client, Pdusim, Usbcamd, log_mark, log_text, report, setup, wait_for, wait_log


class BindPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        setup()
        cls.sim = Pdusim([MJPEG_HD]).start()
        cls.usbcamd = Usbcamd().start(wait_ports=(0,))
        cls.client = Client()

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.usbcamd.stop()
        cls.sim.stop()

    def test_names_with_a_path_are_not_bound(self):
        # A planted link where a traversing name would lead.
        with open("/tmp/victim", "w") as f:
            f.write("keep")
        os.symlink("/tmp/victim", "/tmp/video0")
        os.makedirs("/tmp/x", exist_ok=True)
        os.symlink("/tmp/victim", "/tmp/x/video0")
        names = [b"../tmp/video0", b"../../../../tmp/video0", b"../tmp/x/video0", b"video0/../../tmp/video0",
                 b"video0 ", b"video-1"]
        mark = log_mark()
        for name in names:
            self.client.send(self.client.record(0, device=name))
        wait_for(lambda: log_text()[mark:].count("USB device name is not a video node, skipping bind") == len(names),
                 what="every forged bind refused")
        # The camera keeps its node, the port stays bound, the service serves on.
        cams = report()["cameras"][: report()["num"]]
        self.assertEqual([(c["portIdx"]) for c in cams], [0])
        self.assertNotIn("..", str(cams))
        self.assertEqual(self.client.ask(2, port=0, file_name=b"after.jpg", target=2), 0)
        wait_for(lambda: os.path.exists("/tmp/after.jpg"), what="a snapshot after the forged binds")
        with open("/tmp/victim") as f:
            self.assertEqual(f.read(), "keep")
        self.assertTrue(self.usbcamd.proc.poll() is None)
        # An unbind with a path is ignored too: the camera stays.
        mark = log_mark()
        self.client.send(self.client.record(1, device=b"../tmp/video0"))
        wait_log("USB device ../tmp/video0 unbinded", mark)
        self.assertEqual([c["portIdx"] for c in report()["cameras"][: report()["num"]]], [0])


if __name__ == "__main__":
    unittest.main(verbosity=2)

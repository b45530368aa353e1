"""maild against an SMTP sink (aiosmtpd) on loopback: the status report
through STARTTLS with AUTH, notifications from the queue, implicit TLS, a
server that refuses AUTH, notifications held while mail does not work, and
a server that takes connections and never answers: it holds nothing but
its own mails."""
import email
import email.utils
import re
import socket
import time
import unittest

from mailkit import (CLOSED_PORT, NOAUTH_PORT, STARTTLS_PORT, TLS_PORT, Process, log_text, mails, queue,
                     start_sink, wait_for, wait_log, wait_mail, write_file, write_smtp)
from e2ekit import bound, settle  # noqa: E402

sink = None
maild = Process(["maild"])


def read_state():
    try:
        with open("/run/pdu/emailServiceState.txt") as f:
            return f.read()
    except FileNotFoundError:
        return None


def setUpModule():
    global sink
    sink = start_sink()
    write_file("/home/system/settings/pdu/info.json", '{"name":"Rack7","address":"Room 2"}')
    write_file("/tmp/misc/serial", "00001234\n")
    write_file("/tmp/mac", "02:00:00:00:12:34\n")
    write_file("/home/system/settings/pdu/lan.json",
               '{"activeIfaceNum":1,"iface":[{"ip":"10.0.0.5","mask":"255.255.255.0","gate":"10.0.0.1","dhcp":false}],'
               '"dns":["10.0.0.1",""]}')
    write_smtp(STARTTLS_PORT)


def tearDownModule():
    if maild.proc:
        maild.stop()
    if sink:
        sink.stop()


class Maild(unittest.TestCase):
    def test_1_status_report_through_starttls_with_auth(self):
        maild.start()
        i, m = wait_mail("Status report")
        self.assertEqual(m["listener"], "starttls")
        self.assertTrue(m["tls"])
        self.assertEqual(m["auth"], "pdu")
        self.assertEqual(m["rcpt_tos"], ["ops@example.com"])
        self.assertIn("Reboot case: Unable to acquire watchdogfile\r\n", m["content"])
        self.assertIn("MAC:         02:00:00:00:12:34\r\n", m["content"])
        self.assertIn('From: "GEN2:Rack7:Room 2:#1234" <pdu>\r\n', m["content"])
        self.assertIn('To: "User" <ops@example.com>\r\n', m["content"])
        # The headers as an independent parser reads them (RFC 5322).
        head = email.message_from_string(m["content"])
        self.assertEqual(email.utils.parseaddr(head["From"]), ("GEN2:Rack7:Room 2:#1234", "pdu"))
        self.assertLess(abs(email.utils.parsedate_to_datetime(head["Date"]).timestamp() - time.time()), 600)
        self.assertRegex(head["Message-ID"], r"^<[^<>@\s]+@[A-Za-z0-9.-]+>$")
        self.assertTrue(head["Message-ID"].endswith(
            "@" + (re.sub(r"[^A-Za-z0-9.-]", "", socket.gethostname()).strip(".") or "pdu") + ">"))
        wait_log("Send email for Status report")
        # The state file is replaced whole once the report is out.
        self.assertEqual(wait_for(read_state, bound(15), "the state file after the report"), "0\n1\n\n")

    def test_2_notification_with_address_and_time(self):
        n = len(mails())
        queue("send", "Inputs report", "DIN1 is open")
        i, m = wait_mail("Inputs report", n)
        self.assertNotEqual(email.message_from_string(m["content"])["Message-ID"],
                            email.message_from_string(mails()[0]["content"])["Message-ID"])
        body = m["content"].split("\r\n\r\n", 1)[1]
        self.assertTrue(body.startswith("10.0.0.5\r\nSystem time: "), body)
        self.assertTrue(body.endswith("\r\n\r\nDIN1 is open\r\n"), body)

    def test_2a_text_in_base64_is_canonical(self):
        """A text that is not plain ASCII goes out base64: what a mail reader
        decodes has CRLF line ends, the last line ended too (RFC 2045)."""
        n = len(mails())
        queue("send", "GUARD", "Дверь открыта\nвторая строка")
        i, m = wait_mail("GUARD", n)
        message = email.message_from_string(m["content"])
        self.assertEqual(message["Content-Transfer-Encoding"], "base64")
        text = message.get_payload(decode=True)
        self.assertTrue(text.startswith(b"10.0.0.5\r\nSystem time: "), text)
        self.assertTrue(text.endswith("\r\n\r\nДверь открыта\r\nвторая строка\r\n".encode()), text)
        self.assertNotRegex(text, b"[^\r]\n", "no bare line feed")

    def test_3_text_that_is_not_json(self):
        mark = len(log_text())
        queue("raw", "this is not json")
        wait_log("Invalid json format: this is not json", mark)

    def test_4_implicit_tls(self):
        mark, n = len(log_text()), len(mails())
        write_smtp(TLS_PORT, ssl=True)
        wait_log("Applying new settings", mark)
        i, m = wait_mail("Status report", n)
        self.assertEqual(m["listener"], "tls")
        self.assertEqual(m["auth"], "pdu")
        queue("send", "Inputs report", "over TLS")
        i, m = wait_mail("Inputs report", i + 1)
        self.assertEqual(m["listener"], "tls")

    def test_5_refused_auth_delivers_without_it_and_logs_once(self):
        mark, n = len(log_text()), len(mails())
        write_smtp(NOAUTH_PORT)
        i, m = wait_mail("Status report", n)
        self.assertEqual(m["listener"], "noauth")
        self.assertIsNone(m["auth"])
        queue("send", "GUARD", "Alarm")
        wait_mail("GUARD", i + 1)
        log = log_text()[mark:]
        self.assertEqual(log.count("Can't authorization on 127.0.0.1 - "), 1, log)
        self.assertIn("with SMTP_AUTH_PLAIN", log)
        self.assertNotIn("pdu-mail1", log_text())

    def test_6_failed_status_report_holds_notifications_until_settings_change(self):
        mark = len(log_text())
        write_smtp(CLOSED_PORT)
        wait_log("Unable to send mail with present settings", mark, timeout=bound(40))
        log = log_text()[mark:]
        self.assertEqual(log.count("Can't connect to 127.0.0.1 - "), 2, log)  # once per attempt
        with open("/run/pdu/emailServiceState.txt") as f:
            self.assertEqual(f.read(), "0\n0\n\n")
        n = len(mails())
        queue("send", "Extdev report", "held")
        settle(3)
        self.assertEqual(len(mails()), n, "nothing is sent while mail does not work")
        write_smtp(STARTTLS_PORT)
        i, m = wait_mail("Status report", n)
        wait_mail("Extdev report", i + 1)

    def test_6b_a_silent_server_holds_no_settings_change_and_no_stop(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        try:
            mark, n = len(log_text()), len(mails())
            write_smtp(silent.getsockname()[1], address2="second@example.com")
            wait_log("Applying new settings", mark)
            # The status report's session waits for a greeting that never comes
            # (maild's settle time first); a notification queues behind it.
            conn, _ = wait_for(lambda: silent.accept(), bound(40), "maild's session at the silent server")
            queue("send", "Inputs report", "behind a silent server")
            mark = len(log_text())
            write_smtp(STARTTLS_PORT)
            # Taken up at once, not after the session's time.
            wait_log("Applying new settings", mark, timeout=bound(5))
            i, m = wait_mail("Status report", n)
            conn.close()
            # A stop in the middle of a silent session ends it at once too.
            write_smtp(silent.getsockname()[1])
            wait_for(lambda: silent.accept(), bound(40), "maild's session at the silent server again")
            mark = len(log_text())
            start = time.monotonic()
            self.assertEqual(maild.stop(timeout=bound(5)), 0)
            self.assertLess(time.monotonic() - start, bound(5))
            wait_log("Finished", mark)
        finally:
            silent.close()
            write_smtp(STARTTLS_PORT)
        n = len(mails())
        maild.start()
        wait_mail("Status report", n)

    def test_7_stops_on_sigint(self):
        mark = len(log_text())
        self.assertEqual(maild.stop(), 0)
        wait_log("Finished", mark)


if __name__ == "__main__":
    unittest.main()

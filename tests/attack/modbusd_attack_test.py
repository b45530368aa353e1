"""An outside party against modbusd's Modbus TCP server: idle connections
that fill its connection table, and a burst of clients connecting together.
Neither keeps another client from its answer."""
import select
import socket
import struct
import subprocess
import threading
import time
import unittest

from modbuskit import Service, factory, log_text, relays_queue, reportfixture, wait_log, write_modbus_settings
from e2ekit import bound, wait_for  # noqa: E402

PORT = 502
TABLE = 32  # modbusd's connection table
HELD_AT_MOST = 64 * 1024  # replies a client that reads none has waiting in modbusd's socket
modbusd = Service(["modbusd"])


def setUpModule():
    factory()
    relays_queue()
    reportfixture({"report": "relays", "num": 1, "pdu": [{"name": "PDU", "loads": [{"name": "O1", "isOn": 1}]}]},
                  {"report": "inputs"}, {"report": "guard"}, {"report": "extdev"})
    write_modbus_settings(tcp=True, port=PORT)
    modbusd.start()
    wait_log("Modbus TCP server started")


def tearDownModule():
    assert modbusd.stop() == 0


def request(tid):
    """Reads input register 0 (the own unit's outlet count)."""
    return struct.pack(">HHHBBHH", tid, 0, 6, 1, 4, 0, 1)


def answer(tid):
    return struct.pack(">HHHBBBH", tid, 0, 5, 1, 4, 2, 1)


def exchange(tid, timeout=bound(30)):
    """Connects, asks and reads the whole answer (b"" when the server closed)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(request(tid))
        got = b""
        while len(got) < len(answer(tid)):
            chunk = s.recv(64)
            if not chunk:
                break
            got += chunk
        return got


class Attack(unittest.TestCase):
    def test_idle_clients_give_way_to_a_new_one(self):
        mark = len(log_text())
        idle = []
        try:
            for _ in range(TABLE + 8):
                idle.append(socket.create_connection(("127.0.0.1", PORT), timeout=bound(30)))
            start = time.monotonic()
            self.assertEqual(exchange(1), answer(1), "a new client among 40 idle ones")
            print("answer to a new client during %d idle clients: %.3f s" % (len(idle), time.monotonic() - start))
            # The oldest idle ones were closed to make room; the newest are still served.
            idle[0].settimeout(bound(30))
            self.assertEqual(idle[0].recv(16), b"", "the oldest idle client is closed")
            idle[-1].sendall(request(2))
            idle[-1].settimeout(bound(30))
            self.assertEqual(idle[-1].recv(16), answer(2))
        finally:
            for s in idle:
                s.close()
        self.assertIn("closing the longest idle one", log_text()[mark:])
        self.assertIsNone(modbusd.proc.poll(), "the service runs on")

    def test_clients_connecting_together_are_all_served(self):
        listen = subprocess.run(["ss", "-Hltn", "sport", "=", ":%d" % PORT], capture_output=True, text=True).stdout.split()
        self.assertGreaterEqual(int(listen[2]), TABLE, "the listener's backlog: %s" % listen)
        results = {}

        def client(i):
            try:
                results[i] = exchange(100 + i)
            except OSError as e:
                results[i] = e

        for burst in (8, 16, TABLE):
            with self.subTest(clients=burst):
                results.clear()
                threads = [threading.Thread(target=client, args=(i,)) for i in range(burst)]
                start = time.monotonic()
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                print("%d clients connecting together, all answered in %.3f s" % (burst, time.monotonic() - start))
                self.assertEqual(results, {i: answer(100 + i) for i in range(burst)})
        self.assertIsNone(modbusd.proc.poll(), "the service runs on")

    def test_a_client_that_reads_no_answer_has_little_held_for_it(self):
        """Requests back to back, no answer read: the service holds no more
        for the client than a small socket buffer, then drops it."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.connect(("127.0.0.1", PORT))
        local = "127.0.0.1:%d" % s.getsockname()[1]
        held = [0]

        def served():
            # modbusd's side of the connection: the replies it holds.
            fields = subprocess.run(["ss", "-Htn", "state", "established", "dst", local], capture_output=True,
                                    text=True).stdout.split()
            if len(fields) < 2:
                return True
            held[0] = max(held[0], int(fields[1]))
            return False

        try:
            s.setblocking(False)
            burst = b"".join(request(n) for n in range(20000))
            sent = 0
            while sent < len(burst) and not served() and held[0] <= HELD_AT_MOST:
                try:
                    sent += s.send(burst[sent:])
                except BlockingIOError:
                    select.select([], [s], [], 0.05)
                except OSError:
                    break
            self.assertLessEqual(held[0], HELD_AT_MOST)
            wait_for(served, bound(30), "modbusd drops the client that takes no reply")
        finally:
            s.close()
        print("replies held for a client that reads none: %d bytes at most" % held[0])
        self.assertLessEqual(held[0], HELD_AT_MOST)
        self.assertIsNone(modbusd.proc.poll(), "the service runs on")

    def test_clients_that_read_a_little_now_and_then_give_way(self):
        """A full table of clients that send requests back to back and read
        a little of the replies now and then (each read gives its reply
        room, so none is dropped for a reply not taken) still takes a new
        master."""
        stop = threading.Event()
        burst = b"".join(request(n) for n in range(4000))
        clients = []

        def trickle(s):
            sent = 0
            while not stop.is_set():
                try:
                    sent += s.send(burst[sent % len(burst):])
                except BlockingIOError:
                    pass
                except OSError:
                    return
                try:
                    if not s.recv(1024):
                        return
                except BlockingIOError:
                    pass
                except OSError:
                    return
                stop.wait(0.3)

        def backlogged():
            # modbusd's side of each: hundreds of replies not read (its
            # socket full: small replies cost more room than their bytes).
            out = subprocess.run(["ss", "-Htn", "state", "established", "sport", "=", ":%d" % PORT],
                                 capture_output=True, text=True).stdout
            return sum(1 for line in out.splitlines() if int(line.split()[1]) >= 4096) >= TABLE

        threads = []
        try:
            for _ in range(TABLE):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
                s.connect(("127.0.0.1", PORT))
                s.setblocking(False)
                clients.append(s)
                threads.append(threading.Thread(target=trickle, args=(s,), daemon=True))
            for t in threads:
                t.start()
            wait_for(backlogged, bound(30), "a table of clients with replies waiting")
            self.assertEqual(exchange(7), answer(7), "a new master among them")
        finally:
            stop.set()
            for t in threads:
                t.join(bound(10))
            for s in clients:
                s.close()
        self.assertIsNone(modbusd.proc.poll(), "the service runs on")

    def test_an_address_holding_the_table_gives_way_before_a_master_that_connected(self):
        """One address holds all places but one with clients served and
        idle, and connects again and again; a master of another address that
        connected in between and sends its request a moment later is
        answered: the address that holds the most places gives way first."""
        def connect(source):
            s = socket.socket()
            s.bind((source, 0))
            s.settimeout(bound(30))
            s.connect(("127.0.0.1", PORT))
            return s

        def ask(s, tid):
            s.sendall(request(tid))
            got = b""
            while len(got) < len(answer(tid)):
                chunk = s.recv(64)
                if not chunk:
                    break
                got += chunk
            return got

        held = []
        try:
            for n in range(TABLE - 1):
                held.append(connect("127.0.0.2"))
                self.assertEqual(ask(held[-1], 200 + n), answer(200 + n))
            master = connect("127.0.0.3")
            held.append(connect("127.0.0.2"))
            # Answered: its coming was weighed against the full table.
            self.assertEqual(ask(held[-1], 250), answer(250))
            self.assertEqual(ask(master, 251), answer(251), "the master that connected before it")
            master.close()
        finally:
            for s in held:
                s.close()
        self.assertIsNone(modbusd.proc.poll(), "the service runs on")


if __name__ == "__main__":
    unittest.main()

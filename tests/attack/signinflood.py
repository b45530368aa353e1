"""Loops of wrong-password sign-ins against webd (or of an account's right
password), each loop from an address of its own, each as fast as webd
answers it: a new connection per attempt, as a scripted guesser makes them. They run on asyncio in processes of their
own (a few hundred loops each), so that the caller's own requests never wait
for them behind one interpreter lock.

IPv6 sources need the network they are in made local first (local_network);
a source is then bound with IPV6_FREEBIND. With tls, the loops (and the
helpers below) go to the HTTPS server (port 443, its certificate taken as
it is). With strangers, every attempt comes from an address never seen
before (stranger()), as from a flood of many hosts."""
import asyncio
import concurrent.futures
import http.client
import multiprocessing
import socket
import ssl
import subprocess
import time

IPV6_FREEBIND = 78
# Kinds of answers: a status, None for a connection closed (or refused)
# without one, and "other" for any other status.
KINDS = (200, 403, 429, 503, None, "other")


def local_network(prefix):
    """Makes every address of an IPv6 network (e.g. "fd00:54::/64") local,
    so that sources in it can be bound."""
    subprocess.run(["ip", "-6", "route", "add", "local", prefix, "dev", "lo"], check=True)


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def _status(reply):
    if not reply.startswith(b"HTTP/1."):
        return None
    try:
        return int(reply.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return "other"


class Flood:
    """The loops; a context manager that starts and stops them."""

    PER_PROCESS = 250

    def __init__(self, sources, login="admin", timeout=30, tls=False, strangers=None, password=None):
        self.sources = list(sources)
        self.strangers = strangers  # the first octet of the strangers' addresses, or None
        self.login = login
        self.password = password  # the account's own (right-password loops); None: a wrong one each time
        self.tls = tls
        self.port = 443 if tls else 80
        self.timeout = timeout
        self.stopping = multiprocessing.Event()
        self.counts = multiprocessing.Array("q", len(KINDS))
        self.answered = multiprocessing.Array("b", len(self.sources))
        self.failed = multiprocessing.Array("b", len(self.sources))  # the login stack refused the loop's password
        self.procs = [multiprocessing.Process(target=self._run, daemon=True,
                                              args=(range(i, min(i + self.PER_PROCESS, len(self.sources))),))
                      for i in range(0, len(self.sources), self.PER_PROCESS)]

    def start(self):
        for p in self.procs:
            p.start()
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopping.set()
        for p in self.procs:
            p.join()

    def count(self, kind):
        return self.counts[KINDS.index(kind)]

    def summary(self):
        return dict(zip(KINDS, self.counts))

    def all_answered(self):
        """Every loop has had an answer with a status."""
        return all(self.answered)

    def all_failed(self):
        """The login stack has refused a password of every loop: each loop's
        address has a record of failures."""
        return all(self.failed)

    # In the loops' process.

    def _run(self, indexes):
        self._context = tls_context() if self.tls else None
        asyncio.run(self._main(indexes))

    async def _main(self, indexes):
        local = [0] * len(KINDS)

        async def flush():
            while True:
                await asyncio.sleep(0.2)
                with self.counts.get_lock():
                    for k, n in enumerate(local):
                        self.counts[k] += n
                local[:] = [0] * len(KINDS)
                if self.stopping.is_set():
                    return

        async def loop(i):
            tries = 0
            while not self.stopping.is_set():
                tries += 1
                source = self.sources[i] if self.strangers is None else stranger(
                    (tries - 1) * len(self.sources) + i, self.strangers)
                kind = await self._attempt(source, self.password or "wrong-%d-%d" % (i, tries))
                if kind is not None:
                    self.answered[i] = 1
                if kind == 403:
                    self.failed[i] = 1
                local[KINDS.index(kind if kind in KINDS else "other")] += 1
                if kind is None:
                    await asyncio.sleep(0.01)  # a refused connect comes back at once

        await asyncio.gather(flush(), *(loop(i) for i in indexes))

    async def _attempt(self, source, password):
        body = ("login=%s&password=%s" % (self.login, password)).encode()
        request = (b"POST /auth.fcgi HTTP/1.1\r\nHost: pdu\r\nConnection: close\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        v6 = ":" in source
        sock = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        loop = asyncio.get_running_loop()
        writer = None
        try:
            if v6:
                sock.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
            sock.bind((source, 0))
            reply = b""

            async def exchange():
                nonlocal reply, writer
                await loop.sock_connect(sock, ("::1" if v6 else "127.0.0.1", self.port))
                if self.tls:
                    reader, writer = await asyncio.open_connection(sock=sock, ssl=self._context,
                                                                   server_hostname="pdu")
                    writer.write(request)
                    while len(reply) < 32:
                        got = await reader.read(4096)
                        if not got:
                            break
                        reply += got
                    return
                await loop.sock_sendall(sock, request)
                while len(reply) < 32:
                    got = await loop.sock_recv(sock, 4096)
                    if not got:
                        break
                    reply += got

            await asyncio.wait_for(exchange(), self.timeout)
            return _status(reply)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            return None
        finally:
            if writer is not None:
                writer.transport.abort()
            sock.close()


def _connection(source, timeout, tls):
    host = "::1" if ":" in source else "127.0.0.1"
    if tls:
        return http.client.HTTPSConnection(host, 443, timeout=timeout, source_address=(source, 0),
                                           context=tls_context())
    return http.client.HTTPConnection(host, 80, timeout=timeout, source_address=(source, 0))


def sign_in(source, login, password, timeout, tls=False, form=False):
    """POST /auth.fcgi (with form, the browser's form /signin.fcgi) on a new
    connection from source: (status, headers, body, seconds); status None
    when the connection failed, 200 for the form's signed in (303 with the
    session's cookie)."""
    started = time.monotonic()
    conn = _connection(source, timeout, tls)
    try:
        conn.request("POST", "/signin.fcgi" if form else "/auth.fcgi", body="login=%s&password=%s" % (login, password),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        reply = conn.getresponse()
        body = reply.read().decode(errors="replace")
        headers = dict((k.lower(), v) for k, v in reply.getheaders())
        status = reply.status
        if form and status == 303 and "jwt=" in (reply.getheader("set-cookie") or ""):
            status = 200
        return status, headers, body, time.monotonic() - started
    except (OSError, http.client.HTTPException) as e:
        return None, {}, repr(e), time.monotonic() - started
    finally:
        conn.close()


# The server's own answers, which check no password: busy (or given up at
# the route's limit), or the connection closed without an answer.
SERVERS_OWN = (503, None)


def until_checked(source, login, password, want, timeout, tls=False):
    """Signs in from source until the login stack answers, for up to timeout
    seconds: sent again only while the server answers on its own (busy,
    closed); the login stack's answer must be want (200, or 403 for a refused
    password). The tries it took."""
    deadline = time.monotonic() + timeout
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        status, _, body, _ = sign_in(source, login, password, timeout, tls)
        if status == want:
            return tries
        if status not in SERVERS_OWN:
            raise AssertionError("%s for %s from %s, not %s: %s" % (status, login, source, want, body[:200]))
        time.sleep(0.05)
    raise AssertionError("no %s for %s from %s in %g s" % (want, login, source, timeout))


def fail_each(sources, login, timeout, tls=False, workers=8, password="wrong-first", want=403):
    """Gives the address of each source a record of a failed sign-in, as a
    flood's loops have once they have guessed for a while (or, with the
    account's right password and want 200, a sign-in that succeeded): a
    sign-in from each, a few addresses at a time, each sent again until the
    login stack answers it, for up to timeout seconds an address."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        list(pool.map(lambda source: until_checked(source, login, password, want, timeout, tls), sources))


class KeptAlive:
    """A signed-in user's page on one kept-alive connection from source, as a
    browser keeps it: GET path with the session's cookie. webd may close the
    connection while it waits between requests (its idle limit, or the place
    given to a newcomer of a full table); a request on a reused connection
    that ends so, before any byte of an answer, is sent once more on a new
    connection, as browsers do. Only a failure then, or an answer other than
    200, fails the page."""

    # How a reused connection that webd closed meanwhile ends a request.
    CLOSED_WHILE_IDLE = (ConnectionResetError, BrokenPipeError, ConnectionAbortedError, ssl.SSLEOFError,
                         ssl.SSLZeroReturnError)

    def __init__(self, source, token, timeout, path="/mon.fcgi", tls=False):
        self.source, self.token, self.timeout, self.path, self.tls = source, token, timeout, path, tls
        self.conn = None
        self.failures = []
        self.reopened = 0  # requests sent again on a new connection

    def _request(self):
        """(status, None) or (None, the error); a failed connection is dropped."""
        if self.conn is None:
            self.conn = _connection(self.source, self.timeout, self.tls)
        try:
            self.conn.request("GET", self.path, headers={"Cookie": "jwt=" + self.token})
            reply = self.conn.getresponse()
            reply.read()
            return reply.status, None
        except (OSError, http.client.HTTPException) as e:
            self.conn.close()
            self.conn = None
            return None, e

    def get(self):
        """(status or None, seconds)."""
        started = time.monotonic()
        reused = self.conn is not None
        status, error = self._request()
        if status is None and reused and isinstance(error, self.CLOSED_WHILE_IDLE):
            self.reopened += 1
            status, error = self._request()
        if status is None:
            self.failures.append(repr(error))
        elif status != 200:
            self.failures.append(status)
        return status, time.monotonic() - started

    def close(self):
        if self.conn is not None:
            self.conn.close()


def addresses_v4(count, base="127.1"):
    """count distinct loopback addresses under base (a /16)."""
    return ["%s.%d.%d" % (base, 1 + n // 250, 1 + n % 250) for n in range(count)]


def stranger(n, first=100):
    """The n-th of a run of addresses that nothing else uses: 127.<first...>.x.y."""
    return "127.%d.%d.%d" % (first + n // 62500, 1 + n // 250 % 250, 1 + n % 250)


def addresses_v6(count, network="fd00:54::"):
    """count distinct addresses of one /64."""
    return ["%s%x:%x" % (network, 1 + n // 0xffff, 1 + n % 0xffff) for n in range(count)]


def descriptors(pid):
    """The descriptors a process holds now (None once it has gone)."""
    import os
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


class DescriptorWatch:
    """Samples a process's descriptor count in the background until stopped:
    the most seen."""

    def __init__(self, pid, period=0.05):
        import threading
        self.pid = pid
        self.period = period
        self.most = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        while not self._stop.is_set():
            n = descriptors(self.pid)
            if n is not None:
                self.most = max(self.most, n)
            time.sleep(self.period)

"""Fixtures for alarm_server's HTTP server: requests with chosen headers,
the event stream read in a thread, and the server started with --http on a
port of its own beside the board's."""

import base64
import http.client
import json
import os
import socket
import tempfile
import threading
import time

from harness import (ServerFixture, TcpClient, TimedLines, connect_tcp, free_port, hang_up,
                     wait_until)

LONG = 30  # seconds for any one event on a loaded, sanitized or emulated run


def basic(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": f"Basic {token}"}


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.body[:300]!r})"


def request(port, method, path, body=None, headers=None, host=None, timeout=LONG):
    """One request on a connection of its own. headers may set Host (then
    that value is sent) and any other header; a body given as a dict is
    sent as JSON with Content-Type application/json unless headers say
    otherwise."""
    headers = dict(headers or {})
    if isinstance(body, dict):
        body = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        body = body.encode()
    conn = http.client.HTTPConnection(host or "127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host="Host" in headers,
                        skip_accept_encoding=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        return Reply(response.status, dict(response.getheaders()), response.read())
    finally:
        conn.close()


def post(port, command, value=None, **kw):
    return request(port, "POST", f"/api/{command}", {} if value is None else {"value": value},
                   **kw)


def state(port, **kw):
    reply = request(port, "GET", "/api/state", **kw)
    assert reply.status == 200, reply
    return reply.json()


class Events:
    """GET /api/events, its state events parsed as they arrive."""

    def __init__(self, port, headers=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=LONG)
        head = f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        for name, value in (headers or {}).items():
            head += f"{name}: {value}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        self.raw = b""
        self.states = []  # (time.monotonic(), state)
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        try:
            while True:
                data = self.sock.recv(65536)
                if not data:
                    return
                now = time.monotonic()
                with self._lock:
                    self.raw += data
                buffer += data
                # Chunked: every "data: " line of the stream is one whole state.
                while b"\n\n" in buffer:
                    event, buffer = buffer.split(b"\n\n", 1)
                    for line in event.split(b"\n"):
                        if line.startswith(b"data: "):
                            with self._lock:
                                self.states.append((now, json.loads(line[6:])))
        except (OSError, ValueError):
            return

    def wait(self, predicate, timeout=LONG, since=0):
        def found():
            with self._lock:
                for at, s in self.states[since:]:
                    if predicate(s):
                        return at, s
            return None
        return wait_until(found, timeout)

    def count(self):
        with self._lock:
            return len(self.states)

    def close(self):
        hang_up(self.sock)


class TimedBoard(TcpClient):
    """The test board, keeping each line's arrival time."""

    def __init__(self, port):
        sock = connect_tcp(port, LONG)
        sock.settimeout(None)
        self.sock = sock
        self.timed = TimedLines(sock)
        self.received = self.timed.collector

    def gaps(self, since):
        """The seconds between the lines that came from since (time.time()) on."""
        times = [t for t, _ in self.timed.lines() if t >= since]
        return [b - a for a, b in zip(times, times[1:])]


class HttpFixture(ServerFixture):
    """alarm_server with --http on a free loopback port, a board and a clock
    device."""

    def setUp(self):
        super().setUp()
        tmp = tempfile.TemporaryDirectory(prefix="http-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def start_http(self, extra=(), faketime=None, env=None, address="127.0.0.1", board=None):
        self.http_port = free_port()
        self.clock = self.device()
        self.port = free_port()
        args = [f"--http={address}:{self.http_port}", *extra, str(self.port)]
        full_env = {"TZ": "UTC"}
        full_env.update(env or {})
        self.server = self.start_server(self.port, args=args, env=full_env, faketime=faketime)
        self.board = self.board_up(self.server, self.port, LONG, board)
        conn = self.clock.wait_connection(timeout=LONG)
        self.assertIsNotNone(conn)
        self.clock_conn, self.clock_feed = conn
        return self.server

    def password_file(self, password):
        path = os.path.join(self.dir, "password")
        with open(path, "w") as f:
            f.write(password + "\n")
        os.chmod(path, 0o600)
        return path

"""alarm_server --http under load: slow clients sending a byte a second
and a flood of GET /api/state leave the board its one line a second, the
slow ones are cut off, the connections are bounded, and the server's memory
stays flat."""

import os
import socket
import threading
import time
import unittest

import procfs
from harness import EMULATOR, wait_until
from httplib import LONG, HttpFixture, TimedBoard, request, state

SLOW_CLIENTS = 100


def slow_client(port, stop, cut):
    """Sends a request's head one byte a second until the server ends the
    connection (cut is set then) or stop is set."""
    head = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Padding: {'x' * 200}\r\n"
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=LONG)
    except OSError:
        cut.set()
        return
    sock.settimeout(1.0)
    try:
        for byte in head.encode():
            if stop.is_set():
                return
            sock.sendall(bytes([byte]))
            try:
                if sock.recv(1) == b"":
                    cut.set()
                    return
            except socket.timeout:
                pass
    except OSError:
        cut.set()
    finally:
        sock.close()


class Load(HttpFixture):
    def flood(self, seconds):
        """GET /api/state as fast as one client can for a while: (answered, failed)."""
        answered = failed = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                if request(self.http_port, "GET", "/api/state", timeout=5).status == 200:
                    answered += 1
                else:
                    failed += 1
            except OSError:
                failed += 1
        return answered, failed

    def test_slow_clients_and_a_flood_leave_the_board_its_seconds(self):
        self.start_http(["--alarm=06:45"], board=lambda: self.track(TimedBoard(self.port)))
        # Warm up: the threads and buffers a flood needs, then the memory to compare.
        self.flood(2)
        before_kib = procfs.rss_kib(self.server.pid)
        started = time.time()

        stop = threading.Event()
        self.addCleanup(stop.set)
        cuts = [threading.Event() for _ in range(SLOW_CLIENTS)]
        threads = [threading.Thread(target=slow_client, args=(self.http_port, stop, cut),
                                    daemon=True) for cut in cuts]
        for t in threads:
            t.start()
        answered, failed = self.flood(15)
        # None of the slow clients holds its connection past the request's time limit.
        self.assertTrue(wait_until(lambda: all(c.is_set() for c in cuts), LONG),
                        f"{sum(not c.is_set() for c in cuts)} slow clients still connected")
        self.assertGreater(answered, 0, f"{failed} failed")
        after_flood = self.flood(3)
        self.assertGreater(after_flood[0], 0, after_flood)
        stop.set()

        # Each wall-clock second has its line: the board's line leaves just
        # after its second begins, so a pass held up by the load by less than
        # a second still lands in its second, and one held up longer leaves
        # a second without.
        seconds = {int(t) for t, _ in self.board.timed.lines() if t >= started}
        self.assertGreater(len(seconds), 15, self.board.timed.lines()[-5:])
        missing = sorted(set(range(min(seconds), max(seconds) + 1)) - seconds)
        self.assertEqual(missing, [], sorted(self.board.gaps(started))[-5:])
        # Flat memory: the second flood and the slow clients kept nothing. Under
        # a sanitizer the figure is its own (ASan keeps freed memory in a
        # quarantine of 256 MiB; its leak check runs at the end instead), and
        # under an emulator it is the emulator's: qemu-user keeps some 170 KiB
        # of its own for every thread that has ended (the server runs one a
        # connection), while the program's own address space stays flat.
        after_kib = procfs.rss_kib(self.server.pid)
        if not os.environ.get("SANITIZER_BUILD") and not EMULATOR:
            self.assertLess(after_kib - before_kib, 2048, (before_kib, after_kib))
        self.assertEqual(state(self.http_port)["alarm"], "06:45")

    def test_connections_bounded_and_idle_ones_closed(self):
        self.start_http(["--alarm=06:45"])
        idle = []
        for _ in range(40):
            try:
                idle.append(socket.create_connection(("127.0.0.1", self.http_port), timeout=5))
            except OSError:
                pass
        for sock in idle:
            self.addCleanup(sock.close)

        def closed():
            count = 0
            for sock in idle:
                sock.settimeout(0.01)
                try:
                    if sock.recv(1) == b"":
                        count += 1
                except socket.timeout:
                    pass
                except OSError:
                    count += 1
            return count
        # The server holds at most 16 of them and closes the others at once ...
        self.assertTrue(wait_until(lambda: closed() >= len(idle) - 16, LONG), closed())
        self.assertLess(closed(), len(idle))
        # ... and the idle ones after 10 s; then it serves again.
        self.assertTrue(wait_until(lambda: closed() == len(idle), 10 + LONG, interval=0.5))
        self.assertEqual(request(self.http_port, "GET", "/api/state").status, 200)


if __name__ == "__main__":
    unittest.main()

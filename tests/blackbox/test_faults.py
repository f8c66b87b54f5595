"""Faults around the real programs: peers that close, vanish, stop reading,
send noise or flood. Each case checks that the program survives, that its
other duties go on, and that nothing it promises to deliver is lost."""

import contextlib
import os
import random
import signal
import subprocess
import socket
import threading
import time
import unittest

import procfs
from harness import (ALARM_SERVER, ALL_OFF, BT_BRIDGE, BUTTON_WORD, DEVICE_ADDRESS, IDLE_CPU_LIMIT, PASSWORD,
                     BridgeFixture, Collector, ProgramTest, ServerFixture, TcpClient, TcpServer,
                     clock_lines, command_lines, faketime_env, free_port, hang_up, login_line,
                     wait_until)

MORNING = 1772694249  # 2026-03-05 07:04:09 UTC


def borrow_or_skip(test, pid, match):
    try:
        sock, fd = procfs.find_socket(pid, match)
    except procfs.BorrowError as e:
        test.skipTest(f"can't look into the program's sockets here: {e}")
    test.assertIsNotNone(sock, "socket not found in the program")
    test.addCleanup(sock.close)
    return sock, fd


@contextlib.contextmanager
def fresh_row(test):
    """One row of a table: whatever it started is cleaned up afterwards,
    pass or fail, and the next row starts afresh."""
    try:
        yield
    finally:
        test.doCleanups()
        test.setUp()


def printable_bytes(n, seed):
    table = bytes(b"abcdefghijklmnopqrstuvwxyz0123456789 \n"[i % 38] for i in range(256))
    return random.Random(seed).randbytes(n).translate(table)


class BoardNoise(ServerFixture):
    """What the board sends that is not the button word: the watcher must
    drop it, survive it, and still recognise the word afterwards."""

    @staticmethod
    def random_without_b(n):
        # Every chunk that starts with 'B' could be a prefix of the word; none
        # of these can.
        data = bytearray(random.Random(7).randbytes(n))
        return bytes(b if b != ord("B") else ord("b") for b in data)

    ROWS = [
        ("a megabyte of random bytes", [random_without_b(1 << 20)], False),
        ("64 KiB of NUL bytes", [b"\0" * 65536], False),
        ("the word with a line feed", [b"BUTTON_PRESSED\n"], False),
        ("the word in lower case", [b"button_pressed"], False),
        ("the word split over two reads", [b"BUTTON", b"_PRESSED"], True),
        ("the word, a NUL and noise", [b"BUTTON_PRESSED\0" + b"\xff" * 80], True),
    ]

    def acknowledged(self, since):
        return ALL_OFF in command_lines(self.board.received.data[since:])

    def test_rows(self):
        for what, chunks, acknowledges in self.ROWS:
            with self.subTest(what), fresh_row(self):
                self.start()
                self.assertTrue(self.board.received.wait_for(b"LED@1@"))  # ringing
                since = len(self.board.received.data)
                for chunk in chunks:
                    self.board.send(chunk)
                    time.sleep(0.3)  # separate reads
                if acknowledges:
                    self.assertTrue(wait_until(lambda: self.acknowledged(since), 3))
                else:
                    time.sleep(1.5)
                    self.assertFalse(self.acknowledged(since), "noise acknowledged the alarm")
                    self.assertTrue(self.server.running())
                    self.assertClockFeedGoesOn(seconds=1.5, at_least=1)
                    since = len(self.board.received.data)
                    self.board.send(BUTTON_WORD)
                    self.assertTrue(wait_until(lambda: self.acknowledged(since), 3),
                                    "the word after the noise was not recognised")
                self.assertBoardLinesGoOn()
                self.assertWellFormedBoardStream()
                self.assertNotIn(b"read error", self.server.stdout.data)


class BoardFlood(ServerFixture):
    def test_a_flood_is_taken_in_large_reads(self):
        # The watcher reads what has arrived in large reads, not a hundred
        # bytes at a time; the word right after the flood is still seen.
        self.start()
        self.assertTrue(self.board.received.wait_for(b"LED@1@"))  # the watcher runs
        flood = BoardNoise.random_without_b(4 << 20)
        calls, taken = procfs.read_counts(self.server.pid)
        self.board.send(flood)
        self.assertTrue(wait_until(
            lambda: procfs.read_counts(self.server.pid)[1] - taken >= len(flood), 60),
            "the server did not take the flood")
        calls_after, taken_after = procfs.read_counts(self.server.pid)
        per_read = (taken_after - taken) / (calls_after - calls)
        self.assertGreater(per_read, 1000, f"{per_read:.0f} bytes per read")
        since = len(self.board.received.data)
        self.board.send(BUTTON_WORD)
        self.assertTrue(wait_until(
            lambda: ALL_OFF in command_lines(self.board.received.data[since:]), 10))


class BoardGoesAway(ServerFixture):
    """The board closes, resets or never takes its greeting: the server goes
    on feeding the clock device and does not spin."""

    def close_normally(self):
        self.board.close()

    def reset(self):
        self.board.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        self.board.sock.close()

    def test_rows(self):
        for what, action in (("closes", self.close_normally), ("resets", self.reset)):
            with self.subTest(what), fresh_row(self):
                self.start()
                self.assertTrue(self.board.received.wait_for(b"LED@"))
                action()
                self.assertTrue(self.server.stdout.wait_for(
                    b"board disconnected; the clock feed goes on\n", timeout=5))
                self.assertTrue(self.server.running())
                self.assertClockFeedGoesOn()
                self.assertIdle()
                self.assertEqual(self.server.stdout.text().count("board disconnected"), 1)
                self.assertEqual(self.server.stderr.data, b"")

    def test_board_gone_before_its_greeting(self):
        # The greeting write hits a reset connection: no SIGPIPE, start-up goes on.
        def vanishing_board():
            s = socket.create_connection(("127.0.0.1", self.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            s.close()
            return None
        self.start(board=vanishing_board)
        self.assertTrue(self.server.stdout.wait_for(b"board disconnected; the clock feed goes on\n"))
        self.assertClockFeedGoesOn()
        self.assertIdle()
        self.assertTrue(self.server.running())


class BoardStopsReading(ServerFixture):
    def test_clock_feed_and_clock_go_on_while_the_board_thread_is_stuck(self):
        # Sped up 100 times, with the server's send buffer for the board made
        # small (through a borrowed copy of its socket), the board's
        # connection fills within seconds.
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        self.addCleanup(silent.close)

        def silent_board():
            silent.connect(("127.0.0.1", self.port))
            return silent
        self.start(faketime=faketime_env(MORNING, 100), board=silent_board)
        sock, _ = borrow_or_skip(self, self.server.pid, procfs.peer_is(silent.getsockname()))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1024)
        sent = lambda: self.server.stdout.text().count("msg:")
        # Stuck: the board thread's count of sent lines stops growing.
        last = -1
        deadline = time.monotonic() + 60
        while sent() != last and time.monotonic() < deadline:
            last = sent()
            time.sleep(1.0)
        self.assertEqual(sent(), last, "the board's connection never filled")
        self.assertGreater(last, 50)
        # Its other duties go on: the clock feed runs, and the main loop's
        # clock advances in what it sends.
        before = clock_lines(self.clock_feed.data)[-1]
        self.assertClockFeedGoesOn(seconds=2, at_least=20)
        self.assertNotEqual(clock_lines(self.clock_feed.data)[-1], before)
        self.assertEqual(sent(), last)
        # The board reads again: everything queued arrives intact and the
        # lines flow again.
        received = Collector(lambda: silent.recv(65536))
        self.assertTrue(wait_until(lambda: sent() > last + 20, 10), "the board thread stayed stuck")
        self.assertTrue(wait_until(lambda: len(command_lines(received.data)) >= last + 20, 10))
        self.assertWellFormedBoardStream(received.data)


class ClockDeviceFaults(ServerFixture):
    """The clock device goes away in several ways and comes back: the feed
    reconnects within about 5 s, and the board is served throughout."""

    def closes(self):
        hang_up(self.clock_conn)

    def shuts_its_reading_side(self):
        # Writes then fail with EPIPE: must not end the server by SIGPIPE.
        self.clock_conn.shutdown(socket.SHUT_RD)

    def test_rows(self):
        rows = [("closes its connection", self.closes, 0),
                ("stops reading for good (EPIPE)", self.shuts_its_reading_side, 0),
                ("is away for 7 s", self.closes, 7)]
        for what, action, away in rows:
            with self.subTest(what), fresh_row(self):
                self.start()
                self.assertTrue(self.clock_feed.wait_for(b"\n"))
                if away:
                    self.clock.close()
                action()
                self.assertTrue(self.server.stdout.wait_for(
                    f"clock device {DEVICE_ADDRESS} lost; reconnecting every 5 s\n".encode(),
                    timeout=5))
                self.assertBoardLinesGoOn()
                if away:
                    cpu = procfs.cpu_seconds(self.server.pid)
                    time.sleep(away)
                    used = procfs.cpu_seconds(self.server.pid) - cpu
                    self.assertLess(used, IDLE_CPU_LIMIT, f"{used:.2f} s of CPU while retrying")
                    self.assertNotIn(b" reconnected\n", self.server.stdout.data)
                    self.clock = self.device()
                    back = time.monotonic()
                conn = self.clock.wait_connection(0 if away else 1, timeout=7)
                self.assertIsNotNone(conn, "the feed did not reconnect")
                if away:
                    self.assertLess(time.monotonic() - back, 6)
                self.assertTrue(self.server.stdout.wait_for(
                    f"clock device {DEVICE_ADDRESS} reconnected\n".encode()))
                self.assertClockFeedGoesOn(conn[1])
                self.assertTrue(self.server.running())
                self.assertEqual(self.server.stderr.data, b"")

    def test_device_that_stops_reading_counts_as_lost(self):
        # The device accepts and never reads; with the server's send buffer
        # for it made small, a clock line soon can't go out. Within a few
        # seconds the device counts as lost: logged, its connection closed
        # (it sees what was queued, then the end) and a new one made.
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = self.device_path()
        silent.bind(path)
        silent.listen(2)
        self.addCleanup(silent.close)
        held = []

        def accept_all():
            while True:
                try:
                    held.append(silent.accept()[0])
                except OSError:
                    return
        threading.Thread(target=accept_all, daemon=True).start()
        self.addCleanup(lambda: [conn.close() for conn in held])
        self.port = free_port()
        self.server = self.start_server(self.port, env={"TZ": "UTC"})
        self.assertTrue(self.server.stdout.wait_for(b"listening"))
        self.board = self.connect_board(self.port)
        self.assertTrue(self.server.stdout.wait_for(b"bluetooth done\n"))
        self.assertTrue(wait_until(lambda: held, 3))
        sock, _ = borrow_or_skip(self, self.server.pid, procfs.peer_is(path))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1024)
        sock.close()  # a copy left open would keep the connection up
        lost = f"clock device {DEVICE_ADDRESS} lost; reconnecting every 5 s\n".encode()
        self.assertTrue(self.server.stdout.wait_for(lost, timeout=60),
                        "a clock device that stopped reading was never given up")
        self.assertBoardLinesGoOn(at_least=2)
        first = Collector(lambda: held[0].recv(65536))
        self.assertTrue(first.ended.wait(10), "the stuck connection was not closed")
        for line in clock_lines(first.data):
            self.assertRegex(line, rb"^\d{1,2}:\d{1,2}:\d{1,2}$")
        # Reconnected as any lost device; the new connection gets lines.
        self.assertTrue(wait_until(lambda: len(held) > 1, 10), "the feed did not reconnect")
        self.assertTrue(self.server.stdout.wait_for(
            f"clock device {DEVICE_ADDRESS} reconnected\n".encode()))
        second = Collector(lambda: held[1].recv(65536))
        self.assertTrue(wait_until(lambda: len(clock_lines(second.data)) >= 2, 5))
        self.assertEqual(self.server.stdout.text().count("lost; reconnecting"), 1)


class BridgeServerCloses(BridgeFixture):
    """The bridge's server closes at each stage; the bridge ends with status
    0, never through SIGPIPE, and the device sees its connection end."""

    def test_stages(self):
        for stage in ("before the login", "after the login", "while a line is in flight",
                      "while the device is sending"):
            with self.subTest(stage), fresh_row(self):
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                self.addCleanup(listener.close)
                self.start_relay(listener.getsockname()[1])
                listener.settimeout(5)
                conn, _ = listener.accept()
                if stage == "before the login":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                    conn.close()
                    _, dev = self.device_conn()
                else:
                    conn.settimeout(5)
                    login = conn.recv(100)
                    self.assertEqual(login, login_line(self.NAME, PASSWORD))
                    dev_sock, dev = self.device_conn()
                    if stage == "after the login":
                        conn.close()
                    elif stage == "while a line is in flight":
                        dev_sock.sendall(b"abc")
                        time.sleep(0.2)
                        conn.close()
                        time.sleep(0.2)
                        dev_sock.sendall(b"def\n")
                    else:
                        stop = threading.Event()

                        def chatter():
                            while not stop.is_set():
                                try:
                                    dev_sock.sendall(b"t=21.5\n")
                                except OSError:
                                    return
                                time.sleep(0.05)
                        threading.Thread(target=chatter, daemon=True).start()
                        self.addCleanup(stop.set)
                        time.sleep(0.3)
                        conn.close()
                self.assertEndsCleanly()
                self.assertTrue(dev.ended.wait(3), "the device connection stayed open")
                if stage == "while a line is in flight":
                    self.assertIn(b"ARD:abcdef\n", self.bridge.stdout.data)


class BridgeDeviceFaults(BridgeFixture):
    def setUp(self):
        super().setUp()
        self.srv = self.track(TcpServer())
        self.start_relay(self.srv.port)
        self.server_conn, self.from_bridge = self.srv.wait_connection()
        self.dev_sock, self.to_device = self.device_conn()
        self.assertTrue(self.from_bridge.wait_for(b"]"))

    def test_device_closes_with_a_partial_line(self):
        self.dev_sock.sendall(b"half a li")
        time.sleep(0.2)
        hang_up(self.dev_sock)
        self.assertEndsCleanly()
        self.assertEqual(self.from_bridge.data, login_line(self.NAME, PASSWORD))
        self.assertNotIn(b"ARD:", self.bridge.stdout.data)

    def test_device_closes_after_a_line_and_the_start_of_the_next(self):
        # The complete line in the read goes out at once and is not lost
        # with the partial one behind it.
        self.dev_sock.sendall(b"alarm ack\nte")
        self.assertTrue(self.from_bridge.wait_for(b"alarm ack\n"))
        hang_up(self.dev_sock)
        self.assertEndsCleanly()
        self.assertEqual(self.from_bridge.data, b"[kitchen:ABCDEF]alarm ack\n")
        self.assertEqual(self.bridge.stdout.text(),
                         f"connect ok\ndevice {DEVICE_ADDRESS} (RFCOMM channel 1)\nARD:alarm ack\n")

    def test_nul_cut_keeps_lines_apart(self):
        self.dev_sock.sendall(b"AB\0CD\n")
        self.assertTrue(self.bridge.stdout.wait_for(b"ARD:AB\n"))
        self.dev_sock.sendall(b"EF\n")
        self.assertTrue(self.from_bridge.wait_for(b"EF\n"))
        self.assertEqual(self.from_bridge.data, b"[kitchen:ABCDEF]AB\nEF\n")

    def test_device_stops_reading_writes_fail_quietly(self):
        # The device's reading side is shut: the bridge's writes to it fail
        # with EPIPE; it must neither die of SIGPIPE nor confirm the chunk,
        # and lines from the device still reach the server.
        self.dev_sock.shutdown(socket.SHUT_RD)
        self.server_conn.sendall(b"ON\n")
        self.assertTrue(self.bridge.stdout.wait_for(b"SRV:ON\n"))
        time.sleep(0.3)
        self.assertNotIn(b"write ok", self.bridge.stdout.data)
        self.dev_sock.sendall(b"still here\n")
        self.assertTrue(self.from_bridge.wait_for(b"still here\n"))
        self.assertTrue(self.bridge.running())


class Floods(BridgeFixture):
    """A peer that sends faster than the other side reads: the relay holds
    back instead of dropping, and every byte arrives in order."""

    def raw_server(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(5)
        self.addCleanup(listener.close)
        return listener

    def test_device_floods_a_server_that_reads_late(self):
        listener = self.raw_server()
        self.start_relay(listener.getsockname()[1])
        conn, _ = listener.accept()
        self.addCleanup(conn.close)
        dev_sock, _ = self.device_conn()
        # More than all the buffers on the way hold, so the bridge must wait.
        lines = b"".join(b"%07d the quick brown fox\n" % i for i in range(200000))  # 5.6 MB
        sender = threading.Thread(target=dev_sock.sendall, args=(lines,), daemon=True)
        sender.start()
        time.sleep(2)  # the server does not read yet
        self.assertTrue(sender.is_alive(), "no back-pressure: where did the bytes go?")
        received = Collector(lambda: conn.recv(65536))
        sender.join(120)
        self.assertFalse(sender.is_alive(), "the bridge stopped taking the device's bytes")
        expected = login_line(self.NAME, PASSWORD) + lines
        self.assertTrue(received.wait_len(len(expected), timeout=60))
        self.assertEqual(received.data, expected)
        self.assertTrue(self.bridge.running())
        print(f"device to server: {len(lines)} bytes relayed without loss", flush=True)

    def test_server_floods_a_device_that_reads_late(self):
        srv = self.track(TcpServer())
        path = self.device_path()
        dev_listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dev_listener.bind(path)
        dev_listener.listen(1)
        dev_listener.settimeout(5)
        self.addCleanup(dev_listener.close)
        self.bridge = self.start_bridge(["127.0.0.1", str(srv.port), self.NAME])
        dev_sock, _ = dev_listener.accept()
        self.addCleanup(dev_sock.close)
        server_conn, _ = srv.wait_connection()
        data = printable_bytes(12 << 20, seed=3)
        sender = threading.Thread(target=server_conn.sendall, args=(data,), daemon=True)
        sender.start()
        time.sleep(2)  # the device does not read yet
        self.assertTrue(sender.is_alive(), "no back-pressure: where did the bytes go?")
        received = Collector(lambda: dev_sock.recv(65536))
        self.assertTrue(received.wait_len(len(data), timeout=60))
        self.assertEqual(received.data, data)
        self.assertTrue(self.bridge.running())
        print(f"server to device: {len(data)} bytes relayed without loss", flush=True)


class ListenerFails(ProgramTest):
    """The listening socket fails under the thread that accepts the next
    board (the board thread, or the door thread under --board-from): accept
    gives an error that no retry mends, and the server ends with status 1
    and the same error line as a failure at start, written by the main
    thread after every line printed before it."""

    def test_accept_error_in_a_worker_ends_the_server(self):
        for extra, board_leaves in (([], True), (["--board-from=127.0.0.1"], False)):
            with self.subTest(args=extra), fresh_row(self):
                clock = self.device()
                port = free_port()
                server = self.start_server(port, args=extra + [str(port)], env={"TZ": "UTC"})
                self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n"))
                board = self.connect_board(port)
                self.assertTrue(server.stdout.wait_for(b"bluetooth done\n"), server.stderr.text())
                self.assertIsNotNone(clock.wait_connection())
                if board_leaves:  # the board thread then waits in accept
                    board.close()
                    self.assertTrue(server.stdout.wait_for(b"board disconnected"))
                listener, _ = borrow_or_skip(
                    self, server.pid, lambda s: s.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN))
                # A listening socket shut for reading makes accept fail (EINVAL).
                listener.shutdown(socket.SHUT_RD)
                self.assertEqual(server.wait(10), 1, server.stdout.text()[-400:])
                self.assertEqual(server.stderr.data, b"accept() error\n")
                self.assertTrue(server.stdout.data.endswith(b"\n"), "an unfinished console line")


class ConsoleGoesAway(ProgramTest):
    """Standard output is a write path too: when whatever reads it goes
    away (a closed pipe), printing fails with EPIPE instead of killing the
    program by SIGPIPE, and the program goes on with its peers."""

    def spawn(self, argv, env):
        """The program with its standard output into a pipe the test holds."""
        read_end, write_end = os.pipe()
        program = self.program(argv, env=env, stdout=write_end, stderr=subprocess.DEVNULL)
        os.close(write_end)
        return program.proc, read_end

    @staticmethod
    def read_until(fd, text, timeout=5):
        got = b""
        deadline = time.monotonic() + timeout
        while text not in got and time.monotonic() < deadline:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            got += chunk
        return got

    def assertIgnoresSigpipe(self, pid):
        with open(f"/proc/{pid}/status") as f:
            ignored = int(next(l for l in f if l.startswith("SigIgn:")).split()[1], 16)
        self.assertTrue(ignored & (1 << (signal.SIGPIPE - 1)), "SIGPIPE is not ignored")

    def test_server(self):
        clock = self.device()
        port = free_port()
        proc, console = self.spawn([ALARM_SERVER, str(port)], {"TZ": "UTC"})
        self.assertIn(b"listening", self.read_until(console, b"listening"))
        board = self.track(TcpClient(port))
        self.assertIsNotNone(clock.wait_connection())
        self.assertIgnoresSigpipe(proc.pid)
        os.close(console)
        feed = clock.connections[0][1]
        before_board = len(board.received.data)
        before_clock = len(feed.data)
        time.sleep(3)
        self.assertIsNone(proc.poll(), f"ended with {proc.returncode}")
        self.assertGreaterEqual(len(command_lines(board.received.data[before_board:])), 2)
        self.assertGreaterEqual(feed.data[before_clock:].count(b"\n"), 2)

    def test_bridge(self):
        srv = self.track(TcpServer())
        dev = self.device()
        proc, console = self.spawn([BT_BRIDGE, "127.0.0.1", str(srv.port), "hall"],
                                   {"BT_BRIDGE_PASSWORD": PASSWORD})
        self.assertIn(b"connect ok", self.read_until(console, b"connect ok"))
        conn, from_bridge = srv.wait_connection()
        dev_conn = dev.wait_connection()
        self.assertIsNotNone(dev_conn)
        self.assertIgnoresSigpipe(proc.pid)
        os.close(console)
        for i in range(3):  # each relayed chunk and line is echoed to the closed console
            conn.sendall(b"ON %d\n" % i)
            dev_conn[0].sendall(b"ack %d\n" % i)
            time.sleep(0.2)
        self.assertTrue(dev_conn[1].wait_for(b"ON 2\n"))
        self.assertTrue(from_bridge.wait_for(b"ack 2\n"))
        self.assertIsNone(proc.poll(), f"ended with {proc.returncode}")


class KeepAlive(ProgramTest):
    """A peer that vanishes without closing is noticed: both programs' TCP
    sockets probe an idle peer after 60 s, every 10 s, 6 times, and give up
    on data unacknowledged for 120 s."""

    def assertKeepAlive(self, sock):
        self.assertEqual(sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE), 1)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE), 60)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL), 10)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPCNT), 6)
        self.assertEqual(sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT), 120000)

    def test_server_board_socket(self):
        self.device()
        port = free_port()
        server = self.start_server(port)
        self.assertTrue(server.stdout.wait_for(b"listening"))
        board = self.connect_board(port)
        self.assertTrue(server.stdout.wait_for(b"bluetooth done"))
        sock, _ = borrow_or_skip(self, server.pid, procfs.peer_is(board.sock.getsockname()))
        self.assertKeepAlive(sock)

    def test_bridge_server_socket(self):
        srv = self.track(TcpServer())
        self.device()
        bridge = self.start_bridge(["127.0.0.1", str(srv.port), "kitchen"])
        self.assertTrue(bridge.stdout.wait_for(b"connect ok"))
        sock, _ = borrow_or_skip(self, bridge.pid, procfs.peer_is(("127.0.0.1", srv.port)))
        self.assertKeepAlive(sock)


if __name__ == "__main__":
    unittest.main()

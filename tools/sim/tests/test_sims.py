"""The peer simulators against scripted peers and against the real
alarm_server, through their command lines and sockets only."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simtest import (ALARM_SERVER, BTSUB_LIB, DEVICE_ADDRESS, Proc, SimTest,  # noqa: E402
                     free_port, protocol, sim, wait_until)

RING = protocol.command_line(1, 1, 1)
LED_ONLY = protocol.command_line(1, 0, 0)
ALL_OFF = protocol.ALL_OFF_LINE
GREETING = b"New connected! (ip:127.0.0.1,fd:4)\n"


def events(text):
    """The plain output lines without their time stamps."""
    return [line[13:] for line in text.splitlines() if re.match(r"\d\d:\d\d:\d\d\.\d{3} ", line)]


class ClockSimTest(SimTest):
    def test_flags_exactly_the_malformed_clock_lines(self):
        cases = [  # (line without its line feed, well formed)
            (b"7:4:9", True), (b"0:0:0", True), (b"23:59:59", True), (b"12:30:60", True),
            (b"07:04:09", False), (b"7:04:9", False), (b"24:0:0", False), (b"12:60:0", False),
            (b"12:0:61", False), (b"-1:0:0", False), (b"1:2", False), (b"1:2:3:4", False),
            (b"a:b:c", False), (b"", False), (b" 1:2:3", False), (b"1:2:3\r", False),
            (b"1:2:3\x00", False),
        ]
        clock = self.start(sim("clock_sim.py", "--plain", "--exit-after", str(len(cases)),
                               env=self.env))
        s = self.unix_client(self.device_path())
        s.sendall(b"".join(line + b"\n" for line, _ in cases))
        self.assertEqual(clock.wait(), 1, clock.text())
        got = [e for e in events(clock.text()) if e.startswith(("time ", "MALFORMED"))]
        self.assertEqual(len(got), len(cases), clock.text())
        for (line, good), event in zip(cases, got):
            self.assertEqual(event.startswith("time "), good, (line, event))

    def test_status_tells_whether_every_line_was_well_formed(self):
        for sent, status, flagged in ((b"1:2:3\n23:0:5\n", 0, None),
                                      (b"1:2:3\n4:5", 1, "MALFORMED clock line: 4:5")):
            with self.subTest(sent=sent):
                clock = self.start(sim("clock_sim.py", "--plain", "--once", env=self.env))
                s = self.unix_client(self.device_path())
                s.sendall(sent)
                time.sleep(0.2)
                s.close()
                self.assertEqual(clock.wait(), status, clock.text())
                if flagged:
                    self.assertIn(flagged, clock.text())
                else:
                    self.assertNotIn("MALFORMED", clock.text())
                self.assertFalse(os.path.exists(self.device_path()), "socket file left behind")

    def test_drop_and_return_exercises_the_servers_reconnect(self):
        # At the address built into the server.
        clock = self.start(sim("clock_sim.py", "--plain", "--drop-after", "2", "--away", "1",
                               "--address", DEVICE_ADDRESS, env=self.env))
        self.assertTrue(wait_until(lambda: os.path.exists(self.device_path(DEVICE_ADDRESS)), 5))
        port = free_port()
        server = self.start(Proc([ALARM_SERVER, str(port)],
                                 env=dict(self.env, LD_PRELOAD=BTSUB_LIB)))
        self.assertTrue(server.wait_for("server socket is listening", 5), server.text())
        board = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(board.close)
        self.assertTrue(server.wait_for(f"clock device {DEVICE_ADDRESS} reconnected\n", 15),
                        server.text())
        self.assertIn(f"clock device {DEVICE_ADDRESS} lost; reconnecting every 5 s",
                      server.text())
        self.assertTrue(clock.wait_for("connected (connection 2)", 2), clock.text())
        self.assertTrue(wait_until(
            lambda: events(clock.text())[-1].startswith("time "), 3), clock.text())
        ev = events(clock.text())
        dropped = ev.index("dropped the connection; away for 1 s")
        again = ev.index("connected (connection 2)")
        self.assertIn("listening again", ev[dropped:again])
        self.assertTrue(any(e.startswith("time ") for e in ev[:dropped]), ev)
        self.assertNotIn("MALFORMED", clock.text())


class FakeServer:
    """A scripted alarm_server: accepts one board and keeps what it sends."""

    def __init__(self, test):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.received = bytearray()
        self.accepted_at = None
        test.addCleanup(self.close)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        self.conn, _ = self.listener.accept()
        self.accepted_at = time.monotonic()
        while True:
            data = self.conn.recv(4096)
            if not data:
                return
            self.received += data

    def send(self, *lines):
        assert wait_until(lambda: self.conn is not None, 5), "the board did not connect"
        for line in lines:
            self.conn.sendall(line)
            time.sleep(0.05)

    def end(self):
        """Closes the board's connection (shutdown first: the reader thread
        still holds the descriptor in its recv)."""
        self.conn.shutdown(socket.SHUT_RDWR)

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.listener.close()


class BoardSimTest(SimTest):
    def board(self, server, *args):
        return self.start(sim("board_sim.py", str(server.port), "--plain", *args))

    def test_press_on_buzzer_sends_the_bare_word_and_ack_needs_two_all_off_in_a_row(self):
        server = FakeServer(self)
        board = self.board(server, "--press-on-buzzer", "--exit-after-ack")
        server.send(GREETING, LED_ONLY, LED_ONLY)
        time.sleep(0.3)
        self.assertEqual(bytes(server.received), b"", "pressed before the buzzer was on")
        server.send(RING)
        self.assertTrue(wait_until(lambda: len(server.received) >= 14, 3), board.text())
        time.sleep(0.3)
        self.assertEqual(bytes(server.received), b"BUTTON_PRESSED")
        # an all-off line between two ringing lines is no acknowledgement
        server.send(ALL_OFF, RING, ALL_OFF)
        self.assertIsNone(board.wait(0.5), board.text())
        server.send(ALL_OFF)
        self.assertEqual(board.wait(3), 0, board.text())
        self.assertEqual(bytes(server.received), b"BUTTON_PRESSED", "pressed twice")
        self.assertIn("acknowledged: two all-off lines in a row after the ring", board.text())

    def test_a_window_that_ends_without_a_ring_is_no_acknowledgement(self):
        server = FakeServer(self)
        board = self.board(server, "--exit-after-ack")
        server.send(GREETING, LED_ONLY, LED_ONLY, ALL_OFF, ALL_OFF, ALL_OFF)
        self.assertTrue(board.wait_for("LED off  buzzer off  motor off", 3), board.text())
        self.assertIsNone(board.wait(0.5), board.text())
        self.assertNotIn("acknowledged", board.text())

    def test_sends_the_given_bytes_and_presses_after_the_delay(self):
        server = FakeServer(self)
        self.board(server, "--send", "AB\\x00", "--send", "BUTTON_PRESSED\\n",
                   "--button-word", "BUTTON", "--press-after", "0.8")
        self.assertTrue(wait_until(lambda: len(server.received) >= 18, 3))
        self.assertEqual(bytes(server.received), b"AB\x00BUTTON_PRESSED\n")
        self.assertTrue(wait_until(lambda: len(server.received) >= 24, 3))
        pressed = time.monotonic()
        self.assertEqual(bytes(server.received), b"AB\x00BUTTON_PRESSED\nBUTTON")
        self.assertGreater(pressed - server.accepted_at, 0.6, "pressed before the delay")

    def test_plain_output_is_one_line_per_change(self):
        server = FakeServer(self)
        board = self.board(server)
        server.send(GREETING, ALL_OFF, ALL_OFF, LED_ONLY, LED_ONLY, LED_ONLY, RING, RING,
                    b"garbage\n")
        self.assertTrue(board.wait_for("unexpected line: garbage", 3), board.text())
        ev = events(board.text())
        self.assertEqual(ev, [
            "connected to 127.0.0.1:%d" % server.port,
            "greeting: New connected! (ip:127.0.0.1,fd:4)",
            "LED off  buzzer off  motor off  (LED@0@buzzer@0@motor@0)",
            "LED ON  buzzer off  motor off  (LED@1@buzzer@0@motor@0)",
            "LED ON  buzzer ON  motor ON  (LED@1@buzzer@1@motor@1)",
            "unexpected line: garbage",
        ])

    def test_exit_status_tells_how_it_ended(self):
        with self.subTest("nobody listens"):
            port = free_port()
            board = self.start(sim("board_sim.py", str(port), "--plain", "--connect-wait", "0.3"))
            self.assertEqual(board.wait(5), 1, board.text())
        with self.subTest("the server closes before the acknowledgement"):
            server = FakeServer(self)
            board = self.board(server, "--exit-after-ack")
            server.send(GREETING, RING)
            server.end()
            self.assertEqual(board.wait(5), 4, board.text())
        with self.subTest("timeout"):
            server = FakeServer(self)
            board = self.board(server, "--exit-after-ack", "--timeout", "0.5")
            server.send(GREETING, RING)
            self.assertEqual(board.wait(5), 3, board.text())


class DeviceSimTest(SimTest):
    def test_prints_what_arrives_and_sends_piped_lines(self):
        device = self.start(sim("device_sim.py", "--close-on-eof", "--linger", "0.8", "--once",
                                "--line-delay", "0.1", env=self.env, stdin=subprocess.PIPE))
        device.p.stdin.write(b"temp 21\nno line end")
        device.p.stdin.close()
        s = self.unix_client(self.device_path())
        s.sendall(b"ON\n")
        time.sleep(0.1)
        s.sendall(b"AB\x00CD")
        got = bytearray()
        s.settimeout(3)
        while True:
            data = s.recv(4096)
            if not data:
                break
            got += data
        self.assertEqual(bytes(got), b"temp 21\nno line end\n")
        self.assertEqual(device.wait(3), 0, device.text())
        ev = events(device.text())
        self.assertIn("<- ON\\n", ev)
        self.assertIn("<- AB\\x00CD", ev)
        self.assertIn("-> temp 21\\n", ev)


class ChatServerTest(SimTest):
    def client(self, port, login):
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(3)
        self.addCleanup(s.close)
        s.sendall(login)
        return s

    def recv_until(self, s, n):
        got = b""
        while len(got) < n:
            data = s.recv(4096)
            if not data:
                break
            got += data
        return got

    def test_login_relay_and_refusals(self):
        port = free_port()
        chat = self.start(sim("chat_server.py", str(port), "--password", "ABCDEF",
                              stdin=subprocess.PIPE))
        self.assertTrue(chat.wait_for("listening on", 5), chat.text())
        beta = self.client(port, b"[beta:ABCDEF]")
        self.assertTrue(chat.wait_for("beta logged in", 3), chat.text())
        alpha = self.client(port, b"[alpha:ABCDEF]hi\n")
        self.assertEqual(self.recv_until(beta, 10), b"alpha: hi\n")
        chat.p.stdin.write(b"to all\n")
        chat.p.stdin.flush()
        self.assertEqual(self.recv_until(alpha, 7), b"to all\n")
        self.assertEqual(self.recv_until(beta, 7), b"to all\n")
        for login, why in ((b"[gamma:WRONG]", "login of gamma refused: wrong password"),
                           (b"no bracket", ": no bracket (does not begin with '[')"),
                           (b"[" + b"x" * 40, "(no ']' in the first 29 bytes)")):
            with self.subTest(login=login):
                s = self.client(port, login)
                self.assertEqual(s.recv(100), b"", "a bad login was not closed")
                self.assertTrue(chat.wait_for(why, 2), chat.text())


if __name__ == "__main__":
    unittest.main()

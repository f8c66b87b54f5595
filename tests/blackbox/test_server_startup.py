"""alarm_server start-up: arguments, port, listener, greeting, clock device."""

import os
import re
import socket
import unittest

from harness import ProgramTest, ServerFixture, faketime_env, free_port

# 2026-03-05 07:04:09 UTC
MORNING = 1772694249


class PortInUse(ProgramTest):
    # Argument counts and port texts: test_bad_input.py.
    def test_port_in_use_is_a_bind_error(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen(1)
            server = self.start_server(taken.getsockname()[1])
            self.assertEqual(server.wait(), 1)
        self.assertEqual(server.stderr.text(), "bind() error\n")
        self.assertEqual(server.stdout.text(), "IoT Server Start!!\n")


class Greeting(ServerFixture):
    def setUp(self):
        super().setUp()
        self.start(faketime=faketime_env(MORNING))

    def test_board_is_greeted_first_and_console_shows_start_up_in_order(self):
        self.assertTrue(self.server.stdout.wait_for(b"bluetooth done\n"))
        self.assertTrue(self.board.received.wait_for(b"LED@"))
        greeting = re.match(rb"New connected! \(ip:127\.0\.0\.1,fd:(\d+)\)\n",
                            self.board.received.data)
        self.assertIsNotNone(greeting, self.board.received.data)
        fd = greeting.group(1).decode()
        lines = self.server.lines()
        expected = ["IoT Server Start!!", "server socket is listening...",
                    f"New connected! (ip:127.0.0.1,fd:{fd})", f"before creating thread, fd is:{fd}"]
        self.assertEqual(lines[:4], expected)
        # The clock device is connected after the board thread has started.
        feed = [l for l in lines if l in ("bluetooth socket ok", "connect ok", "before bt thread",
                                          "bluetooth done")]
        self.assertEqual(feed, ["bluetooth socket ok", "connect ok", "before bt thread",
                                "bluetooth done"])
        self.assertIn("start stm thread", lines)
        self.assertIn(f"stm thread, first fd:{fd}", lines)

    def test_clock_device_receives_local_time_each_second(self):
        conn = self.clock.wait_connection()
        self.assertIsNotNone(conn)
        _, received = conn
        # The feed samples the record once a second plus its own work, so a
        # second may show twice or be skipped: wait for 11 or 12.
        self.assertTrue(received.wait_for(re.compile(r"\n7:4:1[12]\n"), timeout=6))
        lines = received.data.split(b"\n")[:-1]
        # One line a second, decimal without leading zeros; the first may repeat
        # the second of the start-up refresh.
        self.assertIn(lines[0], (b"7:4:9", b"7:4:10"))
        for line in lines:
            self.assertRegex(line, rb"^7:4:(9|1[012])$")

    def test_second_client_is_never_greeted(self):
        self.assertTrue(self.server.stdout.wait_for(b"bluetooth done\n"))
        second = self.connect_board(self.port)
        self.assertFalse(second.received.wait_for(b"New", timeout=2))
        self.assertEqual(second.received.data, b"")
        self.assertEqual(self.server.stdout.text().count("New connected!"), 1)


class ClockDeviceUnreachable(ProgramTest):
    def test_exits_after_greeting_the_board(self):
        port = free_port()
        server = self.start_server(port)  # no simulated device at the address
        self.assertTrue(server.stdout.wait_for(b"listening"))
        board = self.connect_board(port)
        self.assertEqual(server.wait(), 1)
        self.assertEqual(server.stderr.text(), "connect(): Host is down\n")
        out = server.stdout.text()
        self.assertIn("bluetooth socket ok\n", out)
        self.assertNotIn("connect ok", out)
        self.assertTrue(board.received.wait_for(b"New connected! (ip:127.0.0.1,fd:"))

    def test_without_any_bluetooth_stack(self):
        port = free_port()
        self.device()
        server = self.start_server(port, env={"BTSUB_ADAPTER": "none"})
        self.assertTrue(server.stdout.wait_for(b"listening"))
        self.connect_board(port)
        self.assertEqual(server.wait(), 1)
        self.assertEqual(server.stderr.text(), "socket(): Address family not supported by protocol\n")
        self.assertNotIn("bluetooth socket ok", server.stdout.text())


if __name__ == "__main__":
    unittest.main()

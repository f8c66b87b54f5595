"""alarm_server's clock feed: losing and regaining the clock device, losing
the board, and local-time changes."""

import re
import time
import unittest

from harness import (DEVICE_ADDRESS, ProgramTest, ServerFixture, command_lines, faketime_env,
                     free_port, hang_up)
from procfs import cpu_seconds


class ClockFeed(ServerFixture):
    def setUp(self):
        super().setUp()
        self.start()
        self.first_sock, self.first = self.clock_conn, self.clock_feed

    def test_clock_device_lost_and_reconnected_without_losing_the_alarm(self):
        self.assertTrue(self.first.wait_for(b"\n"))
        hang_up(self.first_sock)
        self.assertTrue(self.server.stdout.wait_for(
            f"clock device {DEVICE_ADDRESS} lost; reconnecting every 5 s\n".encode()))
        conn = self.clock.wait_connection(1, timeout=8)
        self.assertIsNotNone(conn, "the server did not come back to the clock device")
        _, second = conn
        self.assertTrue(second.wait_for(b"\n", timeout=3))
        self.assertRegex(second.text(), r"^\d{1,2}:\d{1,2}:\d{1,2}\n")
        self.assertTrue(self.server.stdout.wait_for(
            f"clock device {DEVICE_ADDRESS} reconnected\n".encode()))
        self.assertEqual(self.server.stdout.text().count(" lost; reconnecting"), 1)
        # The board was served all along, and the process is the same one.
        self.assertTrue(self.server.running())
        self.assertGreaterEqual(len(command_lines(self.board.received.data)), 6)

    def test_board_gone_keeps_the_clock_feed_and_does_not_spin(self):
        self.assertTrue(self.first.wait_for(b"\n"))
        self.board.close()
        self.assertTrue(self.server.stdout.wait_for(b"board disconnected; the clock feed goes on\n"))
        lines_then = self.first.data.count(b"\n")
        cpu_then = cpu_seconds(self.server.pid)
        time.sleep(3)
        self.assertGreaterEqual(self.first.data.count(b"\n") - lines_then, 2)
        self.assertLess(cpu_seconds(self.server.pid) - cpu_then, 0.1)
        self.assertEqual(self.server.stdout.text().count("board disconnected"), 1)
        self.assertTrue(self.server.running())


class LocalTime(ProgramTest):
    def test_clock_follows_a_daylight_saving_jump(self):
        # 2026-03-29 00:59:57 UTC is 01:59:57 in Berlin; at 02:00 the clocks go to 03:00.
        self.clock = self.device()
        port = free_port()
        server = self.start_server(port, env={"TZ": "Europe/Berlin"},
                                   faketime=faketime_env(1774745997))
        self.assertTrue(server.stdout.wait_for(b"listening"))
        self.connect_board(port)
        conn = self.clock.wait_connection()
        self.assertIsNotNone(conn)
        _, received = conn
        # The feed samples the time once a second plus its own work, so a second
        # may show twice or not at all (under emulation more often): wait for
        # any line after the jump.
        self.assertTrue(received.wait_for(re.compile(r"\n3:0:[1-9]\n"), timeout=8), received.data)
        lines = received.text().split("\n")
        # Straight from the last second before the jump to 3 o'clock, no 2:xx.
        jump = next(i for i, l in enumerate(lines) if l.startswith("3:0:"))
        self.assertGreater(jump, 0, lines)
        self.assertRegex(lines[jump - 1], r"^1:59:5[7-9]$")
        self.assertFalse([l for l in lines if l.startswith("2:")], lines)


if __name__ == "__main__":
    unittest.main()

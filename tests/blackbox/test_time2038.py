"""alarm_server across the end of 32-bit time (2038-01-19 03:14:07 UTC), where
a 32-bit time_t wraps to 1901. 32-bit targets are built with 64-bit time_t."""

import re
import unittest

from harness import ProgramTest, command_lines, faketime_env, free_port

UTC = {"TZ": "UTC"}
LAST_32_BIT_SECOND = 2**31 - 1  # 2038-01-19 03:14:07 UTC


class BeyondTheYear2038(ProgramTest):
    def test_clock_line_and_alarm_go_on_past_the_32_bit_limit(self):
        # Started at 03:13:30, 38 s before the limit: the alarm is set for 3:14,
        # and the clock passes 03:14:07 during the alarm minute.
        clock = self.device()
        port = free_port()
        server = self.start_server(port, env=UTC,
                                   faketime=faketime_env(LAST_32_BIT_SECOND - 37, rate=5))
        self.assertTrue(server.stdout.wait_for(b"listening"))
        board = self.connect_board(port)
        conn = clock.wait_connection()
        self.assertIsNotNone(conn)
        _, received = conn
        # 3:14:20 is 13 s past the limit.
        self.assertTrue(received.wait_for(re.compile(r"\n3:14:2\d\n"), timeout=20), received.data)
        lines = [l for l in received.text().split("\n") if l]
        self.assertTrue(all(re.fullmatch(r"3:1[34]:\d+", l) for l in lines), lines)
        self.assertTrue(board.received.wait_for(b"LED@1@buzzer@1@motor@1\n", timeout=5))
        self.assertEqual(command_lines(board.received.data)[0], (1, 0, 0))
        out = server.stdout.text()
        self.assertIn("0, 1\n", out)
        self.assertRegex(out, r"\n3:14:(0[8-9]|[1-5]\d), msg:LED@1@buzzer@1@motor@1\n")

    def test_countdown_in_2040(self):
        # 2040-03-25 01:00:50 UTC: the alarm is set for 1:01.
        clock = self.device()
        port = free_port()
        server = self.start_server(port, env=UTC, faketime=faketime_env(2216250050))
        self.assertTrue(server.stdout.wait_for(b"listening"))
        self.connect_board(port)
        conn = clock.wait_connection()
        self.assertIsNotNone(conn)
        _, received = conn
        self.assertTrue(received.wait_for(re.compile(r"^1:0:5\d\n"), timeout=5), received.data)
        self.assertTrue(server.stdout.wait_for(re.compile(r"\n1:0:5\d, msg:LED@1@buzzer@0@motor@0\n")))
        self.assertIn("0, 1\n", server.stdout.text())


if __name__ == "__main__":
    unittest.main()

"""alarm_server and the board: ringing, the button word, acknowledgement."""

import re
import time
import unittest

from harness import ProgramTest, command_lines, faketime_env, free_port, wait_until

UTC = {"TZ": "UTC"}
OFF, LED, RING = (0, 0, 0), (1, 0, 0), (1, 1, 1)
# 2026-03-05 07:04:00 UTC; the alarm is set for 07:05.
MINUTE = 1772694240


class AlarmTest(ProgramTest):
    def start(self, seconds_into_minute, rate=None):
        self.port = free_port()
        self.clock = self.device()
        self.server = self.start_server(self.port, env=UTC,
                                        faketime=faketime_env(MINUTE + seconds_into_minute, rate))
        self.assertTrue(self.server.stdout.wait_for(b"listening"))

    def commands(self):
        return command_lines(self.board.received.data)

    def wait_commands(self, predicate, timeout):
        return wait_until(lambda: predicate(self.commands()), timeout)


class Ringing(AlarmTest):
    def test_rings_from_start_buzzes_at_alarm_minute_and_goes_quiet_on_button(self):
        self.start(55)
        self.board = self.connect_board(self.port)
        # The window is open from the start: LED only, then everything at 07:05.
        self.assertTrue(self.wait_commands(lambda c: RING in c, timeout=9), self.commands())
        before = self.commands()
        self.assertEqual(before[0], LED)
        self.assertNotIn(OFF, before)
        first_ring = before.index(RING)
        self.assertTrue(all(c == LED for c in before[:first_ring]))
        self.assertTrue(all(c == RING for c in before[first_ring:]))

        self.board.send(b"BUTTON_PRESSED")
        sent_at = time.monotonic()
        self.assertTrue(self.wait_commands(lambda c: c.count(OFF) >= 2, timeout=2))
        self.assertLess(time.monotonic() - sent_at, 1.5)
        time.sleep(2.6)  # still inside the alarm minute: two all-off lines a pass
        after = self.commands()[len(before):]
        self.assertNotIn(RING, after[after.index(OFF):])
        self.assertIn(after.count(OFF), range(6, 9), after)

        out = self.server.stdout.text()
        self.assertIn("0, 1\n", out)
        self.assertRegex(out, r"\n7:4:5\d, msg:LED@1@buzzer@0@motor@0\n\n")
        self.assertRegex(out, r"\n7:5:\d+, msg:LED@1@buzzer@1@motor@1\n\n")
        self.assertIn("0, 0\nLED@0@buzzer@0@motor@0\n\n", out)

    def test_alarm_set_across_midnight(self):
        # Started at 23:59:57: the alarm is 0:00 the next day.
        self.port = free_port()
        self.clock = self.device()
        self.server = self.start_server(self.port, env=UTC, faketime=faketime_env(1772755197))
        self.board = self.connect_board(self.port)
        self.assertTrue(self.wait_commands(lambda c: RING in c, timeout=30), self.commands())
        # The console shows the line after the board has it: waited for, not read at once.
        ringing = re.compile(r"\n0:0:\d, msg:LED@1@buzzer@1@motor@1\n")
        self.assertTrue(self.server.stdout.wait_for(ringing, timeout=30),
                        self.server.stdout.text())
        out = self.server.stdout.text()
        self.assertIn("0, 1\n", out)
        self.assertRegex(out, r"\n23:59:5\d, msg:LED@1@buzzer@0@motor@0\n")

    def test_button_word_matching_over_the_wire(self):
        cases = [(b"BUTTON_PRESSED", True), (b"BUTTON", True), (b"B", True),
                 (b"BUTTON_PRESSED\n", False), (b"BUTTON_PRESSED\r\n", False),
                 (b"button_pressed", False), (b"xBUTTON_PRESSED", False)]
        for chunk, acknowledges in cases:
            with self.subTest(chunk=chunk):
                self.start(10)
                self.board = self.connect_board(self.port)
                self.assertTrue(self.wait_commands(lambda c: LED in c, timeout=5))
                self.board.send(chunk)
                time.sleep(2.2)
                self.assertEqual(OFF in self.commands(), acknowledges, self.commands())
                if not acknowledges:
                    self.assertEqual(self.commands()[-1], LED)
                self.server.stop()
                self.board.close()
                self.clock.close()

    def test_word_sent_before_the_watcher_runs_is_recognised(self):
        self.start(10)
        self.board = self.connect_board(self.port)
        self.board.send(b"BUTTON_PRESSED")
        self.assertTrue(self.wait_commands(lambda c: c.count(OFF) >= 2, timeout=3))
        commands = self.commands()
        first_off = commands.index(OFF)
        self.assertLessEqual(first_off, 1)  # at most one ringing line got out
        self.assertEqual(commands[first_off + 1], OFF)


class LateBoard(AlarmTest):
    def test_board_connecting_after_the_alarm_does_not_ring(self):
        # Thirty times real speed: four real seconds take the clock two
        # minutes on, past the alarm, before the board connects.
        self.start(55, rate=30)
        time.sleep(4)
        self.board = self.connect_board(self.port)
        self.assertTrue(self.wait_commands(lambda c: len(c) >= 20, timeout=5))
        self.assertEqual(set(self.commands()), {OFF})
        # The board thread's first countdown line (other threads print in between).
        first_pass = re.search(r"^(\d+), (\d+)$", self.server.stdout.text(), re.M)
        self.assertIsNotNone(first_pass, self.server.stdout.text())
        self.assertEqual(first_pass.group(1), "23")


if __name__ == "__main__":
    unittest.main()

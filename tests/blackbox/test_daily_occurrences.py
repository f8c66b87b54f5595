"""A daily alarm rings for its occurrence, the date at its time, whether or
not the server saw its first minute: a board that comes back, a server
started late, a clock stepped forward. An acknowledgement belongs to its
occurrence, also across a restart (the state file) and a clock stepped
back; a time the clock shows twice rings at its first showing."""

import os
import re
import unittest

from harness import TcpClient, free_port, wait_until
from test_board_replacement import GONE, reset
from test_daily import MONDAY, OFF, RING, WAIT, DailyFixture, SettableClock, at
from test_faults import fresh_row

ALARM = ["--alarm=07:00"]
RINGING = "alarm ringing (07:00)\n"
# 2026-10-25, Europe/Berlin: 02:30 CEST (00:30 UTC), then 02:30 CET an hour later.
FIRST_0230 = 1792888200


class OccurrenceFixture(DailyFixture):
    def device(self, *args, **kwargs):
        self.clock_device = super().device(*args, **kwargs)
        return self.clock_device

    def start(self, start_epoch, options, tz="UTC"):
        if tz == "UTC":
            return super().start(start_epoch, options)
        # DailyFixture's steps, in another zone.
        self.clock = SettableClock(self.btsub_dir, start_epoch)
        self.device()
        self.port = free_port()
        self.server = self.start_server(self.port, args=options + [str(self.port)],
                                        env={"TZ": tz}, faketime=self.clock.env())
        self.board = self.board_up(self.server, self.port, WAIT)

    def clock_shows(self, pattern):
        """Waits until the clock device has been sent a time matching pattern."""
        conn = self.clock_device.wait_connection(timeout=WAIT)
        self.assertIsNotNone(conn)
        self.assertTrue(conn[1].wait_for(re.compile(pattern, re.M), WAIT), conn[1].data[-200:])

    def rings(self, text=RINGING):
        self.wait_count(text, 1)
        self.assertTrue(wait_until(lambda: RING in self.commands(), WAIT), self.out()[-2000:])
        self.assertNotIn("before it rang", self.out())

    def stays_quiet(self, lines=4):
        """The next command lines are all off, and nothing rang."""
        mark = len(self.commands())
        self.assertTrue(wait_until(lambda: len(self.commands()) >= mark + lines, WAIT))
        self.assertEqual(set(self.commands()[mark:]), {OFF}, self.out()[-2000:])
        self.assertNotIn("alarm ringing", self.out())


class Occurrences(OccurrenceFixture):
    def test_the_board_away_over_the_alarm_minute_finds_it_ringing_when_back(self):
        # The board resets in the window and is back at 07:01:30, within the hour.
        self.start(at(MONDAY, 6, 59, 50), ALARM)
        self.assertTrue(self.board.received.wait_for(b"LED@1@", WAIT))
        reset(self.board)
        self.assertTrue(self.server.stdout.wait_for(GONE, WAIT))
        self.clock.set(at(MONDAY, 7, 1, 30))
        self.clock_shows(r"^7:1:\d+$")
        self.board = self.track(TcpClient(self.port))
        self.rings()
        self.assertEqual(set(self.commands()), {RING})

    def test_a_server_started_in_the_ring_time_rings_unless_it_was_acknowledged(self):
        monday_0700 = at(MONDAY, 7, 0)
        rows = [("no state file", None, True),
                ("acknowledged before the restart", monday_0700, False),
                ("acknowledged the day before", monday_0700 - 86400, True)]
        for what, acknowledged, ring in rows:
            with self.subTest(what), fresh_row(self):
                options = ALARM
                if acknowledged is not None:
                    state = os.path.join(self.btsub_dir, "state")
                    os.mkdir(state)
                    with open(os.path.join(state, "alarm.state"), "w") as f:
                        f.write(f"acknowledged={acknowledged}\n")
                    # MQTT on (the state file is its), with no broker there.
                    options = ALARM + [f"--mqtt=127.0.0.1:{free_port()}", f"--state-dir={state}"]
                self.start(at(MONDAY, 7, 30), options)
                if ring:
                    self.rings()
                else:
                    self.stays_quiet()

    def test_the_clock_stepped_forward_over_the_alarm_minute_rings_it(self):
        for before, after in ((at(MONDAY, 6, 29, 55), at(MONDAY, 7, 5)),  # from idle
                              (at(MONDAY, 6, 59, 50), at(MONDAY, 7, 1, 5))):  # from its window
            with self.subTest(after=after - MONDAY), fresh_row(self):
                self.start(before, ALARM)
                self.assertTrue(wait_until(lambda: len(self.commands()) >= 1, WAIT))
                self.clock.set(after)
                self.rings()

    def test_acknowledged_then_stepped_back_over_it_does_not_ring_again(self):
        self.start(at(MONDAY, 6, 59, 55), ALARM)
        self.rings()
        self.board.send(b"BUTTON_PRESSED")
        self.wait_count("alarm acknowledged by the board's button word (ip:127.0.0.1)\n", 1)
        self.clock.set(at(MONDAY, 7, 1, 5))
        self.wait_line(r"^23, 59$")
        mark, text_mark = len(self.commands()), len(self.out())
        self.clock.set(at(MONDAY, 6, 59, 57))
        # Its window again and its minute again: quiet.
        self.assertTrue(wait_until(lambda: re.search(r"(?m)^0, 0$", self.out()[text_mark:]) or
                                   self.out().count("alarm ringing") > 1, WAIT),
                        self.out()[-2000:])
        in_minute = len(self.commands())
        self.assertTrue(wait_until(lambda: len(self.commands()) >= in_minute + 4, WAIT))
        self.assertEqual(set(self.commands()[mark:]), {OFF}, self.out()[-2000:])
        self.assertEqual(self.out().count("alarm ringing"), 1)

    def test_a_time_shown_twice_rings_at_its_first_showing(self):
        self.start(FIRST_0230 - 5, ["--alarm=02:30"], tz="Europe/Berlin")
        self.rings("alarm ringing (02:30)\n")


if __name__ == "__main__":
    unittest.main()

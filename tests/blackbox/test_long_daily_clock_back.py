"""A daily alarm's ring time is measured on a clock nobody sets: the wall
clock stepped back an hour while it rings does not make it ring longer.
A minute of real time: the ring time is one minute of the monotonic clock."""

import unittest

from harness import wait_until
from test_daily import MONDAY, OFF, WAIT, at
from test_daily_occurrences import OccurrenceFixture


class ClockBack(OccurrenceFixture):
    def test_stepped_back_while_ringing_it_stops_after_its_ring_time(self):
        self.start(at(MONDAY, 6, 59, 57), ["--alarm=07:00", "--ring-minutes=1"])
        self.rings()
        self.clock.set(at(MONDAY, 6, 0))
        self.wait_line(r"^6:0:\d+, msg:LED@1@buzzer@1@motor@1$")  # rings on after the step
        self.assertTrue(wait_until(
            lambda: "alarm stopped unacknowledged after 1 min\n" in self.out(), 60 + WAIT),
            self.out()[-2000:])
        mark = len(self.commands())
        self.assertTrue(wait_until(lambda: len(self.commands()) >= mark + 3, WAIT))
        self.assertEqual(set(self.commands()[mark - 1:]), {OFF})


if __name__ == "__main__":
    unittest.main()

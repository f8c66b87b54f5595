"""alarm_server through three simulated days and the spring daylight-saving
change in Europe/Berlin: the alarm rings once, later daily windows send two
all-off lines a pass, nothing grows, and the skipped alarm minute gives no
0:00 that day."""

import datetime
from zoneinfo import ZoneInfo

from longrun import SPRING_STEP, ZONE, Countdowns, LongRun, local_epoch


class SpringChange(LongRun):
    def test_three_days_across_the_spring_change(self):
        # Start 2026-03-26 02:29:30 CET: the alarm is 02:30 daily. On
        # 2026-03-29 the clock goes from 01:59:59 to 03:00:00, so that day
        # has no alarm minute and no window.
        start = local_epoch(2026, 3, 26, 2, 29, 30)
        stdout, board, feed, samples = self.run_days(
            start, datetime.datetime(2026, 3, 29, 3, 40, tzinfo=ZoneInfo(ZONE)), midnights=3)
        countdowns = Countdowns(stdout)
        self.assertEqual(countdowns.alarm_minutes(), 3)  # the 26th, 27th and 28th
        # The countdown drops an hour more than it should, once: 0:31 to 23:30.
        countdowns.assertOneClockChange(self, SPRING_STEP)
        self.check_common(stdout, board, samples)
        clock = feed.split(b"\n")
        self.assertEqual(sum(1 for a, b in zip(clock, clock[1:])
                             if a.startswith(b"1:59:") and b.startswith(b"3:0:")), 1)


if __name__ == "__main__":
    import unittest
    unittest.main()

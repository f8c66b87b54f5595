"""alarm_server across the autumn daylight-saving change in Europe/Berlin:
the alarm minute that the clock passes twice gives 0:00 twice."""

import datetime
from zoneinfo import ZoneInfo

from longrun import AUTUMN_STEP, ZONE, Countdowns, LongRun, local_epoch


class AutumnChange(LongRun):
    def test_autumn_change_gives_the_alarm_minute_twice(self):
        # Start 2026-10-24 02:29:30 CEST: the alarm is 02:30. On 2026-10-25
        # the clock goes from 02:59:59 CEST back to 02:00:00 CET, so 02:30
        # comes twice and so does its window.
        start = local_epoch(2026, 10, 24, 2, 29, 30)
        stdout, board, feed, samples = self.run_days(
            start, datetime.datetime(2026, 10, 25, 3, 20, tzinfo=ZoneInfo(ZONE), fold=1),
            midnights=1)
        countdowns = Countdowns(stdout)
        self.assertEqual(countdowns.alarm_minutes(), 3)  # the 24th, then twice on the 25th
        # The countdown rises by 59 minutes once: 23:31 back to 0:30.
        countdowns.assertOneClockChange(self, AUTUMN_STEP)
        self.check_common(stdout, board, samples)


if __name__ == "__main__":
    import unittest
    unittest.main()

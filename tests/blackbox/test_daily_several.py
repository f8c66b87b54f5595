"""alarm_server with several daily alarms and with --alarm=off, at chosen
wall-clock times (libfaketime): weekday and weekend alarms ring on their days
and no other; off never rings, while the board gets its all-off lines and the
clock device its time."""

import os
import re
import subprocess
import unittest

from harness import clock_lines, wait_until
from test_daily import FRIDAY, MONDAY, OFF, RING, SATURDAY, WAIT, DailyFixture, at

BEDSIDE = ["--alarm=06:45@mon-fri 09:00@sat,sun"]
PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")


def shipped_options():
    """The options the unit gives the server with the package's settings
    file: its ExecStart's words, ${NAME} replaced as systemd does (one word
    each, empty when unset), the port left out."""
    settings = subprocess.run(
        ["bash", "-c", 'set -a; . "$0"; env -0', os.path.join(PACKAGING, "alarm-server.default")],
        capture_output=True, check=True, env={}).stdout.decode()
    env = dict(item.split("=", 1) for item in settings.split("\0") if "=" in item)
    with open(os.path.join(PACKAGING, "alarm-server.service.in")) as f:
        exec_start = next(line for line in f if line.startswith("ExecStart="))
    words = exec_start.split()[1:]
    return [re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), w)
            for w in words if w != "${ALARM_SERVER_PORT}"]


class SeveralAlarms(DailyFixture):
    def ring_and_acknowledge_at(self, time, n):
        """As ring_and_acknowledge, for the alarm at time (HH:MM)."""
        self.wait_count(f"alarm ringing ({time})\n", n)
        mark = len(self.commands())
        self.assertTrue(wait_until(lambda: RING in self.commands()[mark - 1:], WAIT))
        self.board.send(b"BUTTON_PRESSED")
        self.wait_count("alarm acknowledged by the board's button word (ip:127.0.0.1)\n",
                        self.out().count("alarm ringing ("))
        self.assertTrue(wait_until(lambda: self.commands()[mark:].count(OFF) >= 2, WAIT))

    def test_weekday_and_weekend_alarms_ring_on_their_days(self):
        self.start(at(FRIDAY, 6, 44, 59), BEDSIDE)
        self.assertIn("alarm daily at 06:45, mon-fri and 09:00, sat,sun, an unacknowledged alarm "
                      "stops after 60 min; clock device ", self.out())
        self.ring_and_acknowledge_at("06:45", 1)
        # Saturday's 06:45 passes dark: the countdown runs to 09:00.
        text_mark, mark = len(self.out()), len(self.commands())
        self.clock.set(at(SATURDAY, 6, 44, 59))
        self.wait_line(r"^2, 15$")
        self.assertEqual(set(self.commands()[mark:]), {OFF})
        self.assertNotIn("alarm ringing", self.out()[text_mark:])
        self.clock.set(at(SATURDAY, 8, 59, 59))
        self.ring_and_acknowledge_at("09:00", 1)
        # Saturday noon: Sunday 09:00 is next.
        self.clock.set(at(SATURDAY, 12, 0))
        self.wait_line(r"^21, 0$")
        self.assertTrue(self.server.running())


class AlarmOff(DailyFixture):
    def device(self, *args, **kwargs):
        self.clock_device = super().device(*args, **kwargs)
        return self.clock_device

    def test_off_never_rings_and_the_peers_are_served(self):
        # Started ten seconds before the one-minute alarm would ring.
        self.start(at(MONDAY, 6, 44, 50), ["--alarm=off", "--days=mon-fri"])
        self.assertIn("alarm off; clock device ", self.out())
        conn = self.clock_device.wait_connection(timeout=WAIT)
        self.assertIsNotNone(conn, self.server.stderr.text())
        self.clock.set(at(MONDAY, 6, 45, 2))
        self.assertTrue(conn[1].wait_for(re.compile(r"^6:45:\d+\n", re.M), WAIT))
        mark = len(self.commands())
        self.assertTrue(wait_until(lambda: len(self.commands()) >= mark + 4, WAIT))
        self.assertEqual(set(self.commands()), {OFF})
        self.assertNotIn("alarm ringing", self.out())
        self.assertTrue(clock_lines(conn[1].data))
        self.assertTrue(self.server.running())

    def test_the_packaged_settings_start_without_an_alarm(self):
        options = shipped_options()
        self.assertIn("--alarm=off", options)
        self.start(at(MONDAY, 6, 44, 59), options)
        self.assertIn("alarm off; clock device ", self.out())
        self.assertTrue(wait_until(lambda: len(self.commands()) >= 3, WAIT))
        self.assertEqual(set(self.commands()), {OFF})


if __name__ == "__main__":
    unittest.main()

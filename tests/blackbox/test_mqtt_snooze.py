"""alarm_server against a real mosquitto, its clocks sped up (libfaketime,
the monotonic clock as well, by which a snooze and the ring limit count): a
snooze from MQTT keeps the LED alone on for the snooze time, then the alarm
rings again until the board's button word ends it; the ring limit counts
from the first ring, through a snooze and the ringing after it."""

import os
import re
import unittest

from harness import EMULATOR, FAKETIME_LIB, faketime_env, wait_until
from mqttlib import LONG, OFF, RING, MqttFixture, sanitizer_runtime
from test_daily import FRIDAY, at
from test_faults import fresh_row

BEDSIDE = "--alarm=06:45@mon-fri 09:00@sat,sun"
# Thirty times real speed: the nine-minute snooze takes some 18 s. Slower
# under emulation and the sanitizers, whose passes take longer.
RATE = 10 if EMULATOR or sanitizer_runtime() else 30
SNOOZED = (1, 0, 0)
# The board thread's line for each second: the clock, then the command.
PASS_RE = re.compile(r"^(\d+):(\d+):(\d+), msg:LED@(\d)@buzzer@(\d)@motor@(\d)$", re.M)


def second_of_day(match):
    return int(match[1]) * 3600 + int(match[2]) * 60 + int(match[3])


@unittest.skipIf("timeshift" in os.path.basename(FAKETIME_LIB),
                 "the 32-bit targets' test clock leaves the monotonic clock real")
class SnoozeFromMqtt(MqttFixture):
    def start_fast(self, broker, extra=()):
        # 06:44:20: time for the board to connect before 06:45 rings.
        clock = faketime_env(at(FRIDAY, 6, 44, 20), RATE, monotonic=True)
        self.start_mqtt(broker.port, extra=[BEDSIDE, *extra], faketime=clock)
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to", LONG))

    def out(self):
        return self.server.stdout.text()

    def wait_out(self, pattern):
        match = self.server.stdout.wait_for(re.compile(pattern, re.M), LONG)
        self.assertTrue(match, self.out()[-3000:])
        return match

    def pass_before(self, at):
        """The board thread's line for the second whose event printed at at."""
        passes = list(PASS_RE.finditer(self.out(), 0, at))
        self.assertTrue(passes, self.out()[:at][-2000:])
        return passes[-1]

    def ring_and_snooze(self, broker, sub):
        """Waits for 06:45's ringing, snoozes it from MQTT: the snooze's line,
        its pass and the number of states up to its snoozed state."""
        self.wait_out(r"^alarm ringing \(06:45\)$")
        ringing = sub.wait_state(lambda s: s["phase"] == "ringing")
        self.assertIsNotNone(ringing, sub.states()[-3:])
        self.assertEqual((ringing["led"], ringing["buzzer"], ringing["motor"]), RING)
        self.assertTrue(wait_until(lambda: RING in self.commands(), LONG))
        seen = len(sub.states())
        self.publish(broker.port, "alarm_clock/snooze", "PRESS")
        snoozed = self.wait_out(r"^alarm snoozed until (\d\d):(\d\d)$")
        state = sub.wait_state(lambda s: s["phase"] == "snoozed", since=seen)
        self.assertIsNotNone(state, sub.states()[seen:])
        self.assertEqual((state["led"], state["buzzer"], state["motor"]), SNOOZED)
        return snoozed, self.pass_before(snoozed.start()), len(sub.states())

    def test_snooze_rings_again_nine_minutes_later_and_the_button_ends_it(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_fast(broker)
        snoozed, snooze_pass, seen = self.ring_and_snooze(broker, sub)
        # Taken within the ring (06:45 unless the machine is very slow), and
        # "until" is that minute plus nine.
        taken = second_of_day(snooze_pass)
        self.assertGreaterEqual(taken, 6 * 3600 + 45 * 60)
        self.assertEqual(int(snoozed[1]) * 60 + int(snoozed[2]), taken // 60 + 9, snoozed[0])

        again = self.wait_out(r"^alarm ringing again after its snooze \(06:45\)$")
        again_pass = self.pass_before(again.start())
        # Nine minutes by the clocks after the snooze (a second either way for
        # where in its second each clock ticked), in the minute it named.
        self.assertGreaterEqual(second_of_day(again_pass) - taken, 9 * 60 - 1)
        self.assertEqual(second_of_day(again_pass) // 60, taken // 60 + 9, again_pass[0])
        # In between the LED alone, not a second of the buzzer or motor.
        between = PASS_RE.findall(self.out(), snooze_pass.end(), again_pass.start())
        self.assertGreaterEqual(len(between), 9, "the board's lines stopped while snoozed")
        self.assertEqual({tuple(int(x) for x in m[3:]) for m in between}, {SNOOZED})
        self.assertEqual(tuple(int(x) for x in again_pass.groups()[3:]), RING)
        self.assertTrue(wait_until(lambda: self.commands()[-1] == RING, LONG))
        ringing = sub.wait_state(lambda s: s["phase"] == "ringing", since=seen)
        self.assertIsNotNone(ringing, sub.states()[seen:])
        self.assertEqual((ringing["led"], ringing["buzzer"], ringing["motor"]), RING)
        seen = len(sub.states())  # from here on: the states after the button word

        mark = len(self.commands())
        self.board.send(b"BUTTON_PRESSED")
        self.wait_out(r"^alarm acknowledged by the board's button word \(ip:127\.0\.0\.1\)$")
        done = sub.wait_state(lambda s: s["buzzer"] == 0, since=seen)
        self.assertIsNotNone(done, sub.states()[seen:])
        self.assertEqual((done["led"], done["buzzer"], done["motor"]), OFF)
        self.assertIn(done["phase"], ("acknowledged", "idle"))
        self.assertEqual(done["last_ended"], "button")
        self.assertRegex(done["last_rang"], r"^2026-03-06T06:45:\d\d\+00:00$")
        self.assertTrue(wait_until(lambda: self.commands()[mark:].count(OFF) >= 2, LONG))
        self.assertNotIn(RING, self.commands()[mark:][self.commands()[mark:].index(OFF):])
        self.assertEqual(self.out().count("alarm ringing again"), 1)

    def test_the_ring_limit_counts_from_the_first_ring(self):
        # A three-minute limit: 06:45 to 06:48. A one-minute snooze rings
        # again within it and stops at 06:48 all the same; the default nine
        # would end past it, so the alarm ends at the limit, snoozed.
        for snooze_minutes, rings_again in ((1, True), (9, False)):
            with self.subTest(snooze_minutes=snooze_minutes), fresh_row(self):
                broker = self.broker()
                sub = self.subscribe(broker.port)
                self.start_fast(broker, ["--ring-minutes=3", f"--snooze-minutes={snooze_minutes}"])
                _, snooze_pass, seen = self.ring_and_snooze(broker, sub)
                stopped = self.wait_out(r"^alarm stopped unacknowledged after 3 min$")
                # The last second before the end: 06:47, three minutes from 06:45.
                last = self.pass_before(stopped.start())
                self.assertEqual(last[0][:5], "6:47:", last[0])
                after_snooze = PASS_RE.findall(self.out(), snooze_pass.end(), stopped.start())
                levels = [tuple(int(x) for x in m[3:]) for m in after_snooze]
                if rings_again:
                    again = self.wait_out(r"^alarm ringing again after its snooze \(06:45\)$")
                    again_pass = self.pass_before(again.start())
                    self.assertEqual(second_of_day(again_pass) // 60,
                                     second_of_day(snooze_pass) // 60 + 1, again_pass[0])
                    self.assertIn(RING, levels)
                    # Snoozed, then ringing to the end.
                    first_ring = levels.index(RING)
                    self.assertEqual(set(levels[:first_ring]), {SNOOZED})
                    self.assertEqual(set(levels[first_ring:]), {RING})
                else:
                    self.assertEqual(set(levels), {SNOOZED})
                    self.assertNotIn("alarm ringing again", self.out())
                done = sub.wait_state(lambda s: s["phase"] not in ("ringing", "snoozed"),
                                      since=seen)
                self.assertIsNotNone(done, sub.states()[seen:])
                self.assertEqual((done["led"], done["buzzer"], done["motor"]), OFF)
                self.assertEqual(done["last_ended"], "limit")
                self.assertRegex(done["last_rang"], r"^2026-03-06T06:45:\d\d\+00:00$")
                self.assertTrue(wait_until(lambda: self.commands()[-1] == OFF, LONG))

if __name__ == "__main__":
    unittest.main()

"""alarm_server with a daily alarm and a state directory, at chosen wall-clock
times (libfaketime): the alarm decides every second with or without a board,
keeps what it decided across restarts with or without MQTT, one press ends
every alarm that has begun, and a ringing alarm's LED stays on."""

import os
import re
import tempfile
import time
import unittest

from harness import free_port, kept_state, wait_until
from mqttlib import LONG, MqttFixture
from test_daily import MONDAY, OFF, RING, WAIT, DailyFixture, SettableClock, at

PRESSED = "alarm acknowledged by the board's button word (ip:127.0.0.1)\n"


class Kept(DailyFixture):
    """The server under a settable clock, with a state directory of its own."""

    def setUp(self):
        super().setUp()
        tmp = tempfile.TemporaryDirectory(prefix="kept-")
        self.addCleanup(tmp.cleanup)
        self.state_dir = tmp.name
        self.clock = None

    def run_server(self, epoch, options):
        if self.clock is None:
            self.clock = SettableClock(self.btsub_dir, epoch)
        else:
            self.clock.set(epoch)
        self.clock_device = self.device()
        self.port = free_port()
        args = options + [f"--state-dir={self.state_dir}", str(self.port)]
        self.server = self.start_server(self.port, args=args, env={"TZ": "UTC"},
                                        faketime=self.clock.env())
        self.board = self.board_up(self.server, self.port, WAIT)

    def kept(self):
        return kept_state(self.state_dir)

    def kill(self):
        self.server.stop()  # SIGKILL: nothing is written on the way out
        self.board.close()
        self.clock_device.close()

    def quiet_for(self, seconds):
        mark, text_mark = len(self.commands()), len(self.out())
        time.sleep(seconds)
        self.assertEqual(set(self.commands()[mark:]), {OFF}, self.out()[text_mark:])
        self.assertNotIn("alarm ringing", self.out()[text_mark:])

    def press(self):
        self.board.send(b"BUTTON_PRESSED")
        self.wait_count(PRESSED, 1)

    def test_a_press_holds_across_a_restart_without_mqtt(self):
        self.run_server(at(MONDAY, 6, 44, 57), ["--alarm=06:45"])
        self.wait_count("alarm ringing (06:45)\n", 1)
        self.press()
        self.assertTrue(wait_until(lambda: "acknowledged button" in self.kept(), WAIT),
                        self.kept())
        self.kill()
        self.run_server(at(MONDAY, 6, 47), ["--alarm=06:45"])
        self.quiet_for(3)

    def test_one_press_ends_every_alarm_that_has_begun(self):
        self.run_server(at(MONDAY, 6, 44, 57), ["--alarm=06:45 07:00"])
        self.wait_count("alarm ringing (06:45)\n", 1)
        self.clock.set(at(MONDAY, 7, 4, 58))
        self.wait_line(r"^7:4:5\d, msg:LED@1@buzzer@1@motor@1$")
        self.press()
        self.quiet_for(3)
        self.assertNotIn("alarm ringing (07:00)", self.out())

    def test_a_ringing_alarm_keeps_its_led_on_when_the_countdown_reads_x_10(self):
        self.run_server(at(MONDAY, 7, 29, 57), ["--alarm=07:30", "--ring-minutes=120"])
        self.wait_count("alarm ringing (07:30)\n", 1)
        self.clock.set(at(MONDAY, 8, 20, 5))  # 23 h 10 min to Tuesday's
        self.wait_line(r"^8:20:\d+, msg:")
        mark = len(self.commands())
        time.sleep(3)
        self.assertEqual(set(self.commands()[mark:]), {RING}, self.out()[-2000:])

    def test_options_changed_since_the_kept_alarm_win(self):
        with open(os.path.join(self.state_dir, "alarm.state"), "w") as f:
            f.write("options=06:45@mon-sun\nalarms=05:00@mon-sun\nset_at=1772400000\n"
                    "set_by=mqtt\nalarm=05:00\n")
        self.run_server(at(MONDAY, 6, 0), ["--alarm=07:00"])
        self.assertIn("alarm daily at 07:00", self.out())
        self.assertIn("(from the options, changed since the alarm kept in", self.out())
        # The file is written anew from the options, with no stale keys.
        self.assertTrue(wait_until(lambda: self.kept().startswith("options=07:00@mon-sun\n"),
                                   WAIT), self.kept())
        self.assertNotRegex(self.kept(), r"(?m)^alarms?=")

    def test_an_older_files_alarm_off_keeps_every_alarm_off(self):
        # Written before the list had a line of its own: off meant all of them.
        with open(os.path.join(self.state_dir, "alarm.state"), "w") as f:
            f.write("alarm=off\ndays=mon-sun\n")
        self.run_server(at(MONDAY, 6, 44, 50), ["--alarm=06:45 06:46"])
        self.assertIn("alarm off (set ", self.out())
        self.quiet_for(80)

    def test_a_decision_far_ahead_of_the_clock_is_named_and_ignored(self):
        ahead = at(MONDAY, 6, 45) + 365 * 86400
        with open(os.path.join(self.state_dir, "alarm.state"), "w") as f:
            f.write(f"decided={ahead} acknowledged button\nacknowledged=99999999999999\n")
        self.run_server(at(MONDAY, 6, 44, 57), ["--alarm=06:45"])
        self.assertRegex(self.out(), r"alarm\.state: line 2 ignored: 'acknowledged=9+'")
        self.assertIn("more than a ring time ahead of the clock", self.out())
        self.wait_count("alarm ringing (06:45)\n", 1)


class KeptWithMqtt(MqttFixture):
    """MQTT under a settable clock, with no board at all: the alarm goes on."""

    def start_at(self, broker, clock, alarm="06:45"):
        self.start_mqtt(broker.port, extra=[f"--alarm={alarm}"], faketime=clock.env(),
                        board=False)
        self.wait_subscribed(broker.port)

    def wait_out(self, pattern):
        self.assertTrue(self.server.stdout.wait_for(re.compile(pattern, re.M), LONG),
                        self.server.stdout.text()[-3000:])

    def test_without_a_board_the_countdown_moves_and_a_skip_is_spent_and_kept(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        clock = SettableClock(self.btsub_dir, at(MONDAY, 6, 0))
        self.start_at(broker, clock)
        self.assertIsNotNone(sub.wait_state(lambda s: s["remaining"] == "0:45"),
                             sub.states()[-3:])
        clock.set(at(MONDAY, 6, 20))
        self.assertIsNotNone(sub.wait_state(lambda s: s["remaining"] == "0:25"),
                             sub.states()[-3:])
        self.publish(broker.port, "alarm_clock/skip/set", "ON")
        self.assertIsNotNone(sub.wait_state(lambda s: s["skip_next"]), sub.states()[-3:])
        clock.set(at(MONDAY, 6, 45, 58))
        self.wait_out(r"^alarm skipped \(06:45\)$")
        self.assertIsNotNone(sub.wait_state(lambda s: not s["skip_next"]), sub.states()[-3:])
        self.assertNotIn("alarm ringing", self.server.stdout.text())
        self.assertNotIn("New connected!", self.server.stdout.text())

        # Killed in the skipped alarm's ring time and started again: still dark.
        clock.set(at(MONDAY, 6, 47))
        self.stop_server()
        self.start_at(broker, clock)
        self.connect_board_and_clock()
        mark = len(self.commands())
        time.sleep(3)
        self.assertEqual(set(self.commands()[mark:]), {OFF})
        self.assertNotIn("alarm ringing", self.server.stdout.text())

    def test_a_restart_while_snoozed_stays_snoozed_and_keeps_the_last_ring(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        clock = SettableClock(self.btsub_dir, at(MONDAY, 6, 44, 57))
        self.start_at(broker, clock)
        self.wait_out(r"^alarm ringing \(06:45\)$")
        self.assertIsNotNone(sub.wait_state(lambda s: s["phase"] == "ringing"))
        self.publish(broker.port, "alarm_clock/snooze", "PRESS")
        self.wait_out(r"^alarm snoozed until 06:54$")
        path = os.path.join(self.state_dir, "alarm.state")

        def kept():
            with open(path) as f:
                return f.read()
        self.assertTrue(wait_until(lambda: "snoozed=" in kept(), LONG))
        self.stop_server()
        later = self.subscribe(broker.port)
        self.start_at(broker, clock)
        state = later.wait_state(lambda s: s["phase"] == "snoozed")
        self.assertIsNotNone(state, later.states()[-3:])
        self.assertEqual(state["last_rang"], "2026-03-02T06:45:00+00:00")
        self.assertEqual(state["buzzer"], 0)
        time.sleep(2)
        self.assertNotIn("alarm ringing", self.server.stdout.text())
        self.assertEqual(later.states()[-1]["phase"], "snoozed")


if __name__ == "__main__":
    unittest.main()

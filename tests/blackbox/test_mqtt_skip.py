"""alarm_server against a real mosquitto, at chosen wall-clock times
(libfaketime): a skip set over MQTT survives a restart, keeps one morning
dark, clears itself, and the next morning rings; with --alarm=off nothing
rings until alarms/set, whose list the state file keeps over the options."""

import os
import re
import unittest

from harness import wait_until
from test_daily import MONDAY, OFF, TUESDAY, SettableClock, at
from mqttlib import LONG, MqttFixture


class ClockedMqtt(MqttFixture):
    """The server with MQTT under a settable test clock."""

    def start_at(self, broker, clock, alarm="06:45@mon-fri"):
        self.start_mqtt(broker.port, extra=[f"--alarm={alarm}"], faketime=clock.env())
        self.wait_subscribed(broker.port)

    def skip_kept(self):
        try:
            with open(os.path.join(self.state_dir, "alarm.state")) as f:
                return re.search(r"(?m)^skip=(on|\d+)$", f.read()) is not None
        except FileNotFoundError:
            return False

    def wait_out(self, pattern):
        self.assertTrue(self.server.stdout.wait_for(re.compile(pattern, re.M), LONG),
                        self.server.stdout.text()[-3000:])


class SkipTheNextAlarm(ClockedMqtt):
    def test_one_morning_dark_across_a_restart_then_it_rings_again(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        clock = SettableClock(self.btsub_dir, at(MONDAY, 6, 0))
        self.start_at(broker, clock)
        self.publish(broker.port, "alarm_clock/skip/set", "ON")
        self.assertIsNotNone(sub.wait_state(lambda s: s["skip_next"]), sub.states()[-3:])
        self.assertTrue(wait_until(self.skip_kept, LONG))

        self.stop_server()
        mark = len(sub.states())
        self.start_at(broker, clock)
        self.assertIsNotNone(sub.wait_state(lambda s: s["skip_next"], since=mark))

        # Monday's alarm minute: dark, the skip still on until the minute is over.
        clock.set(at(MONDAY, 6, 44, 59))
        self.wait_out(r"^0, 0$")
        self.assertEqual(set(self.commands()), {OFF})
        clock.set(at(MONDAY, 6, 45, 59))
        self.wait_out(r"^alarm skipped \(06:45\)$")
        self.assertIsNotNone(sub.wait_state(lambda s: not s["skip_next"]), sub.states()[-3:])
        self.assertTrue(wait_until(lambda: not self.skip_kept(), LONG))
        self.assertEqual(set(self.commands()), {OFF})
        self.assertNotIn("alarm ringing", self.server.stdout.text())

        clock.set(at(TUESDAY, 6, 44, 59))
        self.wait_out(r"^alarm ringing \(06:45\)$")


class AlarmsSetOverMqtt(ClockedMqtt):
    def test_off_until_alarms_set_and_the_list_kept_over_the_options(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        clock = SettableClock(self.btsub_dir, at(MONDAY, 6, 44, 58))
        self.start_at(broker, clock, "off")
        self.assertIn("alarm off (from the options); clock device", self.server.stdout.text())
        clock.set(at(MONDAY, 6, 45, 30))  # the one-minute alarm's time: nothing
        self.wait_out(r"^9999, 0$")
        self.publish(broker.port, "alarm_clock/alarms/set", "06:47@mon-fri 09:00@sat,sun")
        state = sub.wait_state(lambda s: len(s["alarms"]) == 2)
        self.assertIsNotNone(state, sub.states()[-3:])
        self.assertEqual(state["alarms"], [{"time": "06:47", "days": "mon-fri", "on": True},
                                           {"time": "09:00", "days": "sat,sun", "on": True}])
        self.assertEqual((state["alarm"], state["days"]), ("06:47", "mon-fri"))
        clock.set(at(MONDAY, 6, 46, 59))
        self.wait_out(r"^alarm ringing \(06:47\)$")
        # The second alarm switched off: the file keeps it, off, in its place.
        self.publish(broker.port, "alarm_clock/alarm_2/set", "off")
        self.assertIsNotNone(sub.wait_state(lambda s: len(s["alarms"]) == 2 and not s["alarms"][1]["on"]),
                             sub.states()[-3:])

        self.stop_server()
        self.start_at(broker, clock, "off")
        self.assertIn("alarm daily at 06:47, mon-fri and 09:00, sat,sun (switched off), ",
                      self.server.stdout.text())
        self.assertIn("(set over MQTT, kept in", self.server.stdout.text())


if __name__ == "__main__":
    unittest.main()

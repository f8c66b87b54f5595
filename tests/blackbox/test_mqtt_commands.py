"""alarm_server as an MQTT client: the commands it takes (alarm/set,
days/set, acknowledge, the list of alarms), what it refuses, and the state
file that keeps a setting across restarts."""

import os
import re
import time
import unittest

from harness import faketime_env, wait_until
from mqttlib import LONG, OFF, RING, THURSDAY, MqttFixture


class Commands(MqttFixture):
    def in_the_one_minute_window(self):
        """A broker, a subscriber, and the server started at 07:04 with its
        board: the one-minute alarm's window is open."""
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY))
        self.assertIsNotNone(sub.wait_state(lambda s: s["board"]))
        return broker, sub

    def test_alarm_set_moves_the_next_alarm_and_bad_payloads_change_nothing(self):
        broker, sub = self.in_the_one_minute_window()
        self.publish(broker.port, "alarm_clock/alarm/set", "7:30")
        state = sub.wait_state(lambda s: s["alarm"] == "07:30")
        self.assertIsNotNone(state, sub.states())
        self.assertEqual(state["next"], "2026-03-05T07:30:00+00:00")
        self.assertRegex(state["remaining"], r"^0:2[56]$")
        self.assertEqual(state["phase"], "idle")  # the window closed: 25 minutes ahead
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 07:30 from MQTT\n", LONG))
        # The window of the one-minute alarm was open: the board goes quiet.
        self.assertTrue(self.server.stdout.wait_for(b"alarm moved before it rang", LONG))
        self.assertTrue(wait_until(lambda: self.commands()[-2:] == [OFF, OFF], LONG))
        self.assertNotIn(RING, self.commands())

        self.publish(broker.port, "alarm_clock/days/set", "sat,sun")
        state = sub.wait_state(lambda s: s["days"] == "sat,sun" and
                               s["next"] == "2026-03-07T07:30:00+00:00")
        self.assertIsNotNone(state, sub.states()[-3:])
        self.assertRegex(state["remaining"], r"^48:2[56]$")
        self.publish(broker.port, "alarm_clock/days/set", "mon-sun")
        self.assertIsNotNone(sub.wait_state(lambda s: s["days"] == "mon-sun"))

        bad = [("alarm_clock/alarm/set", "24:00"), ("alarm_clock/alarm/set", "banana"),
               ("alarm_clock/alarm/set", ""), ("alarm_clock/alarm/set", "7:5"),
               ("alarm_clock/days/set", "funday"), ("alarm_clock/days/set", "mon,")]
        for topic, payload in bad:
            self.publish(broker.port, topic, payload)
        # A good command after the bad ones: once it shows, all were handled.
        # HH:MM:00 is how a hub's time values come.
        self.publish(broker.port, "alarm_clock/alarm/set", "06:00:00")
        state = sub.wait_state(lambda s: s["alarm"] == "06:00")
        self.assertIsNotNone(state, sub.states())
        self.assertEqual(state["next"], "2026-03-06T06:00:00+00:00")
        alarms = [s["alarm"] for s in sub.states()]
        self.assertEqual([a for a in alarms if a not in (None, "07:30", "06:00")], [])
        out = self.server.stdout.text()
        self.assertEqual(out.count("MQTT: ignored alarm/set"), 4, out)
        self.assertEqual(out.count("MQTT: ignored days/set"), 2, out)
        self.assertTrue(self.server.running())

    def test_alarm_off_in_the_open_window_of_the_one_minute_alarm_keeps_it_quiet(self):
        broker, sub = self.in_the_one_minute_window()
        self.publish(broker.port, "alarm_clock/alarm/set", "off")
        self.assertIsNotNone(sub.wait_state(lambda s: s["alarm"] == "off"), sub.states())
        self.assertTrue(self.server.stdout.wait_for(
            b"alarm switched off before it rang; its window is over\n", LONG),
            self.server.stdout.text()[-2000:])
        mark = len(self.commands())
        self.assertTrue(wait_until(lambda: len(self.commands()) >= mark + 3, LONG))
        self.assertEqual(set(self.commands()[mark:]), {OFF})
        self.assertNotIn(RING, self.commands())
        self.assertNotIn("alarm ringing", self.server.stdout.text())
        self.assertIsNotNone(sub.wait_state(lambda s: s["alarm"] == "off" and
                                            s["phase"] == "idle"), sub.states()[-3:])

    def test_a_broker_that_drops_each_connection_at_once_is_retried_ever_more_slowly(self):
        # Its packet limit is below the size of a discovery message: it drops
        # the client right after accepting it, each time.
        broker = self.broker(extra=["max_packet_size 400"])
        self.start_mqtt(broker.port)
        time.sleep(40)
        out = self.server.stdout.text()
        self.assertLessEqual(out.count("MQTT: connected to"), 2, out[-3000:])
        self.assertLessEqual(out.count("MQTT: lost the broker"), 1, out[-3000:])
        # Retried after 1, 2, 4, 8 and 16 s (and the first attempt): not every second.
        self.assertLessEqual(broker.log.text().count("New client connected"), 8)
        self.assertTrue(self.server.running())

    def test_alarm_set_over_mqtt_rings_at_the_new_time(self):
        # Five times real speed from 06:55:00 with the daily alarm at 12:00; the
        # new alarm, 07:00, is four clock minutes (48 real seconds) ahead when
        # it is set, and the test waits for its confirmation before anything else.
        rate = 5
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, extra=["--alarm=12:00"],
                        faketime=faketime_env(THURSDAY - 9 * 60, rate))
        self.assertIsNotNone(sub.wait_state(lambda s: s["board"] and s["alarm"] == "12:00"))
        self.publish(broker.port, "alarm_clock/alarm/set", "07:00")
        state = sub.wait_state(lambda s: s["next"] == "2026-03-05T07:00:00+00:00")
        self.assertIsNotNone(state, sub.states()[-3:])
        self.assertIn(state["remaining"], ("0:05", "0:04", "0:03", "0:02"),
                      "the set arrived too late to test the ring")
        self.assertNotIn(RING, self.commands())
        self.assertIsNotNone(sub.wait_state(lambda s: s["phase"] == "ringing",
                                            timeout=LONG + 300 / rate), sub.states()[-3:])
        self.assertTrue(self.server.stdout.wait_for(b"alarm ringing (07:00)\n", LONG))
        first = re.search(r"\n(\d+):(\d+):\d+, msg:LED@1@buzzer@1@motor@1",
                          self.server.stdout.text())
        self.assertEqual(first.groups(), ("7", "0"))

    def test_state_file_survives_a_restart_and_a_corrupt_one_is_not_fatal(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY), board=False)
        self.assertIsNotNone(sub.wait_state(lambda s: True))
        self.publish(broker.port, "alarm_clock/alarm/set", "06:45")
        path = os.path.join(self.state_dir, "alarm.state")

        def content():
            try:
                with open(path) as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        # The alarm set, with the options it was set under; the announced
        # discovery configs in the client's own file from the connect on.
        self.assertTrue(wait_until(lambda: "options=once\nalarms=06:45@mon-sun\n" in content(),
                                   LONG), content())
        with open(os.path.join(self.state_dir, "mqtt.state")) as f:
            self.assertEqual(f.read(), 'announced=["homeassistant","alarm_clock"]\n')
        self.assertEqual(sorted(os.listdir(self.state_dir)),
                         ["alarm.lock", "alarm.state", "mqtt.state"])
        self.stop_server()

        later = self.subscribe(broker.port)
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY), board=False)
        state = later.wait_state(lambda s: s["alarm"] is not None)
        self.assertIsNotNone(state, later.states())
        self.assertEqual(state["alarm"], "06:45")
        self.assertEqual(state["next"], "2026-03-06T06:45:00+00:00")
        self.stop_server()

        for content in (b"alarm=99:99\n", b"\x00\xff" * 3000, b""):
            with self.subTest(content=content[:12]):
                with open(path, "wb") as f:
                    f.write(content)
                self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY))
                self.assertTrue(self.server.running())
                if content:
                    self.assertTrue(self.server.stdout.wait_for(
                        b"alarm.state: line 1 ignored: '"), self.server.stdout.text())
                self.assertBoardLinesGoOn(timeout=LONG)
                self.stop_server()


if __name__ == "__main__":
    unittest.main()

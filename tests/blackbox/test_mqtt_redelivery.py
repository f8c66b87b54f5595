"""alarm_server's MQTT commands as a broker may hand them over: each one
twice in a row (QoS 1 delivers at least once) changes nothing more than
once, and what a peer sends that no command takes reaches the log escaped
and cut."""

import subprocess
import unittest

from harness import faketime_env, wait_until
from mqttlib import LONG, MOSQUITTO_PUB, THURSDAY, MqttFixture

EVERY_DAY = "mon-sun"


def alarms(*entries):
    """The state's alarms list: (time, days, on) each."""
    return [{"time": t, "days": d, "on": on} for t, d, on in entries]


THREE = alarms(("06:00", EVERY_DAY, True), ("07:00", EVERY_DAY, True),
               ("08:00", EVERY_DAY, True))

# Each row: topic, payload, the line the server logs each time, and the
# state's fields after the second delivery. The rows run in order, each on
# the state the row before left.
TWICE = [
    ("alarm_2/set", "off",
     "alarm 2 switched off from MQTT (07:00); alarms now 06:00@mon-sun 07:00@mon-sun/off "
     "08:00@mon-sun",
     {"alarms": alarms(("06:00", EVERY_DAY, True), ("07:00", EVERY_DAY, False),
                       ("08:00", EVERY_DAY, True))}),
    ("alarm_2/set", "on",
     "alarm 2 switched on from MQTT (07:00); alarms now 06:00@mon-sun 07:00@mon-sun "
     "08:00@mon-sun",
     {"alarms": THREE}),
    ("alarm_3/set", "09:15", "alarm 3 set to 09:15 from MQTT",
     {"alarms": alarms(("06:00", EVERY_DAY, True), ("07:00", EVERY_DAY, True),
                       ("09:15", EVERY_DAY, True))}),
    ("days_3/set", "sat,sun", "alarm 3 days set to sat,sun from MQTT",
     {"alarms": alarms(("06:00", EVERY_DAY, True), ("07:00", EVERY_DAY, True),
                       ("09:15", "sat,sun", True))}),
    ("alarm/set", "off", "alarm set to off from MQTT",
     {"alarm": "off", "next": "2026-03-05T07:00:00+00:00",
      "alarms": alarms(("06:00", EVERY_DAY, False), ("07:00", EVERY_DAY, True),
                       ("09:15", "sat,sun", True))}),
    ("alarm/set", "06:30", "alarm set to 06:30 from MQTT",
     {"alarm": "06:30", "next": "2026-03-05T06:30:00+00:00"}),
    ("days/set", "mon-fri", "alarm days set to mon-fri from MQTT",
     {"days": "mon-fri", "alarms": alarms(("06:30", "mon-fri", True), ("07:00", EVERY_DAY, True),
                                          ("09:15", "sat,sun", True))}),
    ("alarm_4/set", "07:00",
     "MQTT: ignored alarm_4/set '07:00': there is no alarm 4 (the list holds 3; alarms/set "
     "adds one)",
     {"alarms": alarms(("06:30", "mon-fri", True), ("07:00", EVERY_DAY, True),
                       ("09:15", "sat,sun", True))}),
    ("skip/set", "ON", "next alarm to be skipped from MQTT", {"skip_next": True}),
    ("skip/set", "OFF", "next alarm no longer skipped from MQTT", {"skip_next": False}),
    ("acknowledge", "PRESS",
     "MQTT: ignored acknowledge 'PRESS': the alarm is neither ringing nor snoozed",
     {"phase": "idle"}),
    ("snooze", "PRESS", "MQTT: ignored snooze 'PRESS': the alarm is not ringing",
     {"phase": "idle"}),
    ("alarms/set", "05:00 05:30@sat/off",
     "alarms set to 05:00@mon-fri 05:30@sat/off from MQTT",
     {"alarms": alarms(("05:00", "mon-fri", True), ("05:30", "sat", False))}),
    # An alarm without days takes the first one's, the same each time.
    ("alarms/set", "05:00@sat 05:30", "alarms set to 05:00@sat 05:30@sat from MQTT",
     {"days": "sat", "alarms": alarms(("05:00", "sat", True), ("05:30", "sat", True))}),
    ("alarms/set", "off", "alarms set to off from MQTT", {"alarm": "off", "alarms": []}),
]

COMMANDS = ["alarm/set", "days/set", "alarms/set", "alarm_2/set", "days_2/set", "alarm_3/set",
            "days_3/set", "alarm_4/set", "days_4/set", "acknowledge", "snooze", "skip/set"]
ESCAPES = b"\x1b[2J\x1b[31mFAKE"
NOT_UTF8 = b"\xff\xfe\xc3(07:00"
NUL = b"07:15\x00garbage"
HUGE = b"7" * (60 * 1024)
TIME_ERROR = "expected HH:MM from 00:00 to 23:59"
# Some of the lines these give, whole.
HOSTILE_LINES = [
    f"MQTT: ignored alarms/set '\\x1b[2J\\x1b[31mFAKE': invalid alarm time "
    f"'\\x1b[2J\\x1b[31mFAKE': {TIME_ERROR}",
    f"MQTT: ignored alarms/set '07:15\\x00garbage': invalid alarm time '07:15\\x00garbage': "
    f"{TIME_ERROR}",
    f"MQTT: ignored alarms/set '\\xff\\xfe\\xc3(07:00': invalid alarm time "
    f"'\\xff\\xfe\\xc3(07:00': {TIME_ERROR}",
    "MQTT: ignored alarm/set '07:15\\x00garbage': expected HH:MM, on or off",
    "MQTT: ignored days_2/set '\\x1b[2J\\x1b[31mFAKE': expected days such as mon-fri or sat,sun",
    "MQTT: ignored alarms/set '" + "7" * 40 + "...': 61440 bytes, longer than any command "
    "takes (255)",
    "MQTT: ignored snooze '" + "7" * 40 + "...': 61440 bytes, longer than any command takes "
    "(255)",
]


class Redelivery(MqttFixture):
    def three_alarms(self):
        """A broker, a subscriber, and the server with alarms at 06:00,
        07:00 and 08:00 every day, started at Thursday 03:04 with its board:
        none rings or is near."""
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, extra=["--alarm=06:00 07:00 08:00"],
                        faketime=faketime_env(THURSDAY - 4 * 3600))
        self.wait_subscribed(broker.port)
        times = [(a["time"], a["days"]) for a in THREE]
        self.assertIsNotNone(sub.wait_state(
            lambda s: s["board"] and [(a["time"], a["days"]) for a in s["alarms"]] == times),
            sub.states()[-3:])
        return broker, sub

    def publish_bytes(self, port, topic, payload):
        """A payload of any bytes (a NUL, not UTF-8), as mosquitto_pub reads
        it from its standard input."""
        subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t",
                        topic, "-s"], input=payload, check=True, timeout=LONG)

    def test_every_command_twice_in_a_row_changes_nothing_more_than_once(self):
        broker, sub = self.three_alarms()
        for topic, payload, line, fields in TWICE:
            with self.subTest(topic=topic, payload=payload):
                before = self.server.stdout.text().count(line + "\n")
                for _ in range(2):
                    self.publish(broker.port, "alarm_clock/" + topic, payload)
                # Both taken (each logs its line), then the state they left.
                logged = wait_until(
                    lambda: self.server.stdout.text().count(line + "\n") == before + 2, LONG)

                def settled():
                    last = sub.states()[-1]
                    return all(last.get(k) == v for k, v in fields.items())
                self.assertTrue(wait_until(settled, LONG), (fields, sub.states()[-1]))
                self.assertTrue(logged, self.server.stdout.text()[-2000:])
        self.assertTrue(self.server.running())

    def test_hostile_payloads_are_refused_and_logged_escaped_and_cut(self):
        broker, sub = self.three_alarms()
        for topic in COMMANDS:
            for payload in (ESCAPES, NOT_UTF8, NUL, HUGE):
                self.publish_bytes(broker.port, "alarm_clock/" + topic, payload)
        count = len(COMMANDS) * 4
        self.assertTrue(wait_until(
            lambda: self.server.stdout.text().count("MQTT: ignored ") >= count, LONG),
            self.server.stdout.text()[-3000:])
        out = self.server.stdout.data
        for line in HOSTILE_LINES:
            self.assertIn(line.encode() + b"\n", out)
        # Nothing that moves a terminal or is not ASCII, and no line near
        # the size of what came.
        for line in out.split(b"\n"):
            self.assertLess(len(line), 300, line[:200])
            self.assertFalse(any(b < 0x20 and b != 0x09 or b >= 0x7f for b in line), line[:200])
        self.assertEqual(sub.states()[-1]["alarms"], THREE)
        self.assertTrue(self.server.running())


if __name__ == "__main__":
    unittest.main()

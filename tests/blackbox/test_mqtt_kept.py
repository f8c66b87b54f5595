"""alarm_server --mqtt with a state directory: the state message that shows a
command's effect goes out once the state file holds it."""

from harness import faketime_env, kept_state
from mqttlib import MqttFixture

# Monday 03:00 UTC, hours before any alarm here: none rings (a ringing alarm
# refuses the skip), whatever the hour the tests run at.
EARLY = 1772409600 + 3 * 3600


class KeptMqtt(MqttFixture):
    def kept(self):
        return kept_state(self.state_dir)

    def test_a_state_shown_is_in_the_file_already(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, extra=["--alarm=06:45"], faketime=faketime_env(EARLY))
        self.wait_subscribed(broker.port)
        # (topic, payload, the state that shows it, what the file then holds)
        rows = [
            ("alarm/set", "07:10", lambda s: s["alarm"] == "07:10", "alarms=07:10@mon-sun"),
            ("alarms/set", "06:20 08:00@sat", lambda s: len(s["alarms"]) == 2,
             "alarms=06:20@mon-sun 08:00@sat"),
            ("skip/set", "ON", lambda s: s["skip_next"], "skip="),
        ]
        for topic, payload, shows, held in rows:
            with self.subTest(topic=topic, payload=payload):
                mark = len(sub.states())
                self.publish(broker.port, f"alarm_clock/{topic}", payload)
                self.assertIsNotNone(sub.wait_state(shows, since=mark), sub.states()[-2:])
                self.assertIn(held, self.kept())

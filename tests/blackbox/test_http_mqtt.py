"""alarm_server with --http and --mqtt against a real mosquitto: a change
over HTTP is published over MQTT, one over MQTT reaches the HTTP event
stream, both the same state object; the alarms set over HTTP are there
after a restart."""

import os
import unittest

from harness import faketime_env, free_port, wait_until
from httplib import Events, post, state
from mqttlib import LONG, MqttFixture

# Monday 03:00 UTC, hours before any alarm here: none rings (a ringing alarm
# refuses the skip), whatever the hour the tests run at.
EARLY = 1772409600 + 3 * 3600


class HttpAndMqtt(MqttFixture):
    def start_both(self, extra=()):
        self.http_port = free_port()
        self.start_mqtt(self.broker_port, extra=["--alarm=06:45", f"--http=127.0.0.1:{self.http_port}",
                                                 *extra], faketime=faketime_env(EARLY))
        self.wait_subscribed(self.broker_port)

    def test_changes_cross_between_http_and_mqtt(self):
        broker = self.broker()
        self.broker_port = broker.port
        sub = self.subscribe(broker.port)
        self.start_both()
        events = Events(self.http_port)
        self.addCleanup(events.close)

        reply = post(self.http_port, "alarms", "06:10@mon-fri 08:30@sat")
        self.assertEqual(reply.status, 200, reply)
        published = sub.wait_state(lambda s: len(s["alarms"]) == 2)
        self.assertIsNotNone(published, sub.states()[-3:])
        # The same object on both: the HTTP state is the MQTT state message.
        self.assertEqual(set(published), set(reply.json()))
        self.assertEqual(published["alarms"], reply.json()["alarms"])

        mark = events.count()
        self.publish(broker.port, "alarm_clock/skip/set", "ON")
        self.assertIsNotNone(events.wait(lambda s: s["skip_next"], since=mark), events.raw[-1500:])
        self.assertTrue(state(self.http_port)["skip_next"])

    def test_alarms_set_over_http_kept_across_a_restart(self):
        broker = self.broker()
        self.broker_port = broker.port
        self.start_both()
        self.assertEqual(post(self.http_port, "alarms", "06:10@mon-fri 08:30@sat").status, 200)
        path = os.path.join(self.state_dir, "alarm.state")

        def kept():
            try:
                with open(path) as f:
                    return "06:10" in f.read()
            except FileNotFoundError:
                return False
        self.assertTrue(wait_until(kept, LONG))
        self.stop_server()
        self.start_both()
        self.assertEqual([a["time"] for a in state(self.http_port)["alarms"]], ["06:10", "08:30"])


if __name__ == "__main__":
    unittest.main()

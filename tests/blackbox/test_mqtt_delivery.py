"""alarm_server as an MQTT client, what reaches the hub and what the hub's
commands reach: commands sent as the hub sends them while the server is
away, the state's entities expiring once a dead server's state stops, two
servers with one topic prefix, MQTT 5 tried again after a 3.1.1 broker."""

import json
import os
import re
import subprocess
import time

import ha_discovery
from harness import FAKETIME_LIB, faketime_env, free_port, wait_until
from mqttlib import BACKOFF, LONG, MOSQUITTO_PUB, THURSDAY, FakeBroker, MqttFixture


def hub_publish(port, config, payload):
    """A command as the hub publishes it for an entity: at the config's
    qos (0 when it names none) and retain flag."""
    args = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(port), "-t", config["command_topic"],
            "-q", str(config.get("qos", 0)), "-m", payload]
    if config.get("retain", False):
        args.append("-r")
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, timeout=LONG)


def configs_of(sub):
    return {t.split("/")[3]: json.loads(p) for _, t, p in sub.messages()
            if t.startswith("homeassistant/") and p}


class HubCommands(MqttFixture):
    # What the hub sends, entity by entity, and the line each gives, in order.
    SENT = [("alarm", "06:41", "alarm set to 06:41 from MQTT"),
            ("days", "sat,sun", "alarm days set to sat,sun from MQTT"),
            ("alarm", "06:42", "alarm set to 06:42 from MQTT"),
            ("alarms", "06:42@sat,sun 07:30@mon-fri",
             "alarms set to 06:42@sat,sun 07:30@mon-fri from MQTT"),
            ("skip", "ON", "next alarm to be skipped from MQTT")]

    def test_commands_the_hub_sends_while_the_server_is_away_are_applied_once_in_order(self):
        for kind, make in (("mosquitto", lambda: self.broker(persistence=True)),
                           ("aedes", self.aedes)):
            with self.subTest(broker=kind):
                try:
                    self.across_a_restart(make())
                finally:
                    self.stop_server()

    def across_a_restart(self, broker):
        sub = self.subscribe(broker.port, ("homeassistant/#",))
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY), board=False)
        self.addCleanup(sub.close)
        self.wait_subscribed(broker.port)
        self.assertTrue(wait_until(lambda: len(configs_of(sub)) >= 11, LONG),
                        sub.messages())
        configs = configs_of(sub)
        self.stop_server()
        for obj, payload, _ in self.SENT:
            hub_publish(broker.port, configs[obj], payload)
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY), board=False)
        last = self.SENT[-1][2]
        self.assertTrue(self.server.stdout.wait_for(last.encode() + b"\n", BACKOFF),
                        self.server.stdout.text()[-2000:])
        # A live command after them: nothing queued comes later.
        hub_publish(broker.port, configs["alarm"], "06:43")
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 06:43 from MQTT\n",
                                                    LONG))
        applied = re.findall(r"^(?:alarm|alarms|next alarm).* from MQTT$",
                             self.server.stdout.text(), re.M)
        self.assertEqual(applied, [line for _, _, line in self.SENT] +
                         ["alarm set to 06:43 from MQTT"])
        sub.close()
        broker.close()


class Expiry(MqttFixture):
    def test_the_states_sensors_stay_available_while_it_comes_and_expire_once_it_stops(self):
        # The retained status and state reach the disk at once.
        broker = self.broker(persistence=True, extra=["autosave_interval 1"])
        sub = self.subscribe(broker.port, ("alarm_clock/#", "homeassistant/#"))
        # The server's clocks run 8 times faster, so its minute between two
        # states passes in 7.5 s (in real time where the test clock leaves
        # the monotonic one real); the gaps seen are its seconds over that.
        rate = 1 if "timeshift" in os.path.basename(FAKETIME_LIB) else 8
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY, rate, monotonic=True),
                        board=False)
        self.wait_subscribed(broker.port)
        # No countdown to change: the state comes on its own schedule alone.
        self.publish(broker.port, "alarm_clock/alarm/set", "off")
        self.assertIsNotNone(sub.wait_state(lambda s: s["alarm"] == "off"))
        configs = configs_of(sub)
        sensors = {o: c for o, c in configs.items() if "command_topic" not in c}
        self.assertEqual(set(sensors), {"phase", "next", "last_rang", "board", "clock_device"})
        # Live: each state comes within the expiry of the one before.
        since = len(sub.states())
        start = time.monotonic()
        self.assertTrue(wait_until(lambda: len(sub.states()) >= since + 1, 2 * LONG))
        first = time.monotonic()
        self.assertTrue(wait_until(lambda: len(sub.states()) >= since + 2, 2 * LONG))
        gaps = [(first - start) * rate, (time.monotonic() - first) * rate]
        for obj, config in sensors.items():
            for gap in gaps:
                self.assertTrue(ha_discovery.entity_available(config, "online", gap),
                                f"{obj}: {gap:.0f} s without a state")
        # The broker goes down, the server dies meanwhile (no will can be
        # sent), the broker comes back with what it had: status online.
        time.sleep(2)  # an autosave after the last state
        broker.kill()
        self.server.proc.kill()
        sub.close()
        broker.start()
        watch = self.subscribe(broker.port, ("alarm_clock/#",))
        self.assertTrue(wait_until(lambda: any(t == "alarm_clock/state"
                                               for _, t, _ in watch.messages()), LONG))
        status = [p for r, t, p in watch.messages() if t == "alarm_clock/status"]
        self.assertEqual(status, ["online"])
        # The hub shows the retained state for a while, then nothing: no
        # state comes from a dead server.
        for obj, config in sensors.items():
            with self.subTest(obj):
                self.assertTrue(ha_discovery.entity_available(config, status[-1], 0))
                self.assertFalse(ha_discovery.entity_available(config, status[-1],
                                                               config.get("expire_after", 1e9)))


class SamePrefix(MqttFixture):
    def test_two_servers_with_one_prefix_are_told_once_and_reconnect_slowly(self):
        broker = self.broker()
        servers = []
        for n in range(2):
            state = f"{self.state_dir}{n}"
            os.makedirs(state)
            port = free_port()
            servers.append(self.start_server(port, args=[
                f"--mqtt=127.0.0.1:{broker.port}", f"--state-dir={state}", str(port)],
                env={"TZ": "UTC"}))
        line = b"another client with the same client id"

        def told():
            return [s for s in servers if line in s.stdout.text().encode()]
        self.assertTrue(wait_until(told, 2 * LONG),
                        [s.stdout.text()[-1500:] for s in servers])
        teller = told()[0]
        text = teller.stdout.text()
        self.assertRegex(text, r"MQTT: the broker closed the connection twice within a minute: "
                               r"another client with the same client id \(alarm_server-"
                               r"alarm_clock-[0-9a-f]{8}, from the topic prefix "
                               r"'alarm_clock'\) is connected.*every 300 s\n")
        # From then on the broker's log shows no more takeovers for a while
        # (they came every few seconds).
        taken = lambda: broker.log.text().count("already connected, closing old connection")
        before = taken()
        time.sleep(15)
        self.assertLessEqual(taken() - before, 1, broker.log.text()[-3000:])
        self.assertEqual(sum(s.stdout.text().count(line.decode()) for s in servers), 1)


class ProtocolAgain(MqttFixture):
    def test_mqtt5_is_tried_again_once_a_3_1_1_broker_is_replaced(self):
        def fake():
            broker = self.track(FakeBroker(v311_only=True))
            broker.ack_all = True
            return broker
        for kind, make in (("fake", fake), ("aedes", self.aedes)):
            with self.subTest(broker=kind):
                try:
                    self.replaced(make())
                finally:
                    self.stop_server()

    def replaced(self, old):
        self.start_mqtt(old.port, board=False)
        self.assertTrue(self.server.stdout.wait_for(b"speaks MQTT 3.1.1 only", LONG))
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to", LONG))
        port = old.port
        old.close()
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: lost the broker at", LONG))
        broker = self.broker(port=port)
        self.assertTrue(wait_until(lambda: re.search(r"as alarm_server-\S+ \(p\d",
                                                     broker.log.text()), BACKOFF),
                        broker.log.text()[-2000:])
        self.assertRegex(broker.log.text(), r"as alarm_server-\S+ \(p5,")
        self.wait_subscribed(broker.port)
        # Under MQTT 5 a retained command is known for one, however it comes.
        self.publish(broker.port, "alarm_clock/alarm/set", "05:00", retain=True)
        self.publish(broker.port, "alarm_clock/alarm/set", "06:30")
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 06:30 from MQTT\n",
                                                    LONG))
        out = self.server.stdout.text()
        self.assertNotIn("alarm set to 05:00", out)
        self.assertEqual(out.count("speaks MQTT 3.1.1 only"), 1, out)
        broker.close()

"""alarm_server as an MQTT client against Debian's mosquitto broker: retained
status, state and Home Assistant discovery; the alarm ringing and
acknowledged."""

import json
import time
import unittest

from harness import faketime_env, wait_until
from mqttlib import (BACKOFF, DEVICE_CLASSES, DISCOVERY_ALLOWED, DISCOVERY_REQUIRED, LONG, OFF,
                     STATE_FIELDS, THURSDAY, MqttFixture, Subscriber)


class Announce(MqttFixture):
    def test_status_state_and_discovery_are_retained_and_well_formed(self):
        broker = self.broker()
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY))
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to 127.0.0.1", LONG))
        # A subscriber that comes later gets everything from the retained copies.
        first = self.subscribe(broker.port)
        self.assertIsNotNone(first.wait_state(lambda s: s["board"] and s["clock_device"]))
        sub = self.subscribe(broker.port, ("alarm_clock/#", "homeassistant/#"))
        self.assertTrue(wait_until(lambda: len(sub.messages()) >= 13, LONG), sub.messages())
        retained = {t: p for r, t, p in sub.messages() if r}
        self.assertEqual(retained.get("alarm_clock/status"), "online")

        state = json.loads(retained["alarm_clock/state"])
        self.assertEqual(set(state), STATE_FIELDS)
        self.assertIsNone(state["alarm"])  # one minute after start
        self.assertEqual(state["days"], "mon-sun")
        self.assertEqual(state["phase"], "window")
        self.assertEqual(state["remaining"], "0:01")
        self.assertEqual(state["next"], "2026-03-05T07:05:00+00:00")
        self.assertIs(state["board"], True)
        self.assertIs(state["clock_device"], True)

        configs = {t: json.loads(p) for t, p in retained.items() if t.startswith("homeassistant/")}
        kinds = sorted(t.split("/")[1] for t in configs)
        self.assertEqual(kinds, ["binary_sensor", "binary_sensor", "button", "button", "sensor",
                                 "sensor", "sensor", "switch", "switch", "text", "text", "text"])
        ids = set()
        for topic, config in configs.items():
            with self.subTest(topic):
                prefix, kind, node, obj, leaf = topic.split("/")
                self.assertEqual((prefix, node, leaf), ("homeassistant", "alarm_clock", "config"))
                self.assertLessEqual(DISCOVERY_REQUIRED[kind], set(config))
                self.assertLessEqual(set(config), DISCOVERY_ALLOWED)
                if "device_class" in config:
                    self.assertIn(config["device_class"], DEVICE_CLASSES[kind])
                self.assertEqual(config["availability_topic"], "alarm_clock/status")
                self.assertEqual(config["device"]["identifiers"], ["alarm_clock"])
                self.assertEqual(config["device"]["name"], "Alarm clock")
                self.assertIsInstance(config["device"]["manufacturer"], str)
                self.assertEqual(config["origin"], {"name": "alarm_server",
                                                    "sw_version": config["device"]["sw_version"]})
                ids.add(config["unique_id"])
                for key in ("state_topic", "command_topic"):
                    if key in config:
                        self.assertTrue(config[key].startswith("alarm_clock/"), config[key])
        self.assertEqual(len(ids), len(configs), "unique ids repeat")
        alarm = configs["homeassistant/text/alarm_clock/alarm/config"]
        self.assertEqual(alarm["command_topic"], "alarm_clock/alarm/set")
        for good in ("06:45", "6:45", "23:59", "off"):
            self.assertRegex(good, alarm["pattern"])
        for bad in ("24:00", "6:5", "noon"):
            self.assertNotRegex(bad, alarm["pattern"])
        phase = configs["homeassistant/sensor/alarm_clock/phase/config"]
        self.assertEqual(phase["options"],
                         ["idle", "window", "ringing", "acknowledged", "snoozed"])
        self.assertEqual(configs["homeassistant/sensor/alarm_clock/next/config"]["device_class"],
                         "timestamp")

    def test_topic_and_discovery_prefixes_and_discovery_off(self):
        rows = [(["--mqtt-topic=home/bedroom", "--mqtt-discovery=hass"], "home/bedroom", "hass"),
                (["--mqtt-discovery=off"], "alarm_clock", None)]
        for extra, topic, discovery in rows:
            with self.subTest(extra=extra):
                broker = self.broker()
                sub = self.subscribe(broker.port, ("#",))
                self.start_mqtt(broker.port, extra=extra, board=False)
                self.assertIsNotNone(sub.wait_state(lambda s: True))
                time.sleep(1)  # discovery goes out before the first state
                topics = {t for _, t, _ in sub.messages()}
                self.assertIn(f"{topic}/status", topics)
                self.assertIn(f"{topic}/state", topics)
                # (An empty config removes what an earlier row announced.)
                configs = {t for _, t, p in sub.messages() if t.endswith("/config") and p}
                if discovery:
                    node = topic.replace("/", "_")
                    button = f"{discovery}/button/{node}/acknowledge/config"
                    self.assertIn(button, configs)
                    # Two alarm clocks on one hub are told apart by their names.
                    config = json.loads([p for _, t, p in sub.messages() if t == button][-1])
                    self.assertEqual(config["device"]["name"], f"Alarm clock ({topic})")
                    self.assertEqual(len(configs), 12, configs)
                else:
                    self.assertEqual(configs, set())
                self.stop_server()
                broker.kill()
                sub.close()

    def test_a_changed_prefix_or_discovery_off_removes_what_was_announced(self):
        # One broker and one state directory across three starts.
        broker = self.broker()
        rows = [([], "alarm_clock", {"alarm_clock"}),
                (["--mqtt-topic=bedroom"], "bedroom", {"bedroom"}),
                (["--mqtt-topic=bedroom", "--mqtt-discovery=off"], "bedroom", set())]

        def announced(topic):
            """What a hub that subscribes now is given: the retained configs,
            which come before the retained status subscribed after them."""
            status = topic + "/status"
            sub = Subscriber(broker.port, ("homeassistant/#", status))
            try:
                wait_until(lambda: any(t == status for _, t, _ in sub.messages()), LONG)
                return {t.split("/")[2] for r, t, p in sub.messages()
                        if r and p and t.startswith("homeassistant/")}
            finally:
                sub.close()
        for extra, topic, nodes in rows:
            with self.subTest(extra=extra):
                self.start_mqtt(broker.port, extra=extra, board=False)
                try:
                    self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected", LONG))
                    self.assertTrue(wait_until(lambda: announced(topic) == nodes, LONG),
                                    announced(topic))
                finally:
                    self.stop_server()

    def test_each_alarm_of_the_list_has_its_entities_while_it_is_there(self):
        broker = self.broker()

        def texts():
            """The text entities a hub that subscribes now is given (retained
            configs, which come before the retained status subscribed after)."""
            sub = Subscriber(broker.port, ("homeassistant/text/#", "alarm_clock/status"))
            try:
                wait_until(lambda: any(t == "alarm_clock/status" for _, t, _ in sub.messages()),
                           LONG)
                return {t.split("/")[3] for r, t, p in sub.messages()
                        if r and p and t.startswith("homeassistant/text/")}
            finally:
                sub.close()
        first = {"alarm", "days", "alarms"}
        second = {"alarm_2", "days_2"}
        third = {"alarm_3", "days_3"}
        # An earlier run announced three alarms; this one starts with two.
        self.start_mqtt(broker.port, extra=["--alarm=06:45@mon-fri 09:00@sat,sun 10:00@sun"],
                        board=False)
        self.assertTrue(wait_until(lambda: texts() == first | second | third, LONG), texts())
        self.stop_server()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, extra=["--alarm=06:45@mon-fri 09:00@sat,sun"], board=False)
        self.assertTrue(wait_until(lambda: texts() == first | second, LONG), texts())

        # The second alarm set through its own topics.
        self.publish(broker.port, "alarm_clock/alarm_2/set", "09:30")
        self.publish(broker.port, "alarm_clock/days_2/set", "sat")
        state = sub.wait_state(
            lambda s: s["alarms"][1:] == [{"time": "09:30", "days": "sat", "on": True}])
        self.assertIsNotNone(state, sub.states()[-3:])
        self.assertEqual(state["alarms"][0], {"time": "06:45", "days": "mon-fri", "on": True})
        # The list grows and shrinks: the entities follow. An alarm switched
        # off keeps its place and its entities.
        self.publish(broker.port, "alarm_clock/alarms/set", "07:00 08:00 09:00@sun")
        self.assertTrue(wait_until(lambda: texts() == first | second | third, LONG), texts())
        self.publish(broker.port, "alarm_clock/alarm_2/set", "off")
        self.assertIsNotNone(sub.wait_state(lambda s: [(a["time"], a["on"]) for a in s["alarms"]] ==
                                            [("07:00", True), ("08:00", False), ("09:00", True)]),
                             sub.states()[-3:])
        self.assertEqual(texts(), first | second | third)
        self.publish(broker.port, "alarm_clock/alarms/set", "07:00 09:00@sun")
        self.assertTrue(wait_until(lambda: texts() == first | second, LONG), texts())
        self.publish(broker.port, "alarm_clock/alarms/set", "07:00")
        self.assertTrue(wait_until(lambda: texts() == first, LONG), texts())

    def test_status_goes_offline_when_the_server_dies(self):
        broker = self.broker()
        self.start_mqtt(broker.port, board=False)
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected", LONG))
        sub = self.subscribe(broker.port, ("alarm_clock/status",))
        self.assertTrue(wait_until(lambda: ("alarm_clock/status", "online") in
                                   [(t, p) for _, t, p in sub.messages()], LONG))
        self.server.proc.kill()  # no goodbye: the broker sends the will
        self.assertTrue(wait_until(lambda: ("alarm_clock/status", "offline") in
                                   [(t, p) for _, t, p in sub.messages()], BACKOFF),
                        sub.messages())


class Ringing(MqttFixture):
    """The state follows the alarm as it rings and is acknowledged, from MQTT
    or from the board; an acknowledgement outside ringing does nothing."""

    def test_acknowledged_from_mqtt_or_board(self):
        for source in ("mqtt", "board"):
            with self.subTest(source=source):
                broker = self.broker()
                sub = self.subscribe(broker.port)
                # 07:04:40: the window is open, the buzzer comes on at 07:05.
                self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY + 40))
                window = sub.wait_state(lambda s: s["phase"] == "window" and s["led"] == 1)
                self.assertIsNotNone(window, sub.states())
                self.assertEqual(window["buzzer"], 0)
                if source == "mqtt":
                    # Outside ringing the acknowledgement does nothing.
                    self.publish(broker.port, "alarm_clock/acknowledge", "PRESS")
                ringing = sub.wait_state(lambda s: s["phase"] == "ringing")
                self.assertIsNotNone(ringing, sub.states())
                self.assertEqual((ringing["led"], ringing["buzzer"], ringing["motor"]), (1, 1, 1))
                self.assertNotIn(b"acknowledged from MQTT", self.server.stdout.data)
                self.assertNotIn(OFF, self.commands())
                seen = len(sub.states())
                if source == "mqtt":
                    self.publish(broker.port, "alarm_clock/acknowledge", "PRESS")
                else:
                    self.board.send(b"BUTTON_PRESSED")
                # Acknowledged while the window lasts (the alarm minute), idle after it.
                done = sub.wait_state(lambda s: s["buzzer"] == 0, since=seen)
                self.assertIsNotNone(done, sub.states()[seen:])
                self.assertIn(done["phase"], ("acknowledged", "idle"))
                self.assertEqual((done["led"], done["buzzer"], done["motor"]), (0, 0, 0))
                self.assertTrue(wait_until(lambda: OFF in self.commands(), LONG))
                out = self.server.stdout.text()
                self.assertEqual(out.count("alarm acknowledged from MQTT"),
                                 1 if source == "mqtt" else 0, out)
                self.stop_server()
                broker.kill()
                sub.close()

    def test_switched_off_while_ringing_it_ends(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY + 40))
        self.assertIsNotNone(sub.wait_state(lambda s: s["phase"] == "ringing"), sub.states())
        seen = len(sub.states())
        self.publish(broker.port, "alarm_clock/alarm/set", "off")
        self.assertTrue(self.server.stdout.wait_for(b"alarm switched off while it rang\n", LONG),
                        self.server.stdout.text()[-2000:])
        done = sub.wait_state(lambda s: s["alarm"] == "off" and s["phase"] == "idle", since=seen)
        self.assertIsNotNone(done, sub.states()[seen:])
        self.assertEqual((done["led"], done["buzzer"], done["motor"]), (0, 0, 0))
        self.assertEqual(done["last_ended"], "mqtt")
        mark = len(self.commands())
        self.assertTrue(wait_until(lambda: len(self.commands()) >= mark + 3, LONG))
        self.assertEqual(set(self.commands()[mark:]), {OFF})


if __name__ == "__main__":
    unittest.main()

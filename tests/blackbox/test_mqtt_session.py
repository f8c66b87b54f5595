"""alarm_server as an MQTT client, what lasts across connections: retained
commands, the persistent session, the outgoing queue, Home Assistant coming
back, the state directory, a broker that goes away, login and TLS."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import ALARM_SERVER, faketime_env, free_port, wait_until
from mqttlib import (BACKOFF, HOST_FAKETIME, LONG, MOSQUITTO_PUB, THURSDAY, FakeBroker,
                     MqttFixture, certificate)


class Retained(MqttFixture):
    def test_a_retained_command_is_ignored_and_never_undoes_a_later_setting(self):
        broker = self.broker()
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY), board=False)
        self.assertIsNotNone(sub.wait_state(lambda s: True))
        for topic, payload in (("alarm/set", "06:45"), ("alarm/set", "06:46"),
                               ("days/set", "sat,sun"), ("acknowledge", "PRESS")):
            self.publish(broker.port, f"alarm_clock/{topic}", payload, retain=True)
        self.publish(broker.port, "alarm_clock/alarm/set", "07:15")
        self.assertStateFile("alarms=07:15@mon-sun\n")
        # At the next start the broker hands the retained ones on again.
        self.stop_server()
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY), board=False)
        for leaf in ("alarm/set", "days/set", "acknowledge"):
            self.assertTrue(self.server.stdout.wait_for(
                f"MQTT: ignored a retained {leaf}: commands are not retained\n".encode(), LONG),
                self.server.stdout.text())
        # A live command after them: once it shows, every retained one was handled.
        self.publish(broker.port, "alarm_clock/days/set", "mon-fri")
        self.assertTrue(self.server.stdout.wait_for(b"alarm days set to mon-fri from MQTT\n",
                                                    LONG))
        self.assertStateFile("alarms=07:15@mon-fri\n")
        out = self.server.stdout.text()
        self.assertEqual(out.count("MQTT: ignored a retained alarm/set"), 1, out)
        self.assertNotIn("alarm set to 06:4", out)


class Session(MqttFixture):
    def test_commands_sent_while_the_server_is_away_are_applied_when_it_is_back(self):
        # The server's listener and one it never reaches, where the commands
        # are published while it can't be connected.
        away_port = free_port()
        broker = self.broker(persistence=True, extra=[f"listener {away_port} 127.0.0.1"])
        sub = self.subscribe(broker.port)
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY), board=False)
        self.assertIsNotNone(sub.wait_state(lambda s: True))  # connected and subscribed
        sub.close()
        broker.stop()
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: lost the broker at", LONG))
        away = self.broker(port=away_port, persistence=True)
        # A retained command among them is not acted on, queued or not.
        self.publish(away_port, "alarm_clock/alarm/set", "05:00", retain=True)
        for minute in range(41, 45):
            self.publish(away_port, "alarm_clock/alarm/set", f"06:{minute}")
        away.stop()
        broker.start()
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 06:44 from MQTT\n", BACKOFF),
                        self.server.stdout.text()[-2000:])
        self.assertTrue(self.server.stdout.wait_for(
            b"MQTT: ignored a retained alarm/set: commands are not retained\n", LONG))
        self.publish(broker.port, "alarm_clock/days/set", "mon-fri")
        self.assertTrue(self.server.stdout.wait_for(b"alarm days set to mon-fri from MQTT\n",
                                                    LONG))
        out = self.server.stdout.text()
        self.assertEqual(re.findall(r"alarm set to (\S+) from MQTT", out),
                         ["06:41", "06:42", "06:43", "06:44"], out)
        self.assertStateFile("alarms=06:44@mon-fri\n")

    def test_connect_asks_for_a_lasting_mqtt5_session_under_a_stable_id(self):
        ids = []
        for topic in ("alarm_clock", "alarm_clock", "home/bedroom"):
            with self.subTest(topic=topic):
                fake = self.track(FakeBroker())
                self.start_mqtt(fake.port, extra=[f"--mqtt-topic={topic}"], board=False)
                self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to", LONG))
                level, flags, client_id, props = fake.connects[0]
                self.assertEqual(level, 5)
                self.assertFalse(flags & 0x02, "clean start")
                self.assertGreaterEqual(props.get(0x11, 0), 24 * 3600, "session expiry")
                self.assertEqual(props.get(0x27), 64 * 1024, "maximum packet size")
                ids.append(client_id)
                self.stop_server()
                fake.close()
        self.assertEqual(ids[0], ids[1])
        self.assertNotEqual(ids[0], ids[2])

    def test_a_broker_of_mqtt_3_1_1_alone_is_used_with_it(self):
        fake = self.track(FakeBroker(v311_only=True))
        fake.ack_all = True
        self.start_mqtt(fake.port, board=False)
        self.assertTrue(self.server.stdout.wait_for(b"speaks MQTT 3.1.1 only", LONG))
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to", LONG))
        self.assertTrue(wait_until(fake.states, LONG))
        levels = [c[0] for c in fake.connects]
        self.assertEqual(levels[:2], [5, 4])
        self.assertFalse(fake.connects[1][1] & 0x02, "clean session")
        self.assertNotIn("can't reach", self.server.stdout.text())

    def test_a_message_larger_than_the_server_takes_never_reaches_it(self):
        broker = self.broker()
        self.start_mqtt(broker.port, board=False)
        self.wait_subscribed(broker.port)
        # Too long an argument for a command line: from standard input.
        subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                        "-t", "alarm_clock/alarm/set", "-s"], input=b"0" * (1 << 20),
                       check=True, timeout=LONG)
        self.publish(broker.port, "alarm_clock/alarm/set", "06:30")
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 06:30 from MQTT\n", LONG),
                        self.server.stdout.text()[-2000:] + broker.log.text()[-3000:])
        self.assertNotIn("ignored alarm/set", self.server.stdout.text())

    def test_home_assistant_back_online_gets_the_configs_and_state_again(self):
        broker = self.broker()
        # Its retained birth message, handed on at subscribe, asks for nothing.
        self.publish(broker.port, "homeassistant/status", "online", retain=True)
        sub = self.subscribe(broker.port, ("homeassistant/+/alarm_clock/+/config",
                                           "alarm_clock/state"))
        self.start_mqtt(broker.port, board=False)
        configs = lambda: [t for _, t, _ in sub.messages() if t.endswith("/config")]
        self.assertTrue(wait_until(lambda: len(configs()) >= 7, LONG), sub.messages())
        self.assertIsNotNone(sub.wait_state(lambda s: True))
        states = len(sub.states())
        self.publish(broker.port, "homeassistant/status", "online")
        self.assertTrue(wait_until(lambda: len(configs()) >= 14, LONG), sub.messages())
        self.assertIsNotNone(sub.wait_state(lambda s: True, since=states))
        self.assertEqual(self.server.stdout.text().count("Home Assistant is back online"), 1)


class Outgoing(MqttFixture):
    def test_a_broker_that_never_acknowledges_holds_up_one_state_at_most(self):
        fake = self.track(FakeBroker())
        self.start_mqtt(fake.port, faketime=faketime_env(THURSDAY), board=False)
        self.assertTrue(wait_until(fake.states, LONG))
        first_state, pid = fake.states()[0]
        # Each command changes the state, one at a time; none goes out while
        # the first is not acknowledged.
        for minute in range(1, 6):
            fake.send("alarm_clock/alarm/set", f"06:0{minute}")
            self.assertTrue(self.server.stdout.wait_for(
                f"alarm set to 06:0{minute} from MQTT\n".encode(), LONG))
        self.assertEqual(len(fake.states()), 1, fake.states())
        # Acknowledged: the newest state goes out, the ones between never do.
        fake.acknowledge(pid)
        self.assertTrue(wait_until(lambda: len(fake.states()) >= 2, LONG))
        self.assertEqual(fake.states()[1][0]["alarm"], "06:05")
        # Lost with a message unacknowledged, the next connection still brings the newest.
        fake.send("alarm_clock/alarm/set", "06:06")
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 06:06 from MQTT\n", LONG))
        fake.drop(ack_all=True)
        self.assertTrue(wait_until(lambda: any(s["alarm"] == "06:06" for s, _ in fake.states()),
                                   BACKOFF), fake.states()[-3:])
        self.assertTrue(wait_until(lambda: len(fake.connects) >= 2, LONG))


class HomeAssistant(MqttFixture):
    """Every discovery config as the hub reads it, and every state the server
    publishes as each entity takes it (tests/blackbox/ha_discovery.py)."""

    def test_every_config_fits_its_schema_and_every_entity_takes_every_state(self):
        try:
            import jinja2  # noqa: F401  (Debian's python3-jinja2)
        except ImportError:
            self.skipTest("jinja2 is not installed (tools/install-deps.sh --tests)")
        import ha_discovery
        env = ha_discovery.environment()
        broker = self.broker()
        sub = self.subscribe(broker.port, ("alarm_clock/#", "homeassistant/#"))
        # 07:04:57: the one-minute alarm rings three seconds later.
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY + 57))
        steps = [(None, lambda s: s["phase"] == "ringing"),
                 (("snooze", "PRESS"), lambda s: s["phase"] == "snoozed"),
                 (("acknowledge", "PRESS"), lambda s: s["phase"] == "acknowledged" and
                  s["last_ended"] == "mqtt" and s["last_rang"]),
                 (("alarm/set", "off"), lambda s: s["alarm"] == "off"),
                 (("alarm/set", "23:00"), lambda s: s["alarm"] == "23:00" and
                  s["phase"] == "idle"),
                 (("skip/set", "ON"), lambda s: s["skip_next"]),
                 (("skip/set", "OFF"), lambda s: not s["skip_next"]),
                 (("alarm/set", "07:14"), lambda s: s["phase"] == "window"),
                 # A list of four (the longest day list among them), of three, of one:
                 # every alarm's entities meet states with fewer and more alarms.
                 (("alarms/set", "06:00@mon 07:00@tue,thu 08:00@mon,tue,thu,fri,sun 09:00"),
                  lambda s: len(s["alarms"]) == 4),
                 # An alarm switched off keeps its place; then three, one of them off.
                 (("alarm_3/set", "off"), lambda s: len(s["alarms"]) == 4 and
                  not s["alarms"][2]["on"]),
                 (("alarms/set", "06:00@mon 07:00@tue,thu/off 09:00"),
                  lambda s: len(s["alarms"]) == 3),
                 (("alarms/set", "07:14"), lambda s: len(s["alarms"]) == 1),
                 (("alarm/set", "off"), lambda s: s["alarm"] == "off" and
                  [(a["time"], a["on"]) for a in s["alarms"]] == [("07:14", False)])]
        for command, reached in steps:
            if command:
                self.publish(broker.port, "alarm_clock/" + command[0], command[1])
            self.assertIsNotNone(sub.wait_state(reached), sub.states()[-3:])
        states = sorted({p for _, t, p in sub.messages() if t == "alarm_clock/state"})
        seen = [json.loads(p) for p in states]
        self.assertEqual({s["phase"] for s in seen},
                         {"idle", "window", "ringing", "acknowledged", "snoozed"})
        self.assertLessEqual({None, "off", "23:00"}, {s["alarm"] for s in seen})
        self.assertEqual({len(s["alarms"]) for s in seen}, {0, 1, 3, 4})

        configs = {t: json.loads(p) for _, t, p in sub.messages()
                   if p and t.startswith("homeassistant/")}
        self.assertEqual(len(configs), 21, sorted(configs))
        for topic, config in configs.items():
            with self.subTest(topic):
                self.assertEqual(ha_discovery.check_config(topic, config, env), [])
                if "state_topic" not in config:
                    continue
                self.assertEqual(config["state_topic"], "alarm_clock/state")
                component = topic.split("/")[1]
                for payload in states:
                    state, problems = ha_discovery.entity_state(component, config, env, payload)
                    self.assertEqual(problems, [], payload)
        # Each alarm's entities show its place in the list, empty past its
        # end; the list's entity shows it in the --alarm form.
        for payload, s in zip(states, seen):
            for n in range(2, 5):
                for field in ("time", "days"):
                    config = configs[f"homeassistant/text/alarm_clock/"
                                     f"{'alarm' if field == 'time' else 'days'}_{n}/config"]
                    shown = s["alarms"][n - 1][field] if len(s["alarms"]) >= n else ""
                    self.assertEqual(ha_discovery.entity_state("text", config, env, payload)[0],
                                     shown, payload)
            # Each alarm's switch: on while the list holds it switched on.
            for n in range(1, 5):
                config = configs[f"homeassistant/switch/alarm_clock/"
                                 f"{'alarm' if n == 1 else f'alarm_{n}'}_on/config"]
                on = len(s["alarms"]) >= n and s["alarms"][n - 1]["on"]
                self.assertEqual(ha_discovery.entity_state("switch", config, env, payload)[0],
                                 "on" if on else "off", payload)
            # The first alarm's time, also while it is off.
            config = configs["homeassistant/text/alarm_clock/alarm/config"]
            shown = s["alarms"][0]["time"] if s["alarms"] else (s["alarm"] or "")
            self.assertEqual(ha_discovery.entity_state("text", config, env, payload)[0], shown)
            listed = " ".join(f"{a['time']}@{a['days']}{'' if a['on'] else '/off'}"
                              for a in s["alarms"])
            if not listed:
                listed = "off" if s["alarm"] == "off" else ""
            config = configs["homeassistant/text/alarm_clock/alarms/config"]
            self.assertEqual(ha_discovery.entity_state("text", config, env, payload)[0], listed)
        # The hub lets through what the server takes, no fifth alarm.
        for good in ("06:45", " 06:45@mon-fri  9:00@sat,sun ", "off", "06:45/off 9:00@sun/off"):
            self.assertRegex(good, config["pattern"])
        for bad in ("06:00@mon 07:00 08:00 09:00 10:00", "off 06:45", "06:45@funday",
                    "06:45/on"):
            self.assertNotRegex(bad, config["pattern"])
        # The rules catch what the hub refused: the alarm time's earlier
        # pattern against the one-minute mode's empty rendering.
        alarm = dict(configs["homeassistant/text/alarm_clock/alarm/config"],
                     pattern="^(([01]?[0-9]|2[0-3]):[0-5][0-9]|off)$")
        one_minute = next(p for p, s in zip(states, seen) if s["alarm"] is None)
        self.assertNotEqual(ha_discovery.entity_state("text", alarm, env, one_minute)[1], [])


class StateDirectory(MqttFixture):
    def test_one_server_to_a_state_directory_and_crash_leftovers_removed(self):
        # What servers killed mid-write leave: temporary files beside the state file.
        leftovers = ["alarm.state.Ab12Cd", "alarm.state.x9Y8z7"]
        for name in leftovers + ["notes"]:
            with open(os.path.join(self.state_dir, name), "w") as f:
                f.write("alarm=06:45\n")
        broker = self.broker()
        self.start_mqtt(broker.port, board=False)
        with self.subTest("leftovers removed"):
            # (The server may be writing alarm.state by now, through a temporary of its own.)
            left = set(os.listdir(self.state_dir))
            self.assertEqual(left & set(leftovers), set())
            self.assertLessEqual({"alarm.lock", "notes"}, left)

        # A second server on the same directory would overwrite the first's alarm.
        port = free_port()
        second = self.start_server(port, args=[f"--mqtt=127.0.0.1:{broker.port}",
                                               f"--state-dir={self.state_dir}", str(port)])
        self.assertEqual(second.wait(LONG), 1)
        self.assertEqual(second.stderr.text(), f"{os.path.basename(ALARM_SERVER)}: another "
                         f"alarm_server uses the state directory {self.state_dir} "
                         "(it holds alarm.lock)\n")
        self.assertNotIn(b"listening", second.stdout.data)
        self.assertTrue(self.server.running())


class BrokerAway(MqttFixture):
    def test_broker_killed_while_ringing_the_alarm_keeps_its_timing(self):
        broker = self.broker()
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY + 50))
        sub = self.subscribe(broker.port)
        self.assertIsNotNone(sub.wait_state(lambda s: s["phase"] == "ringing"), sub.states())
        sub.close()
        broker.kill()
        # The board thread goes on at one line a second while the broker is away.
        ring_lines = lambda: len(re.findall(r"msg:LED@1@buzzer@1@motor@1",
                                            self.server.stdout.text()))
        before = ring_lines()
        started = time.monotonic()
        time.sleep(6)
        elapsed = time.monotonic() - started
        self.assertGreaterEqual(ring_lines() - before, 3)
        self.assertLessEqual(ring_lines() - before, elapsed + 2)
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: lost the broker at", LONG))

        broker.start()  # same port; the retained messages are gone with it
        again = self.subscribe(broker.port)
        state = again.wait_state(lambda s: s["phase"] == "ringing", timeout=BACKOFF)
        self.assertIsNotNone(state, again.messages())
        self.assertIn("alarm_clock/status online", [f"{t} {p}" for _, t, p in again.messages()])
        self.publish(broker.port, "alarm_clock/acknowledge", "x")
        self.assertIsNotNone(again.wait_state(lambda s: s["phase"] == "acknowledged"))
        self.assertEqual(self.server.stdout.text().count("MQTT: lost the broker"), 1)

    def test_broker_down_at_start_is_reported_once_and_joined_later(self):
        port = free_port()
        self.start_mqtt(port)
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: can't reach the broker at", LONG))
        self.assertBoardLinesGoOn(timeout=LONG)
        self.assertClockFeedGoesOn()
        broker = self.broker(port=port)
        sub = self.subscribe(port)
        self.assertIsNotNone(sub.wait_state(lambda s: s["board"], timeout=BACKOFF), sub.messages())
        self.assertEqual(self.server.stdout.text().count("can't reach the broker"), 1)
        broker.kill()


class Login(MqttFixture):
    USER, SECRET = "alarm", "Tr0ub4dor-3"

    def credentials(self, content):
        directory = os.path.join(self.dir, "credentials")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "mqtt_password"), "wb") as f:
            f.write(content)
        return {"CREDENTIALS_DIRECTORY": directory}

    def test_password_from_the_credential_and_a_bad_one_refused(self):
        broker = self.broker(user=self.USER, password=self.SECRET)
        sub = self.subscribe(broker.port, user=self.USER, password=self.SECRET)
        # The line end an editor writes, LF or CR LF, is no part of the password.
        rows = ((self.SECRET, "\n", True), (self.SECRET, "\r\n", True),
                ("wrong-password", "\n", False))
        for password, line_end, accepted in rows:
            with self.subTest(accepted=accepted, line_end=line_end):
                self.start_mqtt(broker.port, extra=[f"--mqtt-user={self.USER}"],
                                env=self.credentials((password + line_end).encode()))
                if accepted:
                    self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to", LONG),
                                    self.server.stdout.text()[-2000:])
                    self.assertIsNotNone(sub.wait_state(lambda s: s["board"]))
                else:
                    self.assertTrue(self.server.stdout.wait_for(b"refused the connection", LONG))
                    self.assertBoardLinesGoOn(timeout=LONG)
                    self.assertEqual(self.server.stdout.text().count("refused"), 1)
                out = self.server.stdout.data + self.server.stderr.data
                self.assertNotIn(password.encode(), out)
                self.stop_server()

    def test_tls_failures_say_what_is_wrong_with_the_certificate(self):
        if shutil.which("openssl") is None or not os.path.exists(HOST_FAKETIME):
            self.skipTest("openssl or libfaketime is not installed (tools/install-deps.sh)")
        ca = certificate(self.dir, "Test CA")
        signed = "the broker's certificate: "
        rows = [  # the broker's certificate, whether the CA is trusted, the reason logged
            (certificate(self.dir, "localhost"), False, signed + "self.signed certificate"),
            (certificate(self.dir, "elsewhere.invalid", ca), True,
             "host name verification failed"),
            (certificate(self.dir, "localhost", ca, days_shift=-10), True,
             signed + "certificate has expired"),
            (certificate(self.dir, "localhost", ca, days_shift=10), True,
             signed + "certificate is not yet valid"),
        ]
        for pair, trusted, reason in rows:
            with self.subTest(reason=reason):
                broker = self.broker(tls=pair)
                env = {"SSL_CERT_FILE": ca[0]} if trusted else {}
                self.start_mqtt(broker.port, env=env,
                                extra=["--mqtt-tls", f"--mqtt=localhost:{broker.port}"])
                try:
                    line = rf"MQTT: can't reach the broker at localhost:{broker.port} \(TLS: {reason}"
                    self.assertTrue(self.server.stdout.wait_for(re.compile(line), LONG),
                                    re.findall(r"MQTT: .*", self.server.stdout.text()))
                    self.assertBoardLinesGoOn(timeout=LONG)
                    self.assertEqual(self.server.stdout.text().count("can't reach the broker"), 1)
                finally:
                    self.stop_server()
                    broker.kill()

    def test_user_without_a_usable_credential_is_refused_before_listening(self):
        self.clock = self.device()
        rows = ((None, b"mqtt_password"), (self.SECRET.encode() + b"\0\n", b"NUL"),
                (self.SECRET.encode() + b"\nsecond\n", b"more than one line"))
        for content, reason in rows:
            with self.subTest(reason=reason):
                env = ({"CREDENTIALS_DIRECTORY": os.path.join(self.dir, "none")}
                       if content is None else self.credentials(content))
                port = free_port()
                server = self.start_server(port, args=["--mqtt=127.0.0.1:1", "--mqtt-user=alarm",
                                                       str(port)], env=env)
                self.assertEqual(server.wait(LONG), 1)
                self.assertIn(reason, server.stderr.data)
                self.assertEqual(server.stderr.data.count(b"\n"), 1, server.stderr.data)
                self.assertNotIn(b"second", server.stderr.data)
                self.assertNotIn(b"listening", server.stdout.data)


if __name__ == "__main__":
    unittest.main()

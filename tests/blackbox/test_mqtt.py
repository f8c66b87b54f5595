"""alarm_server as an MQTT client against Debian's mosquitto broker, started
here on a free loopback port with a config of its own: retained status,
state and Home Assistant discovery; commands; the state file; a broker that
goes away; login with the password credential."""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sysconfig
import tempfile
import threading
import time
import unittest

from harness import ALARM_SERVER, Collector, command_lines, faketime_env, free_port, wait_until
from test_faults import ServerFixture

MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
MOSQUITTO_SUB = shutil.which("mosquitto_sub") or "mosquitto_sub"
MOSQUITTO_PUB = shutil.which("mosquitto_pub") or "mosquitto_pub"
MOSQUITTO_PASSWD = shutil.which("mosquitto_passwd") or "mosquitto_passwd"

# Deadlines in real seconds: generous, for sanitizer builds and emulated
# targets on a loaded machine. None of them is a measurement.
LONG = 60
BACKOFF = 30 + LONG  # the client's longest backoff, and room for the rest

THURSDAY = 1772694240  # 2026-03-05 07:04:00 UTC, a Thursday
OFF, RING = (0, 0, 0), (1, 1, 1)
STATE_FIELDS = {"alarm", "days", "phase", "remaining", "led", "buzzer", "motor", "board",
                "clock_device", "next", "alarms", "skip_next", "last_rang", "last_ended"}

# What Home Assistant's MQTT discovery requires or allows of each entity kind
# this server announces (from its documented configuration variables).
DISCOVERY_REQUIRED = {
    "sensor": {"state_topic"},
    "binary_sensor": {"state_topic"},
    "text": {"command_topic"},
    "button": {"command_topic"},
    "switch": {"command_topic"},
}
DISCOVERY_ALLOWED = {
    "availability_topic", "payload_available", "payload_not_available", "device", "name",
    "unique_id", "icon", "entity_category", "value_template", "state_topic", "command_topic",
    "device_class", "options", "pattern", "min", "max", "mode", "payload_press", "origin",
}
DEVICE_CLASSES = {
    "sensor": {"enum", "timestamp"},
    "binary_sensor": {"connectivity"},
    "button": {"identify", "restart", "update"},
}


def sanitizer_runtime():
    return bool(os.environ.get("ASAN_OPTIONS") or os.environ.get("TSAN_OPTIONS"))


def kill_process(proc, output):
    """Kills proc if it still runs, waits for it and for the Collector of its output."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(LONG)
    output.ended.wait(5)
    proc.stdout.close()


class Broker:
    """mosquitto on a free loopback port; anonymous, or with one user."""

    def __init__(self, directory, port=None, user=None, password=None, tls=False, extra=(),
                 persistence=False):
        self.port = port or free_port()
        self.directory = directory
        conf = os.path.join(directory, f"mosquitto-{self.port}.conf")
        lines = [f"listener {self.port} 127.0.0.1", "log_dest stdout", "log_type all"]
        if persistence:
            # Sessions and their queued messages kept on disk across restarts.
            db = os.path.join(directory, "db")
            os.makedirs(db, exist_ok=True)
            os.chmod(db, 0o777)
            os.chmod(directory, 0o711)
            lines += ["persistence true", f"persistence_location {db}/"]
        else:
            lines.append("persistence false")
        if user:
            passwd = os.path.join(directory, "passwd")
            subprocess.run([MOSQUITTO_PASSWD, "-b", "-c", passwd, user, password], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=LONG)
            # Started as root, mosquitto reads it as its own unprivileged user.
            os.chmod(passwd, 0o644)
            os.chmod(directory, 0o711)
            lines += ["allow_anonymous false", f"password_file {passwd}"]
        else:
            lines.append("allow_anonymous true")
        if tls:
            # A certificate of its own, which no system CA store trusts, unless
            # the test gives a (certificate, key) pair.
            if tls is True:
                tls = certificate(directory, "localhost")
            cert, key = tls
            os.chmod(key, 0o644)
            os.chmod(directory, 0o711)
            lines += [f"certfile {cert}", f"keyfile {key}"]
        lines += extra
        with open(conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.conf = conf
        self.start()

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.log = Collector(lambda: self.proc.stdout.read1(65536))

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return self.proc.poll() is not None
        if not wait_until(listening, LONG, interval=0.05) or self.proc.poll() is not None:
            raise RuntimeError("mosquitto did not start: " + self.log.text())

    def kill(self):
        kill_process(self.proc, self.log)

    def stop(self):
        """Ends it as a service manager does: it writes its persistent state first."""
        self.proc.terminate()
        try:
            self.proc.wait(LONG)
        except subprocess.TimeoutExpired:
            pass
        kill_process(self.proc, self.log)

    close = kill


# This machine's libfaketime (FAKETIME_LIB is the target's in ARM builds).
HOST_FAKETIME = f"/usr/lib/{sysconfig.get_config_var('MULTIARCH')}/faketime/libfaketime.so.1"


def openssl(*args, days_shift=0):
    """openssl on this machine, its clock days_shift days off."""
    env = None
    if days_shift:
        env = dict(os.environ, LD_PRELOAD=HOST_FAKETIME, FAKETIME=f"{days_shift:+d}d")
    subprocess.run(["openssl", *args], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=LONG, env=env)


def certificate(directory, name, ca=None, days_shift=0):
    """A certificate for name (its subject and DNS name), self-signed or signed
    by ca (a (certificate, key) pair), valid for two days from days_shift
    days from now; (certificate, key) paths."""
    base = os.path.join(directory, f"{name}{days_shift:+d}{'-ca' if ca else ''}")
    cert, key = base + ".pem", base + ".key"
    ext = base + ".ext"
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name}\n")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", key, "-subj", f"/CN={name}"]
    if ca is None:
        openssl("req", "-x509", *new_key, "-out", cert, "-days", "2", "-addext",
                f"subjectAltName=DNS:{name}", days_shift=days_shift)
    else:
        openssl("req", *new_key, "-out", base + ".csr")
        openssl("x509", "-req", "-in", base + ".csr", "-CA", ca[0], "-CAkey", ca[1],
                "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext,
                days_shift=days_shift)
    return cert, key


def mqtt_string(data, at):
    length = struct.unpack_from(">H", data, at)[0]
    return data[at + 2:at + 2 + length], at + 2 + length


def varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def encode_varint(value):
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def packet(kind, body):
    return bytes([kind]) + encode_varint(len(body)) + body


class FakeBroker:
    """A broker of the test's own on a free loopback port, for what mosquitto
    won't do: it never acknowledges a publish unless told to (acknowledge),
    and with v311_only it refuses MQTT 5 as a broker of 3.1.1 alone does.
    It records each CONNECT (protocol level, flags, client id, properties)
    and each PUBLISH (topic, payload, packet id)."""

    def __init__(self, v311_only=False):
        self.v311_only = v311_only
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connects, self.publishes = [], []
        self.conn, self.level = None, 4
        self.ack_all = False
        self.closed = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.session(conn)

    def read_packet(self, conn):
        head = conn.recv(1)
        if not head:
            raise EOFError
        length, shift = 0, 0
        while True:
            byte = conn.recv(1)
            if not byte:
                raise EOFError
            length |= (byte[0] & 0x7F) << shift
            shift += 7
            if not byte[0] & 0x80:
                break
        body = b""
        while len(body) < length:
            chunk = conn.recv(length - len(body))
            if not chunk:
                raise EOFError
            body += chunk
        return head[0], body

    def properties(self, body, at):
        """MQTT 5 properties as {identifier: value}, and the offset after them."""
        length, at = varint(body, at)
        end, props = at + length, {}
        while at < end:
            ident = body[at]
            at += 1
            if ident in (0x02, 0x11, 0x18, 0x27):
                props[ident] = struct.unpack_from(">I", body, at)[0]
                at += 4
            elif ident in (0x13, 0x21, 0x22, 0x23):
                props[ident] = struct.unpack_from(">H", body, at)[0]
                at += 2
            elif ident == 0x0B:
                props[ident], at = varint(body, at)
            elif ident in (0x09, 0x16, 0x03, 0x08, 0x12, 0x15, 0x1A, 0x1C, 0x1F):
                props[ident], at = mqtt_string(body, at)
            elif ident == 0x26:
                _, at = mqtt_string(body, at)
                _, at = mqtt_string(body, at)
            else:
                props[ident] = body[at]
                at += 1
        return props, end

    def session(self, conn):
        try:
            kind, body = self.read_packet(conn)
            _, at = mqtt_string(body, 0)
            level, flags = body[at], body[at + 1]
            at += 4
            props = {}
            if level == 5:
                props, at = self.properties(body, at)
            client_id, _ = mqtt_string(body, at)
            with self.lock:
                self.connects.append((level, flags, client_id.decode(), props))
            if level == 5 and self.v311_only:
                conn.sendall(b"\x20\x02\x00\x01")  # unacceptable protocol version
                conn.close()
                return
            conn.sendall(b"\x20\x03\x00\x00\x00" if level == 5 else b"\x20\x02\x00\x00")
            with self.lock:
                self.conn, self.level = conn, level
            while True:
                kind, body = self.read_packet(conn)
                if kind >> 4 == 3:
                    topic, at = mqtt_string(body, 0)
                    pid = None
                    if (kind >> 1) & 3:
                        pid = struct.unpack_from(">H", body, at)[0]
                        at += 2
                    if level == 5:
                        _, at = self.properties(body, at)
                    with self.lock:
                        self.publishes.append((topic.decode(), body[at:].decode(), pid))
                        if self.ack_all and pid is not None:
                            conn.sendall(packet(0x40, struct.pack(">H", pid)))
                elif kind >> 4 == 8:  # SUBSCRIBE: QoS 1 granted for each filter
                    pid, at = body[:2], 2
                    if level == 5:
                        _, at = self.properties(body, at)
                    codes = b""
                    while at < len(body):
                        _, at = mqtt_string(body, at)
                        at += 1
                        codes += b"\x01"
                    conn.sendall(packet(0x90, pid + (b"\x00" if level == 5 else b"") + codes))
                elif kind >> 4 == 12:  # PINGREQ
                    conn.sendall(b"\xd0\x00")
        except (EOFError, OSError):
            conn.close()

    def send(self, topic, payload):
        """A QoS 0 PUBLISH to the client."""
        topic = topic.encode()
        body = struct.pack(">H", len(topic)) + topic
        with self.lock:
            if self.level == 5:
                body += b"\x00"
            self.conn.sendall(packet(0x30, body + payload.encode()))

    def acknowledge(self, pid):
        with self.lock:
            self.conn.sendall(packet(0x40, struct.pack(">H", pid)))

    def drop(self, ack_all):
        """Ends the connection; the next one has every publish acknowledged or none."""
        with self.lock:
            self.ack_all = ack_all
            self.conn.shutdown(socket.SHUT_RDWR)

    def states(self):
        with self.lock:
            return [(json.loads(p), pid) for t, p, pid in self.publishes
                    if t == "alarm_clock/state"]

    def close(self):
        self.closed = True
        self.listener.close()
        with self.lock:
            if self.conn:
                self.conn.close()


class Subscriber:
    """mosquitto_sub on topics; every message as (retained, topic, payload)."""

    def __init__(self, port, topics, user=None, password=None):
        args = [MOSQUITTO_SUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-F", "%r %t %p"]
        if user:
            args += ["-u", user, "-P", password]
        for t in topics:
            args += ["-t", t]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.out = Collector(lambda: self.proc.stdout.read1(65536))

    def messages(self):
        result = []
        for line in self.out.text().split("\n")[:-1]:
            retained, topic, payload = (line.split(" ", 2) + ["", ""])[:3]
            result.append((retained == "1", topic, payload))
        return result

    def states(self):
        return [json.loads(p) for _, t, p in self.messages() if t.endswith("/state")]

    def wait_state(self, predicate, timeout=LONG, since=0):
        """The first state message after the since-th that satisfies predicate."""
        def found():
            for s in self.states()[since:]:
                if predicate(s):
                    return s
            return None
        return wait_until(found, timeout, interval=0.05)

    def close(self):
        kill_process(self.proc, self.out)


class MqttFixture(ServerFixture):
    """alarm_server with --mqtt against a broker of the test's own."""

    def setUp(self):
        super().setUp()
        for tool in (MOSQUITTO, MOSQUITTO_SUB, MOSQUITTO_PUB):
            if not os.path.exists(tool) and not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (tools/install-deps.sh)")
        tmp = tempfile.TemporaryDirectory(prefix="mqtt-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.state_dir = os.path.join(self.dir, "state")
        os.mkdir(self.state_dir)

    def broker(self, **kw):
        return self.track(Broker(self.dir, **kw))

    def subscribe(self, port, topics=("alarm_clock/#",), **kw):
        return self.track(Subscriber(port, topics, **kw))

    def publish(self, port, topic, payload, retain=False):
        args = [MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", topic]
        args += ["-n"] if payload == "" else ["-m", payload]
        if retain:
            args.append("-r")
        subprocess.run(args, check=True, stdin=subprocess.DEVNULL, timeout=LONG)

    def start_mqtt(self, broker_port, extra=(), faketime=None, env=None, board=True):
        """Starts the server with MQTT on; waits for the board and clock device."""
        self.clock = self.device()
        self.port = free_port()
        args = [f"--mqtt=127.0.0.1:{broker_port}", f"--state-dir={self.state_dir}", *extra,
                str(self.port)]
        full_env = {"TZ": "UTC"}
        full_env.update(env or {})
        self.board = None
        self.server = self.start_server(self.port, args=args, env=full_env, faketime=faketime)
        self.assertTrue(self.server.stdout.wait_for(b"server socket is listening...\n", LONG),
                        self.server.stderr.text())
        if board:
            self.connect_board_and_clock()
        return self.server

    def connect_board_and_clock(self):
        self.board = self.connect_board(self.port, timeout=LONG)
        self.assertTrue(self.server.stdout.wait_for(b"bluetooth done\n", LONG),
                        self.server.stderr.text())
        conn = self.clock.wait_connection(timeout=LONG)
        self.assertIsNotNone(conn)
        self.clock_conn, self.clock_feed = conn

    def commands(self):
        return command_lines(self.board.received.data)

    def assertStateFile(self, expected):
        """The state file's setting lines (alarm=, days=) come to be expected
        (the file is written after the log line)."""
        path = os.path.join(self.state_dir, "alarm.state")

        def content():
            try:
                with open(path) as f:
                    return "".join(line for line in f if line.startswith(("alarm=", "days=")))
            except FileNotFoundError:
                return None
        self.assertTrue(wait_until(lambda: content() == expected, LONG), content())

    def stop_server(self):
        """Ends the server, its board and clock device, for the next row."""
        self.server.stop()
        if self.board:
            self.board.close()
        self.clock.close()


class Announce(MqttFixture):
    def test_status_state_and_discovery_are_retained_and_well_formed(self):
        broker = self.broker()
        self.start_mqtt(broker.port, faketime=faketime_env(THURSDAY))
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to 127.0.0.1", LONG))
        # A subscriber that comes later gets everything from the retained copies.
        first = self.subscribe(broker.port)
        self.assertIsNotNone(first.wait_state(lambda s: s["board"] and s["clock_device"]))
        sub = self.subscribe(broker.port, ("alarm_clock/#", "homeassistant/#"))
        self.assertTrue(wait_until(lambda: len(sub.messages()) >= 9, LONG), sub.messages())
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
                                 "sensor", "sensor", "switch", "text", "text"])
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
                    self.assertEqual(len(configs), 10, configs)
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
        # The announced discovery configs are kept in it from the connect on.
        kept = 'alarm=06:45\nannounced=["homeassistant","alarm_clock"]\n'
        self.assertTrue(wait_until(lambda: content() == kept, LONG), content())
        self.assertEqual(sorted(os.listdir(self.state_dir)), ["alarm.lock", "alarm.state"])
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
                    self.assertTrue(self.server.stdout.wait_for(b"; the options' alarm holds\n"))
                self.assertBoardLinesGoOn(timeout=LONG)
                self.stop_server()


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
        self.assertStateFile("alarm=07:15\n")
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
        self.assertStateFile("alarm=07:15\ndays=mon-fri\n")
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
        self.assertStateFile("alarm=06:44\ndays=mon-fri\n")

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
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to", LONG))
        # Too long an argument for a command line: from standard input.
        subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1",
                        "-t", "alarm_clock/alarm/set", "-s"], input=b"0" * (1 << 20),
                       check=True, timeout=LONG)
        self.publish(broker.port, "alarm_clock/alarm/set", "06:30")
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 06:30 from MQTT\n", LONG))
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
                 (("alarm/set", "07:14"), lambda s: s["phase"] == "window")]
        for command, reached in steps:
            if command:
                self.publish(broker.port, "alarm_clock/" + command[0], command[1])
            self.assertIsNotNone(sub.wait_state(reached), sub.states()[-3:])
        states = sorted({p for _, t, p in sub.messages() if t == "alarm_clock/state"})
        seen = [json.loads(p) for p in states]
        self.assertEqual({s["phase"] for s in seen},
                         {"idle", "window", "ringing", "acknowledged", "snoozed"})
        self.assertLessEqual({None, "off", "23:00"}, {s["alarm"] for s in seen})

        configs = {t: json.loads(p) for _, t, p in sub.messages()
                   if p and t.startswith("homeassistant/")}
        self.assertEqual(len(configs), 10, sorted(configs))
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

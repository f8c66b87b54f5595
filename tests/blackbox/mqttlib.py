"""What the MQTT cases share: Debian's mosquitto broker, started here on a
free loopback port with a config of its own; a fake broker for what
mosquitto won't do; a subscriber; certificates; the server fixture with its
broker."""

import json
import os
import shutil
import socket
import struct
import subprocess
import sysconfig
import tempfile
import threading
import time

from harness import Collector, child_env, command_lines, free_port, hang_up, wait_until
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
    "payload_on", "payload_off", "state_on", "state_off",
    "qos", "expire_after",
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


def open_to_broker(directory, path, mode):
    """Started as root, mosquitto reads (and writes) as its own unprivileged
    user: path gets mode, and its directory lets that user through."""
    os.chmod(path, mode)
    os.chmod(directory, 0o711)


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
            open_to_broker(directory, db, 0o777)
            lines += ["persistence true", f"persistence_location {db}/"]
        else:
            lines.append("persistence false")
        if user:
            passwd = os.path.join(directory, "passwd")
            subprocess.run([MOSQUITTO_PASSWD, "-b", "-c", passwd, user, password], check=True,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=LONG)
            open_to_broker(directory, passwd, 0o644)
            lines += ["allow_anonymous false", f"password_file {passwd}"]
        else:
            lines.append("allow_anonymous true")
        if tls:
            # A certificate of its own, which no system CA store trusts, unless
            # the test gives a (certificate, key) pair.
            if tls is True:
                tls = certificate(directory, "localhost")
            cert, key = tls
            open_to_broker(directory, key, 0o644)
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


AEDES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "aedes")
NODE = shutil.which("node") or shutil.which("nodejs")


class AedesBroker:
    """A second broker implementation, aedes (MQTT 3.1.1 alone, sessions in
    memory), on a free loopback port: from npm into tools/aedes by
    tools/install-deps.sh --tests."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.start()

    def start(self):
        self.proc = subprocess.Popen([NODE, os.path.join(AEDES_DIR, "broker.mjs"), str(self.port)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.log = Collector(lambda: self.proc.stdout.read1(65536))
        if not wait_until(lambda: "listening" in self.log.text() or self.proc.poll() is not None,
                          LONG, interval=0.05) or self.proc.poll() is not None:
            raise RuntimeError("aedes did not start: " + self.log.text())

    def kill(self):
        kill_process(self.proc, self.log)

    close = stop = kill


def aedes_installed():
    return NODE is not None and os.path.isdir(os.path.join(AEDES_DIR, "node_modules", "aedes"))


# This machine's libfaketime (FAKETIME_LIB is the target's in ARM builds).
HOST_FAKETIME = f"/usr/lib/{sysconfig.get_config_var('MULTIARCH')}/faketime/libfaketime.so.1"


def openssl(*args, days_shift=0):
    """openssl on this machine, its clock days_shift days off."""
    env = None
    if days_shift:
        # From the clock this process shows, which a run may have set.
        env = child_env({"FAKETIME": f"@{int(time.time()) + days_shift * 86400}",
                         "FAKETIME_FMT": "%s"}, [HOST_FAKETIME])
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


def read_packet(conn):
    """The next MQTT packet on the socket: (its first byte, its body).
    EOFError when the stream ends, also within a packet."""
    def read(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data
    head = read(1)[0]
    length, shift = 0, 0
    while True:
        byte = read(1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return head, read(length)


class FakeBroker:
    """A broker of the test's own on a free loopback port, for what mosquitto
    won't do: it never acknowledges a publish unless told to (acknowledge),
    and with v311_only it refuses MQTT 5 as a broker of 3.1.1 alone does;
    with drop_each it closes each connection right after accepting it.
    It records each CONNECT (protocol level, flags, client id, properties)
    and each PUBLISH (topic, payload, packet id)."""

    def __init__(self, v311_only=False, drop_each=False):
        self.v311_only = v311_only
        self.drop_each = drop_each
        self.listener = socket.socket()
        # Its connections, closing, hold the port no longer than a broker
        # started on it after it needs.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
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
            kind, body = read_packet(conn)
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
            if self.drop_each:
                conn.close()
                return
            with self.lock:
                self.conn, self.level = conn, level
            while True:
                kind, body = read_packet(conn)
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
        # Wakes the accept of the serving thread (only then is the port free)
        # and the thread reading the connection, which holds the port until then.
        hang_up(self.listener)
        with self.lock:
            if self.conn:
                hang_up(self.conn)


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

    def aedes(self, **kw):
        """The second broker; the case (or subTest) is skipped without it."""
        if not aedes_installed():
            self.skipTest("aedes is not installed (tools/install-deps.sh --tests, from npm)")
        return self.track(AedesBroker(**kw))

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

    def wait_subscribed(self, broker_port, prefix="alarm_clock"):
        """Waits until the server takes commands: connected, and its
        PREFIX/status online at the broker (retained, or live when it comes
        after this subscription), which the server publishes after
        subscribing on the same connection (the broker keeps that order). A
        command published right after the connected line could come before
        the subscription and be lost (seen on a loaded machine)."""
        self.assertTrue(self.server.stdout.wait_for(b"MQTT: connected to", LONG),
                        self.server.stdout.text()[-2000:])
        topic = prefix + "/status"
        status = self.subscribe(broker_port, (topic,))
        self.assertTrue(wait_until(lambda: any(t == topic and p == "online"
                                               for _, t, p in status.messages()), LONG),
                        status.messages())
        status.close()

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
        """The state file's alarms set at run time (its alarms= line) come to
        be expected (the file is written after the log line)."""
        path = os.path.join(self.state_dir, "alarm.state")

        def content():
            try:
                with open(path) as f:
                    return "".join(line for line in f if line.startswith("alarms="))
            except FileNotFoundError:
                return None
        self.assertTrue(wait_until(lambda: content() == expected, LONG), content())

    def stop_server(self):
        """Ends the server, its board and clock device, for the next row."""
        self.server.stop()
        if self.board:
            self.board.close()
        self.clock.close()

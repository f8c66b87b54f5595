"""--check of both programs: every peer tried once, also after an earlier one
failed, one line each and a last line; status 0 only when all were reached.
The board port is free again afterwards, the clock device gets one clock
line, the broker sees a login and nothing published, the bridge's server a
connection without the login line; a bad setting ends it before any peer is
tried."""

import contextlib
import errno
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (DEVICE_ADDRESS, ProgramTest, TcpServer, bindable, free_port, hang_up,
                     wait_until)
import protocol  # noqa: E402 (on the path once harness is imported)
from mqttlib import MOSQUITTO, MOSQUITTO_PUB, MOSQUITTO_SUB, Broker, Subscriber, read_packet

LONG = 60  # real seconds: generous deadlines, none of them a measurement
HOST_DOWN = os.strerror(errno.EHOSTDOWN)  # the substitute layer's absent device
REFUSED = os.strerror(errno.ECONNREFUSED)
CONNECT, CONNACK, PUBLISH, SUBSCRIBE, DISCONNECT = 1, 2, 3, 8, 14
WILL_FLAG = 0x04
NOT_AUTHORISED = 5


class FakeBroker:
    """An MQTT broker that answers CONNECT with a CONNACK of the given return
    code (None: never answers) and records every packet as (type, body)."""

    def __init__(self, code=0):
        self.code = code
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.packets = []
        self.connections = 0
        self.ended = threading.Event()
        self._peers = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self._peers.append(conn)
        self.connections += 1
        try:
            while True:
                header, body = read_packet(conn)
                self.packets.append((header >> 4, body))
                if header >> 4 == CONNECT and self.code is not None:
                    conn.sendall(bytes([CONNACK << 4, 2, 0, self.code]))
        except (EOFError, OSError):
            pass
        self.ended.set()

    def types(self):
        return [t for t, _ in self.packets]

    def close(self):
        for conn in self._peers:
            hang_up(conn)
        hang_up(self.sock)


def connect_flags(body):
    """The connect flags of a CONNECT packet's body (MQTT 3.1.1)."""
    name_length = struct.unpack(">H", body[:2])[0]
    return body[2 + name_length + 1]


def queued(sock):
    """Whether a connection waits on the listening socket (one the program
    made is queued before the program ends)."""
    return bool(select.select([sock], [], [], 0)[0])


def silent_peers(test):
    """A TCP listener and a device that never accept: whatever connects stays
    queued, so a test can see that nothing was tried."""
    listening = socket.socket()
    listening.bind(("127.0.0.1", 0))
    listening.listen(4)
    test.addCleanup(listening.close)
    device = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    device.bind(test.device_path())
    device.listen(4)
    test.addCleanup(device.close)
    return listening, device


class ServerCheck(ProgramTest):
    def test_each_peer_present_absent_or_refusing(self):
        # (clock device there, broker: None (no MQTT), "accepts", "refuses" or
        # "absent", port held by another listener)
        rows = [
            (True, None, False),
            (False, None, False),
            (True, "accepts", False),
            (False, "accepts", False),
            (True, "refuses", False),
            (True, "absent", False),
            (True, None, True),
        ]
        broker_lines = {"accepts": "login accepted",
                        "refuses": "login refused (Connection Refused: not authorised.)",
                        "absent": f"not reached ({REFUSED})"}
        for device_there, broker_kind, port_taken in rows:
            with self.subTest(device=device_there, broker=broker_kind, port_taken=port_taken), \
                    contextlib.ExitStack() as row:  # each row's peers end with it
                device = self.device() if device_there else None
                if device:
                    row.callback(device.close)
                broker, args = None, []
                if broker_kind in ("accepts", "refuses"):
                    broker = FakeBroker(0 if broker_kind == "accepts" else NOT_AUTHORISED)
                    row.callback(broker.close)
                    broker_address = f"127.0.0.1:{broker.port}"
                elif broker_kind == "absent":
                    broker_address = f"127.0.0.1:{free_port()}"
                if broker_kind:
                    args = [f"--mqtt={broker_address}"]
                port = free_port()
                holder = None
                if port_taken:
                    holder = row.enter_context(socket.socket())
                    holder.bind(("0.0.0.0", port))
                    holder.listen(1)
                server = self.start_server(port, args=["--check", *args, str(port)],
                                           env={"TZ": "UTC"})
                status = server.wait(LONG)
                failed = port_taken + (not device_there) + (broker_kind in ("refuses", "absent"))
                out = server.stdout.text()
                self.assertEqual(status, 1 if failed else 0, out + server.stderr.text())
                self.assertEqual(server.stderr.data, b"")

                expected = [f"port {port}: can't be bound ({os.strerror(errno.EADDRINUSE)})"
                            if port_taken else f"port {port}: can be bound"]
                clock = f"clock device {DEVICE_ADDRESS}: "
                if device_there:
                    conn = device.wait_connection(timeout=LONG)
                    self.assertIsNotNone(conn)
                    feed = conn[1]
                    self.assertTrue(feed.ended.wait(LONG), "the clock device was not let go")
                    # One clock line, of the current time of day, then the end.
                    sent = feed.data
                    self.assertEqual(len(protocol.CLOCK_STREAM_RE.findall(sent)), 1, sent)
                    self.assertTrue(sent.endswith(b"\n"), sent)
                    h, m, s = protocol.parse_clock(sent[:-1])
                    off = (h * 3600 + m * 60 + s - time.time()) % 86400
                    self.assertLess(min(off, 86400 - off), LONG, sent)
                    expected.append(clock + "reached, sent " + sent[:-1].decode())
                else:
                    expected.append(clock + f"not reached ({HOST_DOWN})")
                if broker_kind:
                    expected.append(f"broker {broker_address}: {broker_lines[broker_kind]}")
                peers = len(expected)
                expected.append(f"{failed} of {peers} checks failed" if failed
                                else f"all {peers} checks passed")
                self.assertEqual(out.split("\n"), expected + [""])

                if broker is not None:
                    self.assertTrue(broker.ended.wait(LONG), "the broker was not let go")
                    self.assertEqual(broker.connections, 1)
                    self.assertFalse(queued(broker.sock), "a second connection to the broker")
                    self.assertEqual(broker.types()[0], CONNECT)
                    self.assertFalse(connect_flags(broker.packets[0][1]) & WILL_FLAG,
                                     "a will was set")
                    self.assertEqual(broker.types(), [CONNECT, DISCONNECT] if
                                     broker_kind == "accepts" else [CONNECT])
                if holder is not None:
                    holder.close()
                # Nothing is left listening on the port.
                self.assertTrue(bindable(port), f"port {port} still taken")

    def test_a_real_broker_accepts_the_login_and_gets_nothing_published(self):
        if not all(shutil.which(t) or os.path.exists(t) for t in (MOSQUITTO, MOSQUITTO_PUB,
                                                                  MOSQUITTO_SUB)):
            self.skipTest("mosquitto is not installed (tools/install-deps.sh --tests)")
        tmp = tempfile.TemporaryDirectory(prefix="mqtt-check-")
        self.addCleanup(tmp.cleanup)
        broker = self.track(Broker(tmp.name))
        sub = self.track(Subscriber(broker.port, ["#"]))

        def marker_seen(n):
            # Published until the subscriber has it (it may not yet be subscribed).
            def once():
                subprocess.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(broker.port), "-q",
                                "1", "-t", "check/marker", "-m", str(n)], check=True,
                               stdin=subprocess.DEVNULL, timeout=LONG)
                return wait_until(lambda: (False, "check/marker", str(n)) in sub.messages(), 2)
            return wait_until(once, LONG)
        self.assertTrue(marker_seen(1), sub.messages())
        self.device()
        port = free_port()
        server = self.start_server(port, args=["--check", f"--mqtt=127.0.0.1:{broker.port}",
                                               str(port)])
        self.assertEqual(server.wait(LONG), 0, server.stdout.text() + server.stderr.text())
        self.assertIn(f"broker 127.0.0.1:{broker.port}: login accepted\n", server.stdout.text())
        # The broker handles its clients' packets in order: anything the check
        # had published would reach the subscriber before the next marker.
        self.assertTrue(marker_seen(2), sub.messages())
        self.assertEqual({m[1] for m in sub.messages()}, {"check/marker"}, sub.messages())

    def test_bad_settings_end_before_any_peer_is_tried(self):
        listening, device = silent_peers(self)
        mqtt = f"--mqtt=127.0.0.1:{listening.getsockname()[1]}"
        no_credentials = {"CREDENTIALS_DIRECTORY": os.path.join(self.btsub_dir, "none")}
        port = free_port()
        # (arguments, environment, stream, what the one line says)
        rows = [
            (["--alarm=25:00", mqtt, str(port)], {}, "stderr", "invalid alarm time '25:00'"),
            ([mqtt, "0"], {}, "stderr", "invalid port '0'"),
            ([mqtt, "--mqtt-user=alarm", str(port)], no_credentials, "stderr", "mqtt_password"),
            ([mqtt], {}, "stdout", "Usage : "),
            ([mqtt, str(port), str(port)], {}, "stdout", "Usage : "),
        ]
        for args, env, stream, text in rows:
            with self.subTest(args=args):
                server = self.start_server(port, args=["--check", *args], env=env)
                self.assertEqual(server.wait(LONG), 1)
                said = getattr(server, stream).text()
                other = server.stdout if stream == "stderr" else server.stderr
                self.assertEqual(said.count("\n"), 1, said)
                self.assertIn(text, said)
                self.assertEqual(other.data, b"")
                self.assertFalse(queued(device), "the clock device was tried")
                self.assertFalse(queued(listening), "the broker was tried")
                self.assertTrue(bindable(port))


class BridgeCheck(ProgramTest):
    def test_server_and_device_present_or_absent(self):
        for server_there, device_there in ((True, True), (False, True), (True, False),
                                           (False, False)):
            with self.subTest(server=server_there, device=device_there), \
                    contextlib.ExitStack() as row:  # each row's peers end with it
                server = TcpServer() if server_there else None
                port = server.port if server else free_port()
                device = self.device() if device_there else None
                for peer in (server, device):
                    if peer:
                        row.callback(peer.close)
                # No password: a check logs in nowhere.
                bridge = self.start_bridge(["--check", "127.0.0.1", str(port), "kitchen"],
                                           password=None)
                status = bridge.wait(LONG)
                expected = 0 if server_there and device_there else 1
                self.assertEqual(status, expected, bridge.stdout.text() + bridge.stderr.text())
                self.assertEqual(bridge.stderr.data, b"")
                server_line = f"server 127.0.0.1:{port}: " + (
                    "accepts a connection (closed without logging in)" if server_there
                    else f"not reached ({REFUSED})")
                device_line = f"device {DEVICE_ADDRESS}: " + (
                    "reached" if device_there else f"not reached ({HOST_DOWN})")
                failed = (not server_there) + (not device_there)
                last = "all 2 checks passed" if expected == 0 else f"{failed} of 2 checks failed"
                self.assertEqual(bridge.lines(), [server_line, device_line, last, ""])
                if server:
                    conn = server.wait_connection(timeout=LONG)
                    self.assertIsNotNone(conn)
                    self.assertTrue(conn[1].ended.wait(LONG), "the server's connection stayed")
                    self.assertEqual(conn[1].data, b"", "something was sent to the server")
                if device:
                    conn = device.wait_connection(timeout=LONG)
                    self.assertIsNotNone(conn, "the device was not tried")
                    self.assertTrue(conn[1].ended.wait(LONG), "the device's connection stayed")

    def test_bad_arguments_end_before_anything_is_connected(self):
        listening, device = silent_peers(self)
        port = str(listening.getsockname()[1])
        rows = [
            (["127.0.0.1.1", port, "kitchen"], "stderr", "invalid address '127.0.0.1.1'"),
            (["127.0.0.1", "0", "kitchen"], "stderr", "invalid port '0'"),
            (["127.0.0.1", port, "kit:chen"], "stdout", "Usage : "),
            (["127.0.0.1", port], "stdout", "Usage : "),
            (["--device=00:11:22", "127.0.0.1", port, "kitchen"], "stderr",
             "invalid device address"),
        ]
        for args, stream, text in rows:
            with self.subTest(args=args):
                bridge = self.start_bridge(["--check", *args], password=None)
                self.assertEqual(bridge.wait(LONG), 1)
                said = getattr(bridge, stream).text()
                self.assertEqual(said.count("\n"), 1, said)
                self.assertIn(text, said)
                self.assertFalse(queued(listening), "the server was tried")
                self.assertFalse(queued(device), "the device was tried")


if __name__ == "__main__":
    unittest.main()

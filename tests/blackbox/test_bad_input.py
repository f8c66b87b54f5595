"""Bad input to both programs: argument counts, port texts, client names,
passwords and server addresses. Each case must give its documented message
and exit status, and leave nothing half-started: the process has ended, no
connection was made that the case should not make, and nothing listens."""

import os
import re
import socket
import tempfile
import time

from harness import (ALARM_SERVER, BT_BRIDGE, PASSWORD, ProgramTest, TcpServer, free_port,
                     holding_port)

BAD_PORTS = ["", "-1", "+80", " 80", "80 ", "0", "65536", "70000", "abc", "word", "80a", "1e3",
             "0x50", "99999999999999999999", "\u0663\u0663", "８０"]
BRIDGE_USAGE = f"Usage : {BT_BRIDGE} <IP> <port> <name>\n"
NO_PASSWORD = ("no password: set BT_BRIDGE_PASSWORD or provide the credential "
               "bt_bridge_password ($CREDENTIALS_DIRECTORY)\n")
BAD_PASSWORD_ENV = "bad password in BT_BRIDGE_PASSWORD: expected six upper-case letters A-Z\n"


def listening_ports():
    """TCP ports in LISTEN state on this machine (IPv4), from /proc."""
    ports = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A":
                ports.add(int(fields[1].split(":")[1], 16))
    return ports


class ServerArguments(ProgramTest):
    def test_argument_counts_print_usage_only(self):
        for args in ([], ["1", "2"], ["1", "2", "3"], ["5000", ""], ["5000", "extra"]):
            with self.subTest(args=args):
                server = self.start_server(None, args=args)
                self.assertEqual(server.wait(), 1)
                self.assertEqual(server.stdout.text(), f"Usage : {ALARM_SERVER} <port>\n")
                self.assertEqual(server.stderr.data, b"")

    def test_bad_port_texts_end_before_listening(self):
        for text in BAD_PORTS:
            with self.subTest(port=text):
                server = self.start_server(None, args=[text])
                self.assertEqual(server.wait(), 1)
                self.assertEqual(server.stdout.text(), "IoT Server Start!!\n")
                self.assertEqual(server.stderr.data, f"invalid port '{text}': expected a "
                                 "number from 1 to 65535\n".encode())

    def test_boundary_and_leading_zero_ports_are_taken(self):
        for text, port in (("65535", 65535), ("00080", 80), ("1", 1)):
            # The same case of another run on this machine wants the port too.
            with self.subTest(port=text), holding_port(port):
                if port in listening_ports():
                    self.skipTest(f"port {port} is in use here")
                server = self.start_server(None, args=[text])
                self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n"),
                                server.stderr.text())
                self.assertIn(port, listening_ports())
                server.stop()


    def test_mqtt_names_mqtt_cannot_carry_end_before_listening(self):
        # Each would leave MQTT dead (the broker drops the client) or log in
        # anonymously; refused with one line before anything is connected.
        broker = "--mqtt=127.0.0.1:1"
        long_prefix = b"t" * 65530  # its topic .../acknowledge is longer than 65535 bytes
        rows = [[b"--mqtt-topic=alarm\xff"], [b"--mqtt-topic=al\x01arm"],
                [b"--mqtt-topic=$SYS/alarm"], [b"--mqtt-discovery=home\x1bassistant"],
                [b"--mqtt-topic=" + long_prefix], [b"--mqtt-user=al\xe9rm"]]
        # A good password, so that only the name can be at fault.
        creds = tempfile.TemporaryDirectory()
        self.addCleanup(creds.cleanup)
        with open(os.path.join(creds.name, "mqtt_password"), "w") as f:
            f.write("secret\n")
        for extra in rows:
            with self.subTest(extra=extra[0][:30]):
                port = free_port()
                server = self.start_server(None, args=[broker, *extra, str(port)],
                                           env={"CREDENTIALS_DIRECTORY": creds.name})
                self.assertEqual(server.wait(), 1, server.stdout.text())
                self.assertEqual(server.stdout.data, b"")
                self.assertRegex(server.stderr.text(), r"^[^\n]{1,300}\n$")
                self.assertIn(b"MQTT", server.stderr.data.replace(b"discovery", b"MQTT"))
                self.assertNotIn(port, listening_ports())


class BridgeArguments(ProgramTest):
    def setUp(self):
        super().setUp()
        self.server = self.track(TcpServer())
        self.clock = self.device()

    def assertNothingConnected(self):
        time.sleep(0.1)
        self.assertEqual(self.server.connections, [])
        self.assertEqual(self.clock.connections, [])

    def run_bridge(self, args, **kwargs):
        bridge = self.start_bridge(args, **kwargs)
        return bridge, bridge.wait()

    def test_argument_counts_print_usage(self):
        port = str(self.server.port)
        for args in ([], ["127.0.0.1"], ["127.0.0.1", port], ["127.0.0.1", port, "n", "extra"]):
            with self.subTest(args=args):
                bridge, rc = self.run_bridge(args)
                self.assertEqual(rc, 1)
                self.assertEqual(bridge.stdout.text(), BRIDGE_USAGE)
                self.assertEqual(bridge.stderr.data, b"")
        self.assertNothingConnected()

    def test_bad_port_texts(self):
        for text in BAD_PORTS:
            with self.subTest(port=text):
                bridge, rc = self.run_bridge(["127.0.0.1", text, "kitchen"])
                self.assertEqual(rc, 1)
                self.assertEqual(bridge.stdout.data, b"")
                self.assertEqual(bridge.stderr.data, f"invalid port '{text}': expected a "
                                 "number from 1 to 65535\n".encode())
        self.assertNothingConnected()

    def test_names_up_to_19_bytes_log_in_longer_ones_are_refused(self):
        # Names that would break the login line's framing are refused like long ones.
        accepted = [b"", b"n" * 19, "Küche".encode(), b"\xff\xferaw", "é".encode() * 9 + b"x"]
        refused = [b"n" * 20, b"n" * 200, "é".encode() * 10, b"\xff\xfe\x01raw", b"hall:QWERTY",
                   b"a]b", b"[x", b"two\nlines", b"tab\t", b"\x7f"]
        for name in accepted:
            with self.subTest(name=name):
                index = len(self.server.connections)
                bridge = self.start_bridge(["127.0.0.1", str(self.server.port), name])
                conn = self.server.wait_connection(index, timeout=60)
                self.assertIsNotNone(conn)
                login = b"[" + name + b":" + PASSWORD.encode() + b"]"
                self.assertTrue(conn[1].wait_len(len(login)))
                self.assertEqual(conn[1].data, login)
                self.assertTrue(bridge.stdout.wait_for(b"connect ok\n"))
                bridge.stop()
        before = len(self.server.connections)
        for name in refused:
            with self.subTest(name=name):
                bridge, rc = self.run_bridge(["127.0.0.1", str(self.server.port), name])
                self.assertEqual(rc, 1)
                self.assertEqual(bridge.stdout.text(), BRIDGE_USAGE)
                self.assertEqual(bridge.stderr.data, b"")
        time.sleep(0.1)
        self.assertEqual(len(self.server.connections), before)

    def test_missing_or_malformed_password(self):
        args = ["127.0.0.1", str(self.server.port), "kitchen"]
        for password in ["", "abcdef", "ABCDE", "ABCDEFG", "ABC1EF", "ABCDEF\n", " ABCDEF",
                         "ÄBCDEF", "ABCDEFABCDEF"]:
            with self.subTest(password=password):
                bridge, rc = self.run_bridge(args, password=password)
                self.assertEqual(rc, 1)
                self.assertEqual(bridge.stderr.text(), BAD_PASSWORD_ENV)
                if len(password) >= 3:
                    self.assertNotIn(password.strip().encode(), bridge.stderr.data)
                self.assertEqual(bridge.stdout.data, b"")
        with self.subTest("no setting at all"):
            bridge, rc = self.run_bridge(args, password=None, env={"CREDENTIALS_DIRECTORY": ""})
            self.assertEqual(rc, 1)
            self.assertEqual(bridge.stderr.text(), NO_PASSWORD)
        self.assertNothingConnected()

    def test_credential_file_cases(self):
        args = ["127.0.0.1", str(self.server.port), "kitchen"]
        with tempfile.TemporaryDirectory() as creds:
            path = os.path.join(creds, "bt_bridge_password")
            env = {"CREDENTIALS_DIRECTORY": creds}
            with self.subTest("no file"):
                bridge, rc = self.run_bridge(args, password=None, env=env)
                self.assertEqual(rc, 1)
                self.assertEqual(bridge.stderr.text(), f"no password: can't read {path}\n")
            bad = (b"", b"abcdef\n", b"ABC\0EF", b"ABCDEF\n\0", b"\nABCDEF", b"ABCDEF\nQWERTY\n",
                   b"ABCDEF\r", b"ABCDEF" + b"\n" * 60)
            for content in bad:
                with self.subTest(content=content):
                    with open(path, "wb") as f:
                        f.write(content)
                    bridge, rc = self.run_bridge(args, password=None, env=env)
                    self.assertEqual(rc, 1)
                    self.assertEqual(bridge.stderr.text(), f"bad password in {path}: expected "
                                     "six upper-case letters A-Z\n")
            # Not a regular file: refused at once, neither crashing (a
            # directory), hanging (a FIFO without a writer) nor reading
            # without end (a device).
            os.unlink(path)
            for what, make in (("a directory", os.mkdir), ("a FIFO", os.mkfifo),
                               ("a link to /dev/zero", lambda p: os.symlink("/dev/zero", p))):
                with self.subTest(what):
                    make(path)
                    try:
                        bridge = self.start_bridge(args, password=None, env=env)
                        self.assertEqual(bridge.wait(10), 1)
                        self.assertEqual(bridge.stderr.text(),
                                         f"no password: can't read {path}\n")
                    finally:
                        bridge.stop()
                        (os.rmdir if what == "a directory" else os.unlink)(path)
            self.assertNothingConnected()
            # The line ends an editor writes (LF or CR LF) are no part of it.
            for index, content in enumerate((b"QWERTY\n", b"QWERTY\r\n", b"QWERTY\n\n")):
                with self.subTest(content=content):
                    with open(path, "wb") as f:
                        f.write(content)
                    bridge = self.start_bridge(args, password=None, env=env)
                    conn = self.server.wait_connection(index, timeout=60)
                    self.assertIsNotNone(conn)
                    self.assertTrue(conn[1].wait_for(b"[kitchen:QWERTY]"))
                    bridge.stop()

    def test_address_texts_that_are_not_ipv4(self):
        # Only the dotted-decimal form: the legacy forms that inet_addr takes
        # (octal, hexadecimal, short, one number, trailing junk) would send the
        # login to a host that was never named.
        for text in ["localhost", "", "256.1.1.1", "::1", "example.org", "127.000.000.010",
                     "127.0.0.01", "127.1", "0x7f.1", "0x7f.0.0.1", "2130706433",
                     "127.0.0.1 junk", " 127.0.0.1", "127.0.0.1.", "1.2.3.4.5"]:
            with self.subTest(address=text):
                bridge, rc = self.run_bridge([text, str(self.server.port), "kitchen"])
                self.assertEqual(rc, 1)
                self.assertEqual(bridge.stderr.text(), f"invalid address '{text}': expected a "
                                 "dotted-decimal IPv4 address\n")
                self.assertEqual(bridge.stdout.data, b"")
        with self.subTest("broadcast"):
            bridge, rc = self.run_bridge(["255.255.255.255", str(self.server.port), "kitchen"])
            self.assertEqual(rc, 1)
            self.assertRegex(bridge.stderr.text(), r"^connect\(\) error: [A-Z][^\n]+\n$")
            self.assertEqual(bridge.stdout.data, b"")
        with self.subTest("refused"):
            bridge, rc = self.run_bridge(["127.0.0.1", str(free_port()), "kitchen"])
            self.assertEqual(rc, 1)
            self.assertEqual(bridge.stderr.text(), "connect() error: Connection refused\n")
        self.assertNothingConnected()


if __name__ == "__main__":
    import unittest
    unittest.main()

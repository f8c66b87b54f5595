"""bt_bridge against a test server and a simulated device."""

import fcntl
import os
import re
import socket
import struct
import termios
import threading
import time
import unittest

import procfs
from harness import BT_BRIDGE, DEVICE_ADDRESS, PASSWORD, ProgramTest, TcpServer, free_port, hang_up, wait_until

SIOCOUTQNSD = 0x894B  # bytes a socket holds that it has not sent yet


class StartUp(ProgramTest):
    def test_wrong_argument_count_or_long_name_prints_usage(self):
        for args in (["127.0.0.1", "7000"], ["127.0.0.1", "7000", "a", "b"],
                     ["127.0.0.1", "7000", "n" * 20]):
            with self.subTest(args=args):
                bridge = self.start_bridge(args)
                self.assertEqual(bridge.wait(), 1)
                self.assertEqual(bridge.stdout.text(), f"Usage : {BT_BRIDGE} <IP> <port> <name>\n")

    def test_login_line_carries_name_and_password(self):
        for name in ("", "kitchen", "n" * 19):
            with self.subTest(name=name):
                server = self.track(TcpServer())
                self.device()
                bridge = self.start_bridge(["127.0.0.1", str(server.port), name])
                _, received = server.wait_connection()
                login = f"[{name}:{PASSWORD}]".encode()
                self.assertTrue(received.wait_len(len(login)))
                time.sleep(0.2)
                self.assertEqual(received.data, login)
                self.assertEqual(bridge.stdout.text(),
                                 f"connect ok\ndevice {DEVICE_ADDRESS} (RFCOMM channel 1)\n")
                bridge.stop()
                self.tearDownDevices()

    def tearDownDevices(self):
        for name in os.listdir(self.btsub_dir):
            os.unlink(os.path.join(self.btsub_dir, name))

    def test_password_from_credentials_directory(self):
        server = self.track(TcpServer())
        self.device()
        with open(os.path.join(self.btsub_dir, "bt_bridge_password"), "w") as f:
            f.write("QWERTY\n")
        self.start_bridge(["127.0.0.1", str(server.port), "hall"], password=None,
                          env={"CREDENTIALS_DIRECTORY": self.btsub_dir})
        _, received = server.wait_connection()
        self.assertTrue(received.wait_for(b"[hall:QWERTY]"))

    def test_refusals_before_anything_is_connected(self):
        server = self.track(TcpServer())
        device = self.device()
        port = str(server.port)
        cases = [
            (["127.0.0.1", "80a", "x"], PASSWORD, "invalid port '80a'"),
            (["127.0.0.1", "70000", "x"], PASSWORD, "invalid port '70000'"),
            (["127.0.0.1", "", "x"], PASSWORD, "invalid port ''"),
            (["127.0.0.1", port, "x"], None, "no password"),
            (["127.0.0.1", port, "x"], "abcdef", "bad password"),
        ]
        for args, password, message in cases:
            with self.subTest(args=args, password=password):
                bridge = self.start_bridge(args, password=password)
                self.assertEqual(bridge.wait(), 1)
                self.assertIn(message, bridge.stderr.text())
                self.assertEqual(bridge.stdout.text(), "")
        time.sleep(0.2)
        self.assertEqual(server.connections, [])
        self.assertEqual(device.connections, [])

    def test_unreachable_server(self):
        device = self.device()
        for address, error in (("127.0.0.1", "connect() error: Connection refused"),
                               ("localhost", "invalid address 'localhost'")):
            with self.subTest(address=address):
                bridge = self.start_bridge([address, str(free_port()), "x"])
                self.assertEqual(bridge.wait(), 1)
                self.assertTrue(bridge.stderr.text().startswith(error), bridge.stderr.text())
                self.assertEqual(bridge.stdout.text(), "")
        self.assertEqual(device.connections, [])

    def test_unreachable_device_after_login(self):
        server = self.track(TcpServer())
        bridge = self.start_bridge(["127.0.0.1", str(server.port), "x"])
        self.assertEqual(bridge.wait(), 1)
        self.assertEqual(bridge.stdout.text(),
                         f"connect ok\ndevice {DEVICE_ADDRESS} (RFCOMM channel 1)\n")
        self.assertEqual(bridge.stderr.text(), "connect(): Host is down\n"
                         f"the device tried was {DEVICE_ADDRESS} (RFCOMM channel 1)\n")
        _, received = server.wait_connection()
        self.assertTrue(received.wait_for(f"[x:{PASSWORD}]".encode()))


class Relay(ProgramTest):
    def setUp(self):
        super().setUp()
        self.server = self.track(TcpServer())
        self.device_listener = self.device()
        self.bridge = self.start_bridge(["127.0.0.1", str(self.server.port), "kitchen"])
        self.srv_sock, self.at_server = self.server.wait_connection()
        self.assertTrue(self.at_server.wait_for(f"[kitchen:{PASSWORD}]".encode()))
        conn = self.device_listener.wait_connection()
        self.assertIsNotNone(conn)
        self.dev_sock, self.at_device = conn
        self.login = len(self.at_server.data)

    def write_ok(self):
        """The line that follows each device write: every one so far names
        the same descriptor, an open socket of the bridge (its number
        depends on what else the process opened first, a preloaded library's
        files for one)."""
        out = self.bridge.stdout.text()
        fds = set(re.findall(r"bluetooth fd (\d+) write ok\n", out))
        self.assertEqual(len(fds), 1, out)
        fd = int(fds.pop())
        self.assertRegex(procfs.fd_targets(self.bridge.pid).get(fd, ""), r"^socket:", out)
        return f"bluetooth fd {fd} write ok\n"

    def upstream(self):
        """What the server received after the login line."""
        return self.at_server.data[self.login:]

    def test_server_to_device_chunks(self):
        cases = [(b"ON\n", b"ON\n", "SRV:ON\n{ok}"),
                 (b"ON", b"ON", "SRV:ON{ok}"),
                 (b"AB\0CD", b"AB", "SRV:AB{ok}"),
                 # Nothing to write: the empty echo, confirmed, as a write of nothing is.
                 (b"\0CD", b"", "SRV:{ok}")]
        for sent, arrives, console in cases:
            with self.subTest(sent=sent):
                before, out_before = len(self.at_device.data), len(self.bridge.stdout.text())
                confirmed = self.bridge.stdout.text().count("write ok")
                self.srv_sock.sendall(sent)
                self.assertTrue(wait_until(
                    lambda: self.bridge.stdout.text().count("write ok") > confirmed, 3))
                time.sleep(0.2)
                self.assertEqual(self.at_device.data[before:], arrives)
                self.assertEqual(self.bridge.stdout.text()[out_before:],
                                 console.format(ok=self.write_ok()))

    def test_large_server_write_goes_out_in_chunks_of_at_most_120(self):
        payload = bytes(ord("a") + i % 26 for i in range(300))
        self.srv_sock.sendall(payload)
        self.assertTrue(self.at_device.wait_len(300))
        self.assertEqual(self.at_device.data, payload)
        # Each echo is printed once its device write has ended: the last may
        # follow the device's receipt.
        self.assertTrue(wait_until(lambda: self.bridge.stdout.text().count("write ok") >= 3, 10),
                        self.bridge.stdout.text())
        echoes = self.bridge.stdout.text().split("SRV:")[1:]
        self.assertGreaterEqual(len(echoes), 3)
        for echo in echoes:
            self.assertLessEqual(len(echo.split(self.write_ok())[0]), 120)

    def test_nul_cuts_only_the_chunk_it_is_in(self):
        # One write of 300 bytes arrives at once; its first 120-byte chunk holds a NUL.
        payload = b"a" * 10 + b"\0" + b"b" * 109 + b"c" * 180
        self.srv_sock.sendall(payload)
        self.assertTrue(wait_until(lambda: self.bridge.stdout.text().count("write ok") == 3, 10),
                        self.bridge.stdout.text())
        ok = self.write_ok()
        self.assertTrue(self.at_device.wait_len(190))
        self.assertEqual(self.at_device.data, b"a" * 10 + b"c" * 180)
        self.assertEqual(self.bridge.stdout.text().split("SRV:")[1:],
                         ["a" * 10 + ok, "c" * 120 + ok, "c" * 60 + ok])

    def test_echo_of_a_chunk_the_device_refused_ends_its_line(self):
        self.dev_sock.shutdown(socket.SHUT_RD)  # the bridge's writes to it fail from now on
        self.srv_sock.sendall(b"ON")
        self.assertTrue(wait_until(lambda: "SRV:ON\n" in self.bridge.stdout.text(), 10),
                        self.bridge.stdout.text())
        self.dev_sock.sendall(b"HELLO\n")
        self.assertTrue(self.at_server.wait_for(b"HELLO\n"))
        self.assertTrue(wait_until(lambda: "ARD:HELLO\n" in self.bridge.stdout.text(), 10))
        self.assertIn("SRV:ON\nARD:HELLO\n", self.bridge.stdout.text())
        self.assertNotIn("write ok", self.bridge.stdout.text())
        self.assertTrue(self.bridge.running())

    def test_device_lines_reach_the_server_whole(self):
        self.dev_sock.sendall(b"12")
        time.sleep(0.3)
        self.assertEqual(self.upstream(), b"")
        self.dev_sock.sendall(b"3\n")
        self.assertTrue(self.at_server.wait_for(b"123\n"))
        self.assertIn("ARD:123\n", self.bridge.stdout.text())
        self.dev_sock.sendall(b"A\nB")
        time.sleep(0.3)
        self.dev_sock.sendall(b"C\n")
        self.assertTrue(self.at_server.wait_for(b"123\nA\nBC\n"))
        line = b"x" * 99 + b"\n"
        self.dev_sock.sendall(line)
        self.assertTrue(self.at_server.wait_for(b"BC\n" + line))

    def test_long_run_without_line_feed_is_forwarded_not_dropped(self):
        data = b"y" * 100 + b"\n" + b"z" * 250 + b"\n"
        self.dev_sock.sendall(data)
        self.assertTrue(self.at_server.wait_len(self.login + len(data)))
        self.assertEqual(self.upstream(), data)
        self.assertTrue(self.bridge.running())

    def test_empty_line_is_skipped_and_the_relay_goes_on(self):
        self.dev_sock.sendall(b"\0junk\n")
        time.sleep(0.3)
        self.dev_sock.sendall(b"next\n")
        self.assertTrue(self.at_server.wait_for(b"next\n"))
        self.assertEqual(self.upstream(), b"next\n")
        self.assertIn("ARD:\n", self.bridge.stdout.text())

    def test_a_line_is_not_held_back_by_an_empty_one_behind_it_in_the_same_read(self):
        try:
            sock, _ = procfs.find_socket(self.bridge.pid,
                                         procfs.peer_is(("127.0.0.1", self.server.port)))
        except procfs.BorrowError as e:
            self.skipTest(f"can't look into the bridge's sockets here: {e}")
        self.assertIsNotNone(sock, "the bridge's server connection not found")
        self.addCleanup(sock.close)
        line = b"x" * 98 + b"\n"  # the buffer's room ends just behind it, at the NUL
        self.dev_sock.sendall(line + b"\0z\n")
        self.assertTrue(wait_until(lambda: "ARD:\n" in self.bridge.stdout.text(), 10))
        # The echoes come once the read's lines are on their way: none of the
        # line waits in the bridge's connection any longer.
        unsent = struct.unpack("i", fcntl.ioctl(sock, SIOCOUTQNSD, b"\0" * 4))[0]
        self.assertEqual(unsent, 0)
        self.assertTrue(self.at_server.wait_for(line, 10), self.upstream())
        self.assertIn("ARD:" + line.decode() + "ARD:\n", self.bridge.stdout.text())

    def test_device_closing_with_a_partial_line_ends_with_status_0(self):
        self.dev_sock.sendall(b"ab")
        time.sleep(0.2)
        hang_up(self.dev_sock)
        self.assertEqual(self.bridge.wait(3), 0)
        self.assertEqual(self.upstream(), b"")

    def test_server_closing_while_device_is_silent_ends_with_status_0(self):
        hang_up(self.srv_sock)
        start = time.monotonic()
        self.assertEqual(self.bridge.wait(3), 0)
        self.assertLess(time.monotonic() - start, 2.5)

    def test_line_after_server_closed_is_echoed_not_delivered(self):
        hang_up(self.srv_sock)
        time.sleep(0.1)
        self.dev_sock.sendall(b"late\n")
        self.assertEqual(self.bridge.wait(3), 0)
        self.assertIn("ARD:late\n", self.bridge.stdout.text())


class DeviceThatFallsBehind(ProgramTest):
    def test_echoes_of_what_the_device_got_never_wait_for_it(self):
        # A device that stops reading holds the relay up in the middle of a
        # read from the server: the echo of every chunk that it has already
        # got is on the console all the same.
        bridge, device, server = self.bridge_with_raw_device()

        def send():
            try:
                server.sendall(b"x" * (4 << 20))
            except OSError:
                pass
        threading.Thread(target=send, daemon=True).start()

        def waiting():  # bytes the device has been sent and not read yet
            return struct.unpack("i", fcntl.ioctl(device, termios.FIONREAD, b"\0" * 4))[0]

        def confirmed():  # bytes the console shows as taken by the device
            texts = re.findall(r"SRV:(x*)bluetooth fd \d+ write ok\n", bridge.stdout.text())
            return sum(len(t) for t in texts)

        taken = 0
        for rounds in range(1, 4):
            last = [-1]

            def full():  # the device's socket stays full: the relay waits for it
                now, before = waiting(), last[0]
                last[0] = now
                return now > 0 and now == before
            self.assertTrue(wait_until(full, 30, interval=0.5), "the device's socket never filled")
            self.assertTrue(wait_until(lambda: confirmed() == taken + waiting(), 10),
                            f"the console shows {confirmed()} of {taken + waiting()} bytes")
            # The device reads some: the relay goes on, and waits again.
            while taken < rounds * 20000:
                taken += len(device.recv(20000))
        self.assertTrue(bridge.running())


if __name__ == "__main__":
    unittest.main()

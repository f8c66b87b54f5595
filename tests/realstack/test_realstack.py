"""Both programs against a Bluetooth stack: the kernel's RFCOMM inside the
test guest (REALSTACK_BACKEND=real) or the substitute layer on the host
(REALSTACK_BACKEND=substitute). The cases and their expected texts are the
same for both; the texts are what the real stack gives.

Run as a program, it runs the cases that need a kernel without Bluetooth
first, then brings the stack up and runs the rest."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))

import harness  # noqa: E402
import stack as stacks  # noqa: E402

STACK = stacks.from_environment()
DEVICE_ADDRESS = stacks.DEVICE_ADDRESS
PASSWORD = harness.PASSWORD
# Generous limits: the guest runs under emulation.
T = 10.0
# A connect over the emulated controllers now and then takes about 31 s
# before it gives its result (the same result); waits for a connect's
# outcome allow for that.
CONNECT_T = 45.0
# How long each failed connect took to report, for the closing summary.
TIMINGS = []

# What the system error printer shows for each failed connect on the real stack.
REFUSED = "Connection refused"       # ECONNREFUSED: device up, nothing on channel 1
HOST_DOWN = "Host is down"           # EHOSTDOWN: no device answers at the address
NO_ROUTE = "No route to host"        # EHOSTUNREACH: no local adapter is up
NO_FAMILY = "Address family not supported by protocol"  # EAFNOSUPPORT: no Bluetooth

CLOCK_LINE = harness.protocol.CLOCK_STREAM_RE.pattern


class StackTest(harness.ProgramTest):
    stack = STACK

    def device(self, channel=1):
        return STACK.device(self, channel)

    def start_server(self, env=None):
        """alarm_server on a free port, with the test board connected."""
        port = harness.free_port()
        server = super().start_server(port, env=env)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", T),
                        server.stdout.text())
        board = self.track(harness.TcpClient(port, timeout=T))
        return server, board

    def start_bridge(self, env=None, name="bench"):
        """bt_bridge logged in to a test server; returns both."""
        server = self.track(harness.TcpServer())
        bridge = super().start_bridge(["127.0.0.1", str(server.port), name], env=env)
        link = server.wait_connection(0, T)
        self.assertIsNotNone(link, bridge.stderr.text())
        login = harness.login_line(name, PASSWORD)
        self.assertTrue(link[1].wait_len(len(login), T), link[1].data)
        self.assertEqual(link[1].data, login)
        return bridge, link

    def exit_status(self, program, timeout=T):
        """The program's exit status; a program still running after the
        timeout fails the case with its output and the state of the stack."""
        try:
            return program.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"still running after {timeout} s\nstdout:\n{program.stdout.text()}"
                      f"stderr:\n{program.stderr.text()}{STACK.diagnostics()}")

    def accepted(self, device, index=0, timeout=CONNECT_T):
        """The device's index-th connection; on the real stack it must come
        from the programs' adapter, hci1."""
        conn = device.wait_connection(index, timeout)
        self.assertIsNotNone(conn, f"no connection {index} reached the device")
        if STACK.client_adapter is not None:
            self.assertEqual(conn[0].getpeername(), (STACK.client_adapter, 1))
        return conn

    def check_unreachable_devices(self, label, start, then, tried):
        """In every situation: start(env) gives (program, peer); the program
        ends with status 1 and the exact report, naming the device tried;
        then(program, peer) checks the rest."""
        for name, situation, text in self.unreachable_situations():
            with self.subTest(name), situation(self) as env:
                program, peer = start(env)
                started = time.monotonic()
                self.assertEqual(self.exit_status(program, CONNECT_T), 1)
                TIMINGS.append((label, name, time.monotonic() - started))
                self.assertEqual(program.stderr.text(), f"connect(): {text}\n{tried} was "
                                 f"{DEVICE_ADDRESS} (RFCOMM channel 1)\n")
                then(program, peer)

    def unreachable_situations(self):
        """(name, situation, expected error text) for every way the device
        can't be reached once Bluetooth is there."""
        return [("nothing on channel 1", STACK.nothing_on_channel, REFUSED),
                ("no device at the address", STACK.no_device, HOST_DOWN),
                ("local adapter down", STACK.adapter_down, NO_ROUTE)]


def seconds_of_day(h, m, s):
    return int(h) * 3600 + int(m) * 60 + int(s)


def day_distance(a, b):
    d = abs(a - b) % 86400
    return min(d, 86400 - d)


class ClockFeed(StackTest):
    def check_clock_lines(self, received, count, before):
        """At least count clock lines, byte-exact, one a second, each the
        local time when it was sent."""
        self.assertTrue(received.wait_for(re.compile("(.*\n){%d}" % count), T + count),
                        received.data)
        after = time.time()
        data = received.data
        data = data[:data.rindex(b"\n") + 1]
        self.assertRegex(data, re.compile(b"^(" + CLOCK_LINE + b")+$"))
        stamps = [seconds_of_day(*m.groups()) for m in re.finditer(CLOCK_LINE, data)]
        low = time.localtime(before)
        high = time.localtime(after)
        for stamp in stamps:
            self.assertLessEqual(day_distance(stamp, seconds_of_day(*low[3:6])) +
                                 day_distance(stamp, seconds_of_day(*high[3:6])),
                                 day_distance(seconds_of_day(*low[3:6]),
                                              seconds_of_day(*high[3:6])) + 4, data)
        for earlier, later in zip(stamps, stamps[1:]):
            self.assertLessEqual(day_distance(earlier, later), 2, data)

    def test_clock_lines_reach_the_device_byte_exact(self):
        device = self.device()
        before = time.time()
        server, board = self.start_server()
        _, received = self.accepted(device)
        self.check_clock_lines(received, 3, before)
        self.assertTrue(board.received.wait_for(b"LED@", T))
        self.assertRegex(board.received.data,
                         rb"^New connected! \(ip:127\.0\.0\.1,fd:\d+\)\nLED@[01]@buzzer@[01]@motor@[01]\n")
        feed = [line for line in server.lines()
                if line in ("bluetooth socket ok", "connect ok", "before bt thread", "bluetooth done")]
        self.assertEqual(feed, ["bluetooth socket ok", "connect ok", "before bt thread",
                                "bluetooth done"])
        self.assertTrue(server.running())
        self.assertEqual(server.stderr.data, b"")

    def test_device_closing_and_coming_back_is_reconnected(self):
        first = self.device()
        server, _ = self.start_server()
        _, received = self.accepted(first)
        self.assertTrue(received.wait_for(b"\n", T))
        first.close()  # the connection and the listener: nothing on channel 1 now
        self.assertTrue(server.stdout.wait_for(
            f"clock device {DEVICE_ADDRESS} lost; reconnecting every 5 s\n".encode(), T),
            server.stdout.text())
        lost = time.monotonic()
        # The first retry, 5 s on, finds nothing listening and the server waits again.
        time.sleep(6.5)
        self.assertNotIn(" reconnected\n", server.stdout.text())
        self.assertTrue(server.running(), server.stderr.text())
        second = self.device()
        before = time.time()
        # A retry whose connect is slow holds the next one back.
        _, received = self.accepted(second, timeout=2 * CONNECT_T)
        self.assertTrue(server.stdout.wait_for(
            f"clock device {DEVICE_ADDRESS} reconnected\n".encode(), T))
        self.assertGreaterEqual(time.monotonic() - lost, 9.5)  # the second retry, 10 s on
        self.check_clock_lines(received, 2, before)
        self.assertTrue(server.running())
        self.assertEqual(server.stderr.data, b"")

    def test_unreachable_device_ends_the_server(self):
        def then(server, board):
            out = server.stdout.text()
            self.assertIn("bluetooth socket ok\n", out)
            self.assertNotIn("connect ok", out)
            self.assertTrue(board.received.wait_for(b"New connected! (ip:127.0.0.1,fd:", T))
        self.check_unreachable_devices("alarm_server", self.start_server, then,
                                       "the clock device tried")


@unittest.skipUnless(os.path.exists(harness.BT_BRIDGE), f"no bridge at {harness.BT_BRIDGE}")
class Bridge(StackTest):
    def test_relays_both_ways_until_the_device_closes(self):
        device = self.device()
        bridge, (server_side, from_bridge) = self.start_bridge()
        conn, at_device = self.accepted(device)
        self.assertTrue(bridge.stdout.wait_for(b"connect ok\n", T))

        server_side.sendall(b"ON\n")
        self.assertTrue(at_device.wait_len(3, T))
        self.assertEqual(at_device.data, b"ON\n")
        self.assertTrue(bridge.stdout.wait_for(b"SRV:ON\nbluetooth fd 4 write ok\n", T),
                        bridge.stdout.text())

        conn.sendall(b"hello\n")
        self.assertTrue(from_bridge.wait_for(b"hello\n", T))
        self.assertTrue(bridge.stdout.wait_for(b"ARD:hello\n", T))
        conn.sendall(b"12")
        time.sleep(0.5)
        conn.sendall(b"3\n")
        self.assertTrue(from_bridge.wait_for(b"hello\n123\n", T), from_bridge.data)

        # More than one chunk, and more than one RFCOMM frame, arrives whole.
        block = bytes(ord("a") + i % 26 for i in range(300))
        server_side.sendall(block)
        self.assertTrue(at_device.wait_len(3 + 300, T), len(at_device.data))
        self.assertEqual(at_device.data, b"ON\n" + block)

        # And the other way: a long run in several frames, lines cut anywhere.
        run = b"y" * 100 + b"\n" + b"z" * 250 + b"\n"
        conn.sendall(run)
        expected = b"[bench:ABCDEF]hello\n123\n" + run
        self.assertTrue(from_bridge.wait_len(len(expected), T), from_bridge.data)
        self.assertEqual(from_bridge.data, expected)

        # The device goes away in the middle of a line: the part is dropped.
        conn.sendall(b"ab")
        time.sleep(0.5)
        harness.hang_up(conn)
        self.assertEqual(self.exit_status(bridge), 0)
        self.assertEqual(bridge.stderr.data, b"")
        self.assertEqual(from_bridge.data, expected)

    def test_server_closing_ends_the_bridge(self):
        device = self.device()
        bridge, (server_side, _) = self.start_bridge()
        self.accepted(device)
        self.assertTrue(bridge.stdout.wait_for(b"connect ok\n", T))
        harness.hang_up(server_side)
        self.assertEqual(self.exit_status(bridge), 0)

    def test_unreachable_device_ends_the_bridge(self):
        def then(bridge, _):
            self.assertEqual(bridge.stdout.text(),
                             f"connect ok\ndevice {DEVICE_ADDRESS} (RFCOMM channel 1)\n")
        self.check_unreachable_devices("bt_bridge", self.start_bridge, then, "the device tried")


PROBE = r"""
import errno, socket, sys
address, channel = sys.argv[1], int(sys.argv[2])
try:
    s = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
except OSError as e:
    print("socket", errno.errorcode[e.errno]); sys.exit()
try:
    s.connect((address, channel))
except OSError as e:
    print("connect", errno.errorcode[e.errno]); sys.exit()
print("connected", flush=True)
sys.stdin.readline()  # the device has closed
import select
s.settimeout(2)
for _ in range(int(sys.argv[3]) if len(sys.argv) > 3 else 2):
    p = select.poll(); p.register(s, select.POLLIN)
    events = p.poll(0)
    print("poll", " ".join(n for n in ("POLLIN", "POLLHUP", "POLLERR", "POLLRDHUP") if events and events[0][1] & getattr(select, n)) or "none")
    try:
        print("recv", s.recv(16) or "EOF")
    except socket.timeout:
        print("recv", "blocks")
    except OSError as e:
        print("recv", errno.errorcode[e.errno])
try:
    s.send(b"x\n"); print("send", "OK")
except OSError as e:
    print("send", errno.errorcode[e.errno])
"""


class RawConnect(StackTest):
    """A bare RFCOMM socket, as our own code sees it: the errno of each failed
    connect, and what a connection whose device has closed reports."""

    def probe(self, address, channel, env=None, reads=2):
        full_env = dict(os.environ)
        full_env.update(STACK.env(self))
        full_env.update(env or {})
        if STACK.preload():
            full_env["LD_PRELOAD"] = " ".join(STACK.preload())
        return subprocess.Popen([sys.executable, "-c", PROBE, address, str(channel), str(reads)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env, text=True)

    def probe_result(self, address, channel, env=None):
        started = time.monotonic()
        out, err = self.probe(address, channel, env).communicate(timeout=CONNECT_T)
        self.assertEqual(err, "")
        TIMINGS.append(("socket", f"{address} channel {channel}: {out.strip()}",
                        time.monotonic() - started))
        return out.strip()

    def test_failed_connects(self):
        cases = [(name, situation, DEVICE_ADDRESS, 1, {REFUSED: "ECONNREFUSED",
                                                       HOST_DOWN: "EHOSTDOWN",
                                                       NO_ROUTE: "EHOSTUNREACH"}[text])
                 for name, situation, text in self.unreachable_situations()]
        cases += [("no controller at the address", STACK.nothing_on_channel,
                   stacks.ABSENT_ADDRESS, 1, "EHOSTDOWN"),
                  ("channel 0", STACK.nothing_on_channel, DEVICE_ADDRESS, 0, "EINVAL"),
                  ("channel 31", STACK.nothing_on_channel, DEVICE_ADDRESS, 31, "EINVAL")]
        for name, situation, address, channel, expected in cases:
            with self.subTest(name), situation(self) as env:
                self.assertEqual(self.probe_result(address, channel, env), f"connect {expected}")

    def test_device_closing(self):
        # The disconnect shows as hang-up and a pending error; the error is
        # read once, and after it reads block; a send fails without SIGPIPE.
        gone = ["poll POLLHUP POLLERR", "recv ECONNRESET", "poll POLLHUP", "recv blocks"]
        cases = [("silent", b"", gone),
                 ("after sending", b"bye\n", ["poll POLLIN POLLHUP POLLERR", "recv b'bye\\n'"] + gone)]
        for name, last_words, expected in cases:
            with self.subTest(name):
                device = self.device()
                probe = self.probe(DEVICE_ADDRESS, 1, reads=len(expected) // 2)
                self.addCleanup(probe.kill)
                self.assertEqual(probe.stdout.readline().strip(), "connected")
                conn, _ = self.accepted(device)
                conn.sendall(last_words)
                harness.hang_up(conn)
                time.sleep(1)
                out, err = probe.communicate("closed\n", timeout=T)
                self.assertEqual(err, "")
                self.assertEqual(out.splitlines(), expected + ["send ENOTCONN"])
                device.close()


class KernelWithoutBluetooth(StackTest):
    """Before Bluetooth is loaded into the kernel (real), or with the
    substitute told there is none."""

    def test_socket_fails(self):
        with STACK.no_bluetooth(self) as env:
            server, board = self.start_server(env)
            self.assertEqual(self.exit_status(server), 1)
            self.assertEqual(server.stderr.text(), f"socket(): {NO_FAMILY}\n")
            self.assertNotIn("bluetooth socket ok", server.stdout.text())
            self.assertTrue(board.received.wait_for(b"New connected!", T))

            if os.path.exists(harness.BT_BRIDGE):
                bridge, _ = self.start_bridge(env)
                self.assertEqual(self.exit_status(bridge), 1)
                self.assertEqual(bridge.stderr.text(), f"socket(): {NO_FAMILY}\n")
                self.assertEqual(bridge.stdout.text(), "connect ok\n")


def main():
    loader = unittest.TestLoader()
    runner = unittest.TextTestRunner(verbosity=2, stream=sys.stdout)
    start = time.monotonic()
    selected = os.environ.get("REALSTACK_TESTS")
    if selected:
        loader.testNamePatterns = [f"*{p}*" for p in selected.split(",")]
    results = [runner.run(loader.loadTestsFromTestCase(KernelWithoutBluetooth))]
    STACK.start()
    print(f"[{STACK.kind}] stack up after {time.monotonic() - start:.1f} s", flush=True)
    rest = unittest.TestSuite(loader.loadTestsFromTestCase(case)
                              for case in (RawConnect, ClockFeed, Bridge))
    results.append(runner.run(rest))
    run = sum(r.testsRun for r in results)
    # A test with failing sub-tests counts once.
    failed = len({getattr(test, "test_case", test).id()
                  for r in results for test, _ in r.failures + r.errors})
    skipped = sum(len(r.skipped) for r in results)
    print(f"[{STACK.kind}] failed connects, time to report (socket: with interpreter start):")
    for who, what, seconds in TIMINGS:
        print(f"  {seconds:5.1f} s  {who}: {what}")
    print(f"[{STACK.kind}] {time.monotonic() - start:.1f} s")
    print(f"realstack: {run - failed - skipped} passed, {failed} failed, {skipped} skipped")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())


"""alarm_server with a daily alarm, weekdays and a ring limit, at chosen
wall-clock times; the device address as an option of both programs; bad
option values; the board address filter; the journal's priority prefixes."""

import os
import re
import socket
import subprocess
import threading
import time
import unittest

from harness import (ALARM_SERVER, BT_BRIDGE, BTSUB_LIB, EMULATOR, FAKETIME_LIB, PASSWORD,
                     Collector, ProgramTest, TcpClient, TcpServer, child_env, command_lines, free_port,
                     hang_up, wait_until)
from test_faults import fresh_row

UTC = {"TZ": "UTC"}
OFF, RING = (0, 0, 0), (1, 1, 1)
HOUR, DAY = 3600, 86400
MONDAY = 1772409600  # 2026-03-02 00:00 UTC, a Monday
TUESDAY, FRIDAY, SATURDAY = MONDAY + DAY, MONDAY + 4 * DAY, MONDAY + 5 * DAY
WAIT = 30  # seconds for any one event: the suite runs loaded, sanitized, emulated
OTHER_DEVICE = "AA:BB:CC:DD:EE:01"


def at(day, hour, minute, second=0):
    return day + hour * HOUR + minute * 60 + second


class SettableClock:
    """The test clock of libfaketime (and of tools/timeshift), read from a
    file: writing a new time moves the program's wall clock there."""

    def __init__(self, directory, start):
        self.path = os.path.join(directory, "clock")
        self.set(start)

    def set(self, epoch):
        with open(self.path + ".new", "w") as f:
            f.write(f"@{epoch}\n")
        os.replace(self.path + ".new", self.path)

    def env(self):
        return {"FAKETIME_TIMESTAMP_FILE": self.path, "FAKETIME_FMT": "%s",
                "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_NO_CACHE": "1"}


class DailyFixture(ProgramTest):
    def start(self, start_epoch, options):
        self.clock = SettableClock(self.btsub_dir, start_epoch)
        self.device()
        self.port = free_port()
        self.server = self.start_server(self.port, args=options + [str(self.port)], env=UTC,
                                        faketime=self.clock.env())
        self.board = self.board_up(self.server, self.port, WAIT)

    def out(self):
        return self.server.stdout.text()

    def commands(self):
        return command_lines(self.board.received.data)

    def wait_count(self, text, n):
        ok = wait_until(lambda: self.out().count(text) >= n, WAIT)
        self.assertTrue(ok, f"{n} x {text!r} not seen:\n{self.out()[-3000:]}")

    def wait_line(self, pattern):
        ok = wait_until(lambda: re.search(pattern, self.out(), re.M), WAIT)
        self.assertTrue(ok, f"no line {pattern!r}:\n{self.out()[-3000:]}")

    def ring_and_acknowledge(self, n):
        """The n-th ringing of the process: the buzzer comes on, the button
        word silences it with two all-off lines, and it stays quiet."""
        self.wait_count("alarm ringing (06:45)\n", n)
        mark = len(self.commands())
        self.assertTrue(wait_until(lambda: RING in self.commands()[mark - 1:], WAIT))
        self.board.send(b"BUTTON_PRESSED")
        self.wait_count("alarm acknowledged by the board's button word (ip:127.0.0.1)\n", n)
        self.assertTrue(wait_until(lambda: self.commands()[mark:].count(OFF) >= 2, WAIT))
        after = self.commands()[mark:]
        self.assertNotIn(RING, after[after.index(OFF):])
        return mark + after.index(OFF)


class DailyAlarm(DailyFixture):
    def test_rings_monday_and_tuesday_and_each_is_acknowledged(self):
        self.start(at(MONDAY, 6, 44, 50), ["--alarm=06:45", "--days=mon-fri"])
        self.assertIn("alarm daily at 06:45, mon-fri, an unacknowledged alarm stops after 60 min;"
                      f" clock device ", self.out())
        quiet_from = self.ring_and_acknowledge(1)
        self.clock.set(at(MONDAY, 12, 0))
        self.wait_line(r"^18, 45$")  # Monday noon: Tuesday 06:45 is next
        mark = len(self.commands())
        self.clock.set(at(TUESDAY, 6, 44, 50))
        self.ring_and_acknowledge(2)
        self.assertEqual(set(self.commands()[quiet_from:mark]), {OFF})  # quiet in between
        self.assertTrue(self.server.running())

    def test_mon_fri_rings_friday_not_saturday(self):
        self.start(at(FRIDAY, 6, 44, 50), ["--alarm=6:45", "--days=mon-fri"])
        self.ring_and_acknowledge(1)
        self.clock.set(at(FRIDAY, 12, 0))
        self.wait_line(r"^66, 45$")  # the countdown runs to Monday, past 23 hours
        mark, text_mark = len(self.commands()), len(self.out())
        self.clock.set(at(SATURDAY, 6, 44, 57))
        self.wait_line(r"^48, 0$")  # Saturday's alarm minute: no window, Monday next
        time.sleep(3)
        later = self.out()[text_mark:]
        self.assertEqual(set(self.commands()[mark:]), {OFF}, later)
        self.assertNotIn("alarm ringing", later)
        self.assertNotRegex(later, r"(?m)^0, \d+$")

    def test_ring_minutes_end_an_unacknowledged_alarm(self):
        # Also while the board keeps sending something other than its button word.
        for chatter in (False, True):
            with self.subTest(chatter=chatter), fresh_row(self):
                self.start(at(MONDAY, 6, 44, 55), ["--alarm=06:45", "--ring-minutes=1"])
                if chatter:
                    self.chatter()
                self.wait_count("alarm ringing (06:45)\n", 1)
                self.clock.set(at(MONDAY, 6, 45, 56))
                self.wait_count("alarm stopped unacknowledged after 1 min\n", 1)
                mark = len(self.commands())
                self.wait_line(r"^23, 59$")  # done for the day: Tuesday next
                time.sleep(3)
                self.assertGreaterEqual(len(self.commands()) - mark, 2)
                quiet = self.commands()[mark - 1:]
                self.assertEqual(set(quiet), {OFF}, quiet)
                # Before the limit it rang without a break.
                self.assertNotIn("alarm acknowledged", self.out())

    def chatter(self):
        """The board sends a byte every 0.1 s until the test ends."""
        stop = threading.Event()

        def run():
            while not stop.wait(0.1):
                try:
                    self.board.send(b"x")
                except OSError:
                    return
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(stop.set)

    def test_without_a_limit_an_unacknowledged_daily_alarm_rings_on(self):
        self.start(at(MONDAY, 6, 44, 55), ["--alarm=06:45"])
        self.wait_count("alarm ringing (06:45)\n", 1)
        self.clock.set(at(MONDAY, 7, 44, 50))  # 59 minutes on: still within 60
        self.wait_line(r"^7:44:5\d, msg:LED@1@buzzer@1@motor@1$")
        self.clock.set(at(MONDAY, 7, 45, 56))
        self.wait_count("alarm stopped unacknowledged after 60 min\n", 1)


class DeviceOption(ProgramTest):
    def test_server_reaches_a_clock_device_at_another_address(self):
        clock = self.device(OTHER_DEVICE)
        port = free_port()
        server = self.start_server(port, args=[f"--device={OTHER_DEVICE}", str(port)], env=UTC)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", WAIT))
        self.assertIn(f"one minute after start", server.stdout.text())
        self.assertIn(f"; clock device {OTHER_DEVICE}\n", server.stdout.text())
        self.connect_board(port)
        self.assertTrue(server.stdout.wait_for(b"bluetooth done\n", WAIT), server.stderr.text())
        conn = clock.wait_connection(timeout=WAIT)
        self.assertIsNotNone(conn)
        self.assertTrue(conn[1].wait_for(re.compile(r"\d+:\d+:\d+\n"), WAIT))

    def test_lost_and_back_lines_name_the_device(self):
        clock = self.device(OTHER_DEVICE)
        port = free_port()
        server = self.start_server(port, args=[f"--device={OTHER_DEVICE}", str(port)], env=UTC)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", WAIT))
        self.connect_board(port)
        conn = clock.wait_connection(timeout=WAIT)
        self.assertIsNotNone(conn, server.stderr.text())
        hang_up(conn[0])
        # The loss and the return are one line each, with the address.
        self.assertTrue(server.stdout.wait_for(
            re.compile(rf"^clock device {OTHER_DEVICE} lost; reconnecting every 5 s$", re.M),
            WAIT), server.stdout.text()[-2000:])
        self.assertTrue(server.stdout.wait_for(
            re.compile(rf"^clock device {OTHER_DEVICE} reconnected$", re.M), WAIT),
            server.stdout.text()[-2000:])
        self.assertEqual(server.stdout.text().count(" lost"), 1, server.stdout.text()[-2000:])
        self.assertIsNotNone(clock.wait_connection(1, timeout=WAIT))

    def test_server_names_the_device_it_could_not_reach(self):
        port = free_port()
        server = self.start_server(port, args=[f"--device={OTHER_DEVICE}", str(port)], env=UTC)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", WAIT))
        self.connect_board(port)
        self.assertEqual(server.wait(WAIT), 1)
        self.assertEqual(server.stderr.text(), "connect(): Host is down\n"
                         f"the clock device tried was {OTHER_DEVICE} (RFCOMM channel 1)\n")

    def test_bridge_reaches_a_device_at_another_address(self):
        device = self.device(OTHER_DEVICE)
        server = self.track(TcpServer())
        bridge = self.start_bridge([f"--device={OTHER_DEVICE}", "127.0.0.1", str(server.port),
                                    "hall"])
        sock, _ = server.wait_connection(timeout=WAIT)
        conn = device.wait_connection(timeout=WAIT)
        self.assertIsNotNone(conn, bridge.stderr.text())
        self.assertTrue(bridge.stdout.wait_for(
            f"connect ok\ndevice {OTHER_DEVICE} (RFCOMM channel 1)\n".encode(), WAIT))
        sock.sendall(b"LED ON\n")
        self.assertTrue(conn[1].wait_for(b"LED ON\n", WAIT))


class BadOptions(ProgramTest):
    SERVER_CASES = [
        ["--alarm=24:00"], ["--alarm=6:5"], ["--alarm=06:45:00"], ["--alarm"],
        ["--alarm=06:45", "--days=mon-fry"], ["--alarm=06:45", "--days=,"],
        ["--days=mon-fri"], ["--alarm=06:45", "--ring-minutes=0"],
        ["--alarm=06:45", "--ring-minutes=721"], ["--alarm=06:45", "--ring-minutes=ten"],
        ["--device=00:11:22:33:44"], ["--device=00:11:22:33:44:5G"], ["--listen=localhost"],
        ["--listen=127.1"], ["--board-from=10.0.0.0/40"], ["--board-from=10.0.0"],
        ["--unknown"], ["--version=1"],
        ["--alarm=06:45@mon-fry"], ["--alarm=06:45@"], ["--alarm=off 06:45"], ["--alarm= "],
        ["--alarm=1:00 2:00 3:00", "--alarm=4:00 5:00"], ["--snooze-minutes=0"],
        ["--snooze-minutes=31"], ["--snooze-minutes=nine"],
    ]

    def test_server_refuses_each_before_it_prints_or_listens(self):
        for options in self.SERVER_CASES:
            with self.subTest(options=options):
                port = free_port()
                server = self.start_server(None, args=options + [str(port)])
                self.assertEqual(server.wait(WAIT), 1)
                self.assertEqual(server.stdout.text(), "")
                err = server.stderr.text()
                self.assertRegex(err, r"^alarm_server: [^\n]+ \(see --help\)\n$")

    def test_bridge_refuses_a_bad_device_before_it_connects(self):
        server = self.track(TcpServer())
        for options in (["--device=00:11:22:33:44"], ["--device=zz:11:22:33:44:55"], ["--bogus"]):
            with self.subTest(options=options):
                bridge = self.start_bridge(options + ["127.0.0.1", str(server.port), "hall"])
                self.assertEqual(bridge.wait(WAIT), 1)
                self.assertEqual(bridge.stdout.text(), "")
                self.assertRegex(bridge.stderr.text(), r"^bt_bridge: [^\n]+ \(see --help\)\n$")
        time.sleep(0.5)
        self.assertEqual(server.connections, [])

    def test_help_and_version(self):
        for program, starter in ((ALARM_SERVER, self.start_server), (BT_BRIDGE, None)):
            name = os.path.basename(program)
            for option, pattern in (("--help", r"^Usage : .* \[OPTION\]\.\.\. .*\n(.*\n)*  --device=ADDR"),
                                    ("--version", rf"^{name} \d+\.\d+\.\d+\n$")):
                with self.subTest(program=name, option=option):
                    p = (self.start_server(None, args=[option]) if starter else
                         self.start_bridge([option]))
                    self.assertEqual(p.wait(WAIT), 0)
                    self.assertRegex(p.stdout.text(), pattern)
                    self.assertEqual(p.stderr.text(), "")
        # Where the bridge's password comes from, by the names it is read under.
        bridge = self.start_bridge(["--help"], password=None)
        self.assertEqual(bridge.wait(WAIT), 0)
        self.assertRegex(bridge.stdout.text(), r"BT_BRIDGE_PASSWORD[^.]+credential\s+"
                         r"bt_bridge_password[^.]+\$CREDENTIALS_DIRECTORY")


class BoardAddresses(ProgramTest):
    def test_only_an_allowed_address_becomes_the_board(self):
        self.device()
        port = free_port()
        server = self.start_server(port, args=["--board-from=10.0.0.0/8",
                                               "--board-from=127.0.0.2", str(port)], env=UTC)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", WAIT))
        # From 127.0.0.1: closed at once, ungreeted.
        stranger = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.addCleanup(stranger.close)
        self.assertEqual(stranger.recv(100), b"")
        self.assertTrue(server.stdout.wait_for(
            b"refused a client from 127.0.0.1: not an allowed board address\n", WAIT))
        # From 127.0.0.2: the board.
        board = socket.socket()
        self.addCleanup(board.close)
        board.bind(("127.0.0.2", 0))
        board.settimeout(WAIT)
        board.connect(("127.0.0.1", port))
        greeting = board.recv(100)
        self.assertRegex(greeting, rb"^New connected! \(ip:127\.0\.0\.2,fd:\d+\)\n")
        self.assertTrue(server.stdout.wait_for(b"bluetooth done\n", WAIT))
        self.assertEqual(server.stdout.text().count("refused a client"), 1)

    def test_strangers_are_closed_while_the_board_is_there(self):
        # Closed at once, board or no board; an allowed client waits,
        # ungreeted, until the board has gone, then becomes the board.
        self.device()
        port = free_port()
        server = self.start_server(port, args=["--board-from=127.0.0.2", "--board-from=127.0.0.3",
                                               str(port)], env=UTC)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", WAIT))

        def client(source):
            sock = socket.socket()
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", port))
            return self.track(TcpClient(port, sock=sock))
        board = client("127.0.0.2")
        self.assertTrue(board.received.wait_for(b"New connected! (ip:127.0.0.2,", WAIT))
        self.assertTrue(server.stdout.wait_for(b"bluetooth done\n", WAIT))
        waiting = client("127.0.0.3")
        for n in (1, 2):
            stranger = client("127.0.0.1")
            self.assertTrue(stranger.received.ended.wait(10), "a stranger was left waiting")
            self.assertEqual(stranger.received.data, b"")
            self.assertTrue(wait_until(
                lambda: server.stdout.text().count("refused a client from 127.0.0.1") == n, WAIT))
        lines = len(command_lines(board.received.data))
        self.assertTrue(wait_until(lambda: len(command_lines(board.received.data)) >= lines + 2,
                                   WAIT))
        self.assertEqual(waiting.received.data, b"")
        board.close()
        self.assertTrue(waiting.received.wait_for(b"New connected! (ip:127.0.0.3,", WAIT))
        self.assertTrue(wait_until(lambda: command_lines(waiting.received.data), WAIT))

    def test_listen_binds_the_given_address_only(self):
        self.device()
        port = free_port()
        server = self.start_server(port, args=["--listen=127.0.0.2", str(port)], env=UTC)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", WAIT))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        board = socket.create_connection(("127.0.0.2", port), timeout=WAIT)
        self.addCleanup(board.close)
        self.assertRegex(board.recv(100), rb"^New connected! \(ip:127\.0\.0\.1,fd:\d+\)\n")


class JournalPrefixes(ProgramTest):
    def spawn_into_pipe(self, argv, env, journal=True, clock=None):
        """The program with standard output and error on one pipe, as under
        systemd; JOURNAL_STREAM names that pipe (or another file)."""
        r, w = os.pipe()
        st = os.fstat(w)
        full = child_env({**self.substitute_env(**env), **(clock.env() if clock else {})},
                         [BTSUB_LIB] + ([FAKETIME_LIB] if clock else []))
        full["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}" if journal else f"{st.st_dev}:1"
        proc = subprocess.Popen(EMULATOR + argv, stdin=subprocess.DEVNULL, stdout=w, stderr=w,
                                env=full)
        os.close(w)
        out = Collector(lambda: os.read(r, 65536))
        self.addCleanup(os.close, r)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait()))
        return proc, out

    def test_lines_carry_their_priority_when_the_output_is_the_journal(self):
        self.device()
        port = free_port()
        clock = SettableClock(self.btsub_dir, at(MONDAY, 7, 4, 55))
        proc, out = self.spawn_into_pipe([ALARM_SERVER, str(port)], UTC, clock=clock)
        self.assertTrue(out.wait_for(b"<6>server socket is listening...\n", WAIT))
        board = self.connect_board(port)
        self.assertTrue(out.wait_for(b"<5>alarm ringing (07:05)\n", WAIT), out.text())
        board.send(b"BUTTON_PRESSED")
        self.assertTrue(out.wait_for(b"<5>alarm acknowledged by the board's button word", WAIT))
        self.assertTrue(out.wait_for(b"<7>LED@0@buzzer@0@motor@0\n<7>\n", WAIT))
        text = out.text()
        self.assertTrue(text.startswith("<6>IoT Server Start!!\n<6>server socket is listening...\n"
                                        "<6>alarm one minute after start"), text[:300])
        self.assertRegex(text, r"\n<7>0, [01]\n")
        for line in text.split("\n")[:-1]:
            self.assertRegex(line, r"^<[3567]>", text)

    def test_failures_are_err_and_another_file_gets_no_prefix(self):
        port = free_port()
        proc, out = self.spawn_into_pipe([ALARM_SERVER, str(port)], UTC)
        self.assertTrue(out.wait_for(b"<6>server socket is listening...\n", WAIT))
        self.connect_board(port)  # no clock device: the server ends
        self.assertEqual(proc.wait(WAIT), 1)
        out.ended.wait(WAIT)
        self.assertIn("<3>connect(): Host is down\n<3>the clock device tried was ", out.text())

        proc, out = self.spawn_into_pipe([ALARM_SERVER, "--alarm=25:00", "1"], UTC)
        self.assertEqual(proc.wait(WAIT), 1)
        out.ended.wait(WAIT)
        self.assertRegex(out.text(), r"^<3>alarm_server: invalid alarm time")

        proc, out = self.spawn_into_pipe([ALARM_SERVER, "word"], UTC, journal=False)
        self.assertEqual(proc.wait(WAIT), 1)
        out.ended.wait(WAIT)
        self.assertEqual(out.text(), "IoT Server Start!!\ninvalid port 'word': expected a number "
                                     "from 1 to 65535\n")


if __name__ == "__main__":
    unittest.main()

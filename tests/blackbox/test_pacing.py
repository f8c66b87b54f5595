"""alarm_server's one-second loops run at fixed points of the wall-clock
second: the clock device gets one line a second, each showing the second in
which it arrives, none repeated or skipped; also with the clock sped up."""

import os
import socket
import threading
import time
import unittest

from harness import ProgramTest, TimedLines, faketime_env, free_port, hang_up, wait_until

DEVICE_ADDRESS = os.environ.get("DEVICE_ADDRESS", "00:11:22:33:44:55")
MORNING = 1772694249  # 2026-03-05 07:04:09 UTC
DAY = 86400


class TimedDevice:
    """The clock device, keeping the real arrival time of each line."""

    def __init__(self, directory):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(directory, f"{DEVICE_ADDRESS.upper()}-1"))
        self.listener.listen(1)
        self.timed = None
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            self.conn, _ = self.listener.accept()
        except OSError:
            return
        self.timed = TimedLines(self.conn)

    def lines(self):
        return self.timed.lines() if self.timed else []

    def close(self):
        for s in (getattr(self, "conn", None), self.listener):
            if s is not None:
                hang_up(s)


def seconds_of_day(line):
    h, m, s = (int(x) for x in line.split(b":"))
    return h * 3600 + m * 60 + s


class ClockOnTheSecond(ProgramTest):
    SECONDS = 20
    # A loaded machine (CI runs everything in parallel, under sanitizers and
    # emulators) may delay a pass now and then; the old pacing, which sent
    # the refresh of the second before, lagged on almost every line.
    LAGGING_LIMIT = SECONDS // 4
    IRREGULAR_LIMIT = 3

    def run_server(self, faketime=None, rate=1):
        device = self.track(TimedDevice(self.btsub_dir))
        port = free_port()
        server = self.start_server(port, env={"TZ": "UTC"}, faketime=faketime)
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n"))
        self.connect_board(port)
        self.assertTrue(server.stdout.wait_for(b"bluetooth done\n"), server.stderr.text())
        # The first line goes out at connect, with the refresh of the start.
        wanted = self.SECONDS + 2
        self.assertTrue(wait_until(lambda: len(device.lines()) >= wanted,
                                   self.SECONDS / rate * 2 + 20), device.lines())
        return device.lines()[2:wanted]

    def irregular_steps(self, lines):
        shown = [seconds_of_day(l) for _, l in lines]
        return [(a, b) for a, b in zip(shown, shown[1:]) if (b - a) % DAY != 1]

    def test_one_line_per_wall_clock_second_showing_that_second(self):
        lines = self.run_server()
        lagging = [(round(t % 60, 3), l) for t, l in lines
                   if seconds_of_day(l) != int(t) % DAY]
        self.assertLessEqual(len(lagging), self.LAGGING_LIMIT,
                             f"lines not showing the second they arrived in: {lagging}")
        self.assertLessEqual(len(self.irregular_steps(lines)), self.IRREGULAR_LIMIT,
                             f"repeated or skipped seconds: {self.irregular_steps(lines)}")
        # One a second: the lines span as many seconds as there are lines.
        span = lines[-1][0] - lines[0][0]
        self.assertGreater(span, len(lines) - 1 - self.IRREGULAR_LIMIT)
        self.assertLess(span, len(lines) - 1 + self.IRREGULAR_LIMIT)

    def test_sped_up_clock_keeps_one_line_per_simulated_second(self):
        rate = 5
        lines = self.run_server(faketime=faketime_env(MORNING, rate), rate=rate)
        self.assertLessEqual(len(self.irregular_steps(lines)), self.IRREGULAR_LIMIT,
                             f"repeated or skipped seconds: {self.irregular_steps(lines)}")
        self.assertEqual(seconds_of_day(lines[0][1]) // 3600, 7)  # the simulated clock


class FirstSecond(ProgramTest):
    """A board that connects early in a second, and the clock feed that
    starts right after it, get their next line at the following second's
    point, not a second line in that same second."""

    EARLY = 0.040  # before the loops' point of the second (50 ms)

    def attempt(self):
        device = self.track(TimedDevice(self.btsub_dir))
        port = free_port()
        server = self.start_server(port, env={"TZ": "UTC"})
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n"))
        time.sleep(1 - time.time() % 1 + 0.002)  # just after a second began
        connected = time.time()
        board = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(board.close)
        timed = TimedLines(board)
        commands = lambda: [(t, l) for t, l in timed.lines() if l.startswith(b"LED@")]
        self.assertTrue(wait_until(lambda: len(commands()) >= 2 and len(device.lines()) >= 2, 10),
                        server.stdout.text())
        return int(connected), {"board": commands()[:2], "clock device": device.lines()[:2]}

    def test_no_second_line_in_the_first_second(self):
        checked = []
        for _ in range(3):
            second, firsts = self.attempt()
            for peer, ((t1, first), (t2, following)) in firsts.items():
                if t1 - second >= self.EARLY:
                    continue  # a busy machine: this line was not early in the second
                checked.append(peer)
                self.assertGreaterEqual(
                    t2, second + 1, f"{peer}: {first!r} at {t1 % 60:.3f} s, "
                    f"{following!r} at {t2 % 60:.3f} s, in the same second")
            if checked:
                return
            self.doCleanups()
            self.setUp()
        self.skipTest("no first line came early in its second: the machine is too busy")


if __name__ == "__main__":
    unittest.main()

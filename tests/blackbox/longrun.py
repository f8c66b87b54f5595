"""Shared by the long runs: alarm_server through several simulated days, sped up with libfaketime,
with a board that acknowledges the first alarm and a clock device: the alarm
rings once, every later daily window sends two all-off lines a pass, memory,
descriptors and threads stay flat, and daylight-saving changes in
Europe/Berlin move the alarm as the wall clock says (a skipped alarm minute
gives no 0:00 that day, a minute passed twice gives 0:00 twice)."""

import datetime
import os
import re
import signal
import time
import unittest
from zoneinfo import ZoneInfo

import procfs
from harness import EMULATOR, ProgramTest, command_lines, faketime_env, free_port, wait_until

ZONE = "Europe/Berlin"
RATE = int(os.environ.get("LONG_RUN_RATE", "1500"))  # simulated seconds per real second
PASS_RE = re.compile(rb"^(\d+), (\d+)$", re.M)
RSS_GROWTH_LIMIT_KIB = 2048


def local_epoch(*fields):
    return int(datetime.datetime(*fields, tzinfo=ZoneInfo(ZONE)).timestamp())


DAY = 24 * 60
# Sped up, a pass that is held up (a busy machine, a console reader that
# falls behind) lasts simulated minutes: the countdown then steps down by
# more than one. Up to this many minutes (about 1.8 s of real time at the
# default speed) such a step counts as a delay, not as a clock change.
DELAY_STEP_LIMIT = 45
SPRING_STEP = 61        # 0:31 to 23:30: an hour skipped
AUTUMN_STEP = DAY - 59  # 23:31 to 0:30: an hour passed again


class Countdowns:
    """The board thread's passes, from its console line "h, m" at the start
    of each, and what happened between consecutive passes: steps of the
    countdown in minutes down, modulo a day."""

    def __init__(self, stdout):
        self.values = [(int(h), int(m)) for h, m in PASS_RE.findall(stdout)]
        self.zero_runs = 0        # separate times the countdown read 0:00
        self.delayed_over = 0     # alarm minutes a delayed pass stepped over
        self.clock_changes = []   # (before, after, step) of the other steps
        for a, b in zip(self.values, self.values[1:]):
            ma, mb = a[0] * 60 + a[1], b[0] * 60 + b[1]
            step = (ma - mb) % DAY
            if b == (0, 0) and a != (0, 0):
                self.zero_runs += 1
            elif step <= 1:
                pass
            elif step <= DELAY_STEP_LIMIT:
                if 0 < ma < step:  # went past 0:00 without a pass there
                    self.delayed_over += 1
            else:
                self.clock_changes.append((a, b, step))
        if self.values and self.values[0] == (0, 0):
            self.zero_runs += 1

    def alarm_minutes(self):
        """How many times the countdown went through the alarm minute."""
        return self.zero_runs + self.delayed_over

    def assertOneClockChange(self, test, step):
        """Exactly one step that is not a delay, of `step` minutes (plus any
        delay of the same pass)."""
        test.assertEqual(len(self.clock_changes), 1, self.clock_changes)
        got = self.clock_changes[0][2]
        test.assertGreaterEqual(got, step, self.clock_changes)
        test.assertLessEqual(got, step + DELAY_STEP_LIMIT, self.clock_changes)


def reached(feed, midnights, hour, minute):
    """True once the clock lines have passed `midnights` midnights and show
    hour:minute or later."""
    times = [tuple(int(x) for x in l.split(b":")) for l in feed.split(b"\n")[:-1]]
    passed = sum(1 for a, b in zip(times, times[1:]) if b[0] < a[0])
    return passed >= midnights and bool(times) and times[-1][:2] >= (hour, minute)


class LongRun(ProgramTest):
    """Runs and checks; the test cases are in test_long_run*.py."""

    def run_days(self, start_epoch, until, midnights):
        """Runs the server from start_epoch (sped up RATE times) until the
        clock device has been sent the local time `until` (a datetime) after
        `midnights` midnights; returns (stdout, board bytes, clock bytes,
        samples of RSS, descriptors and threads)."""
        clock = self.device()
        port = free_port()
        server = self.start_server(port, env={"TZ": ZONE},
                                   faketime=faketime_env(start_epoch, RATE))
        board = self.board_up(server, port)
        conn = clock.wait_connection()
        self.assertIsNotNone(conn)
        feed = conn[1]
        # Acknowledge the alarm that rings right after the start.
        self.assertTrue(board.received.wait_for(b"LED@1@", timeout=10))
        board.send(b"BUTTON_PRESSED")

        fake_seconds = (until.timestamp() - start_epoch)
        deadline = time.monotonic() + fake_seconds / RATE * 2 + 60
        samples = []
        next_sample = time.monotonic() + 5
        seen_until = lambda: reached(feed.data, midnights, until.hour, until.minute)
        while time.monotonic() < deadline and not seen_until():
            if time.monotonic() >= next_sample:
                samples.append((procfs.rss_kib(server.pid), procfs.fd_targets(server.pid),
                                procfs.thread_count(server.pid)))
                next_sample += 10
            time.sleep(0.5)
        self.assertTrue(seen_until(), "the run did not get through the simulated days in time")
        self.assertTrue(server.running(), server.stderr.text())
        samples.append((procfs.rss_kib(server.pid), procfs.fd_targets(server.pid),
                        procfs.thread_count(server.pid)))
        os.kill(server.pid, signal.SIGSTOP)  # freeze, so the counts below agree
        self.addCleanup(lambda: os.kill(server.pid, signal.SIGCONT) if server.running() else None)
        time.sleep(1.0)
        return server.stdout.data, board.received.data, feed.data, samples

    def check_common(self, stdout, board, samples):
        # The alarm rang once: the ringing lines all come before the
        # acknowledgement; afterwards every command line is all-off.
        lines = command_lines(board)
        first_off = lines.index((0, 0, 0))
        self.assertTrue(all(l[0] == 1 for l in lines[:first_off]), lines[:first_off])
        self.assertEqual(set(lines[first_off:]), {(0, 0, 0)})
        rang = stdout.count(b", msg:LED@")
        self.assertEqual(rang, first_off)

        # Each pass sends one all-off line, two inside a window after the
        # acknowledgement; the ringing pass sends its alarm lines and two.
        passes = Countdowns(stdout).values
        self.assertGreater(len(passes), 1000)
        in_window = sum(1 for h, m in passes[1:] if h == 0 and m <= 10)
        idle = len(passes) - 1 - in_window
        expected = idle + 2 * in_window + rang + 2
        received = len(lines)
        self.assertLessEqual(received, expected)
        self.assertGreaterEqual(received, expected - 2)  # the frozen pass may be half done
        self.assertGreater(in_window, 200, "no daily window was seen")

        # Nothing grows: memory, descriptors, threads (the watcher has ended).
        (rss0, fds0, threads0), (rss1, fds1, threads1) = samples[0], samples[-1]
        self.assertEqual(fds1, fds0)
        self.assertEqual(threads1, threads0)
        if not EMULATOR:  # an emulator has threads of its own
            # main, board thread, clock feed, console writer, the end-signal waiter
            # (and ThreadSanitizer's own thread)
            self.assertEqual(threads1, 5 + (os.environ.get("SANITIZER_BUILD") == "tsan"))
        # Not under a sanitizer, whose own memory is in the figure: under
        # AddressSanitizer its quarantine holds on to freed memory (a leak is
        # LeakSanitizer's to find there); under ThreadSanitizer the growth of
        # the same code went from 0.5 to 3.5 MB from run to run, whatever the
        # length of the run. The plain build checks it (flat to a few KiB).
        if os.environ.get("SANITIZER_BUILD") not in ("asan", "tsan"):
            self.assertLess(rss1 - rss0, RSS_GROWTH_LIMIT_KIB,
                            f"RSS grew from {rss0} to {rss1} KiB")
        delays = Countdowns(stdout).delayed_over
        print(f"{len(passes)} passes, {received} command lines ({in_window} window passes, "
              f"{delays} alarm minutes stepped over by a delayed pass), "
              f"RSS {rss0}->{rss1} KiB, {len(fds1)} descriptors", flush=True)

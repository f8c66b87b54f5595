"""alarm_server at the edges of its resources: descriptors running out while
it waits for the board, a clock that local time can't express, and a clock
device that sends without pause."""

import os
import re
import socket
import resource
import subprocess
import time
import unittest

from harness import FAKETIME_LIB, TcpClient, command_lines, faketime_env, wait_until
from test_faults import ServerFixture, clock_lines

# The last second that local time can express in UTC (the largest tm_year).
LAST_UTC_SECOND = 67768036191676799


class OutOfDescriptors(ServerFixture):
    def test_next_board_accepted_once_descriptors_are_free_again(self):
        self.start()
        greeting = self.board.received.wait_for(re.compile(r"New connected! \(ip:[\d.]+,fd:(\d+)\)"))
        self.assertTrue(greeting)
        # The board's descriptor is the lowest free one once it is closed: a
        # limit at its number leaves the next accept without a descriptor.
        limits = resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, (int(greeting.group(1)), limits[1]))
        self.addCleanup(lambda: self.server.running() and
                        resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, limits))
        self.board.close()
        self.assertTrue(self.server.stdout.wait_for(b"accept: Too many open files; retrying\n",
                                                    timeout=10), self.server.stderr.text())
        second = self.track(TcpClient(self.port))
        time.sleep(2.5)  # a few more failed attempts, paced
        self.assertTrue(self.server.running(), self.server.stderr.text())
        self.assertEqual(self.server.stdout.text().count("retrying"), 1)
        self.assertEqual(second.received.data, b"")
        resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, limits)
        self.assertTrue(second.received.wait_for(b"New connected! (ip:127.0.0.1,fd:", timeout=10))
        self.assertTrue(wait_until(lambda: len(command_lines(second.received.data)) >= 2, 10))
        self.assertClockFeedGoesOn()


class ClockBeyondLocalTime(ServerFixture):
    @unittest.skipIf("timeshift" in os.path.basename(FAKETIME_LIB),
                     "the 32-bit targets' test clock counts in 64-bit nanoseconds, up to 2262")
    def test_clock_set_too_far_ahead_keeps_the_last_reading(self):
        # Ten times real speed, 20 s before local time ends: within about two
        # seconds every reading is one that localtime can't convert.
        self.start(faketime=faketime_env(LAST_UTC_SECOND - 20, 10))
        message = b"the clock can't be read as local time; keeping the previous reading\n"
        self.assertTrue(self.server.stdout.wait_for(message, timeout=20),
                        self.server.stderr.text())
        self.assertClockFeedGoesOn()
        self.assertBoardLinesGoOn()
        self.assertTrue(self.server.running(), self.server.stderr.text())
        self.assertEqual(self.server.stdout.data.count(message), 1)
        last = clock_lines(self.clock_feed.data)[-3:]
        self.assertTrue(all(l.startswith(b"23:59:") for l in last), last)


class ClockDeviceFloods(ServerFixture):
    def test_clock_lines_keep_their_pace(self):
        self.start()
        # A writer that never pauses, as fast as the machine goes, with as
        # much queued for the feed as the system allows.
        self.clock_conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        flood = subprocess.Popen(["cat", "/dev/zero"], stdout=self.clock_conn.fileno(),
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (flood.kill(), flood.wait()))
        time.sleep(1)
        # One clock line a second; a feed held up by the flood sends few or none.
        before = len(clock_lines(self.clock_feed.data))
        time.sleep(8)
        sent = len(clock_lines(self.clock_feed.data)) - before
        print(f"{sent} clock lines in 8 s", flush=True)
        self.assertGreaterEqual(sent, 5, f"{sent} clock lines in 8 s")
        self.assertTrue(self.server.running())
        self.assertNotIn(b" lost; reconnecting every", self.server.stdout.data)


if __name__ == "__main__":
    unittest.main()

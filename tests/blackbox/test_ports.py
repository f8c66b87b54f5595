"""The ports that free_port() hands out: never one the kernel may give to
another socket on its own, never one another test process holds, whether
of this run or of another on the same machine."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))


def in_another_process(code, *args):
    """Starts code (harness imported, its arguments in sys.argv) in a new Python process."""
    return subprocess.Popen([sys.executable, "-c", "import sys, harness\n" + code, *map(str, args)],
                            cwd=HERE, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def end(proc):
    """Ends a process of in_another_process, if it still runs, and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(60)
    proc.stdin.close()
    proc.stdout.close()


class FreePort(unittest.TestCase):
    def test_ports_lie_outside_the_kernels_ephemeral_range(self):
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(n) for n in f.read().split())
        for port in [harness.free_port() for _ in range(20)]:
            self.assertFalse(low <= port <= high, f"{port} is in {low}-{high}")

    def test_processes_taking_ports_at_once_never_share_one(self):
        take = "print(*(harness.free_port() for _ in range(100)))"
        procs = [in_another_process(take) for _ in range(3)]
        ports = []
        for proc in procs:
            out, _ = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0)
            ports += [int(p) for p in out.split()]
        ports += [harness.free_port() for _ in range(100)]
        self.assertEqual(len(ports), 400)
        self.assertEqual(len(set(ports)), len(ports), "a port was handed out twice")


class LeasePort(unittest.TestCase):
    """lease_port on two candidates, in a lease directory of the row's own;
    the candidates are leased to this test in the shared one, so no other
    test binds them meanwhile."""

    def leased_elsewhere(self, seconds_ago, holder_lives):
        """The port leased by another process seconds_ago; that process still
        runs or has ended."""
        def arrange(port, directory):
            code = "harness.lease_port([int(sys.argv[1])], sys.argv[2])\nprint('leased', flush=True)"
            proc = in_another_process(code + ("\nsys.stdin.read()" if holder_lives else ""),
                                      port, directory)
            self.addCleanup(end, proc)
            self.assertEqual(proc.stdout.readline(), "leased\n")
            if not holder_lives:
                self.assertEqual(proc.wait(60), 0)
            then = harness.file_clock(directory) - seconds_ago
            os.utime(os.path.join(directory, str(port)), (then, then))
        return arrange

    def bound_without_a_lease(self, port, directory):
        self.addCleanup(socket.create_server(("127.0.0.1", port)).close)

    def test_which_candidate_is_handed_out(self):
        cases = [
            ("nothing in the way", lambda port, directory: None, 0),
            ("leased long ago by a process that still runs",
             self.leased_elsewhere(harness.LEASE_GRACE + 60, holder_lives=True), 1),
            ("leased a moment ago by a process that has ended",
             self.leased_elsewhere(0, holder_lives=False), 1),
            ("leased long ago by a process that has ended",
             self.leased_elsewhere(harness.LEASE_GRACE + 60, holder_lives=False), 0),
            ("already leased to this process", lambda port, d: harness.lease_port([port], d), 1),
            ("bound by a socket without a lease", self.bound_without_a_lease, 1),
        ]
        for name, arrange, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="leases-") as directory:
                candidates = [harness.free_port(), harness.free_port()]
                arrange(candidates[0], directory)
                self.assertEqual(harness.lease_port(candidates, directory), candidates[expected])
                self.doCleanups()


class HoldingPort(unittest.TestCase):
    def test_a_port_held_elsewhere_is_waited_for_and_had_once_let_go(self):
        port = 65535
        self.assertFalse(port in harness.port_pool(), "free_port() may hand it out")
        with tempfile.TemporaryDirectory(prefix="leases-") as directory:
            holder = in_another_process(
                "with harness.holding_port(int(sys.argv[1]), directory=sys.argv[2]):\n"
                "    print('held', flush=True)\n    sys.stdin.read()", port, directory)
            self.addCleanup(end, holder)
            self.assertEqual(holder.stdout.readline(), "held\n")
            started = time.monotonic()
            with self.assertRaises(unittest.SkipTest):
                with harness.holding_port(port, timeout=0.5, directory=directory):
                    pass
            self.assertGreaterEqual(time.monotonic() - started, 0.5, "refused without waiting")
            holder.stdin.close()
            with harness.holding_port(port, directory=directory) as held:
                self.assertEqual(held, port)
            self.assertEqual(holder.wait(60), 0)


if __name__ == "__main__":
    unittest.main()

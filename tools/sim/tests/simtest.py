"""Helpers for the simulator tests, on the shared test harness
(tests/blackbox/harness.py): simulator processes with captured output and
a private directory for their devices."""

import os
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.dirname(HERE)
ROOT = os.path.dirname(os.path.dirname(SIM))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))

from harness import (ALARM_SERVER, BTSUB_LIB, BUILD, DEVICE_ADDRESS, PYTHON, Program,  # noqa: E402,F401
                     ProgramTest, free_port, protocol, wait_until)


class Proc(Program):
    """A simulator or program on this machine, its standard output and error
    collected together as text; stopped with SIGTERM so it cleans up."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL):
        super().__init__(args, env=env, stdin=stdin, stderr=subprocess.STDOUT, emulate=False,
                         stop_signal=signal.SIGTERM)
        self.p = self.proc

    def text(self):
        return self.stdout.data.decode("utf-8", "replace")

    def wait_for(self, needle, timeout=5.0):
        return wait_until(lambda: needle in self.text(), timeout, interval=0.05)

    def wait(self, timeout=10.0):
        """The exit status, or None when still running after the timeout."""
        try:
            return super().wait(timeout)
        except subprocess.TimeoutExpired:
            return None


def sim(name, *args, **kw):
    return Proc([PYTHON, os.path.join(SIM, name)] + list(args), **kw)


class SimTest(ProgramTest):
    """Gives each test a private BTSUB_DIR and stops its processes."""

    def setUp(self):
        super().setUp()
        self.dir = self.btsub_dir
        self.env = self.substitute_env()

    def device_path(self, address=protocol.DEFAULT_DEVICE_ADDRESS, channel=1):
        """Where a simulator listens; by default at the simulators' default address."""
        return super().device_path(address, channel)

    def start(self, proc):
        return self.track(proc)

    def unix_client(self, path, timeout=5.0):
        self.assertTrue(wait_until(lambda: os.path.exists(path), timeout), "no listener at " + path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        self.addCleanup(s.close)
        return s

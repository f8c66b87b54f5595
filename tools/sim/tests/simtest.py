"""Helpers for the simulator tests: paths from the environment CTest sets,
simulator processes with captured output, and waiting."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.dirname(HERE)
ROOT = os.path.dirname(os.path.dirname(SIM))
BUILD = os.environ.get("DEMO_BUILD_DIR", os.path.join(ROOT, "build"))
ALARM_SERVER = os.environ.get("ALARM_SERVER", os.path.join(BUILD, "server", "alarm_server"))
BTSUB_LIB = os.environ.get("BTSUB_LIB", os.path.join(BUILD, "tools", "btsub", "libbtsub.so"))
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proc:
    """A process whose standard output and error are collected in a thread."""

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.p = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, env=full_env)
        self._out = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.p.stdout.read1(4096), b""):
            with self._lock:
                self._out += chunk

    def text(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    def wait_for(self, needle, timeout=5.0):
        return wait_until(lambda: needle in self.text(), timeout)

    def wait(self, timeout=10.0):
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        self._reader.join(2)
        return rc

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(3)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self._reader.join(2)
        for f in (self.p.stdin, self.p.stdout):
            if f is not None:
                f.close()


def sim(name, *args, **kw):
    return Proc([PYTHON, os.path.join(SIM, name)] + list(args), **kw)


class SimTest(unittest.TestCase):
    """Gives each test a private BTSUB_DIR and stops its processes."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="simtest.", dir="/tmp")
        self.env = {"BTSUB_DIR": self.dir}
        self.procs = []
        self.addCleanup(shutil.rmtree, self.dir, True)

    def tearDown(self):
        for p in self.procs:
            p.stop()

    def start(self, proc):
        self.procs.append(proc)
        return proc

    def device_path(self):
        return os.path.join(self.dir, "00:11:22:33:44:55-1")

    def unix_client(self, path, timeout=5.0):
        self.assertTrue(wait_until(lambda: os.path.exists(path), timeout), "no listener at " + path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        self.addCleanup(s.close)
        return s

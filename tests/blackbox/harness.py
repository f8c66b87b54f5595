"""Fixtures for driving the real programs: processes with captured output,
a test board or server over TCP, and simulated Bluetooth devices reached
through the substitute layer (a Unix socket per device address and channel).

Paths come from the environment that CTest sets: ALARM_SERVER, BT_BRIDGE,
BTSUB_LIB, FAKETIME_LIB, DEVICE_ADDRESS; TARGET_EMULATOR, when set, is put in
front of each program (for example qemu-arm-static for an ARM build)."""

import os
import re
import shlex
import socket
import subprocess
import tempfile
import threading
import time
import unittest

ALARM_SERVER = os.environ.get("ALARM_SERVER", "build/server/alarm_server")
BT_BRIDGE = os.environ.get("BT_BRIDGE", "build/bridge/bt_bridge")
BTSUB_LIB = os.environ.get("BTSUB_LIB", "build/tools/btsub/libbtsub.so")
FAKETIME_LIB = os.environ.get("FAKETIME_LIB", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
DEVICE_ADDRESS = os.environ.get("DEVICE_ADDRESS", "00:11:22:33:44:55")
EMULATOR = shlex.split(os.environ.get("TARGET_EMULATOR", ""))
PASSWORD = "ABCDEF"


def wait_until(predicate, timeout, interval=0.02):
    """Polls predicate until it returns something true or the timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Collector:
    """Reads a stream in a thread and keeps every byte."""

    def __init__(self, read):
        self._read = read
        self._data = bytearray()
        self._lock = threading.Lock()
        self.ended = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            while True:
                chunk = self._read()
                if not chunk:
                    break
                with self._lock:
                    self._data += chunk
        except OSError:
            pass
        self.ended.set()

    @property
    def data(self):
        with self._lock:
            return bytes(self._data)

    def text(self):
        return self.data.decode("latin-1")

    def wait_for(self, pattern, timeout=5.0):
        """Waits until the data contains pattern (bytes, or a compiled regex);
        returns the match or None."""
        def found():
            if isinstance(pattern, bytes):
                return pattern in self.data
            return pattern.search(self.text())
        return wait_until(found, timeout)

    def wait_len(self, n, timeout=5.0):
        return wait_until(lambda: len(self.data) >= n, timeout)


class Program:
    """A program under test with its standard output and error captured."""

    def __init__(self, args, env=None, preload=(), cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        libs = [p for p in preload if p]
        if libs:
            full_env["LD_PRELOAD"] = " ".join(libs)
        self.proc = subprocess.Popen(EMULATOR + list(args), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, cwd=cwd)
        self.stdout = Collector(lambda: self.proc.stdout.read1(65536))
        self.stderr = Collector(lambda: self.proc.stderr.read1(65536))

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout=5.0):
        """The exit status, once output is drained; raises on a time-out."""
        rc = self.proc.wait(timeout)
        self.stdout.ended.wait(2)
        self.stderr.ended.wait(2)
        return rc

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.proc.stdout.close()
        self.proc.stderr.close()

    def lines(self):
        return self.stdout.text().split("\n")


class TcpClient:
    """A TCP client, e.g. the test board."""

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(None)
        self.received = Collector(lambda: self.sock.recv(65536))

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Listener:
    """Accepts connections on a listening socket; each connection's bytes are
    collected. `connections` lists (socket, Collector) in arrival order."""

    def __init__(self, sock):
        self.sock = sock
        self.connections = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.connections.append((conn, Collector(lambda c=conn: c.recv(65536))))

    def wait_connection(self, index=0, timeout=5.0):
        """The index-th connection's (socket, Collector), or None."""
        ok = wait_until(lambda: len(self.connections) > index, timeout)
        return self.connections[index] if ok else None

    def close(self):
        for conn, _ in list(self.connections):
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class TcpServer(Listener):
    """A TCP server on a free loopback port, e.g. the bridge's server."""

    def __init__(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(8)
        self.port = sock.getsockname()[1]
        super().__init__(sock)


class SimulatedDevice(Listener):
    """A Bluetooth RFCOMM device as the substitute layer reaches it."""

    def __init__(self, directory, address=DEVICE_ADDRESS, channel=1):
        self.path = os.path.join(directory, f"{address.upper()}-{channel}")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.path)
        sock.listen(8)
        super().__init__(sock)

    def close(self):
        super().close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def hang_up(sock):
    """Closes a connection so the peer sees its end at once, even while a
    collector thread is blocked reading it."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def faketime_env(start_epoch, rate=None):
    """Environment for libfaketime: the clock starts at start_epoch (UTC
    seconds) and runs at rate times real speed; sleeps are sped up alike."""
    spec = f"@{start_epoch}" if rate is None else f"@{start_epoch} x{rate}"
    return {"FAKETIME": spec, "FAKETIME_FMT": "%s", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            "FAKETIME_NO_CACHE": "1"}


class ProgramTest(unittest.TestCase):
    """Base test: a private directory for simulated devices, and clean-up of
    every program, peer and device that a test starts."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="btsub-")
        self.btsub_dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def track(self, thing):
        self.addCleanup(thing.stop if isinstance(thing, Program) else thing.close)
        return thing

    def device(self, address=DEVICE_ADDRESS, channel=1):
        return self.track(SimulatedDevice(self.btsub_dir, address, channel))

    def substitute_env(self, **extra):
        env = {"BTSUB_DIR": self.btsub_dir}
        env.update(extra)
        return env

    def start_server(self, port, args=None, env=None, faketime=None):
        full_env = self.substitute_env()
        full_env.update(env or {})
        preload = [BTSUB_LIB]
        if faketime is not None:
            full_env.update(faketime)
            preload.append(FAKETIME_LIB)
        argv = [ALARM_SERVER] + ([str(port)] if args is None else list(args))
        return self.track(Program(argv, env=full_env, preload=preload))

    def start_bridge(self, args, env=None, password=PASSWORD):
        full_env = self.substitute_env()
        if password is not None:
            full_env["BT_BRIDGE_PASSWORD"] = password
        full_env.update(env or {})
        if password is None:
            full_env.pop("BT_BRIDGE_PASSWORD", None)
        return self.track(Program([BT_BRIDGE] + list(args), env=full_env, preload=[BTSUB_LIB]))

    def connect_board(self, port, timeout=5.0):
        """Connects the test board once the server listens."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.track(TcpClient(port))
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


COMMAND_RE = re.compile(rb"LED@(\d)@buzzer@(\d)@motor@(\d)\n")


def command_lines(data):
    """The command lines in what the board received, as (led, buzzer, motor)."""
    return [tuple(int(x) for x in m.groups()) for m in COMMAND_RE.finditer(data)]

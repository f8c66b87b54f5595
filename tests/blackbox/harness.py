"""Fixtures for driving the real programs: processes with captured output,
a test board or server over TCP, and Bluetooth devices reached through a
stack: the substitute layer by default (a Unix socket per device address and
channel), the kernel's RFCOMM in the real-stack guest (tests/realstack).

Paths come from the environment that CTest sets: ALARM_SERVER, BT_BRIDGE,
BTSUB_LIB, FAKETIME_LIB, DEVICE_ADDRESS; TARGET_EMULATOR, when set, is put in
front of each program (for example qemu-arm-static for an ARM build).
Simulator tests, the benchmark and the real-stack stage import this module
too (tests/blackbox on sys.path); the protocol's texts come from
tools/proto/protocol.py."""

import contextlib
import fcntl
import os
import random
import re
import select
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "proto"))

import procfs  # noqa: E402
import protocol  # noqa: E402
from protocol import ALL_OFF, BUTTON_WORD, btsub_path, login_line  # noqa: E402,F401

BUILD = os.environ.get("DEMO_BUILD_DIR", os.path.join(ROOT, "build"))
ALARM_SERVER = os.environ.get("ALARM_SERVER", os.path.join(BUILD, "server", "alarm_server"))
BT_BRIDGE = os.environ.get("BT_BRIDGE", os.path.join(BUILD, "bridge", "bt_bridge"))
BTSUB_LIB = os.environ.get("BTSUB_LIB", os.path.join(BUILD, "tools", "btsub", "libbtsub.so"))
FAKETIME_LIB = os.environ.get("FAKETIME_LIB", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
DEVICE_ADDRESS = os.environ.get("DEVICE_ADDRESS", protocol.DEFAULT_DEVICE_ADDRESS)
EMULATOR = shlex.split(os.environ.get("TARGET_EMULATOR", ""))
PASSWORD = "ABCDEF"
# Debian's python3 (its socket module has the Bluetooth family), for simulators.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def _relative_sleep(seconds):
    select.select([], [], [], seconds)


def _move_wall_clock(offset):
    """This process's time.time() runs offset seconds ahead (behind, when
    negative); every program it starts gets the same wall clock through
    libfaketime, the monotonic clock left real."""
    real_time, real_time_ns = time.time, time.time_ns
    time.time = lambda: real_time() + offset
    time.time_ns = lambda: real_time_ns() + offset * 1_000_000_000
    preload = re.split(r"[: ]+", os.environ.get("LD_PRELOAD", ""))
    os.environ["LD_PRELOAD"] = " ".join(lib for lib in [FAKETIME_LIB, *preload] if lib)
    os.environ["FAKETIME"] = f"{offset:+d}s"
    os.environ["FAKETIME_DONT_FAKE_MONOTONIC"] = "1"


# A run whose whole process tree has its wall clock moved: TEST_CLOCK_OFFSET
# (tools/any-hour-tests.sh) moves it in this process and, by libfaketime, in
# all it starts. The test processes themselves don't run under libfaketime
# 0.9.10: with the monotonic clock left real it shifts the deadline of the
# monotonic sleep of time.sleep (clock_nanosleep, TIMER_ABSTIME), which the
# kernel refuses (EINVAL), and the interpreter's lock waits sometimes fail
# (a fatal "take_gil" error at the first thread). A Python program that a
# test starts under it sleeps by relative waits, which pass through as they are.
if "TEST_CLOCK_OFFSET" in os.environ:
    _move_wall_clock(int(os.environ.pop("TEST_CLOCK_OFFSET")))
elif "faketime" in os.environ.get("LD_PRELOAD", ""):
    time.sleep = _relative_sleep


def sweep_faketime_files(directory="/dev/shm"):
    """Removes what libfaketime leaves behind for a process that did not end
    normally (killed, or a forked child that _exits): faketime_shm_PID and
    sem.faketime_sem_PID. A later process given the same PID (PIDs wrap at
    32768 on many systems) fails to start with "shm_open failed: File
    exists". Only those of PIDs that no longer run are removed."""
    try:
        names = os.listdir(directory)
    except OSError:
        return
    for name in names:
        for prefix in ("faketime_shm_", "sem.faketime_sem_"):
            pid = name[len(prefix):]
            if name.startswith(prefix) and pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
                try:
                    os.unlink(os.path.join(directory, name))
                except OSError:
                    pass  # another test process swept it first


sweep_faketime_files()


def child_env(env=None, preload=()):
    """The environment of a program that a test starts: this process's with
    env over it, and LD_PRELOAD the libraries of preload followed by those
    this process was started with, each once. A run whose whole process tree
    has its wall clock set (tools/any-hour-tests.sh preloads libfaketime with
    a FAKETIME offset) so reaches every program; a test that sets a program's
    clock itself (a FAKETIME setting in env) replaces the FAKETIME settings
    inherited, which would otherwise override its own or mix with them."""
    env = env or {}
    full = dict(os.environ)
    if any(name.startswith("FAKETIME") for name in env):
        for name in [n for n in full if n.startswith("FAKETIME")]:
            del full[name]
    full.update(env)
    libs = []
    for lib in [*preload, *re.split(r"[: ]+", os.environ.get("LD_PRELOAD", ""))]:
        if lib and lib not in libs:
            libs.append(lib)
    if libs:
        full["LD_PRELOAD"] = " ".join(libs)
    return full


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
    """A program under test with its standard output and error captured.

    stdout and stderr are captured (PIPE) unless given otherwise: a file
    descriptor, subprocess.DEVNULL, or for stderr subprocess.STDOUT (then
    self.stdout holds both). emulate puts TARGET_EMULATOR in front; stop_signal
    is sent first when stopping (SIGKILL by default; SIGTERM lets a simulator
    clean up)."""

    def __init__(self, args, env=None, preload=(), cwd=None, stdin=subprocess.DEVNULL,
                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, emulate=True,
                 stop_signal=signal.SIGKILL):
        full_env = child_env(env, preload)
        self.stop_signal = stop_signal
        self.proc = subprocess.Popen((EMULATOR if emulate else []) + list(args), stdin=stdin,
                                     stdout=stdout, stderr=stderr, env=full_env, cwd=cwd)
        self.stdout = self._collect(self.proc.stdout)
        self.stderr = self._collect(self.proc.stderr)

    @staticmethod
    def _collect(stream):
        return Collector(lambda: stream.read1(65536)) if stream is not None else None

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout=5.0):
        """The exit status, once output is drained; raises on a time-out."""
        rc = self.proc.wait(timeout)
        for collector in (self.stdout, self.stderr):
            if collector is not None:
                collector.ended.wait(2)
        return rc

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(self.stop_signal)
        try:
            self.wait(5 if self.stop_signal == signal.SIGKILL else 3)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            try:
                self.wait(5)
            except subprocess.TimeoutExpired:
                pass
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if f is not None:
                f.close()
        sweep_faketime_files()

    def lines(self):
        return self.stdout.text().split("\n")


def connect_tcp(port, timeout=5.0, host="127.0.0.1"):
    """A TCP connection to a port that may not listen yet: retried until the
    timeout passes."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class TcpClient:
    """A TCP client, e.g. the test board."""

    def __init__(self, port, host="127.0.0.1", timeout=5.0, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(None)
        self.received = Collector(lambda: self.sock.recv(65536))

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        hang_up(self.sock)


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
            hang_up(conn)
        hang_up(self.sock)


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
        self.path = btsub_path(address, channel, directory)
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


class TimedLines:
    """The lines read from a connected socket, each with its real arrival time."""

    def __init__(self, sock):
        self.sock = sock
        self.arrivals = []  # (time.time(), line), complete lines only
        self._partial = b""
        self._lock = threading.Lock()
        self.collector = Collector(self._read)

    def _read(self):
        data = self.sock.recv(65536)
        now = time.time()
        with self._lock:
            *lines, self._partial = (self._partial + data).split(b"\n")
            self.arrivals += [(now, line) for line in lines]
        return data

    def lines(self):
        with self._lock:
            return list(self.arrivals)


def hang_up(sock):
    """Closes a socket so that the peer sees its end at once and a thread
    blocked reading it (or accepting on it) wakes."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


# --- Ports for the programs and brokers that tests start ----------------
#
# A port handed out is leased: outside the kernel's ephemeral range, so no
# bind to port 0 and no outgoing connection takes it, and locked (flock) in a
# lease file under LEASE_DIR that every run on the machine shares, so no
# other test process takes it either. The lock lasts as long as the process
# that took the lease; a port whose holder has ended stays out of use for
# LEASE_GRACE seconds after it was handed out (`demo_auto.py port` prints
# one and ends before the demo binds it). A port something else has bound,
# or one a closed connection still holds, is passed over. A test that needs
# one particular port holds it with holding_port() for as long as it uses it.

LEASE_DIR = "/tmp/alarm-clock-port-leases"
LEASE_GRACE = 120.0
POOL_FLOOR = 10000  # below it: the ports services tend to use
_leases = []  # this process's lease files, kept open (and so locked) until it ends


def port_pool(ephemeral_range="/proc/sys/net/ipv4/ip_local_port_range",
              reserved="/proc/sys/net/ipv4/ip_local_reserved_ports"):
    """The ports the harness hands out: from POOL_FLOOR up, none among the
    kernel's reserved ports and none in its ephemeral range (unless that
    range leaves nothing else)."""
    try:
        with open(ephemeral_range) as f:
            low, high = (int(n) for n in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999  # the kernel's default
    taken = set()
    try:
        with open(reserved) as f:
            for part in f.read().strip().split(","):
                if part:
                    first, _, last = part.partition("-")
                    taken.update(range(int(first), int(last or first) + 1))
    except (OSError, ValueError):
        pass
    # The top port is left to the tests that need that very port (holding_port).
    ports = [p for p in range(POOL_FLOOR, 65535) if p not in taken]
    # A kernel whose ephemeral range leaves nothing above the floor: its
    # ports then, still leased and probed.
    return [p for p in ports if not low <= p <= high] or ports


def bindable(port):
    """Whether nothing holds the port on any local address: a bind without
    SO_REUSEADDR fails on a listener and on a connection in TIME_WAIT alike."""
    with socket.socket() as s:
        try:
            s.bind(("", port))
        except OSError:
            return False
    return True


def _lease_file(port, directory):
    """The port's lease file, open; None when it can't be opened."""
    os.makedirs(directory, exist_ok=True)
    with contextlib.suppress(OSError):
        os.chmod(directory, 0o1777)  # shared by every user's runs, like /tmp
    try:
        return os.open(os.path.join(directory, str(port)), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                       0o666)
    except OSError:
        return None


def _locked(fd):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False


def file_clock(directory):
    """Now on the clock that stamps files (the kernel's): a lease's age is
    counted on it, the same for every run on the machine, also for one whose
    processes libfaketime shows another time (tools/any-hour-tests.sh)."""
    with tempfile.TemporaryFile(dir=directory) as f:
        f.write(b"\n")
        f.flush()
        return os.fstat(f.fileno()).st_mtime


def lease_port(candidates, directory=LEASE_DIR):
    """The first of candidates that no live process holds, none handed out in
    the last LEASE_GRACE seconds and nothing has bound; leased to this
    process. None when there is no such port."""
    now = None
    for port in candidates:
        fd = _lease_file(port, directory)
        if fd is None:
            continue
        try:
            if _locked(fd):
                info = os.fstat(fd)
                if now is None:
                    now = file_clock(directory)
                recent = info.st_size > 0 and now - info.st_mtime < LEASE_GRACE
                if not recent and bindable(port):
                    os.ftruncate(fd, 0)
                    os.write(fd, b"%d\n" % os.getpid())  # and the time of the lease, as mtime
                    _leases.append(fd)
                    return port
        except OSError:
            pass
        os.close(fd)
    return None


@contextlib.contextmanager
def holding_port(port, timeout=60.0, directory=LEASE_DIR):
    """For a test that needs that very port (one free_port() never hands
    out): waits while another test process holds it, of this run or of
    another, and holds it to the end of the with block."""
    fd = _lease_file(port, directory)
    if fd is None:
        raise RuntimeError(f"no lease file for port {port} in {directory}")
    try:
        if not wait_until(lambda: _locked(fd), timeout, interval=0.05):
            raise unittest.SkipTest(f"port {port} stayed held by another test for {timeout:.0f} s")
        yield port
    finally:
        os.close(fd)


_pool = []


def free_port():
    """A loopback TCP port for a program or broker to listen on, or for a
    peer that nobody answers; leased to this process for its life."""
    if not _pool:
        _pool.extend(port_pool())
    pool = _pool
    start = random.randrange(len(pool))
    port = lease_port(pool[start:] + pool[:start])
    if port is None:
        raise RuntimeError(f"none of {len(pool)} ports is free")
    return port


def faketime_env(start_epoch, rate=None, monotonic=False):
    """Environment for libfaketime: the clock starts at start_epoch (UTC
    seconds) and runs at rate times real speed; sleeps are sped up alike.
    The monotonic clock stays real unless monotonic is set: then it runs at
    rate too (counting from start_epoch), for waits that it times. Its
    setting is then read once, not at every reading (FAKETIME_NO_CACHE):
    libfaketime rereads it into globals that all threads share, and
    libmosquitto's thread reads the monotonic clock without the lock that
    the program's own readings take (wallClock)."""
    spec = f"@{start_epoch}" if rate is None else f"@{start_epoch} x{rate}"
    env = {"FAKETIME": spec, "FAKETIME_FMT": "%s", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
           "FAKETIME_NO_CACHE": "1"}
    if monotonic:
        env["FAKETIME_DONT_FAKE_MONOTONIC"] = "0"
        del env["FAKETIME_NO_CACHE"]
    return env


class SubstituteLayer:
    """The substitute Bluetooth layer as a stack: libbtsub.so preloaded, each
    device a Unix socket under the test's private directory. A real stack
    (tests/realstack/stack.py) offers the same methods."""

    kind = "substitute"
    client_adapter = None  # the substitute has no local adapter address

    def start(self):
        pass

    def setup(self, test):
        tmp = tempfile.TemporaryDirectory(prefix="btsub-", dir="/tmp")
        test.addCleanup(tmp.cleanup)
        test.btsub_dir = tmp.name

    def diagnostics(self):
        return ""

    def device_path(self, test, channel=1, address=DEVICE_ADDRESS):
        return btsub_path(address, channel, test.btsub_dir)

    def device(self, test, channel=1, address=DEVICE_ADDRESS):
        return test.track(SimulatedDevice(test.btsub_dir, address, channel))

    def env(self, test):
        return {"BTSUB_DIR": test.btsub_dir}

    def preload(self):
        return [BTSUB_LIB]

    @contextlib.contextmanager
    def nothing_on_channel(self, test):
        # The socket file of a device whose listener has gone.
        path = self.device_path(test)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stale:
            stale.bind(path)
        try:
            yield {}
        finally:
            os.unlink(path)

    @contextlib.contextmanager
    def no_device(self, test):
        yield {}

    @contextlib.contextmanager
    def adapter_down(self, test):
        yield {"BTSUB_ADAPTER": "down"}

    @contextlib.contextmanager
    def no_bluetooth(self, test):
        yield {"BTSUB_ADAPTER": "none"}


class ProgramTest(unittest.TestCase):
    """Base test: the stack's set-up (for the substitute layer a private
    directory for simulated devices), and clean-up of every program, peer
    and device that a test starts."""

    stack = SubstituteLayer()

    def setUp(self):
        self.stack.setup(self)

    def track(self, thing):
        self.addCleanup(thing.stop if isinstance(thing, Program) else thing.close)
        return thing

    def device(self, address=DEVICE_ADDRESS, channel=1):
        return self.stack.device(self, channel, address)

    def device_path(self, address=DEVICE_ADDRESS, channel=1):
        """Where the substitute layer looks for the device (nothing listens yet)."""
        return self.stack.device_path(self, channel, address)

    def substitute_env(self, **extra):
        env = self.stack.env(self)
        env.update(extra)
        return env

    def program(self, argv, env=None, preload=(), **options):
        """A program on the test's stack, stopped at the end of the test."""
        full_env = self.stack.env(self)
        full_env.update(env or {})
        return self.track(Program(argv, env=full_env, preload=self.stack.preload() + list(preload),
                                  **options))

    def start_server(self, port, args=None, env=None, faketime=None, **options):
        full_env = dict(env or {})
        preload = []
        if faketime is not None:
            full_env.update(faketime)
            preload.append(FAKETIME_LIB)
        argv = [ALARM_SERVER] + ([str(port)] if args is None else list(args))
        return self.program(argv, env=full_env, preload=preload, **options)

    def start_bridge(self, args, env=None, password=PASSWORD, **options):
        full_env = {}
        if password is not None:
            full_env["BT_BRIDGE_PASSWORD"] = password
        full_env.update(env or {})
        if password is None:
            full_env.pop("BT_BRIDGE_PASSWORD", None)
        return self.program([BT_BRIDGE] + list(args), env=full_env, **options)

    def connect_board(self, port, timeout=5.0):
        """Connects the test board once the server listens."""
        return self.track(TcpClient(port, sock=connect_tcp(port, timeout)))

    def board_up(self, server, port, timeout=5.0, board=None):
        """Once the server listens, the board connected (made by board() where
        given), then the server's Bluetooth done: returns the board."""
        self.assertTrue(server.stdout.wait_for(b"server socket is listening...\n", timeout),
                        server.stderr.text())
        board = board() if board else self.connect_board(port)
        self.assertTrue(server.stdout.wait_for(b"bluetooth done\n", timeout), server.stderr.text())
        return board

    def bridge_with_raw_device(self):
        """A bridge between a test server and a device that is a bare Unix
        socket the test reads (or not) itself. Returns the bridge, the
        device's side of the connection and the server's connection."""
        server = self.track(TcpServer())
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(self.btsub_dir, f"{DEVICE_ADDRESS}-1"))
        listener.listen(1)
        listener.settimeout(10)
        self.addCleanup(listener.close)
        bridge = self.start_bridge(["127.0.0.1", str(server.port), "kitchen"])
        device, _ = listener.accept()
        self.addCleanup(device.close)
        conn, _ = server.wait_connection()
        return bridge, device, conn


# Command lines in a stream of bytes, each with its line feed.
COMMAND_RE = protocol.COMMAND_STREAM_RE
command_lines = protocol.command_lines


# --- Fixtures: a running server, a running bridge -------------------------

IDLE_CPU_LIMIT = 0.5  # CPU seconds over IDLE_WINDOW that still count as idle
IDLE_WINDOW = 3.0
GREETING_STREAM_RE = rb"^New connected! \(ip:127\.0\.0\.1,fd:\d+\)\n$"
COMMAND_LINE_LENGTH = len(protocol.command_line(0, 0, 0))


def kept_state(state_dir):
    """The server's state file as it is now; "" while there is none (or a
    directory stands in its place)."""
    try:
        with open(os.path.join(state_dir, "alarm.state")) as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError):
        return ""


def clock_lines(data):
    """The whole lines in what the clock device received, without line feeds."""
    return data.split(b"\n")[:-1]


class ServerFixture(ProgramTest):
    """alarm_server with a clock device and a board, running."""

    def start(self, faketime=None, board=None, env=None):
        self.clock = self.device()
        self.port = free_port()
        full_env = {"TZ": "UTC"}
        full_env.update(env or {})
        self.server = self.start_server(self.port, env=full_env, faketime=faketime)
        self.board = self.board_up(self.server, self.port, board=board)
        conn = self.clock.wait_connection()
        self.assertIsNotNone(conn)
        self.clock_conn, self.clock_feed = conn

    def assertClockFeedGoesOn(self, collector=None, seconds=2.5, at_least=2):
        collector = collector or self.clock_feed
        before = len(clock_lines(collector.data))
        time.sleep(seconds)
        after = clock_lines(collector.data)
        self.assertGreaterEqual(len(after) - before, at_least, "the clock feed stopped")
        for line in after[before:]:
            self.assertRegex(line, rb"^\d{1,2}:\d{1,2}:\d{1,2}$")

    def assertIdle(self):
        start = procfs.cpu_seconds(self.server.pid)
        time.sleep(IDLE_WINDOW)
        used = procfs.cpu_seconds(self.server.pid) - start
        self.assertLess(used, IDLE_CPU_LIMIT, f"{used:.2f} s of CPU in {IDLE_WINDOW} s: spinning")

    def assertBoardLinesGoOn(self, at_least=2, timeout=4):
        before = len(command_lines(self.board.received.data))
        self.assertTrue(wait_until(
            lambda: len(command_lines(self.board.received.data)) >= before + at_least, timeout),
            "the board's command lines stopped")

    def assertWellFormedBoardStream(self, data=None):
        data = self.board.received.data if data is None else data
        greeting_end = data.index(b"\n") + 1
        self.assertRegex(data[:greeting_end], GREETING_STREAM_RE)
        rest = data[greeting_end:]
        cut = len(rest) - len(rest) % COMMAND_LINE_LENGTH
        self.assertEqual(len(command_lines(rest[:cut])) * COMMAND_LINE_LENGTH, cut,
                         "a command line was garbled")


class BridgeFixture(ProgramTest):
    """bt_bridge relaying between a server and its serial device."""

    NAME = "kitchen"

    def start_relay(self, server_port):
        self.dev = self.device()
        self.bridge = self.start_bridge(["127.0.0.1", str(server_port), self.NAME])
        return self.bridge

    def device_conn(self):
        conn = self.dev.wait_connection()
        self.assertIsNotNone(conn, self.bridge.stderr.text())
        return conn

    def assertEndsCleanly(self, timeout=4):
        rc = self.bridge.wait(timeout)
        self.assertEqual(rc, 0, f"status {rc} (a negative one is the signal number)")

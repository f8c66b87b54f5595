#!/usr/bin/env python3
"""Checks of the alarm-clock package, run inside the guest by
guest-checks.service once systemd has brought the system up.

Installs the package as a user would (apt install ./...deb), sets the
settings in /etc/default and the bridge's password in /etc/credstore,
enables both units, and runs the peers in this process: a test board (TCP
client of alarm_server), a TCP test server for bt_bridge, and the test
device, an RFCOMM listener on channel 1 of the virtual controller hci0 whose
address is built into the package's programs. Then two instances of
bt-bridge@.service, each with its own server and device (the second on hci1). Each check prints one line,
PASS, FAIL or SKIP and its name; then a summary line and the status line
that run.sh reads, and the guest powers off."""

import datetime
import glob
import os
import re
import socket
import subprocess
import threading
import time
import traceback

DEVICE_ADAPTER = "00:AA:01:00:00:00"   # hci0: the test device listens here
CLIENT_ADAPTER = "00:AA:01:01:00:01"   # hci1: the programs' connections come from here
BLUETOOTH_MODULES = ["crc16", "ecc", "rfkill", "ecdh_generic", "cmac", "ecb", "af_alg",
                     "algif_hash", "algif_skcipher", "bluetooth", "rfcomm", "hci_vhci"]
SERVER_PORT = 5000
BRIDGE_PORT = 7000
BRIDGE_NAME = "guestbridge"
PASSWORD = "KQXJVW"        # in /etc/credstore only
DECOY_PASSWORD = "DECOYP"  # in the world-readable /etc/default/bt-bridge, which the unit ignores
UNITS = ("alarm-server.service", "bt-bridge.service")
# Two bridges side by side, instances of bt-bridge@.service, each with its own
# TCP server and device: (instance, client name, server port, device, password).
# Device one listens on hci0, device two on hci1; the kernel routes each
# connection out of the other controller.
INSTANCES = (("one", "thermostat", 7001, DEVICE_ADAPTER, "OQNEXA"),
             ("two", "doorsensor", 7002, CLIENT_ADAPTER, "TWQOXB"))
# A connect over the emulated controllers now and then takes about 31 s.
CONNECT_WAIT = 75

results = []


def report(name, ok, detail=""):
    results.append("PASS" if ok else "FAIL")
    print(f"{'PASS' if ok else 'FAIL'} {name}" + (f": {detail}" if detail and not ok else ""),
          flush=True)
    if detail and ok:
        print(f"     {detail}", flush=True)


def skip(name, reason):
    results.append("SKIP")
    print(f"SKIP {name}: {reason}", flush=True)


def check(name):
    """Runs the decorated function as a check: it returns (ok, detail); an
    exception is a failure."""
    def run(function):
        try:
            outcome = function()
        except Exception as e:  # noqa: BLE001 - any error fails this check only
            outcome = (False, f"{type(e).__name__}: {e}")
        if outcome is not None:
            report(name, *outcome)
        return function
    return run


def sh(*argv, check=True, env=None):
    done = subprocess.run(argv, capture_output=True, text=True, env=env)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


def show(unit, *props):
    shown = sh("systemctl", "show", unit, *(f"--property={p}" for p in props)).stdout
    return dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)


def wait_until(predicate, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def running(unit):
    state = show(unit, "ActiveState", "SubState", "MainPID")
    if state["ActiveState"] == "active" and state["SubState"] == "running" and state["MainPID"] != "0":
        return int(state["MainPID"])
    return 0


def kill_main(unit):
    """SIGKILL to the unit's running main process, once it runs; its pid, or 0
    when it never ran. Never kill(0), which would end these checks' own
    process group."""
    pid = wait_until(lambda: running(unit), 30)
    if pid:
        os.kill(pid, 9)
    return pid


def seconds(text):
    """systemd's time span as show prints it (5s, 1min 30s, 100ms) in seconds."""
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "min": 60, "h": 3600}
    return sum(float(n) * units[u] for n, u in re.findall(r"([\d.]+)(us|ms|min|s|h)", text))


def journal(*selectors):
    return sh("journalctl", "--no-pager", "-o", "cat", *selectors).stdout.splitlines()


def in_order(lines, patterns):
    """The first pattern not matched, in order, by whole lines; None when all are."""
    i = 0
    for pattern in patterns:
        while i < len(lines) and not re.fullmatch(pattern, lines[i]):
            i += 1
        if i == len(lines):
            return pattern
        i += 1
    return None


def status_text(unit):
    return sh("systemctl", "status", "--no-pager", "--lines=15", unit, check=False).stdout


class Peer:
    """A socket with its reader thread; what arrives is kept in data."""

    def __init__(self, sock, source):
        self.sock = sock
        self.source = source
        self.data = bytearray()
        self.closed = False
        sock.settimeout(0.5)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while not self.closed:
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            self.data += chunk
        self.closed = True

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Listener:
    """Accepts connections on a listening socket made by make(), each a Peer."""

    def __init__(self, make):
        self.make = make
        self.peers = []
        self.sock = None

    def start(self):
        self.sock = self.make()
        self.sock.settimeout(0.5)
        self.thread = threading.Thread(target=self._accept, args=(self.sock,), daemon=True)
        self.thread.start()

    def _accept(self, sock):
        # The listener is closed here, by the thread that waits in accept, so
        # that its address is free again once stop() has returned.
        with sock:
            while self.sock is sock:
                try:
                    conn, source = sock.accept()
                except socket.timeout:
                    continue
                except OSError:
                    break
                self.peers.append(Peer(conn, source))

    def stop(self):
        """Closes the listener and every connection."""
        if self.sock is not None:
            self.sock = None
            self.thread.join()
        for peer in self.peers:
            if not peer.closed:
                peer.close()


def rfcomm_listener(adapter=DEVICE_ADAPTER):
    sock = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((adapter, 1))
    sock.listen(8)
    return sock


def tcp_listener(port=BRIDGE_PORT):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(8)
    return sock


CLOCK_LINE = re.compile(rb"(\d{1,2}):(\d{1,2}):(\d{1,2})\n")


def is_clock(peer):
    return len(CLOCK_LINE.findall(bytes(peer.data))) >= 2


def is_bridge(peer):
    return b"hello-device\n" in peer.data


class Board:
    """The test board: connects to the server's port, reads its lines, and
    connects again whenever the server has gone, twice a second."""

    def __init__(self):
        self.connections = 0
        self.lines = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                with socket.create_connection(("127.0.0.1", SERVER_PORT), timeout=5) as sock:
                    sock.settimeout(None)
                    self.connections += 1
                    buffered = b""
                    while True:
                        chunk = sock.recv(4096)
                        if not chunk:
                            break
                        buffered += chunk
                        *whole, buffered = buffered.split(b"\n")
                        self.lines += [line.decode(errors="replace") for line in whole]
            except OSError:
                pass
            time.sleep(0.5)


class BridgeServer(Listener):
    """The TCP test server that the bridge logs in to: after the login line
    it sends the device a line through the bridge."""

    def __init__(self, port=BRIDGE_PORT, greeting=b"hello-device\n"):
        super().__init__(lambda: tcp_listener(port))
        self.greeting = greeting
        self.greeted = set()
        threading.Thread(target=self._greet, daemon=True).start()

    def _greet(self):
        while True:
            for peer in list(self.peers):
                if id(peer) not in self.greeted and b"]" in peer.data and not peer.closed:
                    self.greeted.add(id(peer))
                    try:
                        peer.send(self.greeting)
                    except OSError:
                        pass
            time.sleep(0.05)

    def logins(self):
        return [bytes(p.data).split(b"]", 1)[0].decode(errors="replace") + "]"
                for p in self.peers if b"]" in p.data]


# -- the checks ----------------------------------------------------------------

def bluetooth_up():
    for name in BLUETOOTH_MODULES:
        sh("modprobe", name)
    btvirt = subprocess.Popen(["btvirt", "-l2"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: all(os.path.exists(f"/sys/class/bluetooth/hci{i}") for i in (0, 1)), 20):
        return False, "btvirt made no controllers hci0 and hci1", btvirt
    sh("hciconfig", "hci0", "up")
    sh("hciconfig", "hci1", "up")
    sh("hciconfig", "hci0", "piscan")
    for hci, expected in (("hci0", DEVICE_ADAPTER), ("hci1", CLIENT_ADAPTER)):
        found = re.search(r"BD Address: ([0-9A-F:]{17})", sh("hciconfig", hci).stdout)
        if not found or found.group(1) != expected:
            return False, f"{hci} has address {found and found.group(1)}, expected {expected}", btvirt
    return True, "hci0 and hci1 up", btvirt


def main():
    started = time.monotonic()
    print(f"guest checks: system up after {float(open('/proc/uptime').read().split()[0]):.1f} s",
          flush=True)
    ok, detail, _btvirt = bluetooth_up()
    report("bluetooth: modules loaded, btvirt controllers up", ok, detail)
    if not ok:
        return
    deb = glob.glob("/opt/guest/alarm-clock_*_amd64.deb")[0]

    @check("install: apt install ./package; units known, neither enabled nor started")
    def _():
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        done = subprocess.run(["apt", "install", "-y", "-q", "./" + os.path.basename(deb)],
                              cwd="/opt/guest", capture_output=True, text=True, env=env)
        if done.returncode != 0:
            return False, f"apt exited {done.returncode}:\n{done.stdout}{done.stderr}"
        for unit in UNITS:
            state = show(unit, "LoadState", "UnitFileState", "ActiveState")
            if state != {"LoadState": "loaded", "UnitFileState": "disabled", "ActiveState": "inactive"}:
                return False, f"{unit}: {state}"
        return True, ""

    # The settings, as the README tells a user.
    with open("/etc/default/alarm-server", "a") as f:
        f.write(f"ALARM_SERVER_PORT={SERVER_PORT}\n")
    with open("/etc/default/bt-bridge", "a") as f:
        f.write(f"BT_BRIDGE_SERVER=127.0.0.1\nBT_BRIDGE_PORT={BRIDGE_PORT}\n"
                f"BT_BRIDGE_NAME={BRIDGE_NAME}\nBT_BRIDGE_PASSWORD={DECOY_PASSWORD}\n")
    os.makedirs("/etc/credstore", mode=0o700, exist_ok=True)
    fd = os.open("/etc/credstore/bt_bridge_password", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, (PASSWORD + "\n").encode())
    os.close(fd)

    device = Listener(rfcomm_listener)
    device.start()
    server = BridgeServer()
    server.start()
    board = Board()

    # Both programs connect to channel 1 of the one device address built
    # into them, and the kernel gives a second connection to the same channel
    # over the same link EBUSY: the units are checked one after the other.
    sh("systemctl", "enable", "--now", "alarm-server.service")
    hardened("alarm-server.service")

    @check("alarm-server.service: clock lines reach the test device over RFCOMM")
    def _():
        peer = wait_until(lambda: next((p for p in device.peers if is_clock(p)), None), CONNECT_WAIT)
        if peer is None:
            return False, f"no clock lines; board connections {board.connections}\n" + \
                status_text("alarm-server.service")
        if peer.source[0] != CLIENT_ADAPTER:
            return False, f"the connection came from {peer.source[0]}, not {CLIENT_ADAPTER}"
        h, m, s = (int(x) for x in CLOCK_LINE.findall(bytes(peer.data))[-1])
        return (h < 24 and m < 60 and s < 60), f"from {peer.source[0]}, last line {h}:{m}:{s}"

    journal_lines("alarm-server.service", [
        "IoT Server Start!!", r"server socket is listening\.\.\.",
        r"New connected! \(ip:127\.0\.0\.1,fd:\d+\)", "bluetooth socket ok", "connect ok",
        "bluetooth done"])

    @check("alarm-server.service: restarts after kill -9 once its RestartSec has passed")
    def _():
        unit = "alarm-server.service"
        before = show(unit, "NRestarts", "RestartUSec", "MainPID")
        restart_sec = seconds(before["RestartUSec"])
        killed = time.monotonic()
        old = kill_main(unit)
        if not old:
            return False, "not running before the kill\n" + status_text(unit)
        pid = wait_until(lambda: (lambda p: p if p and p != old else 0)(running(unit)),
                         restart_sec + 60)
        if not pid:
            return False, status_text(unit)
        after = show(unit, "NRestarts", "ExecMainStartTimestampMonotonic")
        gap = int(after["ExecMainStartTimestampMonotonic"]) / 1e6 - killed
        restarts = int(after["NRestarts"]) - int(before["NRestarts"])
        ok = restarts == 1 and restart_sec - 0.1 <= gap <= restart_sec + 30
        return ok, f"started again {gap:.1f} s after the kill (RestartSec {restart_sec:g} s), " \
                   f"{restarts} restart(s)"

    @check("alarm-server.service: without the clock device, fails and restarts at its pace, "
           "then runs again when the device is back")
    def _():
        unit = "alarm-server.service"
        device.stop()
        restart_sec = seconds(show(unit, "RestartUSec")["RestartUSec"])
        first = int(show(unit, "NRestarts")["NRestarts"])
        # The server goes on without the device it had; a start without it fails.
        if not kill_main(unit):
            return False, "not running before the kill\n" + status_text(unit)
        # Until two starts have failed: a connect over the emulated controllers
        # may take 31 s before it fails.
        t0 = time.monotonic()
        states, failed_exits, gaps = set(), set(), []
        last_exit = None
        while len(failed_exits) < 2 and time.monotonic() - t0 < 4 * (restart_sec + CONNECT_WAIT):
            state = show(unit, "ActiveState", "SubState", "Result", "ExecMainStatus",
                         "ExecMainExitTimestampMonotonic", "ExecMainStartTimestampMonotonic")
            states.add(f"{state['ActiveState']}/{state['SubState']}")
            if state["SubState"] == "auto-restart":
                last_exit = int(state["ExecMainExitTimestampMonotonic"])
                if state["Result"] == "exit-code" and state["ExecMainStatus"] == "1":
                    failed_exits.add(last_exit)
            elif last_exit is not None and int(state["ExecMainStartTimestampMonotonic"]) > last_exit:
                gaps.append((int(state["ExecMainStartTimestampMonotonic"]) - last_exit) / 1e6)
                last_exit = None
            time.sleep(0.2)
        elapsed = time.monotonic() - t0
        restarts = int(show(unit, "NRestarts")["NRestarts"]) - first
        seen = len(device.peers)
        device.start()
        wrong = []
        if len(failed_exits) < 2:
            wrong.append(f"{len(failed_exits)} failed starts (status 1) in {elapsed:.0f} s")
        if any(gap < restart_sec - 0.1 for gap in gaps):
            wrong.append(f"restarted faster than RestartSec {restart_sec:g} s: {gaps}")
        if "failed/failed" in states:
            wrong.append("gave up (failed)")
        if wrong:
            return False, "; ".join(wrong) + "\n" + status_text(unit)
        if not wait_until(lambda: running(unit) and any(is_clock(p) for p in device.peers[seen:]),
                          restart_sec + CONNECT_WAIT):
            return False, "no clock lines once the device was back\n" + status_text(unit)
        return True, f"{restarts} restarts, {len(failed_exits)} of them after status 1, " \
                     f"{', '.join(f'{g:.1f}' for g in gaps)} s after the ends; clock lines again"

    daily_alarm()
    mqtt_alarm()

    sh("systemctl", "stop", "alarm-server.service")
    device.stop()
    device.start()
    sh("systemctl", "enable", "--now", "bt-bridge.service")
    hardened("bt-bridge.service")

    @check("bt-bridge.service: logs in with the credential and relays both ways over RFCOMM")
    def _():
        peer = wait_until(lambda: next((p for p in device.peers if is_bridge(p)), None), CONNECT_WAIT)
        logins = server.logins()
        if peer is None:
            return False, f"the device got no relayed line; logins {len(logins)}\n" + \
                status_text("bt-bridge.service")
        if logins[-1:] != [f"[{BRIDGE_NAME}:{PASSWORD}]"]:
            return False, "the login line does not carry the credential's password"
        if peer.source[0] != CLIENT_ADAPTER:
            return False, f"the connection came from {peer.source[0]}, not {CLIENT_ADAPTER}"
        peer.send(b"from-device\n")
        if not wait_until(lambda: any(b"]from-device\n" in p.data for p in server.peers), 20):
            return False, "the device's line did not reach the server"
        return True, f"from {peer.source[0]}"

    journal_lines("bt-bridge.service", ["connect ok", "SRV:hello-device", r"bluetooth fd \d+ write ok",
                                        "ARD:from-device"])

    @check("password: nowhere in the journal, in any /proc/*/cmdline or in the bridge's environment")
    def _():
        secret = PASSWORD.encode()
        pid = wait_until(lambda: running("bt-bridge.service"), 30)
        environ = open(f"/proc/{pid}/environ", "rb").read()
        if secret in environ or b"BT_BRIDGE_PASSWORD=" in environ:
            return False, "the bridge's environment holds a password"
        if b"CREDENTIALS_DIRECTORY=" not in environ:
            return False, "the bridge has no CREDENTIALS_DIRECTORY"
        export = subprocess.run(["journalctl", "--no-pager", "-o", "export"], capture_output=True).stdout
        if secret in export:
            return False, "the journal holds the password"
        for path in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                if secret in open(path, "rb").read():
                    return False, f"{path} holds the password"
            except OSError:
                pass
        return True, ""

    @check("bt-bridge.service: starts again after each end (relay ended: status 0; "
           "device unreachable: status 1)")
    def _():
        unit = "bt-bridge.service"
        restart_sec = seconds(show(unit, "RestartUSec")["RestartUSec"])
        notes = []
        for end in ("server", "device"):
            peer = wait_until(lambda: next((p for p in device.peers if is_bridge(p) and not p.closed), None),
                              restart_sec + CONNECT_WAIT)
            if peer is None:
                return False, f"no relay before the {end} ended\n" + status_text(unit)
            before = show(unit, "NRestarts")
            logins = len(server.logins())
            ended = time.monotonic()
            if end == "server":
                server.stop()
                server.start()
            else:
                device.stop()
            if not wait_until(lambda: len(server.logins()) > logins, restart_sec + 60):
                return False, f"no new login after the {end} ended\n" + status_text(unit)
            after = show(unit, "NRestarts", "ExecMainStartTimestampMonotonic")
            gap = int(after["ExecMainStartTimestampMonotonic"]) / 1e6 - ended
            restarts = int(after["NRestarts"]) - int(before["NRestarts"])
            if restarts != 1 or not restart_sec - 0.1 <= gap <= restart_sec + 30:
                return False, f"after the {end} ended: {restarts} restart(s), {gap:.1f} s later"
            notes.append(f"{end} ended: started again {gap:.1f} s later")
            if end == "device":
                # That start finds no device: status 1, and again after RestartSec.
                failed = wait_until(lambda: show(unit, "ExecMainStatus", "SubState") ==
                                    {"ExecMainStatus": "1", "SubState": "auto-restart"}, restart_sec + 60)
                device.start()
                if not failed:
                    return False, "no failed start without the device\n" + status_text(unit)
                logins = len(server.logins())
                if not wait_until(lambda: len(server.logins()) > logins, restart_sec + 60):
                    return False, "no new login after the failed start\n" + status_text(unit)
                notes.append("the start without the device failed (status 1), the next one came")
        return True, f"RestartSec {restart_sec:g} s; " + "; ".join(notes)

    # bt-bridge.service has device one; the instances take it over.
    sh("systemctl", "stop", "bt-bridge.service")
    bridge_instances(device)

    for unit in (*UNITS, "bt-bridge@one.service"):
        @check(f"{unit}: systemd-analyze security as installed")
        def _():
            done = sh("systemd-analyze", "security", "--no-pager", unit, check=False)
            level = re.search(r"Overall exposure level for \S+: ([\d.]+) (\w+)", done.stdout)
            if not level:
                return False, done.stdout[-500:] + done.stderr
            return level.group(2) in ("SAFE", "OK"), f"exposure {level.group(1)} {level.group(2)}"

    # bt-bridge@two still runs, bt-bridge@one was stopped.
    sh("systemctl", "start", "bt-bridge.service")

    @check("upgrade: installing the package again restarts the running services (bt-bridge, "
           "bt-bridge@two), leaves the stopped ones (alarm-server, bt-bridge@one) stopped")
    def _():
        enabled_units = (*UNITS, *(f"bt-bridge@{i[0]}.service" for i in INSTANCES))
        before = {u: wait_until(lambda: running(u), 30) for u in ("bt-bridge.service", "bt-bridge@two.service")}
        if not all(before.values()) or running("alarm-server.service") or running("bt-bridge@one.service"):
            return False, f"expected bt-bridge and bt-bridge@two running, the others stopped: {before}"
        sh("dpkg", "-i", deb)
        after = {u: wait_until(lambda: (lambda p: p if p and p != pid else 0)(running(u)), 30)
                 for u, pid in before.items()}
        stopped = {u: show(u, "ActiveState")["ActiveState"] for u in ("alarm-server.service", "bt-bridge@one.service")}
        enabled = [sh("systemctl", "is-enabled", u, check=False).stdout.strip() for u in enabled_units]
        ok = all(after.values()) and set(stopped.values()) == {"inactive"} and set(enabled) == {"enabled"}
        return ok, f"pids {before} -> {after}, {stopped}, enabled: {enabled}"

    # Both services up for the removal: the server has the device, the bridge
    # is then between its failed starts; bt-bridge@two runs too.
    sh("systemctl", "stop", "bt-bridge.service")
    sh("systemctl", "start", "alarm-server.service", "bt-bridge.service")
    wait_until(lambda: running("alarm-server.service"), 30)

    @check("apt remove: both services and the instances stopped, no unit loaded, no program running")
    def _():
        sh("apt", "remove", "-y", "-q", "alarm-clock", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        wrong = []
        for unit in (*UNITS, *(f"bt-bridge@{i[0]}.service" for i in INSTANCES)):
            state = show(unit, "LoadState", "ActiveState")
            if state != {"LoadState": "not-found", "ActiveState": "inactive"}:
                wrong.append(f"{unit}: {state}")
        for path in glob.glob("/proc/[0-9]*/comm"):
            try:
                name = open(path).read().strip()
            except OSError:
                continue
            if name in ("alarm_server", "bt_bridge"):
                wrong.append(f"{name} still runs ({path})")
        if not os.path.exists("/etc/default/alarm-server"):
            wrong.append("remove took the settings (only purge should)")
        return not wrong, "; ".join(wrong)

    @check("apt purge: settings and enable links gone")
    def _():
        sh("apt", "purge", "-y", "-q", "alarm-clock", env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        left = [p for p in ("/etc/default/alarm-server", "/etc/default/bt-bridge", "/etc/bt-bridge/example.conf",
                            *(f"/etc/systemd/system/multi-user.target.wants/{u}" for u in UNITS),
                            *(f"/etc/systemd/system/multi-user.target.wants/bt-bridge@{i[0]}.service"
                              for i in INSTANCES),
                            *(f"/var/lib/systemd/deb-systemd-helper-enabled/{u}.dsh-also" for u in UNITS))
                if os.path.lexists(p)]
        return not left, left and "left: " + ", ".join(left)

    print(f"guest checks: ran {time.monotonic() - started:.0f} s", flush=True)


def hardened(unit):
    @check(f"{unit}: active (running) as a dynamic user under the hardening")
    def _():
        pid = wait_until(lambda: running(unit), 30)
        if not pid:
            return False, status_text(unit)
        shown = status_text(unit)
        if "Active: active (running)" not in shown:
            return False, shown
        fields = proc_status(pid)
        uid = int(fields["Uid"].split()[0])
        wrong = []
        if not 61184 <= uid <= 65519:
            wrong.append(f"uid {uid} is not a dynamic user's")
        if show(unit, "DynamicUser")["DynamicUser"] != "yes":
            wrong.append("DynamicUser is not yes")
        for key, want in (("NoNewPrivs", "1"), ("Seccomp", "2"), ("CapBnd", "0000000000000000"),
                          ("CapEff", "0000000000000000")):
            if fields.get(key, "").strip() != want:
                wrong.append(f"{key} is {fields.get(key)!r}, expected {want}")
        return not wrong, "; ".join(wrong) or f"pid {pid}, uid {uid}, seccomp filter, no capabilities"


def proc_status(pid):
    return dict(line.split(":\t", 1) for line in open(f"/proc/{pid}/status").read().splitlines()
                if ":\t" in line)


def journal_lines(unit, patterns):
    """The journal has the program's lines, in order, while it still runs:
    they reach it as they are printed."""
    @check(f"{unit}: the journal has the program's lines as printed")
    def _():
        pid = running(unit)
        invocation = show(unit, "InvocationID")["InvocationID"]
        lines = []
        for _ in range(100):
            lines = journal(f"_SYSTEMD_INVOCATION_ID={invocation}")
            if in_order(lines, patterns) is None:
                break
            time.sleep(0.2)
        missing = in_order(lines, patterns)
        if missing is not None:
            return False, f"no line {missing!r} in order in:\n" + "\n".join(lines[-20:])
        if not pid or running(unit) != pid:
            return False, "the program was not running all along"
        return True, f"{len(lines)} lines, from {lines[0]!r}"


def daily_alarm():
    name = "alarm-server.service: the daily alarm set in /etc/default is kept across restarts"
    unit = "alarm-server.service"
    helped = subprocess.run(["timeout", "10", "/usr/bin/alarm_server", "--help"],
                            capture_output=True, text=True)
    if helped.returncode != 0:
        skip(name, f"this alarm_server has no --alarm option (alarm_server --help exits {helped.returncode})")
        return

    @check(name)
    def _():
        # Hours away from now, so that the alarm does not ring during the check.
        at = datetime.datetime.now() + datetime.timedelta(hours=5)
        setting = f"{at:%H:%M}"
        named = re.compile(rf"(?<![\d:])0?{at.hour}:{at.minute:02d}(?![\d:])")
        with open("/etc/default/alarm-server", "a") as f:
            f.write(f"ALARM_SERVER_ALARM={setting}\n")
        starts = []
        sh("systemctl", "restart", unit)
        for how in ("systemctl restart", "kill -9"):
            if how == "kill -9":
                old = kill_main(unit)
                wait_until(lambda: (lambda p: p if p and p != old else 0)(running(unit)), 60)
            if not wait_until(lambda: running(unit), 30):
                return False, f"not running after {how}\n" + status_text(unit)
            invocation = show(unit, "InvocationID")["InvocationID"]
            line = wait_until(lambda: next((ln for ln in journal(f"_SYSTEMD_INVOCATION_ID={invocation}")
                                            if named.search(ln)), None), 20)
            if line is None:
                return False, f"after {how}, no start line names {setting}:\n" + \
                    "\n".join(journal(f"_SYSTEMD_INVOCATION_ID={invocation}")[:10])
            starts.append(line)
        return True, f"{setting}: " + " | ".join(starts)


def bridge_instances(device_one):
    """Two instances of bt-bridge@.service, set up as install.md tells a user,
    each relaying between its own server and its own device; stopping one
    leaves the other running. device_one is the listener on hci0."""
    sh("hciconfig", "hci1", "piscan")
    os.makedirs("/etc/bt-bridge", exist_ok=True)
    peers = {}
    for name, client, port, adapter, password in INSTANCES:
        with open(f"/etc/bt-bridge/{name}.conf", "w") as f:
            f.write(f"BT_BRIDGE_SERVER=127.0.0.1\nBT_BRIDGE_PORT={port}\nBT_BRIDGE_NAME={client}\n"
                    f"BT_BRIDGE_DEVICE={adapter}\nBT_BRIDGE_PASSWORD={DECOY_PASSWORD}\n")
        fd = os.open(f"/etc/credstore/bt-bridge-{name}.password", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, (password + "\n").encode())
        os.close(fd)
        device = device_one if adapter == DEVICE_ADAPTER else Listener(lambda a=adapter: rfcomm_listener(a))
        if device is not device_one:
            device.start()
        server = BridgeServer(port, f"to-{name}\n".encode())
        server.start()
        peers[name] = (device, server)
    units = [f"bt-bridge@{i[0]}.service" for i in INSTANCES]
    sh("systemctl", "enable", "--now", *units)
    hardened(units[0])

    def relay_of(name):
        """The device's end of the instance's relay, once its greeting came through."""
        greeting = f"to-{name}\n".encode()
        return next((p for p in peers[name][0].peers if greeting in p.data and not p.closed), None)

    for name, client, _port, _adapter, password in INSTANCES:
        @check(f"bt-bridge@{name}.service: its own settings, password and device; relays both ways, "
               f"logged as bt-bridge-{name}")
        def _():
            unit = f"bt-bridge@{name}.service"
            device, server = peers[name]
            others = [n for n in peers if n != name]
            # Both start at once; a first connect that fails is tried again RestartSec later.
            peer = wait_until(lambda: relay_of(name), 10 + CONNECT_WAIT)
            if peer is None:
                return False, f"no relayed line on its device; logins {server.logins()}\n" + status_text(unit)
            if server.logins()[-1:] != [f"[{client}:{password}]"]:
                return False, f"logins {server.logins()}, expected [{client}:{password}]"
            strays = [n for n in others if any(f"to-{n}".encode() in p.data for p in device.peers)]
            if strays:
                return False, f"its device got the traffic of {strays}"
            peer.send(f"from-{name}\n".encode())
            if not wait_until(lambda: any(f"]from-{name}\n".encode() in p.data for p in server.peers), 20):
                return False, "the device's line did not reach its server"
            expected = [f"SRV:to-{name}", f"ARD:from-{name}"]
            lines = wait_until(lambda: (lambda ls: ls if in_order(ls, expected) is None else None)(
                journal("-t", f"bt-bridge-{name}")), 20)
            if lines is None:
                return False, f"no {expected} under bt-bridge-{name}:\n" + \
                    "\n".join(journal("-t", f"bt-bridge-{name}")[-10:])
            mixed = [ln for ln in lines if any(f"to-{n}" in ln or f"from-{n}" in ln for n in others)]
            if mixed:
                return False, f"lines of another bridge under bt-bridge-{name}: {mixed}"
            return True, f"[{client}:{password}], from {peer.source[0]}, {len(lines)} journal lines"

    @check("bt-bridge@one and bt-bridge@two run as dynamic users of their own; "
           "neither can read the other's password")
    def _():
        users = {}
        for name in peers:
            pid = running(f"bt-bridge@{name}.service")
            if not pid:
                return False, f"bt-bridge@{name} is not running"
            fields = proc_status(pid)
            users[name] = (int(fields["Uid"].split()[0]), int(fields["Gid"].split()[0]))
        wrong = []
        if len({uid for uid, _gid in users.values()}) != len(users):
            wrong.append(f"they share a user: {users}")
        # Each user reads its own credential (so a refusal below is the permissions'), no other.
        for name, (uid, gid) in users.items():
            for other in peers:
                done = sh("setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "cat",
                          f"/run/credentials/bt-bridge@{other}.service/bt_bridge_password", check=False)
                if (done.returncode == 0) != (name == other):
                    wrong.append(f"the user of bt-bridge@{name} {'reads' if done.returncode == 0 else 'cannot read'} "
                                 f"the password of bt-bridge@{other}")
        return not wrong, "; ".join(wrong) or f"users (uid, gid) {users}"

    @check("two bridges can't share a device: a second one to bt-bridge@two's device fails with EBUSY")
    def _():
        busy = tcp_listener(7003)
        try:
            done = subprocess.run(["/usr/bin/bt_bridge", f"--device={INSTANCES[1][3]}", "127.0.0.1", "7003",
                                   "second"], env=dict(os.environ, BT_BRIDGE_PASSWORD="SECOND"),
                                  capture_output=True, text=True, timeout=CONNECT_WAIT)
        finally:
            busy.close()
        ok = done.returncode == 1 and "connect(): Device or resource busy" in done.stderr
        return ok, f"status {done.returncode}: {done.stderr.strip()}"

    @check("systemctl stop bt-bridge@one: bt-bridge@two goes on running and relaying")
    def _():
        two = "bt-bridge@two.service"
        before = show(two, "MainPID", "NRestarts")
        peer = relay_of("two")
        sh("systemctl", "stop", "bt-bridge@one.service")
        one = show("bt-bridge@one.service", "ActiveState", "MainPID")
        if one != {"ActiveState": "inactive", "MainPID": "0"}:
            return False, f"bt-bridge@one after the stop: {one}"
        if peer is None:
            return False, "bt-bridge@two had no relay before the stop"
        peer.send(b"still-two\n")
        if not wait_until(lambda: any(b"\nstill-two\n" in p.data for p in peers["two"][1].peers), 20):
            return False, "bt-bridge@two's device line did not reach its server after the stop\n" + \
                status_text(two)
        after = show(two, "MainPID", "NRestarts")
        return after == before, f"bt-bridge@two {before} -> {after}"


def mqtt_alarm():
    """The unit with MQTT on: it logs in with the credential, an alarm set over
    MQTT lands in the unit's state directory and wins after a restart."""
    name = "alarm-server.service: MQTT login from the credential, an alarm set over MQTT kept in its StateDirectory"
    unit = "alarm-server.service"
    if not os.path.exists("/usr/sbin/mosquitto"):
        skip(name, "no mosquitto in the guest")
        return

    @check(name)
    def _():
        # Not 1883: the mosquitto package may run its own broker there.
        port, user, secret = 18883, "alarm", "Mq77-secret"
        os.makedirs("/run/mqtt-check", exist_ok=True)
        sh("mosquitto_passwd", "-b", "-c", "/run/mqtt-check/passwd", user, secret)
        os.chmod("/run/mqtt-check/passwd", 0o644)
        with open("/run/mqtt-check/mosquitto.conf", "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous false\n"
                    "password_file /run/mqtt-check/passwd\npersistence false\n")
        broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", "/run/mqtt-check/mosquitto.conf"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fd = os.open("/etc/credstore/mqtt_password", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, (secret + "\n").encode())
        os.close(fd)
        with open("/etc/default/alarm-server", "a") as f:
            f.write(f"ALARM_SERVER_MQTT=127.0.0.1:{port}\nALARM_SERVER_MQTT_USER={user}\n")
        login = ["-h", "127.0.0.1", "-p", str(port), "-u", user, "-P", secret]
        try:
            sh("systemctl", "restart", unit)
            status = subprocess.run(["mosquitto_sub", *login, "-t", "alarm_clock/status", "-C", "1",
                                     "-W", "60"], capture_output=True, text=True)
            if status.stdout.strip() != "online":
                return False, f"status {status.stdout!r} {status.stderr!r}\n" + status_text(unit)
            first = show(unit, "InvocationID")["InvocationID"]
            sh("mosquitto_pub", *login, "-q", "1", "-t", "alarm_clock/alarm/set", "-m", "05:55")
            # The server handles commands one at a time, in order: once the
            # bad payload after it is logged, the alarm is set.
            sh("mosquitto_pub", *login, "-q", "1", "-t", "alarm_clock/alarm/set", "-m", "not-a-time")
            lines = wait_until(lambda: (lambda ls: ls if any("not-a-time" in ln for ln in ls) else None)(
                journal(f"_SYSTEMD_INVOCATION_ID={first}")), 30)
            if lines is None:
                return False, "the commands were not logged\n" + status_text(unit)
            if not any("05:55" in ln and "MQTT" in ln for ln in lines) or \
                    any("not kept" in ln for ln in lines):
                return False, "\n".join(lines[-10:])
            path = "/var/lib/alarm-server/alarm.state"

            # The main loop writes what changed within a second: the list of
            # alarms, the first one 05:55, on its line.
            def kept():
                try:
                    with open(path) as f:
                        return any(re.match(r"alarms=05:55(?![0-9])", ln) for ln in f)
                except OSError:
                    return False
            if not wait_until(kept, 30):
                return False, f"{path} does not name 05:55 in its alarms\n" + status_text(unit)
            # The proof: a new process starts with that alarm, from that file.
            sh("systemctl", "restart", unit)
            invocation = show(unit, "InvocationID")["InvocationID"]
            line = wait_until(lambda: next((ln for ln in journal(f"_SYSTEMD_INVOCATION_ID={invocation}")
                                            if "; clock device" in ln), None), 30)
            if line is None or "05:55" not in line or path not in line:
                return False, f"no start line with the alarm kept in {path}:\n" + \
                    "\n".join(journal(f"_SYSTEMD_INVOCATION_ID={invocation}")[:10])
            if any(secret in ln for ln in journal(f"_SYSTEMD_UNIT={unit}")):
                return False, "the MQTT password is in the journal"
            return True, line
        finally:
            broker.kill()
            broker.wait()


if __name__ == "__main__":
    try:
        main()
    except BaseException:  # noqa: BLE001 - shown, and the run fails
        traceback.print_exc()
        report("the checks ran to their end", False, "see the traceback above")
    finally:
        failed = results.count("FAIL")
        print(f"guest: {results.count('PASS')} passed, {failed} failed, {results.count('SKIP')} skipped",
              flush=True)
        print(f"guest checks: status {1 if failed or not results else 0}", flush=True)
        os.sync()
        subprocess.run(["systemctl", "poweroff", "--force", "--force"])

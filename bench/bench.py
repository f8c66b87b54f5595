"""Benchmarks of the release build: bt_bridge against socat and against a
minimal relay of the same framing (floor_relay), the
idle cost of alarm_server and bt_bridge, the alarm's latency, what the
clock device is sent and the server's cost of a board that floods.

Prints one table and writes it as JSON and CSV. Prints figures only: nothing
here passes or fails on a time. Run through bench/run.sh."""

import argparse
import bisect
import collections
import csv
import datetime
import json
import os
import random
import re
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
from harness import (ALL_OFF, COMMAND_RE, FAKETIME_LIB, PASSWORD, Program,  # noqa: E402
                     SimulatedDevice, TcpServer, connect_tcp, free_port)
from harness import BUTTON_WORD as BUTTON  # noqa: E402
TICK = os.sysconf("SC_CLK_TCK")


# ---- figures of a running process, from /proc ----------------------------

def tasks(pid):
    return os.listdir(f"/proc/{pid}/task")


def status_field(path, field):
    with open(path) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def snapshot(pid):
    """Per thread: voluntary and involuntary context switches and run time (ns,
    from schedstat); for the process: utime+stime in ticks and VmHWM (kB)."""
    threads = {}
    for tid in tasks(pid):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/schedstat") as f:
                run_ns = int(f.read().split()[0])
            threads[tid] = (status_field(base + "/status", "voluntary_ctxt_switches"),
                            status_field(base + "/status", "nonvoluntary_ctxt_switches"), run_ns)
        except (FileNotFoundError, ProcessLookupError):
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return {"threads": threads, "ticks": ticks,
            "hwm_kb": status_field(f"/proc/{pid}/status", "VmHWM"), "time": time.monotonic()}


def idle_figures(before, after):
    """Wake-ups (voluntary switches) per second, CPU share of one core, peak
    RSS, over the threads alive at both snapshots."""
    seconds = after["time"] - before["time"]
    common = set(before["threads"]) & set(after["threads"])
    vol = sum(after["threads"][t][0] - before["threads"][t][0] for t in common)
    invol = sum(after["threads"][t][1] - before["threads"][t][1] for t in common)
    run_ns = sum(after["threads"][t][2] - before["threads"][t][2] for t in common)
    return {"seconds": seconds, "threads": len(common), "wakeups_per_s": vol / seconds,
            "involuntary_per_s": invol / seconds, "cpu_percent": 100.0 * run_ns / 1e9 / seconds,
            "cpu_percent_ticks": 100.0 * (after["ticks"] - before["ticks"]) / TICK / seconds,
            "peak_rss_kb": after["hwm_kb"]}


# ---- relay: bt_bridge against socat ---------------------------------------

def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


RELAYS = ("bridge", "floor", "socat-b", "socat")


def relay_bench(args):
    """The harness's command line, up to the options of one measurement."""
    return [os.path.join(args.build, "bench", "relay_bench"),
            "--bridge", os.path.join(args.build, "bridge", "bt_bridge"),
            "--btsub", os.path.join(args.build, "tools", "btsub", "libbtsub.so"),
            "--floor", os.path.join(args.build, "bench", "floor_relay"),
            "--address", args.address, "--down-chunk", str(args.down_chunk)]


def run_relay(args):
    cmd = relay_bench(args) + [
        "--rounds", str(args.rounds), "--lines", str(args.lines),
        "--down-bytes", str(args.down_bytes), "--trips", str(args.trips),
        "--warmup", str(min(100, args.trips))]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    runs = [json.loads(line) for line in out.splitlines() if line.strip()]
    summary = {}
    for workload in ("up", "down", "rtt"):
        for relay in RELAYS:
            mine = [r for r in runs if r["workload"] == workload and r["relay"] == relay]
            if not mine:
                continue
            s = {"runs": len(mine),
                 "mb_per_s": statistics.median(r["megabytes"] / r["seconds"] for r in mine),
                 "cpu_s_per_mb": statistics.median(r["cpu_seconds"] / r["megabytes"] for r in mine),
                 "harness_cpu_s_per_mb": statistics.median(
                     r["harness_cpu_seconds"] / r["megabytes"] for r in mine),
                 "peak_rss_kb": max(r["peak_rss_kb"] for r in mine)}
            if workload == "rtt":
                pooled = [x for r in mine for x in r["latencies_us"]]
                s["p50_us"] = percentile(pooled, 50)
                s["p99_us"] = percentile(pooled, 99)
                s["cpu_us_per_trip"] = statistics.median(
                    1e6 * r["cpu_seconds"] / len(r["latencies_us"]) for r in mine)
            summary[(workload, relay)] = s
        # The spread between rounds: each round's bridge/socat -b and
        # bridge/floor ratios.
        by_round = {}
        for r in runs:
            if r["workload"] == workload:
                by_round.setdefault(r["round"], {})[r["relay"]] = r
        for key, figure in (("mb_per_s", lambda r: r["megabytes"] / r["seconds"]),
                            ("cpu_s_per_mb", lambda r: r["cpu_seconds"] / r["megabytes"]),
                            ("p99_us", lambda r: percentile(r["latencies_us"], 99)
                             if r.get("latencies_us") else None)):
            for other in ("socat-b", "floor"):
                ratios = [figure(rr["bridge"]) / figure(rr[other]) for rr in by_round.values()
                          if "bridge" in rr and other in rr and figure(rr[other])]
                if ratios and (workload, "bridge") in summary:
                    summary[(workload, "bridge")][f"{key}_round_ratios_{other}"] = (
                        min(ratios), max(ratios))
    return runs, summary


# ---- system calls per relayed piece (strace -c -f) -----------------------------

def strace_counts(path):
    """Calls per system call name, from strace -c's summary table."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    return counts


def syscalls_per_piece(args, workdir):
    """Each relay under strace -c -f over a fixed workload, and once more over
    a tiny one whose counts (start-up and shut-down) are taken off. A piece is
    one write to the destination: a send for the bridge and floor_relay, a write
    for socat."""
    sizes = {"up": ("--lines", 2000 if args.quick else 20000, 1),
             "down": ("--down-bytes", 100000 if args.quick else 1000000, 40)}
    figures = {}
    for workload, (option, size, tiny) in sizes.items():
        for relay, piece_call in (("bridge", "sendto"), ("floor", "sendto"),
                                  ("socat-b", "write")):
            counts = []
            for n in (size, tiny):
                out = os.path.join(workdir, f"strace-{workload}-{relay}-{n}.txt")
                cmd = relay_bench(args) + [
                    "--rounds", "1", "--workloads", workload, "--relays", relay, option, str(n),
                    "--wrap", f"strace -c -f -o {out}"]
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
                counts.append(strace_counts(out))
            full, base = counts
            calls = sum(full.values()) - sum(base.values())
            pieces = full.get(piece_call, 0) - base.get(piece_call, 0)
            by_call = {k: (full.get(k, 0) - base.get(k, 0)) / pieces for k in full
                       if pieces and full.get(k, 0) - base.get(k, 0) > pieces / 100}
            figures[(workload, relay)] = {"calls": calls, "pieces": pieces,
                                          "per_piece": calls / pieces if pieces else float("nan"),
                                          "by_call": by_call}
    return figures


# ---- a slow console ------------------------------------------------------------

CONSOLE_RATE = 200000  # bytes/s that the slow console takes


def slow_console(args):
    """The bridge with its standard output to a pipe read at CONSOLE_RATE:
    throughput per direction (MB/s) over a fixed workload."""
    figures = {}
    for workload, option, size in (("up", "--lines", 2000 if args.quick else 20000),
                                   ("down", "--down-bytes", 100000 if args.quick else 1000000)):
        cmd = relay_bench(args) + [
            "--rounds", "1", "--workloads", workload, "--relays", "bridge", option, str(size),
            "--console-rate", str(CONSOLE_RATE)]
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
        run = json.loads(out.splitlines()[0])
        figures[workload] = run["megabytes"] / run["seconds"]
    return figures


# ---- idle cost ---------------------------------------------------------------

def start(argv, env, preload):
    """The program, its standard output to /dev/null (as a service's journal
    would take it, without a reader in this process)."""
    return Program(argv, env=env, preload=preload, stdout=subprocess.DEVNULL, emulate=False)


def connect(port, timeout=10.0):
    return connect_tcp(port, timeout)


class Drain:
    """Reads sockets in the background so that no peer's buffer ever fills;
    keeps (arrival time, bytes) per socket."""

    def __init__(self):
        import threading
        self.sel = selectors.DefaultSelector()
        self.chunks = {}
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, sock):
        sock.setblocking(False)
        with self.lock:
            self.chunks[sock] = []
            self.sel.register(sock, selectors.EVENT_READ)

    def _run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.05):
                try:
                    data = key.fileobj.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                now = time.time()
                if not data:
                    self._forget(key.fileobj)
                    continue
                with self.lock:
                    self.chunks[key.fileobj].append((now, data))

    def _forget(self, sock):
        with self.lock:
            try:
                self.sel.unregister(sock)
            except (KeyError, ValueError):
                pass  # already gone at its end of stream

    def close(self, sock):
        """Closes a socket it reads; a closed socket left registered would
        clash with the next socket that gets its descriptor number."""
        self._forget(sock)
        sock.close()

    def received(self, sock):
        with self.lock:
            return list(self.chunks[sock])


def wait_for_lines(drain, sock, predicate, timeout):
    """Waits until predicate(list of (arrival, levels)) is true; returns it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = predicate(command_arrivals(drain.received(sock)))
        if found is not None:
            return found
        time.sleep(0.01)
    return None


def matches_with_arrival(chunks, pattern):
    """(arrival, match) for each match of pattern in the chunks joined, with the
    time the chunk that completed the match arrived."""
    data = b""
    ends = []
    arrivals = []
    for arrival, chunk in chunks:
        data += chunk
        ends.append(len(data))
        arrivals.append(arrival)
    return [(arrivals[bisect.bisect_left(ends, m.end())], m) for m in pattern.finditer(data)]


def command_arrivals(chunks):
    """Command lines with the time the chunk that completed each one arrived."""
    return [(arrival, tuple(int(x) for x in m.groups()))
            for arrival, m in matches_with_arrival(chunks, COMMAND_RE)]


def mqtt_broker(workdir):
    """mosquitto on a free loopback port, quiet, for the idle server with MQTT."""
    port = free_port()
    conf = os.path.join(tempfile.mkdtemp(dir=workdir), "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "log_dest none\n")
    broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return broker, port
        except OSError:
            time.sleep(0.05)
    broker.kill()
    raise RuntimeError("mosquitto did not start")


def server_idle(args, workdir, drain, mqtt=False):
    """alarm_server with a board and a clock device (and with mqtt a broker
    and the client's discovery on). It is started two seconds before a minute
    ends, so the alarm is the next minute and its window closes 62 s after the
    start; the board acknowledges at once. The measurement begins 2 s after
    the window has closed (countdown 23 h 59 min)."""
    devdir = tempfile.mkdtemp(dir=workdir)
    clock = SimulatedDevice(devdir, args.address)
    port = free_port()
    extra, broker = [], None
    if mqtt:
        broker, broker_port = mqtt_broker(workdir)
        extra = [f"--mqtt=127.0.0.1:{broker_port}",
                 f"--state-dir={tempfile.mkdtemp(dir=workdir)}"]
    if not args.quick:
        while time.time() % 60 < 57.5 or time.time() % 60 > 58.0:
            time.sleep(0.05)
    started = time.time()
    proc = start([os.path.join(args.build, "server", "alarm_server"), *extra, str(port)],
                 {"BTSUB_DIR": devdir, "TZ": "UTC"},
                 [os.path.join(args.build, "tools", "btsub", "libbtsub.so")])
    board = connect(port)
    drain.add(board)
    assert wait_for_lines(drain, board, lambda c: c or None, 10), "no command line"
    board.sendall(BUTTON)
    acknowledged = wait_for_lines(
        drain, board, lambda c: c if any(l == ALL_OFF for _, l in c) else None, 5)
    assert acknowledged, "the button was not acknowledged"
    conn = clock.wait_connection(timeout=10)
    assert conn, "no clock device connection"
    if not args.quick:
        window_end = (int(started) // 60 + 2) * 60
        time.sleep(max(0.0, window_end + 2 - time.time()))
    clock_before = conn[1].data.count(b"\n")
    wall_before = time.time()
    before = snapshot(proc.pid)
    time.sleep(args.idle_seconds)
    after = snapshot(proc.pid)
    wall_after = time.time()
    figures = idle_figures(before, after)
    # One all-off line a second outside the window, two inside it once acknowledged.
    lines = [l for t, l in command_arrivals(drain.received(board))
             if wall_before <= t < wall_after]
    figures["board_lines_per_s"] = len(lines) / (wall_after - wall_before)
    figures["board_all_off"] = all(l == ALL_OFF for l in lines)
    figures["clock_lines_per_s"] = (conn[1].data.count(b"\n") - clock_before) / (
        wall_after - wall_before)
    figures["cpu_s_per_hour"] = figures["cpu_percent"] / 100.0 * 3600
    proc.stop()
    drain.close(board)
    clock.close()
    if broker:
        broker.kill()
        broker.wait()
    return figures


def bridge_idle(args, workdir):
    """bt_bridge logged in and connected, relaying nothing."""
    devdir = tempfile.mkdtemp(dir=workdir)
    device = SimulatedDevice(devdir, args.address)
    server = TcpServer()
    proc = start([os.path.join(args.build, "bridge", "bt_bridge"), "127.0.0.1", str(server.port),
                  "bench"], {"BTSUB_DIR": devdir, "BT_BRIDGE_PASSWORD": PASSWORD},
                 [os.path.join(args.build, "tools", "btsub", "libbtsub.so")])
    assert server.wait_connection(timeout=10) and device.wait_connection(timeout=10)
    time.sleep(1.5)
    before = snapshot(proc.pid)
    time.sleep(args.idle_seconds)
    after = snapshot(proc.pid)
    figures = idle_figures(before, after)
    proc.stop()
    server.close()
    device.close()
    return figures


# ---- alarm latency -----------------------------------------------------------

def alarm_latency(args, workdir, drain):
    """args.alarms servers at once, each under libfaketime with a whole-second
    offset from the real clock, so that it starts at a random point of a
    minute; its alarm minute then begins at a known real time. Measured in
    real time: from that instant to the arrival of the board's first command
    line with the buzzer on; then the board sends the button word after a
    random pause of up to a second, and the time to the second all-off line
    after it is measured."""
    base = 1798200000 - 1798200000 % 86400 + 12 * 3600  # 12:00:00 UTC on some day
    runs = []
    for i in range(args.alarms):
        # A random pause first: the phase of the server's one-second loops
        # against the second boundaries follows the real start time, so the
        # runs must not all start in the same part of a second.
        time.sleep(random.uniform(0.0, 1.0))
        devdir = tempfile.mkdtemp(dir=workdir)
        clock = SimulatedDevice(devdir, args.address)
        into_minute = random.uniform(58.0, 59.0) if args.quick else random.uniform(0.5, 59.0)
        offset = round(base + into_minute - time.time())
        fake_start = time.time() + offset
        alarm_fake = (int(fake_start) // 60 + 1) * 60
        port = free_port()
        env = {"BTSUB_DIR": devdir, "TZ": "UTC", "FAKETIME": f"{offset:+d}",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        proc = start([os.path.join(args.build, "server", "alarm_server"), str(port)], env,
                     [os.path.join(args.build, "tools", "btsub", "libbtsub.so"), FAKETIME_LIB])
        board = connect(port)
        drain.add(board)
        runs.append({"proc": proc, "board": board, "clock": clock,
                     "start_second": fake_start % 60, "alarm_real": alarm_fake - offset})
    results = []
    for run in sorted(runs, key=lambda r: r["alarm_real"]):
        board = run["board"]
        timeout = run["alarm_real"] - time.time() + 10
        ringing = wait_for_lines(drain, board, lambda c: next(
            ((t, l) for t, l in c if l[1] == 1), None), timeout)
        result = {"start_second": run["start_second"]}
        if ringing is not None:
            result["alarm_delay_s"] = ringing[0] - run["alarm_real"]
            time.sleep(random.uniform(0.0, 1.0))
            sent = time.time()
            board.sendall(BUTTON)

            def second_off(c):
                offs = [t for t, l in c if t >= sent and l == ALL_OFF]
                return offs[1] if len(offs) >= 2 else None
            off = wait_for_lines(drain, board, second_off, 5)
            if off is not None:
                result["button_delay_s"] = off - sent
        results.append(result)
        run["proc"].stop()
        drain.close(board)
        run["clock"].close()
    return results


# ---- a board that floods -----------------------------------------------------

FLOOD_RATE = 20_000_000  # bytes/s of the paced flood


def io_read_bytes(pid):
    """Bytes the process's read calls have taken (rchar of /proc/PID/io)."""
    with open(f"/proc/{pid}/io") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("rchar:"))


def board_flood(args, workdir, drain):
    """alarm_server with its one-minute alarm, whose window is open from the
    start, so the button watcher reads the board throughout. Over
    args.flood_seconds each: the board sends nothing; the board sends noise
    (without a B, so nothing matches) at FLOOD_RATE; the board sends noise as
    fast as the server takes it. Per phase: the server's CPU (all threads)
    and the bytes its reads took."""
    import threading
    devdir = tempfile.mkdtemp(dir=workdir)
    clock = SimulatedDevice(devdir, args.address)
    port = free_port()
    proc = start([os.path.join(args.build, "server", "alarm_server"), str(port)],
                 {"BTSUB_DIR": devdir, "TZ": "UTC"},
                 [os.path.join(args.build, "tools", "btsub", "libbtsub.so")])
    board = connect(port)
    assert wait_for_lines_blocking(board), "no command line"
    drain.add(board)
    noise = bytes(random.Random(5).randbytes(1 << 16)).replace(b"B", b"b")
    figures = {}
    for phase, rate in (("idle", 0), ("paced", FLOOD_RATE), ("flat out", None)):
        stop = threading.Event()

        def flood():
            begun = time.monotonic()
            sent = 0
            while not stop.is_set():
                if rate is not None:
                    due = rate * (time.monotonic() - begun) - sent
                    if due < len(noise):
                        time.sleep(0.002)
                        continue
                try:
                    sent += board.send(noise)
                except BlockingIOError:
                    select_writable(board, 0.01)  # the server has not taken the last yet
        sender = threading.Thread(target=flood, daemon=True)
        if rate != 0:
            sender.start()
        time.sleep(0.5)
        taken = io_read_bytes(proc.pid)
        before = snapshot(proc.pid)
        time.sleep(args.flood_seconds)
        after = snapshot(proc.pid)
        taken = io_read_bytes(proc.pid) - taken
        stop.set()
        if rate != 0:
            sender.join()
        f = idle_figures(before, after)
        f["mb_per_s"] = taken / 1e6 / f["seconds"]
        f["cpu_ms_per_mb"] = (1000 * f["cpu_percent"] / 100 / f["mb_per_s"]
                              if f["mb_per_s"] > 0.01 else None)
        figures[phase] = f
        time.sleep(0.5)
    figures["still_ringing"] = proc.running()
    proc.stop()
    drain.close(board)
    clock.close()
    return figures


def select_writable(sock, timeout):
    with selectors.DefaultSelector() as sel:
        sel.register(sock, selectors.EVENT_WRITE)
        sel.select(timeout)


def wait_for_lines_blocking(sock, timeout=10.0):
    """The first command line on a socket not yet given to the drain."""
    sock.settimeout(timeout)
    data = b""
    while not COMMAND_RE.search(data):
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    return True


# ---- the clock device --------------------------------------------------------

LINE_RE = re.compile(rb"([^\n]*)\n")


def clock_lines_with_arrival(chunks):
    """(arrival time, seconds of the day shown) of each clock line."""
    out = []
    for arrival, m in matches_with_arrival(chunks, LINE_RE):
        h, mi, sec = (int(x) for x in m.group(1).split(b":"))
        out.append((arrival, h * 3600 + mi * 60 + sec))
    return out


def clock_run(args, workdir, drain):
    """alarm_server on the real clock (TZ=UTC) with a board and a clock
    device, for args.clock_seconds. Per line: the lag from the start of the
    second it shows to its arrival; repeats (a line showing the same second
    as the one before) and skipped seconds between consecutive lines."""
    devdir = tempfile.mkdtemp(dir=workdir)
    path = os.path.join(devdir, f"{args.address.upper()}-1")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    listener.settimeout(20)
    port = free_port()
    proc = start([os.path.join(args.build, "server", "alarm_server"), str(port)],
                 {"BTSUB_DIR": devdir, "TZ": "UTC"},
                 [os.path.join(args.build, "tools", "btsub", "libbtsub.so")])
    board = connect(port)
    drain.add(board)
    device, _ = listener.accept()
    drain.add(device)
    time.sleep(2.0)  # past the start-up lines
    begin = time.time()
    time.sleep(args.clock_seconds)
    end = time.time()
    lines = [(t, s) for t, s in clock_lines_with_arrival(drain.received(device))]
    proc.stop()
    drain.close(board)
    drain.close(device)
    listener.close()
    board_lines = [t for t, _ in command_arrivals(drain.received(board)) if begin <= t < end]
    before = [l for l in lines if l[0] < begin]
    window = [l for l in lines if begin <= l[0] < end]
    lags, repeats, skips = [], 0, 0
    previous = before[-1][1] if before else None
    for arrival, shown in window:
        # The start of the shown second, on the arrival's day (or the day before).
        lag = (arrival % 86400 - shown) % 86400
        if lag > 43200:
            lag -= 86400  # a line showing a second not yet begun
        lags.append(lag)
        if previous is not None:
            step = (shown - previous) % 86400
            if step == 0:
                repeats += 1
            elif step > 1:
                skips += step - 1
        previous = shown
    # The board's lines carry no time: each is taken for the wall-clock second
    # it arrived in, and the seconds of the window with none or two counted.
    per_second = collections.Counter(int(t) for t in board_lines)
    whole = range(int(begin) + 1, int(end))
    return {"seconds": end - begin, "lines": len(window),
            "lines_per_s": len(window) / (end - begin), "repeats": repeats, "skips": skips,
            "lag_p50_s": percentile(lags, 50), "lag_p99_s": percentile(lags, 99),
            "lag_max_s": max(lags), "late_lines": sum(1 for x in lags if x >= 1.0),
            "board_lines": len(board_lines),
            "board_into_p50_s": percentile([t % 1 for t in board_lines], 50),
            "board_into_p99_s": percentile([t % 1 for t in board_lines], 99),
            "board_into_max_s": max(t % 1 for t in board_lines),
            "board_seconds_without": sum(1 for sec in whole if per_second[sec] == 0),
            "board_seconds_twice": sum(1 for sec in whole if per_second[sec] > 1)}


# ---- report ----------------------------------------------------------------------

def ratio(a, b):
    return a / b if b else float("nan")


COLUMNS = [("section", ""), ("figure", "figure"), ("bridge", "bridge"), ("floor", "floor"),
           ("socat_b", "socat -b"), ("socat", "socat"), ("bridge/floor", "b/floor"),
           ("bridge/socat_b", "b/socat-b"), ("bridge/socat", "b/socat"),
           ("rounds b/floor", "b/floor per round"), ("rounds b/socat_b", "b/socat-b per round"),
           ("target", "target")]


def row(section, figure, bridge, target="", **others):
    """A table row; the figures of the other relays and the ratios only where given."""
    r = {key: None for key, _ in COLUMNS}
    r.update({"section": section, "figure": figure, "bridge": bridge, "target": target,
              "rounds b/floor": "", "rounds b/socat_b": ""})
    r.update(others)
    return r


def flood_rows(flood):
    rows = []
    labels = {"idle": "board sending nothing", "paced": f"board flooding {FLOOD_RATE // 10**6} MB/s",
              "flat out": "board flooding flat out"}
    for phase, f in flood.items():
        if not isinstance(f, dict):
            continue
        rows.append(row("board flood", f"{labels[phase]}: CPU % of one core", f["cpu_percent"]))
        if phase != "idle":
            for key, label in (("mb_per_s", "MB/s taken"), ("cpu_ms_per_mb", "CPU ms/MB")):
                rows.append(row("board flood", f"{labels[phase]}: {label}", f[key]))
    return rows


SECTIONS = {"up": "relay (a) device->server", "down": "relay (b) server->device",
            "rtt": "relay (c) round trip"}


def spread(b, key, other):
    found = b.get(f"{key}_round_ratios_{other}")
    return "{:.2f}..{:.2f}".format(*found) if found else ""


def relay_rows(summary, calls=None, console=None):
    rows = []

    def relay_row(workload, key, label, target, scale=1.0):
        b = summary.get((workload, "bridge"))
        fl = summary.get((workload, "floor"))
        sb = summary.get((workload, "socat-b"))
        sd = summary.get((workload, "socat"))
        if not (b and fl and sb and sd):
            return
        rows.append(row(SECTIONS[workload], label, b[key] * scale, target,
                        floor=fl[key] * scale, socat_b=sb[key] * scale, socat=sd[key] * scale,
                        **{"bridge/floor": ratio(b[key], fl[key]),
                           "bridge/socat_b": ratio(b[key], sb[key]),
                           "bridge/socat": ratio(b[key], sd[key]),
                           "rounds b/floor": spread(b, key, "floor"),
                           "rounds b/socat_b": spread(b, key, "socat-b")}))

    def calls_row(workload, target):
        found = calls or {}
        b, fl, sb = (found.get((workload, r)) for r in ("bridge", "floor", "socat-b"))
        if not (b and fl and sb):
            return
        rows.append(row(SECTIONS[workload], "system calls per piece (strace -c -f)",
                        b["per_piece"], target, floor=fl["per_piece"], socat_b=sb["per_piece"],
                        **{"bridge/floor": ratio(b["per_piece"], fl["per_piece"]),
                           "bridge/socat_b": ratio(b["per_piece"], sb["per_piece"])}))

    for w in ("up", "down"):
        relay_row(w, "mb_per_s", "throughput MB/s",
                  ">= 2.0 x socat -b" if w == "up" else ">= 3.5 x socat -b")
        relay_row(w, "cpu_s_per_mb", "relay CPU ms/MB",
                  "<= 0.30 x socat -b" if w == "up" else "<= 0.25 x socat -b", 1000)
        relay_row(w, "peak_rss_kb", "peak RSS kB", "<= 3300")
        relay_row(w, "harness_cpu_s_per_mb", "(harness CPU ms/MB)", "", 1000)
        calls_row(w, "<= 1.1")
        if console and w in console:
            rows.append(row(SECTIONS[w], f"throughput MB/s, console a pipe read at "
                            f"{CONSOLE_RATE // 1000} kB/s", console[w]))
    relay_row("rtt", "p50_us", "latency p50 us", "")
    relay_row("rtt", "p99_us", "latency p99 us", "<= 1.0 x socat -b")
    relay_row("rtt", "cpu_us_per_trip", "relay CPU us/trip", "")
    relay_row("rtt", "peak_rss_kb", "peak RSS kB", "<= 3300")
    return rows


def table(summary, server, bridge, alarms, clock, args, calls=None, console=None,
          server_mqtt=None):
    rows = relay_rows(summary, calls, console)

    def single(section, figure, value, target):
        rows.append(row(section, figure, value, target))

    secs = f"{server['seconds']:.0f} s"
    single("idle alarm_server", f"wake-ups/s ({server['threads']} threads, {secs})",
           server["wakeups_per_s"], "<= 3.5 (floor 3.0)")
    single("idle alarm_server", "CPU % of one core", server["cpu_percent"], "<= 0.1")
    single("idle alarm_server", "peak RSS kB", server["peak_rss_kb"], "")
    if server_mqtt:
        single("idle alarm_server --mqtt",
               f"wake-ups/s ({server_mqtt['threads']} threads, {server_mqtt['seconds']:.0f} s)",
               server_mqtt["wakeups_per_s"], "<= 4")
        single("idle alarm_server --mqtt", "CPU s per hour", server_mqtt["cpu_s_per_hour"],
               "<= 1")
    single("idle bt_bridge", f"wake-ups/s ({bridge['threads']} threads, {secs})",
           bridge["wakeups_per_s"], "(floor 1.0)")
    single("idle bt_bridge", "CPU % of one core", bridge["cpu_percent"], "")
    single("idle bt_bridge", "peak RSS kB", bridge["peak_rss_kb"], "")
    delays = [a["alarm_delay_s"] for a in alarms if "alarm_delay_s" in a]
    buttons = [a["button_delay_s"] for a in alarms if "button_delay_s" in a]
    if delays:
        n = f"{len(delays)} of {len(alarms)} alarms"
        single("alarm latency", f"minute start -> buzzer on, p50 s ({n})",
               percentile(delays, 50), "")
        single("alarm latency", "minute start -> buzzer on, p99 s", percentile(delays, 99),
               "<= 0.01")
        single("alarm latency", "minute start -> buzzer on, max s", max(delays), "")
        # Above 1 s the board thread read the countdown just before the main
        # loop refreshed it at the minute, and rang one pass later.
        single("alarm latency", "alarms rung one pass late (> 1 s)",
               sum(1 for d in delays if d > 1.0), "")
    if buttons:
        single("alarm latency", f"button -> 2nd all-off, p50 s ({len(buttons)})",
               percentile(buttons, 50), "")
        single("alarm latency", "button -> 2nd all-off, max s", max(buttons), "<= 1.1")
    mins = f"{clock['seconds'] / 60:.0f} min"
    single("clock device", f"lines per second ({clock['lines']} in {mins})",
           clock["lines_per_s"], "1.0")
    single("clock device", "lines repeating the second before", clock["repeats"], "0")
    single("clock device", "seconds skipped", clock["skips"], "0")
    single("clock device", "lag from the second shown, p50 s", clock["lag_p50_s"], "")
    single("clock device", "lag from the second shown, p99 s", clock["lag_p99_s"], "<= 0.01")
    single("clock device", "lag from the second shown, max s", clock["lag_max_s"], "")
    single("clock device", "lines arriving in a later second", clock["late_lines"], "")
    seconds_rows(single, clock)
    return rows


def seconds_rows(single, clock):
    """The board's lines, as the clock device's above: when in its second each arrives."""
    single("board", f"lines ({clock['board_lines']})", clock["board_lines"], "1 a second")
    single("board", "arrival into its second, p50 s", clock["board_into_p50_s"], "")
    single("board", "arrival into its second, p99 s", clock["board_into_p99_s"], "<= 0.01")
    single("board", "arrival into its second, max s", clock["board_into_max_s"], "")
    single("board", "seconds without a line", clock["board_seconds_without"], "0")
    single("board", "seconds with two lines", clock["board_seconds_twice"], "0")


def fmt(v):
    if v is None:
        return ""
    if isinstance(v, str):
        return v
    if isinstance(v, int):
        return str(v)
    if abs(v) >= 1000:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3f}"


def print_table(rows, header):
    cols = [key for key, _ in COLUMNS]
    names = [name for _, name in COLUMNS]
    cells = [names] + [[fmt(r[c]) for c in cols] for r in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(cols))]
    print(header)
    for k, row in enumerate(cells):
        print("| " + " | ".join(c.ljust(w) if i < 2 or i == len(cols) - 1 else c.rjust(w)
                                for i, (c, w) in enumerate(zip(row, widths))) + " |")
        if k == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True)
    p.add_argument("--out", required=True, help="folder for the JSON and CSV results")
    p.add_argument("--address", default="00:11:22:33:44:55")
    p.add_argument("--quick", action="store_true",
                   help="tiny sizes, to check that the benchmark runs; figures mean nothing")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--clock-seconds", type=float, default=600,
                   help="how long the clock device is watched (it runs beside the rest)")
    p.add_argument("--alarms", type=int, default=20)
    p.add_argument("--flood-seconds", type=float, default=10,
                   help="how long each phase of the board flood is measured")
    p.add_argument("--only", choices=["board-flood", "relay", "idle", "seconds"],
                   help="run only this part and print its rows")
    args = p.parse_args()
    missing = [what for what, ok in (("socat", shutil.which("socat")),
                                     ("libfaketime", os.path.exists(FAKETIME_LIB))) if not ok]
    if missing:
        print(f"SKIP: {' and '.join(missing)} not installed (tools/install-deps.sh socat)")
        sys.exit(77)
    if args.quick:
        args.rounds, args.lines, args.down_bytes, args.down_chunk = 1, 1000, 100000, 4096
        args.trips, args.idle_seconds, args.alarms, args.clock_seconds = 100, 2, 2, 3
    else:
        args.lines, args.down_bytes, args.down_chunk = 100000, 10000000, 4096
        args.trips, args.idle_seconds = 10000, 60

    when = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()[0]
    workdir = tempfile.mkdtemp(prefix="bench-")

    def machine():
        return (f"nproc {os.cpu_count()}, load average {load_before:.1f} at the start, "
                f"{os.getloadavg()[0]:.1f} at the end")

    if args.quick:
        args.flood_seconds = 1
    if args.only == "board-flood":
        drain = Drain()
        flood = board_flood(args, workdir, drain)
        drain.stop = True
        print_table(flood_rows(flood), f"Board flood {when:%Y-%m-%d %H:%M} UTC, {machine()}, "
                    f"{args.flood_seconds:.0f} s a phase")
        return
    if args.only == "relay":
        _, summary = run_relay(args)
        print_table(relay_rows(summary), f"Relay {when:%Y-%m-%d %H:%M} UTC, {machine()}, "
                    f"{args.rounds} alternating rounds")
        return
    if args.only == "seconds":
        # On an otherwise idle machine: the clock device's and the board's
        # lines, then the alarms' buzzer at the minute, one server at a time.
        drain = Drain()
        clock = clock_run(args, workdir, drain)
        alarms = alarm_latency(args, workdir, drain)
        drain.stop = True
        rows = []

        def single(section, figure, value, target):
            rows.append(row(section, figure, value, target))
        seconds_rows(single, clock)
        for key, figure in (("lines_per_s", "lines per second"), ("repeats", "lines repeating "
                            "the second before"), ("skips", "seconds skipped"),
                            ("lag_p50_s", "lag from the second shown, p50 s"),
                            ("lag_p99_s", "lag from the second shown, p99 s"),
                            ("lag_max_s", "lag from the second shown, max s")):
            single("clock device", figure, clock[key], "<= 0.01" if key == "lag_p99_s" else "")
        delays = [a["alarm_delay_s"] for a in alarms if "alarm_delay_s" in a]
        if delays:
            single("alarm latency", f"minute start -> buzzer on, p50 s ({len(delays)} alarms)",
                   percentile(delays, 50), "")
            single("alarm latency", "minute start -> buzzer on, p99 s", percentile(delays, 99),
                   "<= 0.01")
            single("alarm latency", "minute start -> buzzer on, max s", max(delays), "")
        print(f"On the second {when:%Y-%m-%d %H:%M} UTC, {machine()}, "
              f"{clock['seconds']:.0f} s watched")
        cells = [("", "figure", "value", "target")] + [
            (r["section"], r["figure"], fmt(r["bridge"]), r["target"]) for r in rows]
        widths = [max(len(c[i]) for c in cells) for i in range(4)]
        for c in cells:
            print("| " + " | ".join(v.ljust(w) for v, w in zip(c, widths)) + " |")
        return
    if args.only == "idle":
        drain = Drain()
        server = server_idle(args, workdir, drain)
        server_mqtt = server_idle(args, workdir, drain, mqtt=True)
        drain.stop = True
        for name, figures in (("alarm_server", server), ("alarm_server --mqtt", server_mqtt)):
            print(f"idle {name}: {figures['wakeups_per_s']:.2f} wake-ups/s "
                  f"({figures['threads']} threads, {figures['seconds']:.0f} s), "
                  f"CPU {figures['cpu_s_per_hour']:.2f} s per hour")
        return
    calls = None
    if shutil.which("strace"):
        print("system calls per piece: bt_bridge, floor_relay and socat -b under strace -c -f ...", flush=True)
        calls = syscalls_per_piece(args, workdir)
    print(f"slow console: bt_bridge with its output to a pipe read at {CONSOLE_RATE} bytes/s ...",
          flush=True)
    console = slow_console(args)
    drain = Drain()
    import concurrent.futures
    background = concurrent.futures.ThreadPoolExecutor(1)
    print(f"clock device: {args.clock_seconds:.0f} s, beside the rest ...", flush=True)
    clock_future = background.submit(clock_run, args, workdir, drain)
    print("relay: bt_bridge vs floor_relay and socat (bridge console output to /dev/null) ...",
          flush=True)
    runs, summary = run_relay(args)
    print(f"alarm latency: {args.alarms} alarm_server runs at once ...", flush=True)
    alarms = alarm_latency(args, workdir, drain)
    print(f"idle: alarm_server and bt_bridge, {args.idle_seconds} s each, side by side ...",
          flush=True)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        s = pool.submit(server_idle, args, workdir, drain)
        b = pool.submit(bridge_idle, args, workdir)
        server, bridge = s.result(), b.result()
    server_mqtt = None
    if shutil.which("mosquitto") or os.path.exists("/usr/sbin/mosquitto"):
        print(f"idle: alarm_server with --mqtt (a local mosquitto), {args.idle_seconds} s ...",
              flush=True)
        server_mqtt = server_idle(args, workdir, drain, mqtt=True)
    print(f"board flood: alarm_server with a board sending nothing, {FLOOD_RATE // 10**6} MB/s "
          f"of noise, noise flat out, {args.flood_seconds:.0f} s each ...", flush=True)
    flood = board_flood(args, workdir, drain)
    clock = clock_future.result()
    drain.stop = True

    rows = table(summary, server, bridge, alarms, clock, args, calls, console,
                 server_mqtt) + flood_rows(flood)
    header = (f"Benchmarks {when:%Y-%m-%d %H:%M} UTC, {machine()}, "
              f"{args.rounds} alternating rounds{' (QUICK: sizes too small to mean anything)' if args.quick else ''}")
    print()
    print_table(rows, header)
    print(f"idle alarm_server: the board got {server['board_lines_per_s']:.2f} lines/s "
          f"({'all' if server['board_all_off'] else 'NOT all'} all-off; 1/s outside the alarm "
          f"window, 2/s inside it), the clock device {server['clock_lines_per_s']:.2f} lines/s")
    for (workload, relay), c in sorted((calls or {}).items()):
        detail = ", ".join(f"{k} {v:.2f}" for k, v in sorted(c["by_call"].items(),
                                                              key=lambda kv: -kv[1]))
        print(f"system calls per piece, {workload}, {relay}: {c['per_piece']:.2f} "
              f"({c['calls']} calls, {c['pieces']} pieces: {detail})")
    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, f"bench-{when:%Y%m%d-%H%M%S}")
    with open(stem + ".json", "w") as f:
        json.dump({"date": when.isoformat(), "nproc": os.cpu_count(), "quick": args.quick,
                   "load_average": [load_before, os.getloadavg()[0]],
                   "rounds": args.rounds, "table": rows, "relay_runs": [
                       {k: v for k, v in r.items() if k != "latencies_us"} for r in runs],
                   "server_idle": server, "server_idle_mqtt": server_mqtt,
                   "bridge_idle": bridge, "alarms": alarms,
                   "board_flood": flood,
                   "clock": clock,
                   "syscalls": {f"{w} {r}": c for (w, r), c in (calls or {}).items()}},
                  f, indent=1)
    with open(stem + ".csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        w.writeheader()
        w.writerows(rows)
    print(f"\nwritten: {stem}.json {stem}.csv")


if __name__ == "__main__":
    main()

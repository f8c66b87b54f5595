"""Benchmark of alarm_server's HTTP server: GET /api/state requests per
second with the server held to one core, the board's line gaps meanwhile,
and the server's resident memory with --http against without.

Prints figures only: nothing here passes or fails on a time. Run through
bench/run.sh (or: python3 bench/http_bench.py --build build-bench)."""

import argparse
import http.client
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))
from harness import Program, SimulatedDevice, free_port  # noqa: E402
from httplib import TimedBoard  # noqa: E402
import procfs  # noqa: E402


def start_server(args, workdir, http_port=None, core=None):
    devdir = tempfile.mkdtemp(dir=workdir)
    clock = SimulatedDevice(devdir, args.address)
    port = free_port()
    argv = [os.path.join(args.build, "server", "alarm_server"), "--alarm=06:45"]
    if http_port:
        argv.append(f"--http=127.0.0.1:{http_port}")
    # Held to one core from the start: every thread it makes stays there.
    pin = ["taskset", "-c", str(core)] if core is not None else []
    proc = Program(pin + argv + [str(port)], env={"BTSUB_DIR": devdir, "TZ": "UTC"},
                   preload=[os.path.join(args.build, "tools", "btsub", "libbtsub.so")],
                   emulate=False)
    board = TimedBoard(port)
    clock.wait_connection(timeout=10)
    return proc, board, clock


def client(port, end, counts, index):
    """Requests on one kept connection, a new one whenever the server closes it."""
    done = 0
    conn = None
    while time.monotonic() < end:
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/api/state")
            response = conn.getresponse()
            response.read()
            if response.status == 200:
                done += 1
            if response.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException):
            if conn is not None:
                conn.close()
            conn = None
    counts[index] = done


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] if ordered else 0.0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True)
    p.add_argument("--address", default="00:11:22:33:44:55")
    p.add_argument("--quick", action="store_true", help="tiny sizes, only checks it runs")
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--clients", type=int, default=8)
    args, _ = p.parse_known_args()  # bench.py's own options pass by
    seconds = 2 if args.quick else args.seconds
    allowed = sorted(os.sched_getaffinity(0))
    core = allowed[-1]
    workdir = tempfile.mkdtemp(prefix="http-bench-")

    plain, _, plain_clock = start_server(args, workdir)
    time.sleep(1 if args.quick else 3)
    plain_rss = procfs.rss_kib(plain.pid)
    plain.stop()
    plain_clock.close()

    http_port = free_port()
    proc, board, clock = start_server(args, workdir, http_port, core)
    time.sleep(1)
    idle_rss = procfs.rss_kib(proc.pid)
    # The clients run on the other cores.
    os.sched_setaffinity(0, set(allowed[:-1]) or {core})
    counts = [0] * args.clients
    started = time.monotonic()
    since = time.time()  # the board's lines carry wall-clock arrival times
    end = started + seconds
    threads = [threading.Thread(target=client, args=(http_port, end, counts, i))
               for i in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - started
    loaded_rss = procfs.rss_kib(proc.pid)
    gaps = board.gaps(since)
    proc.stop()
    clock.close()

    print(f"HTTP: GET /api/state on one core (cpu {core}), {args.clients} clients, "
          f"{elapsed:.1f} s")
    print(f"  requests per second          {sum(counts) / elapsed:10.0f}")
    if gaps:
        print(f"  board line gaps (s)          median {statistics.median(gaps):.3f}  "
              f"p99 {percentile(gaps, 0.99):.3f}  max {max(gaps):.3f}  ({len(gaps)} gaps)")
    print(f"  RSS without --http (KiB)     {plain_rss:10d}")
    print(f"  RSS with --http idle (KiB)   {idle_rss:10d}")
    print(f"  RSS with --http loaded (KiB) {loaded_rss:10d}")


if __name__ == "__main__":
    main()

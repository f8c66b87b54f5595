#!/usr/bin/python3
"""Serial-device simulator for bt_bridge: the Bluetooth device at the far end
of the bridge, reached through the substitute Bluetooth layer (libbtsub.so).

It listens on the Unix socket path where the substitute layer looks for the
device ($BTSUB_DIR/<address>-<channel>), prints what arrives from the bridge
("<-" lines, bytes shown escaped) and sends each line typed or piped on
standard input as a device line ("->", with its line feed).

Exit status: 0; 2 for a wrong command line; 130 on Ctrl-C.
"""

import argparse
import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="device_sim.py",
        description="Stand-in for the Bluetooth serial device behind bt_bridge: prints "
                    "what the bridge sends and sends the lines typed or piped on standard "
                    "input as device lines.")
    simlib.add_device_options(p)
    p.add_argument("--line-delay", type=float, default=0.2, metavar="S",
                   help="pause between piped lines, so each goes in a write of its own "
                        "(default %(default)s)")
    p.add_argument("--close-on-eof", action="store_true",
                   help="close the connection once standard input has ended and its lines "
                        "are sent (the bridge then ends)")
    p.add_argument("--linger", type=float, default=1.0, metavar="S",
                   help="with --close-on-eof: wait S seconds for replies before closing "
                        "(default %(default)s)")
    return simlib.parse_device_args(p, argv)


def main(argv=None):
    args = parse_args(argv)

    def body():
        run(args)
        return 0
    return simlib.run_device(args, body)


def run(args):
    plain = simlib.Plain()
    listener = simlib.listen_unix(args.path)
    plain.line("listening on %s" % args.path)
    # On a terminal Ctrl-D (an empty read) closes the connection and typing
    # goes on; piped input ends for good.
    terminal = sys.stdin.isatty()
    if terminal:
        plain.line("type a line and Enter to send it to the bridge; Ctrl-D on an empty line "
                   "closes the connection (the bridge ends)")
    conn = None
    stdin_open = True
    typed = b""
    queue = []           # complete lines waiting for a connection
    next_send = 0.0
    close_at = None
    while True:
        waits = [listener] if conn is None else [conn]
        if stdin_open:
            waits.append(sys.stdin.fileno())
        timeout = 0.5
        now = time.monotonic()
        if conn is not None and queue:
            timeout = max(0.0, next_send - now)
        if close_at is not None:
            timeout = max(0.0, min(timeout, close_at - now))
        readable, _, _ = select.select(waits, [], [], timeout)
        now = time.monotonic()
        if stdin_open and sys.stdin.fileno() in readable:
            data = os.read(sys.stdin.fileno(), 4096)
            if not data and terminal and not args.close_on_eof:
                if conn is None:
                    plain.line("Ctrl-D: no connection to close")
                    continue
                plain.line("Ctrl-D: closing the connection; waiting for the next one")
                conn.close()
                conn = None
                if args.once:
                    return
                continue
            stdin_open = bool(data)
            lines, typed = simlib.read_typed_lines(typed, data)
            queue.extend(lines)
        if conn is None and listener in readable:
            conn, _ = listener.accept()
            plain.line("connected")
            next_send = now
        if conn is not None and conn in readable:
            data = simlib.receive(conn)
            if not data:
                plain.line("the bridge closed the connection")
                conn.close()
                conn = None
                close_at = None
                if args.once:
                    return
                continue
            plain.line("<- " + simlib.show(data))
        if conn is not None and queue and now >= next_send:
            line = queue.pop(0)
            try:
                conn.sendall(line)
                plain.line("-> " + simlib.show(line))
            except OSError as e:
                plain.line("write failed: %s" % e)
            next_send = now + args.line_delay
        if (conn is not None and args.close_on_eof and not stdin_open and not queue
                and close_at is None):
            close_at = now + args.linger
        if close_at is not None and now >= close_at:
            plain.line("closing the connection (end of input)")
            conn.close()
            return


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Clock-device simulator: the Bluetooth clock that alarm_server feeds the
time, reached through the substitute Bluetooth layer (libbtsub.so).

It listens on the Unix socket path where the substitute layer looks for the
device ($BTSUB_DIR/<address>-<channel>), accepts the server's connection,
shows each clock line "H:M:S\\n" it receives and flags a malformed one. It
can drop the connection and stay away for a while, so that the server's
reconnect can be watched.

On a terminal it shows one clock face updated in place; otherwise (or with
--plain) it prints one line per clock line received.

Exit status: 0 when every clock line was well formed, 1 when one was not,
2 for a wrong command line, 130 on Ctrl-C.
"""

import argparse
import os
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402


class Clock:
    def __init__(self):
        self.lines = 0
        self.malformed = 0
        self.last = None           # (h, m, s) of the last good line
        self.last_raw = None
        self.last_at = None
        self.last_bad = None
        self.connections = 0
        self.connected_at = None

    def feed(self, line, now):
        """One received line without its line feed; returns the plain event."""
        self.lines += 1
        self.last_at = now
        self.last_raw = simlib.show(line)
        t = simlib.parse_clock(line)
        if t is None:
            self.malformed += 1
            self.last_bad = self.last_raw
            return "MALFORMED clock line: %s\\n" % self.last_raw
        self.last = t
        return "time %s" % line.decode("ascii")


def status_lines(clock, path, state, args):
    S = simlib.Screen
    out = [S.BOLD + "Clock device simulator", S.DIM + path]
    face = "%02d:%02d:%02d" % clock.last if clock.last else "--:--:--"
    out.append("      " + S.BOLD + S.REVERSE + "  " + face + "  " + S.RESET
               + S.DIM + "   received %s" % (clock.last_raw + "\\n" if clock.last_raw else "-"))
    out.append("")
    out.append(state)
    if clock.malformed:
        out.append(S.BOLD + S.RED + "%d MALFORMED of %d clock lines, last: %s\\n"
                   % (clock.malformed, clock.lines, clock.last_bad))
    else:
        out.append("all %d clock lines well formed" % clock.lines)
    out.append(S.DIM + "keys: d = drop the connection, back in %g s   q = quit" % args.away)
    return out


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="clock_sim.py",
        description="Stand-in for the Bluetooth clock device: listens where the "
                    "substitute Bluetooth layer looks for it, shows the time alarm_server "
                    "sends and flags malformed clock lines.",
        epilog="Clock lines are H:M:S and a line feed, decimal without leading zeros, "
               "H 0-23, M 0-59, S 0-60. Exit status 0 when all were well formed, 1 if not.")
    simlib.add_device_options(p)
    p.add_argument("--drop-after", type=float, metavar="S",
                   help="close each connection S seconds after accepting it, stay away for "
                        "--away seconds, then listen again")
    p.add_argument("--drops", type=int, default=1, metavar="K",
                   help="with --drop-after: how many connections to drop (0 = all; default 1)")
    p.add_argument("--away", type=float, default=3, metavar="S",
                   help="seconds without a listener after a drop (default %(default)s)")
    p.add_argument("--exit-after", type=int, metavar="N",
                   help="exit after N clock lines")
    p.add_argument("--plain", action="store_true", help="plain lines even on a terminal")
    return simlib.parse_device_args(p, argv)


def main(argv=None):
    args = parse_args(argv)

    def body():
        screen = simlib.Screen() if simlib.use_screen(args.plain) else None
        keys = simlib.Keys() if screen is not None and simlib.keys_available() else None
        clock = Clock()
        try:
            run(args, clock, screen, keys)
        finally:
            if keys is not None:
                keys.close()
            if screen is not None:
                screen.close()
        return 1 if clock.malformed else 0
    return simlib.run_device(args, body)


def run(args, clock, screen, keys):
    plain = simlib.Plain()
    state = ""
    dropped = 0

    def say(text, view_state=None):
        nonlocal state
        if screen is None:
            plain.line(text)
        state = view_state if view_state is not None else text

    def draw():
        if screen is not None:
            screen.draw(status_lines(clock, args.path, state, args))

    listener = simlib.listen_unix(args.path)
    say("listening on %s" % args.path, "waiting for the server to connect")
    conn = None
    pending = b""
    back_at = None      # monotonic time at which to listen again after a drop
    drop_at = None
    while True:
        draw()
        waits = [w for w in (listener, conn) if w is not None]
        if keys is not None:
            waits.append(keys.fd)
        now_mono = time.monotonic()
        timeout = 1.0
        for t in (back_at, drop_at):
            if t is not None:
                timeout = max(0.0, min(timeout, t - now_mono))
        readable, _, _ = select.select(waits, [], [], timeout)
        now_mono = time.monotonic()
        manual_drop = False
        if keys is not None and keys.fd in readable:
            k = keys.read().lower()
            if k.startswith(b"q"):
                return
            manual_drop = k.startswith(b"d") and conn is not None
        if back_at is not None and now_mono >= back_at:
            back_at = None
            listener = simlib.listen_unix(args.path)
            say("listening again", "back: waiting for the server to reconnect")
        if listener is not None and listener in readable and conn is None:
            conn, _ = listener.accept()
            clock.connections += 1
            clock.connected_at = time.time()
            pending = b""
            say("connected (connection %d)" % clock.connections,
                "connected since %s (connection %d)"
                % (simlib.hms(clock.connected_at), clock.connections))
            if args.drop_after is not None and (args.drops == 0 or dropped < args.drops):
                drop_at = now_mono + args.drop_after
        if conn is not None and conn in readable:
            data = simlib.receive(conn)
            if not data:
                if pending:
                    clock.malformed += 1
                    clock.last_bad = simlib.show(pending)
                    say("MALFORMED clock line: %s  (no line end before the close)"
                        % clock.last_bad)
                conn.close()
                conn = None
                drop_at = None
                say("the server closed the connection", "the server closed the connection; "
                    "waiting for it to come back")
                if args.once:
                    return
                continue
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                event = clock.feed(line, time.time())
                if screen is None:
                    plain.line(event)
                if args.exit_after is not None and clock.lines >= args.exit_after:
                    return
        if conn is not None and (manual_drop or (drop_at is not None and now_mono >= drop_at)):
            conn.close()
            conn = None
            drop_at = None
            dropped += 1
            listener.close()
            listener = None
            simlib.unlink_quietly(args.path)
            back_at = now_mono + args.away
            say("dropped the connection; away for %g s" % args.away,
                "dropped the connection at %s; back in %g s"
                % (simlib.hms(time.time()), args.away))
            if args.once:
                return


if __name__ == "__main__":
    sys.exit(main())

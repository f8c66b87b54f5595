#!/usr/bin/python3
"""Board simulator: the TCP client of alarm_server that stands in for the
actuator board (LED, buzzer, motor, button).

It connects to the server, shows the greeting and the LED, buzzer and motor
states as the command lines arrive, and sends the button word
"BUTTON_PRESSED" (14 bytes, no line end) when a key is pressed or when a
script option says so.

On a terminal it keeps one status view up to date in place; otherwise (or
with --plain) it prints one line per change.

Exit status: 0 on quit, or after the acknowledgement with --exit-after-ack;
1 when the server can't be reached; 2 for a wrong command line; 3 when
--timeout passes first; 4 when the server closes the connection first;
130 on Ctrl-C.
"""

import argparse
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402


class Board:
    """What the board has seen on the wire, and the story it tells."""

    def __init__(self):
        self.first_seen = False
        self.greeting = None
        self.levels = None          # (led, buzzer, motor) of the last command line
        self.since = [None] * 3     # when each output took its present level
        self.lines = 0
        self.last_line = None
        self.last_time = None
        self.unexpected = 0
        self.last_unexpected = None
        self.rang = False           # the buzzer or the motor has been on
        self.buzzer_on_seen = False
        self.all_off_run = 0        # all-off lines in a row since the ring
        self.pressed_at = None
        self.acked_at = None

    def feed(self, line, now):
        """Takes one received line (without its line feed); returns the
        plain-text events it causes."""
        events = []
        if not self.first_seen:
            self.first_seen = True
            if simlib.GREETING_RE.match(line):
                self.greeting = line.decode("ascii")
                return ["greeting: " + self.greeting]
            events.append("first line is not the greeting")
        levels = simlib.parse_command(line)
        if levels is None:
            self.unexpected += 1
            self.last_unexpected = simlib.show(line)
            return events + ["unexpected line: " + self.last_unexpected]
        self.lines += 1
        self.last_line = line.decode("ascii")
        self.last_time = now
        if levels != self.levels:
            for i in range(3):
                if self.levels is None or levels[i] != self.levels[i]:
                    self.since[i] = now
            self.levels = levels
            events.append("%s  (%s)" % (describe(levels), self.last_line))
        if levels[1]:
            self.buzzer_on_seen = True
        if any(levels):
            # The LED alone is the window before the alarm minute, not a ring.
            self.rang = self.rang or bool(levels[1] or levels[2])
            self.all_off_run = 0
        elif self.rang:
            self.all_off_run += 1
            if self.all_off_run == 2 and self.acked_at is None:
                self.acked_at = now
                text = "acknowledged: two all-off lines in a row after the ring"
                if self.pressed_at is not None:
                    text += " (%.1f s after the press)" % (now - self.pressed_at)
                events.append(text)
        return events


def describe(levels):
    return "  ".join("%s %s" % (name, "ON" if v else "off")
                     for name, v in zip(simlib.OUTPUTS, levels))


def status_lines(board, args, connected_at, now, closed):
    S = simlib.Screen
    out = [S.BOLD + "Board simulator" + S.RESET + " on %s:%d" % (args.host, args.port)]
    out.append("greeting: " + (board.greeting or S.DIM + "(none yet)"))
    out.append("")
    for i, name in enumerate(simlib.OUTPUTS):
        if board.levels is None:
            out.append("  %-7s %s" % (name, S.DIM + "-"))
            continue
        on = board.levels[i] != 0
        mark = (S.REVERSE + S.BOLD + (S.RED if i else S.YELLOW) + "  ON  " + S.RESET) if on \
            else (S.DIM + " off  " + S.RESET)
        out.append("  %-7s %s  since %s  (%s)" % (name, mark, simlib.hms(board.since[i]),
                                                 simlib.ago(now - board.since[i])))
    out.append("")
    if closed:
        out.append(S.BOLD + S.RED + "the server closed the connection")
    elif board.acked_at is not None:
        text = "acknowledged at %s" % simlib.hms(board.acked_at)
        if board.pressed_at is not None:
            text += " (%.1f s after the press)" % (board.acked_at - board.pressed_at)
        out.append(S.BOLD + S.GREEN + text + ": all off")
    elif board.pressed_at is not None:
        out.append(S.BOLD + "button pressed at %s, waiting for the acknowledgement"
                   % simlib.hms(board.pressed_at))
    elif board.levels is not None and board.levels[1]:
        out.append(S.BOLD + S.RED + S.REVERSE + " RINGING! " + S.RESET + S.BOLD
                   + "  any key in this pane presses the button")
    elif board.levels is not None and any(board.levels):
        out.append(S.BOLD + S.YELLOW + "alarm window: LED on" + S.RESET
                   + ", buzzer and motor come on at the alarm minute")
    elif board.levels is not None:
        out.append("quiet: all off")
    else:
        out.append(S.DIM + "waiting for command lines")
    if board.last_line is not None:
        out.append(S.DIM + "last: %s at %s" % (board.last_line, simlib.hms(board.last_time)))
    out.append(S.DIM + "%d command lines since %s" % (board.lines, simlib.hms(connected_at)))
    if board.unexpected:
        out.append(S.YELLOW + "%d unexpected line(s), last: %s"
                   % (board.unexpected, board.last_unexpected))
    out.append(S.DIM + "keys in this pane: any key = press the button   q = quit")
    return out


def connect(host, port, wait):
    deadline = time.monotonic() + wait
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except OSError as e:
            if time.monotonic() >= deadline:
                raise e
            time.sleep(0.1)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="board_sim.py",
        description="Stand-in for the actuator board: connects to alarm_server, shows "
                    "the LED, buzzer and motor as the command lines arrive and sends "
                    "the button word BUTTON_PRESSED when a key is pressed.",
        epilog="Exit status: 0 quit or acknowledged (--exit-after-ack), 1 server "
               "unreachable, 3 --timeout passed, 4 server closed first, 130 Ctrl-C.")
    p.add_argument("port", type=int, help="the TCP port alarm_server listens on")
    p.add_argument("--host", default="127.0.0.1", help="server address (default %(default)s)")
    p.add_argument("--connect-wait", type=float, default=10, metavar="S",
                   help="keep trying to connect for S seconds (default %(default)s)")
    p.add_argument("--press-after", type=float, metavar="N",
                   help="press the button N seconds after connecting")
    p.add_argument("--press-on-buzzer", action="store_true",
                   help="press the button as soon as a command line turns the buzzer on")
    p.add_argument("--button-word", default="BUTTON_PRESSED", metavar="TEXT",
                   help="what a press sends (escapes such as \\n and \\x00 allowed), to "
                        "reproduce a board that sends something else; default %(default)s")
    p.add_argument("--send", action="append", default=[], metavar="TEXT",
                   help="send these bytes right after connecting (escapes allowed; "
                        "may be given more than once, each is one write)")
    p.add_argument("--exit-after-ack", action="store_true",
                   help="exit 0 once the acknowledgement (two all-off lines in a row "
                        "after the ring) has arrived")
    p.add_argument("--timeout", type=float, metavar="S",
                   help="give up after S seconds with exit status 3")
    p.add_argument("--plain", action="store_true",
                   help="one line per change even on a terminal")
    p.add_argument("--verbose", action="store_true",
                   help="in plain output, also every line received (rx) and every write (tx)")
    args = p.parse_args(argv)
    try:
        args.button_bytes = simlib.unescape(args.button_word)
        args.send_bytes = [simlib.unescape(t) for t in args.send]
    except ValueError as e:
        p.error(str(e))
    return args


def main(argv=None):
    args = parse_args(argv)
    simlib.exit_on_termination()
    screen = simlib.Screen() if simlib.use_screen(args.plain) else None
    plain = simlib.Plain()
    keys = simlib.Keys() if screen is not None and simlib.keys_available() else None
    try:
        return run(args, screen, plain, keys)
    except KeyboardInterrupt:
        return 130
    finally:
        if keys is not None:
            keys.close()
        if screen is not None:
            screen.close()


def run(args, screen, plain, keys):
    started = time.monotonic()
    try:
        sock = connect(args.host, args.port, args.connect_wait)
    except OSError as e:
        sys.stderr.write("board_sim: can't connect to %s:%d: %s\n"
                         % (args.host, args.port, e.strerror or e))
        return 1
    sock.settimeout(None)
    connected_at = time.time()
    connected_mono = time.monotonic()
    board = Board()
    verbose = args.verbose and screen is None

    def log(text):
        if screen is None:
            plain.line(text)

    def send(data, what):
        try:
            sock.sendall(data)
        except OSError as e:
            log("write failed: %s" % e)
            return False
        if verbose or what:
            log("tx %d bytes: %s%s" % (len(data), simlib.show(data), what))
        return True

    def press():
        if board.pressed_at is None:
            board.pressed_at = time.time()
        send(args.button_bytes, "  (button pressed)")

    log("connected to %s:%d" % (args.host, args.port))
    for data in args.send_bytes:
        send(data, "  (--send)")
    pending = b""
    closed = False
    pressed_by_timer = False
    pressed_by_buzzer = False
    last_draw = 0.0
    while True:
        now_mono = time.monotonic()
        if args.timeout is not None and now_mono - started >= args.timeout:
            log("timeout: %g s passed" % args.timeout)
            return 3
        if (args.press_after is not None and not pressed_by_timer
                and now_mono - connected_mono >= args.press_after):
            pressed_by_timer = True
            press()
        if screen is not None and (now_mono - last_draw >= 1.0):
            screen.draw(status_lines(board, args, connected_at, time.time(), closed))
            last_draw = now_mono
        if closed:
            log("the server closed the connection")
            if screen is not None and keys is not None:
                # leave the view up until the person has read it
                while keys.read().lower() not in (b"q",):
                    pass
            return 4
        waits = [sock]
        if keys is not None:
            waits.append(keys.fd)
        readable, _, _ = select.select(waits, [], [], 0.2)
        changed = False
        if keys is not None and keys.fd in readable:
            k = keys.read()
            if k.lower().startswith(b"q"):
                return 0
            press()
            changed = True
        if sock in readable:
            data = simlib.receive(sock)
            if not data:
                closed = True
                if pending:
                    log("unexpected line: %s  (no line end before the close)"
                        % simlib.show(pending))
                last_draw = 0.0
                continue
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                now = time.time()
                if verbose:
                    log("rx " + simlib.show(line))
                for event in board.feed(line, now):
                    log(event)
                changed = True
                if (args.press_on_buzzer and not pressed_by_buzzer and board.levels
                        and board.levels[1]):
                    pressed_by_buzzer = True
                    press()
                if args.exit_after_ack and board.acked_at is not None:
                    if screen is not None:
                        screen.draw(status_lines(board, args, connected_at, now, closed))
                    return 0
        if changed:
            last_draw = 0.0


if __name__ == "__main__":
    sys.exit(main())

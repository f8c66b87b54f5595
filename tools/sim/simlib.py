"""Shared pieces of the peer simulators: the protocol texts and the substitute
Bluetooth socket path (from tools/proto), byte escapes and a small in-place
terminal view.

Standard library only, so any Debian machine runs it with /usr/bin/python3.
"""

import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto"))
from protocol import (ALL_OFF, BUTTON_WORD, COMMAND_RE, DEFAULT_DEVICE_ADDRESS,  # noqa: E402,F401
                      GREETING_RE, OUTPUTS, btsub_path, parse_clock, parse_command)


def exit_on_termination():
    """Turns SIGTERM and SIGHUP (terminal closed) into a normal exit, so
    clean-up code and terminal restoring run."""
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(143))


def read_typed_lines(pending, data):
    """Adds a read from standard input to the pending bytes. Returns the whole
    lines (each with its line feed) and what is still pending; an empty read
    (end of input) completes a last line that had no line feed."""
    if not data:
        return ([pending + b"\n"] if pending else []), b""
    *lines, pending = (pending + data).split(b"\n")
    return [line + b"\n" for line in lines], pending


def add_device_options(parser):
    """The options of a simulated device: where it listens, and --once."""
    parser.add_argument("--address", default=DEFAULT_DEVICE_ADDRESS,
                        help="the device's Bluetooth address (default %(default)s)")
    parser.add_argument("--channel", type=int, default=1, help="RFCOMM channel (default 1)")
    parser.add_argument("--path", help="listen on this Unix socket path instead of "
                                       "$BTSUB_DIR/ADDRESS-CHANNEL (BTSUB_DIR default /tmp/btsub)")
    parser.add_argument("--once", action="store_true",
                        help="exit when the first connection ends instead of waiting for the next")


def parse_device_args(parser, argv):
    args = parser.parse_args(argv)
    resolve_device_path(parser, args)
    return args


def run_device(args, body):
    """Runs body() for a simulated device listening at args.path and returns
    its exit status: SIGTERM and SIGHUP end it normally, Ctrl-C gives 130,
    and the socket file is removed at the end."""
    exit_on_termination()
    try:
        return body()
    except KeyboardInterrupt:
        return 130
    finally:
        unlink_quietly(args.path)


def resolve_device_path(parser, args):
    """Sets args.path from --path or from --address and --channel; a bad
    address is a usage error."""
    try:
        args.path = args.path or btsub_path(args.address, args.channel)
    except ValueError as e:
        parser.error(str(e))


def listen_unix(path):
    """A listening Unix stream socket at path; a stale socket file left by
    an earlier run is replaced, any other file is refused."""
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, mode=0o700, exist_ok=True)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        pass
    else:
        import stat
        if not stat.S_ISSOCK(st.st_mode):
            raise OSError("%s exists and is not a socket" % path)
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    return s


def receive(conn):
    """What a peer sent next; b"" at its end or when the connection failed."""
    try:
        return conn.recv(4096)
    except OSError:
        return b""


def unlink_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


# --- Bytes on the command line --------------------------------------------

def unescape(text):
    """Bytes of a command-line text with C/Python escapes: \\n, \\r, \\t,
    \\0, \\\\ and \\xHH (so a script can send a NUL or a bare line feed)."""
    out = bytearray()
    i = 0
    simple = {"n": 10, "r": 13, "t": 9, "0": 0, "\\": 92, "a": 7, "e": 27}
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out += c.encode("utf-8")
            i += 1
            continue
        e = text[i + 1]
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e == "x" and re.match(r"[0-9A-Fa-f]{2}", text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            raise ValueError("unknown escape \\%s in %r" % (e, text))
    return bytes(out)


def show(data):
    """Printable form of received bytes: ASCII as is, the rest escaped."""
    out = []
    for b in data:
        if b == 10:
            out.append("\\n")
        elif b == 13:
            out.append("\\r")
        elif b == 9:
            out.append("\\t")
        elif b == 92:
            out.append("\\\\")
        elif 32 <= b < 127:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


# --- Output ---------------------------------------------------------------

def stamp(t=None):
    """Local wall-clock time with milliseconds, for plain log lines."""
    if t is None:
        t = time.time()
    return time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)


def hms(t):
    return time.strftime("%H:%M:%S", time.localtime(t))


def ago(seconds):
    seconds = int(seconds)
    if seconds < 60:
        return "%d s" % seconds
    if seconds < 3600:
        return "%d min %02d s" % (seconds // 60, seconds % 60)
    return "%d h %02d min" % (seconds // 3600, seconds % 3600 // 60)


class Plain:
    """One line per event on standard output, flushed at once so that a
    script or a log reader sees it as it happens."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stdout

    def line(self, text):
        self.stream.write("%s %s\n" % (stamp(), text))
        self.stream.flush()


class Screen:
    """A small status view redrawn in place with plain ANSI sequences."""

    BOLD = "\x1b[1m"
    DIM = "\x1b[2m"
    RED = "\x1b[31m"
    GREEN = "\x1b[32m"
    YELLOW = "\x1b[33m"
    REVERSE = "\x1b[7m"
    RESET = "\x1b[0m"

    def __init__(self, stream=None):
        self.stream = stream or sys.stdout
        self.started = False

    def draw(self, lines):
        import shutil
        rows = shutil.get_terminal_size().lines
        out = []
        if not self.started:
            # hide the cursor, no line wrap (a long line is cut at the edge), clear once
            out.append("\x1b[?25l\x1b[?7l\x1b[2J")
            self.started = True
        out.append("\x1b[H")
        out.append("\r\n".join(text + self.RESET + "\x1b[K" for text in lines[:rows]))
        out.append("\x1b[J")  # clear whatever an earlier, longer view left
        self.stream.write("".join(out))
        self.stream.flush()

    def close(self):
        if self.started:
            self.stream.write(self.RESET + "\x1b[?25h\x1b[?7h\r\n")
            self.stream.flush()


class Keys:
    """Single key presses from a terminal on standard input (cbreak mode:
    no Enter needed, Ctrl-C still interrupts). Restores the terminal."""

    def __init__(self):
        import termios
        import tty
        self.fd = sys.stdin.fileno()
        self.saved = termios.tcgetattr(self.fd)
        tty.setcbreak(self.fd)

    def read(self):
        return os.read(self.fd, 32)

    def close(self):
        import termios
        termios.tcsetattr(self.fd, termios.TCSADRAIN, self.saved)


def keys_available():
    """Standard input is a terminal and this process is in its foreground
    (a background job that changed the terminal mode would be stopped)."""
    try:
        return sys.stdin.isatty() and os.tcgetpgrp(sys.stdin.fileno()) == os.getpgrp()
    except OSError:
        return False


def use_screen(plain_flag):
    return not plain_flag and sys.stdout.isatty()

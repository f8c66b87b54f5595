"""The lines and words the programs and their peers exchange, and the rule
by which the substitute Bluetooth layer finds a device. Every test,
simulator, benchmark and demo check takes them from here.

Standard library only, so any Debian machine runs it with /usr/bin/python3.
"""

import os
import re

# --- Board protocol (TCP) -------------------------------------------------

BUTTON_WORD = b"BUTTON_PRESSED"  # 14 bytes, no line end
OUTPUTS = ("LED", "buzzer", "motor")
ALL_OFF = (0, 0, 0)
# One command line without its line feed.
COMMAND_RE = re.compile(rb"^LED@(-?\d+)@buzzer@(-?\d+)@motor@(-?\d+)$")
# Command lines as they come in a stream of bytes (each with its line feed).
COMMAND_STREAM_RE = re.compile(rb"LED@(-?\d+)@buzzer@(-?\d+)@motor@(-?\d+)\n")
GREETING_RE = re.compile(rb"^New connected! \(ip:([0-9.]+),fd:(\d+)\)$")


def command_line(led, buzzer, motor):
    """The command line for these levels, with its line feed."""
    return b"LED@%d@buzzer@%d@motor@%d\n" % (led, buzzer, motor)


ALL_OFF_LINE = command_line(*ALL_OFF)


def parse_command(line):
    """Levels (led, buzzer, motor) of a command line without its line feed,
    or None when the line is not a command line."""
    m = COMMAND_RE.match(line)
    if not m:
        return None
    return tuple(int(g) for g in m.groups())


def command_lines(data):
    """The command lines in a stream of bytes, as (led, buzzer, motor)."""
    return [tuple(int(x) for x in m.groups()) for m in COMMAND_STREAM_RE.finditer(data)]


# --- Clock line (RFCOMM) --------------------------------------------------

# One clock line without its line feed: decimal, no leading zeros.
CLOCK_RE = re.compile(rb"^(0|[1-9][0-9]?):(0|[1-9][0-9]?):(0|[1-9][0-9]?)$")
# Clock lines in a stream of bytes (each with its line feed).
CLOCK_STREAM_RE = re.compile(rb"(0|[1-9]\d?):(0|[1-9]\d?):(0|[1-9]\d?)\n")


def clock_line(h, m, s):
    """The clock line for this time of day, with its line feed."""
    return b"%d:%d:%d\n" % (h, m, s)


def parse_clock(line):
    """(h, m, s) of a clock line without its line feed, or None when it is
    malformed: hour 0-23, minute 0-59, second 0-60 (a leap second)."""
    m = CLOCK_RE.match(line)
    if not m:
        return None
    h, mi, s = (int(g) for g in m.groups())
    if h > 23 or mi > 59 or s > 60:
        return None
    return h, mi, s


# --- Bridge login (TCP) ---------------------------------------------------

def login_line(name, password):
    """What the bridge sends its server first: no line end."""
    return b"[%s:%s]" % (name.encode(), password.encode())


# --- Substitute Bluetooth layer -------------------------------------------

DEFAULT_DEVICE_ADDRESS = "00:11:22:33:44:55"
DEFAULT_BTSUB_DIR = "/tmp/btsub"
ADDRESS_RE = re.compile(r"^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$")


def btsub_path(address=DEFAULT_DEVICE_ADDRESS, channel=1, directory=None):
    """The Unix socket path on which the substitute layer looks for the
    device with this address and RFCOMM channel: ADDRESS-CHANNEL, the
    address in upper case, under BTSUB_DIR (default /tmp/btsub)."""
    if not ADDRESS_RE.match(address):
        raise ValueError("not a Bluetooth address: %r" % address)
    if directory is None:
        directory = os.environ.get("BTSUB_DIR") or DEFAULT_BTSUB_DIR
    return os.path.join(directory, "%s-%d" % (address.upper(), channel))

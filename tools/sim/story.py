"""Checks the wire records that demo.sh --auto (demo_auto.py) collected and
tells the story: alarm_story reads the board's and the clock device's
records, bridge_story the chat server's, the device's and the bridge's.

The board and clock records are the simulators' plain output with every
line received ("rx ...") and every write ("tx N bytes: ..."); these checks
read the bytes there, not the simulators' conclusions.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "proto"))
import protocol  # noqa: E402

LINE_RE = re.compile(r"^(\d\d:\d\d:\d\d\.\d{3}) (.*)$")
ALL_OFF = protocol.ALL_OFF_LINE.decode().rstrip("\n")
RINGING_RE = re.compile(r"^LED@[01]@buzzer@1@motor@[01]$")
GREETING_RE = re.compile(r"^New connected! \(ip:127\.0\.0\.1,fd:\d+\)$")


def records(path):
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = LINE_RE.match(line.rstrip("\n"))
            if m:
                out.append((m.group(1), m.group(2)))
    return out


def alarm_story(board, clock, board_status, server_clock_faked=False):
    """The ring, the button word and the acknowledgement, in this order, on
    the board's connection; and a clock device that got well-formed time.
    Returns (ok, text): the board's times are real time, the clock device's
    the server's clock (faked under --fast)."""
    rx = [(i, t, e[3:]) for i, (t, e) in enumerate(board) if e.startswith("rx ")]
    if not rx or not GREETING_RE.match(rx[0][2]):
        return False, "the board's first line is not the greeting"
    ring = next(((i, t, e) for i, t, e in rx if RINGING_RE.match(e)), None)
    if ring is None:
        return False, "no command line turned the buzzer on"
    press = next(((i, t) for i, (t, e) in enumerate(board)
                  if i > ring[0] and e.startswith("tx 14 bytes: BUTTON_PRESSED ")), None)
    if press is None:
        return False, "the board never sent the button word after the ring"
    after = [(t, e) for i, t, e in rx if i > press[0]]
    ack = next((after[k + 1][0] for k in range(len(after) - 1)
                if after[k][1] == ALL_OFF and after[k + 1][1] == ALL_OFF), None)
    if ack is None:
        return False, "no two all-off lines in a row after the button word: %s" % (
            ", ".join(e for _, e in after[:5]) or "nothing")
    if board_status != 0:
        return False, "board_sim ended with status %d" % board_status
    times = [e for _, e in clock if e.startswith("time ")]
    bad = [e for _, e in clock if e.startswith("MALFORMED")]
    if bad:
        return False, "the clock device got a malformed line: " + bad[0]
    if not times:
        return False, "the clock device got no time"
    server_clock = "faked by libfaketime" if server_clock_faked else "real time"
    return True, ("at the board (real time): ring %s (%s), button word %s, acknowledged %s; "
                  "the clock device got %d well-formed lines, last %s (alarm_server's clock, "
                  "%s)" % (ring[1], ring[2], press[1], ack, len(times), times[-1][5:],
                           server_clock))


def bridge_story(chat, device, bridge_out, bridge_status):
    """The login, a server line reaching the device and a device line
    reaching the server, and the bridge ending with status 0 once the
    device has gone. Returns (ok, text)."""
    if not any(e.startswith("demo logged in") for _, e in chat):
        return False, "the chat server saw no login from demo"
    if not any(e == "<- LED ON\\n" for _, e in device):
        return False, "the device did not get the server's line LED ON"
    if not any(e == "demo: temp 21" for _, e in chat):
        return False, "the chat server did not get the device's line temp 21"
    for text in ("connect ok\n", "SRV:LED ON\n", "ARD:temp 21\n"):
        if text not in bridge_out:
            return False, "bt_bridge did not print %r" % text
    if bridge_status != 0:
        return False, "bt_bridge ended with status %d" % bridge_status
    return True, "login, LED ON to the device, temp 21 to the server, bt_bridge ended with 0"



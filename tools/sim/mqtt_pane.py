#!/usr/bin/python3
"""The alarm as a home-automation hub sees it over MQTT: shows the state
topic live and sends commands with single keys:

  a  set the alarm two minutes ahead (PREFIX/alarm/set)
  k  acknowledge a ringing alarm (PREFIX/acknowledge)
  o  switch the alarm off
  q  quit

Uses mosquitto_sub and mosquitto_pub (Debian's mosquitto-clients). On a
terminal it keeps one view up to date in place; otherwise (or with --plain)
it prints one line per message.
"""

import argparse
import datetime
import json
import os
import select
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simlib  # noqa: E402

FIELDS = ("alarm", "days", "phase", "remaining", "next", "led", "buzzer", "motor", "board",
          "clock_device")


def two_minutes_ahead(now=None):
    now = now or datetime.datetime.now()
    return (now + datetime.timedelta(minutes=2)).strftime("%H:%M")


class Pane:
    def __init__(self, args):
        self.args = args
        self.state = None
        self.status = "?"
        self.received = 0
        self.events = []
        self.pending = b""
        base = ["-h", args.host, "-p", str(args.port)]
        self.pub_base = ["mosquitto_pub", *base, "-q", "1"]
        self.sub = subprocess.Popen(
            ["mosquitto_sub", *base, "-q", "1", "-F", "%t %p",
             "-t", f"{args.topic}/state", "-t", f"{args.topic}/status"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def event(self, text):
        self.events = (self.events + [f"{simlib.stamp()} {text}"])[-5:]

    def send(self, leaf, payload):
        r = subprocess.run(self.pub_base + ["-t", f"{self.args.topic}/{leaf}", "-m", payload],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10)
        self.event(f"sent {leaf} {payload}" + ("" if r.returncode == 0 else
                                                f" FAILED: {r.stdout.strip()}"))

    def key(self, k):
        if k == "a":
            self.send("alarm/set", two_minutes_ahead())
        elif k == "k":
            self.send("acknowledge", "PRESS")
        elif k == "o":
            self.send("alarm/set", "off")
        elif k == "q":
            return False
        return True

    def feed(self, data):
        self.pending += data
        lines = self.pending.split(b"\n")
        self.pending = lines.pop()
        for raw in lines:
            topic, _, payload = raw.decode("utf-8", "replace").partition(" ")
            self.received += 1
            if topic.endswith("/status"):
                self.status = payload
                self.event(f"status {payload}")
            elif topic.endswith("/state"):
                try:
                    new = json.loads(payload)
                except ValueError:
                    self.event(f"bad state: {payload[:40]}")
                    continue
                if self.state is None or new.get("phase") != self.state.get("phase"):
                    self.event(f"phase {new.get('phase')}")
                self.state = new
            else:
                self.event(raw.decode("utf-8", "replace")[:60])

    def view(self):
        s = simlib.Screen
        lines = [f"{s.BOLD}status: {self.status}{s.RESET}   broker {self.args.host}:"
                 f"{self.args.port}, topic {self.args.topic}/state", ""]
        if self.state is None:
            lines.append("(no state yet)")
        else:
            for f in FIELDS:
                value = self.state.get(f)
                colour = s.RED if f == "phase" and value == "ringing" else ""
                lines.append(f"  {f:<13}{colour}{json.dumps(value)}")
        lines += ["", f"{s.DIM}a: alarm two minutes ahead ({two_minutes_ahead()})   "
                      f"k: acknowledge   o: alarm off   q: quit", ""]
        return lines + self.events

    def plain_line(self):
        if self.state is None:
            return f"status {self.status}"
        return " ".join(f"{f}={json.dumps(self.state.get(f))}" for f in FIELDS)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=1883)
    p.add_argument("--topic", default="alarm_clock")
    p.add_argument("--plain", action="store_true", help="one line per message, no view")
    args = p.parse_args()
    simlib.exit_on_termination()
    pane = Pane(args)
    screen = simlib.Screen() if simlib.use_screen(args.plain) else None
    out = simlib.Plain()
    keys = simlib.Keys() if simlib.keys_available() else None
    try:
        while True:
            fds = [pane.sub.stdout] + ([keys.fd] if keys else [])
            ready, _, _ = select.select(fds, [], [], 1.0)
            if pane.sub.stdout in ready:
                data = os.read(pane.sub.stdout.fileno(), 65536)
                if not data:
                    out.line("mosquitto_sub ended: " + pane.pending.decode("utf-8", "replace"))
                    return 1
                pane.feed(data)
                if not screen:
                    out.line(pane.plain_line())
            if keys and keys.fd in ready:
                for k in keys.read().decode("latin-1"):
                    if not pane.key(k.lower()):
                        return 0
                    if not screen:
                        out.line(pane.events[-1] if pane.events else k)
            if screen:
                screen.draw(pane.view())
    except KeyboardInterrupt:
        return 130
    finally:
        if keys:
            keys.close()
        if screen:
            screen.close()
        pane.sub.kill()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The guest's half of the power-cut check, run by guest-powercut.service at
each boot. The server's state directory is on a disk that outlives the
resets; the host resets the machine at a random moment and judges.

Each boot: counts itself on the disk, checks the disk is mounted, the
service active, the state file whole (the server's start line names no part
of it that it refused), and prints what the server reports, reduced to what
the client set (the alarm list, and whether the alarm rings). Then, unless this is the last boot, a round:
an alarm set at the current minute, acknowledged once it rings, and changes
of the other alarms (random times and days, switched on and off) one after
another until the reset. Each change whose 200 has arrived is printed, with
what the state must be from then on, before the next is sent.

Console lines, for the host (tests/guest/powercut.py):
  powercut boot N          N-th boot on this disk
  powercut fail: WHY       a check of this boot failed
  powercut state JSON      what the server reports after the boot (none: it could not be asked)
  powercut round N         changes begin
  powercut send JSON       a change about to be sent, and the state it must make
  powercut ack JSON        a change acknowledged to the client, and the state it made
  powercut final           the last boot's checks are done; powering off"""

import json
import os
import random
import subprocess
import time
import urllib.error
import urllib.request

DISK = "/var/lib/private"
STATE_FILE = DISK + "/alarm-server/alarm.state"
BOOTS_FILE = DISK + "/powercut-boots"
API = "http://127.0.0.1:8080/api/"
UNIT = "alarm-server.service"


def say(line):
    print("powercut " + line, flush=True)


def fail(why):
    say("fail: " + why)


def cuts_wanted():
    with open("/proc/cmdline") as f:
        for word in f.read().split():
            if word.startswith("powercut.cuts="):
                return int(word.split("=", 1)[1])
    return 0


def count_boot():
    """This boot's number, kept on the disk (written and flushed before
    anything else happens, so a reset can't lose it)."""
    try:
        with open(BOOTS_FILE) as f:
            boots = int(f.read().strip() or 0)
    except FileNotFoundError:
        boots = 0
    boots += 1
    with open(BOOTS_FILE + ".new", "w") as f:
        f.write(f"{boots}\n")
        f.flush()
        os.fsync(f.fileno())
    os.rename(BOOTS_FILE + ".new", BOOTS_FILE)
    fd = os.open(DISK, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
    return boots


def request(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(API + path, data=data,
                                 headers={"Content-Type": "application/json"} if data else {})
    with urllib.request.urlopen(req, timeout=20) as answer:
        return json.loads(answer.read())


def reduced(state, ring=""):
    """What the client set, as the host compares it: the list, and whether
    the alarm rings. An acknowledged occurrence is quiet (its phase is
    acknowledged until its minute ends, idle after); one set at this minute
    and not acknowledged rings, after a restart too, for its ring time."""
    if ring == "":
        ring = "ringing" if state["phase"] in ("ringing", "snoozed") else "quiet"
    return {"alarms": state["alarms"], "ring": ring}


def wait_until(predicate, timeout, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def state_or_none():
    try:
        return request("state")
    except (OSError, urllib.error.URLError, ValueError):
        return None


def start_line_problems():
    """The server's lines of this boot that name a part of the state file it
    refused (its start line has one line for each)."""
    lines = subprocess.run(["journalctl", "-b", "--no-pager", "-o", "cat", "-u", UNIT],
                           capture_output=True, text=True).stdout.splitlines()
    return [line for line in lines
            if line.startswith("/var/lib/alarm-server/alarm.state") or "nothing taken from it" in line]


def file_problems():
    """The state file, read as the server's writer makes it: key=value lines,
    each ended."""
    try:
        with open(STATE_FILE, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    if not text:
        return ["alarm.state is empty"]
    if not text.endswith(b"\n"):
        return [f"alarm.state ends inside a line: {text[-40:]!r}"]
    bad = [line for line in text.decode(errors="replace").splitlines()
           if "=" not in line or not line.split("=", 1)[0]]
    return [f"alarm.state line {line!r} is no key=value" for line in bad]


def boot_checks():
    """The state after this boot, reduced; None when the server can't be asked."""
    if not os.path.ismount(DISK):
        fail(f"{DISK} is not mounted")
    active = wait_until(lambda: subprocess.run(["systemctl", "is-active", "--quiet", UNIT]).returncode == 0, 60)
    if not active:
        shown = subprocess.run(["systemctl", "status", "--no-pager", UNIT], capture_output=True, text=True)
        fail(f"{UNIT} not active: {shown.stdout[-600:]!r}")
        return None
    if not wait_until(state_or_none, 30):
        fail("GET /api/state gets no answer")
        return None
    # The main loop takes the kept decisions within its first pass.
    time.sleep(2)
    for problem in file_problems() + start_line_problems():
        fail(problem)
    state = state_or_none()
    if state is None:
        fail("GET /api/state gets no answer")
        return None
    return state


def random_alarm(rng, now):
    """An alarm at least six hours from now, so that it neither rings nor
    opens its window during a round."""
    minute = (now.tm_hour * 60 + now.tm_min + rng.randrange(6 * 60, 18 * 60)) % (24 * 60)
    days = rng.choice(["mon-sun", "mon-fri", "sat,sun", "tue", "mon,wed,fri", "thu-sat"])
    return f"{minute // 60:02d}:{minute % 60:02d}@{days}" + ("" if rng.random() < 0.6 else "/off")


def listed(parts):
    """The list as the state shows it, from the --alarm form sent."""
    alarms = []
    for part in parts:
        time_days, _, off = part.partition("/")
        at, _, days = time_days.partition("@")
        alarms.append({"time": at, "days": days, "on": off != "off"})
    return alarms


def change(path, value, expected):
    """One command; says what it must make before sending it (the host takes
    that state too, as the change in flight, should the power go before the
    answer) and what it made once answered."""
    say("send " + json.dumps(expected))
    answer = request(path, {} if value is None else {"value": value})
    made = reduced(answer, expected["ring"])
    if made["alarms"] != expected["alarms"]:
        fail(f"POST /api/{path} {value!r} answered the list {made['alarms']}, not {expected['alarms']}")
    say("ack " + json.dumps(made))
    return answer


def round_of_changes(rng, state):
    """Changes until the reset; each one acknowledged is printed before the next."""
    now = time.localtime()
    minute = f"{now.tm_hour:02d}:{now.tm_min:02d}"
    alarms = state["alarms"]
    ring = reduced(state)["ring"]
    if alarms:
        first = f"{alarms[0]['time']}@{alarms[0]['days']}"
    if ring != "ringing" and (not alarms or alarms[0]["time"] != minute or not alarms[0]["on"]):
        # An alarm at this minute rings at once; its acknowledgement must hold.
        # Not in a minute's last seconds, so that it is set within its minute.
        if now.tm_sec >= 55:
            time.sleep(61 - now.tm_sec)
            now = time.localtime()
            minute = f"{now.tm_hour:02d}:{now.tm_min:02d}"
        parts = [f"{minute}@mon-sun"] + [random_alarm(rng, now) for _ in range(rng.randrange(0, 4))]
        first = parts[0]
        # Whether it rings after a cut right now depends on whether it had
        # begun to: left open (null).
        alarms = change("alarms", " ".join(parts), {"alarms": listed(parts), "ring": None})["alarms"]
        if not wait_until(lambda: (state_or_none() or {}).get("phase") == "ringing", 15, 0.1):
            fail(f"the alarm set at {minute} does not ring")
            return
        ring = "ringing"
    if ring == "ringing":
        ring = "quiet"
        alarms = change("acknowledge", None, {"alarms": alarms, "ring": ring})["alarms"]
    while True:
        # The first alarm stays: the occurrence it acknowledged must stay quiet.
        parts = [first] + [random_alarm(rng, time.localtime()) for _ in range(rng.randrange(0, 4))]
        alarms = change("alarms", " ".join(parts), {"alarms": listed(parts), "ring": ring})["alarms"]
        if len(parts) > 1 and rng.random() < 0.3:
            # Alarm 2 switched on or off by its own command.
            switch = rng.choice(["on", "off"])
            expected = [dict(a) for a in alarms]
            expected[1]["on"] = switch == "on"
            alarms = change("alarm_2", switch, {"alarms": expected, "ring": ring})["alarms"]
        time.sleep(rng.uniform(0, 0.3))


def main():
    boot = count_boot()
    say(f"boot {boot}")
    state = boot_checks()
    say("state " + (json.dumps(reduced(state)) if state is not None else "none"))
    if boot > cuts_wanted():
        say("final")
        subprocess.run(["systemctl", "poweroff"])
        return
    if state is None:
        return
    say(f"round {boot}")
    try:
        round_of_changes(random.Random(os.urandom(8)), state)
    except Exception as e:  # noqa: BLE001 - said on the console; the host judges
        fail(f"the round stopped: {type(e).__name__}: {e}")


main()

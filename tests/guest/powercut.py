#!/usr/bin/env python3
"""Power cuts: boots the guest with its state disk, and at a random moment
while the guest changes and acknowledges alarms resets it (QMP
system_reset: no shutdown, the guest's unflushed page cache lost, the disk
image keeping what the guest flushed), CUTS times; then lets the last boot
check and power off.

The judge is here. The guest prints each change acknowledged to it with the
state that change makes (powercut_guest.py); after each boot it prints the
state the server reports. That state must be the one of the last change
acknowledged before the cut, or the one before it (the state seen after the
previous boot when the round acknowledged one change or none). The guest's
own failures (disk, service, state file) are counted here too.

Usage: powercut.py KERNEL_DIR INITRD DISK LOG [CUTS]; exits 0 when every
boot passed, 1 otherwise. Prints one line per boot and a summary."""

import json
import os
import queue
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

BOOT_WAIT = 300   # seconds from a reset to the state line, on a loaded machine
ROUND_CUT = (0.0, 6.0)  # the cut lands this long after the round's first line


def start_qemu(kernel_dir, initrd, disk, qmp_path, cuts):
    append = ("console=ttyS0 quiet panic=-1 softlockup_panic=1 rdinit=/sbin/init "
              f"systemd.show_status=error powercut.cuts={cuts}")
    # No -no-reboot: it would turn the reset into an exit. The disk keeps
    # QEMU's default cache mode: what the guest flushed is in the image.
    return subprocess.Popen(
        ["qemu-system-x86_64", "-machine", "q35,accel=tcg", "-smp", "2", "-m", "1536",
         "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio",
         "-kernel", os.path.join(kernel_dir, "vmlinux"), "-initrd", initrd, "-append", append,
         "-drive", f"file={disk},format=raw,if=virtio",
         "-qmp", f"unix:{qmp_path},server=on,wait=off"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


class Qmp:
    def __init__(self, path, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rw")
        json.loads(self.file.readline())  # the greeting
        self.command("qmp_capabilities")

    def command(self, name):
        self.file.write(json.dumps({"execute": name}) + "\n")
        self.file.flush()
        while True:
            answer = json.loads(self.file.readline())
            if "return" in answer or "error" in answer:
                return answer


def console_reader(process, log, lines):
    """Each console line, with when it arrived, into lines and the log."""
    for raw in process.stdout:
        text = raw.decode(errors="replace").replace("\r", "").rstrip("\n")
        log.write(text + "\n")
        log.flush()
        lines.put((time.monotonic(), text))
    lines.put((time.monotonic(), None))


def matches(observed, expected):
    """The same list, and the same ring unless the change leaves it open
    (ring null: an alarm set at the current minute, which may or may not
    have begun ringing when the power went)."""
    return observed["alarms"] == expected["alarms"] and expected["ring"] in (None, observed["ring"])


def sent(text, in_flight):
    """The change in flight after a console line: one sent, until answered."""
    match = re.search(r"powercut (send|ack) (\{.*\})$", text)
    if not match:
        return in_flight
    if match.group(1) == "ack":
        return None
    try:
        return json.loads(match.group(2))
    except ValueError:
        return in_flight  # cut short on the console


def judge(observed, before, acks, cut_at, in_flight=None):
    """None when observed is the state of the last change acknowledged
    (acks: (when, state)) or of the one before, or of the change sent after
    it and not yet answered (in_flight; the client never heard, either way is
    right); else why not, with which change it is and how long before the
    cut that one was acknowledged. Also says which it was."""
    states = ([before] + [state for _, state in acks])[-2:]
    if matches(observed, states[-1]):
        return None, "last"
    if len(states) == 2 and matches(observed, states[0]):
        return None, "one before"
    if in_flight is not None and matches(observed, in_flight):
        return None, "change in flight"
    found = [i for i, (_, state) in enumerate(acks) if matches(observed, state)]
    if found:
        i = found[-1]
        which = (f"it is the state of change {i + 1} of {len(acks)}, acknowledged "
                 f"{cut_at - acks[i][0]:.2f} s before the cut (the last {cut_at - acks[-1][0]:.2f} s before)")
    elif matches(observed, before):
        which = (f"it is the state before the round's {len(acks)} changes (the last acknowledged "
                 f"{cut_at - acks[-1][0]:.2f} s before the cut)")
    else:
        which = "it is the state of none of the round's changes"
    return (f"state {json.dumps(observed)} is neither the last acknowledged nor the one before: "
            f"{which}; the last acknowledged {json.dumps(states[-1])}"), ""


def main():
    kernel_dir, initrd, disk, log_path = sys.argv[1:5]
    cuts = int(sys.argv[5]) if len(sys.argv) > 5 else 20
    rng = random.Random()
    failures = []
    with tempfile.TemporaryDirectory() as tmp, open(log_path, "w") as log:
        qmp_path = os.path.join(tmp, "qmp")
        process = start_qemu(kernel_dir, initrd, disk, qmp_path, cuts)
        lines = queue.Queue()
        threading.Thread(target=console_reader, args=(process, log, lines), daemon=True).start()
        qmp = Qmp(qmp_path)

        def next_line(deadline):
            try:
                return lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                return None, None

        before = None   # the state accepted after the previous boot
        acks = []       # the changes acknowledged since
        in_flight = None  # the change sent after the last acknowledged
        boot_times, up_times, ack_counts = [], [], []
        outcomes = {"last": 0, "one before": 0, "change in flight": 0}
        reset_at = time.monotonic()
        for boot in range(1, cuts + 2):
            deadline = time.monotonic() + BOOT_WAIT
            observed, seen_boot, problems, gone = None, None, [], False
            # The round's acknowledgements end at the next boot's first line.
            while observed is None and not gone:
                at, text = next_line(deadline)
                if at is None:
                    break
                if text is None:
                    gone = True
                    break
                if seen_boot is None:
                    in_flight = sent(text, in_flight)
                    match = re.search(r"powercut ack (\{.*\})$", text)
                    if match:
                        try:
                            acks.append((at, json.loads(match.group(1))))
                        except ValueError:
                            pass  # cut short on the console: never seen whole
                    match = re.search(r"powercut boot (\d+)$", text)
                    if match:
                        seen_boot = int(match.group(1))
                        up_times.append(at - reset_at)
                    continue
                match = re.search(r"powercut fail: (.*)$", text)
                if match:
                    problems.append(match.group(1))
                match = re.search(r"powercut state (\{.*\}|none)$", text)
                if match:
                    # none: the server could not be asked (the fail lines say why).
                    observed = ({"alarms": None, "ring": None} if match.group(1) == "none"
                                else json.loads(match.group(1)))
                    boot_times.append(at - reset_at)
            if observed is None:
                why = ("QEMU ended" if gone else f"no state line within {BOOT_WAIT} s") + \
                      (f" (boot line: {seen_boot})" if seen_boot else " (no boot line)")
                failures.append(f"boot {boot}: {why}; " + "; ".join(problems))
                print(f"FAIL boot {boot}: {why}", flush=True)
                break
            if seen_boot != boot:
                problems.append(f"the guest counts boot {seen_boot}, the host {boot}")
            if boot > 1:
                why, which = judge(observed, before, acks, reset_at, in_flight)
                if why:
                    problems.append(why)
                if which:
                    outcomes[which] += 1
                ack_counts.append(len(acks))
            else:
                which = "first boot"
            verdict = "FAIL" if problems else "PASS"
            print(f"{verdict} boot {boot}: {len(acks)} changes acknowledged before the cut"
                  + (f", the state after it is the {which}" if which else "")
                  + f"; judged {boot_times[-1]:.1f} s after the reset"
                  + (": " + "; ".join(problems) if problems else ""), flush=True)
            if problems:
                failures.append(f"boot {boot}: " + "; ".join(problems))
            before, acks, in_flight = observed, [], None
            if boot == cuts + 1:
                break
            # The cut, at a random moment of the round.
            deadline = time.monotonic() + 60
            while True:
                at, text = next_line(deadline)
                if at is None or text is None:
                    failures.append(f"boot {boot}: the round never began")
                    break
                if re.search(r"powercut fail: (.*)$", text):
                    failures.append(f"boot {boot}: {text}")
                if re.search(r"powercut round \d+$", text):
                    break
            if at is None or text is None:
                break
            cut_at = time.monotonic() + rng.uniform(*ROUND_CUT)
            while True:
                at, text = next_line(cut_at)
                if at is None:
                    break
                in_flight = sent(text or "", in_flight)
                match = re.search(r"powercut ack (\{.*\})$", text or "")
                if match:
                    try:
                        acks.append((at, json.loads(match.group(1))))
                    except ValueError:
                        pass
                if re.search(r"powercut fail: (.*)$", text or ""):
                    failures.append(f"boot {boot}: {text}")
            qmp.command("system_reset")
            reset_at = time.monotonic()
        if boot != cuts + 1 or observed is None:
            qmp.command("quit")  # ended early: a failure is said already
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            failures.append("the last boot did not power off")
            qmp.command("quit")
            process.wait(timeout=30)
    if boot_times:
        later, up = boot_times[1:] or boot_times, up_times[1:] or up_times

        def span(times):
            return f"{min(times):.1f} to {max(times):.1f} s (mean {sum(times) / len(times):.1f})"
        print(f"powercut: {len(boot_times) - 1} cuts; after a reset the checks begin in {span(up)}, "
              f"the state is judged in {span(later)}; "
              f"{sum(ack_counts)} changes acknowledged in all; the state after the cut was the last "
              f"acknowledged {outcomes['last']} times, the one before {outcomes['one before']} "
              f"(the last acknowledged was not yet on the disk), the change in flight "
              f"{outcomes['change in flight']} (on the disk, not yet answered)", flush=True)
    for failure in failures:
        print(f"FAIL {failure}", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

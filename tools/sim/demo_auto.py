#!/usr/bin/python3
"""The stories of ./demo.sh --auto, run without a view on the shared test
harness, and checked on the wire records (story.py).

  demo_auto.py alarm  --work DIR --server PATH --btsub LIB [--faketime LIB] [--fast]
                      --device-socket PATH
  demo_auto.py bridge --work DIR --bridge PATH --btsub LIB --device-socket PATH
  demo_auto.py port   prints a free loopback TCP port

Each program's output goes to WORKDIR/NAME.log. Exit status 0 when the whole
story is on the wire, 1 (with the reason and the logs' last lines) when not.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "blackbox"))

from harness import PASSWORD, PYTHON, Program, free_port, wait_until  # noqa: E402
import story  # noqa: E402


class Demo:
    """The programs of one story, each with its output in WORKDIR/NAME.log."""

    def __init__(self, work):
        self.work = work
        self.programs = []

    def log(self, name):
        return os.path.join(self.work, name + ".log")

    def start(self, name, argv, env=None, preload=(), stdin_text=None):
        stdin = subprocess.DEVNULL
        if stdin_text is not None:
            path = os.path.join(self.work, name + ".in")
            with open(path, "w") as f:
                f.write(stdin_text)
            stdin = open(path, "rb")
        with open(self.log(name), "wb") as out:
            program = Program(argv, env=env, preload=preload, stdin=stdin, stdout=out,
                              stderr=subprocess.STDOUT, emulate=False,
                              stop_signal=signal.SIGTERM)
        if stdin is not subprocess.DEVNULL:
            stdin.close()
        self.programs.append(program)
        return program

    def run(self, name, argv, env=None, preload=(), timeout=None):
        """Runs a program to its end; its exit status (124 after the timeout)."""
        program = self.start(name, argv, env, preload)
        try:
            return program.wait(timeout)
        except subprocess.TimeoutExpired:
            return 124

    def stop(self):
        for program in reversed(self.programs):
            program.stop()

    def show_logs(self):
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".log"):
                print("----- " + name)
                with open(os.path.join(self.work, name), errors="replace") as f:
                    print("".join(f.readlines()[-40:]), end="")


def wait_for_file(path):
    if not wait_until(lambda: os.path.exists(path), 5, interval=0.05):
        raise SystemExit("demo: %s did not appear" % path)


def sim(name):
    return [PYTHON, os.path.join(HERE, name)]


def alarm(args, demo):
    port = free_port()
    print("alarm story: alarm_server on port %d, simulated board and clock device" % port)
    env, preload = {}, [args.btsub]
    faked = bool(args.fast and args.faketime)
    if faked:
        start = time.strftime("%Y-%m-%d %H:%M:50")
        env = {"FAKETIME": "@" + start, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        preload.append(args.faketime)
        print("alarm_server's clock starts at %s (libfaketime); the board's times are real" % start)
    elif args.fast:
        print("demo: libfaketime is missing; the alarm rings on the real clock (up to a minute)")
    demo.start("clock", sim("clock_sim.py") + ["--plain", "--path", args.device_socket])
    wait_for_file(args.device_socket)
    demo.start("server", [args.server, str(port)], env, preload)
    status = demo.run("board", sim("board_sim.py") + [
        str(port), "--plain", "--verbose", "--press-on-buzzer", "--exit-after-ack",
        "--timeout", "75", "--connect-wait", "5"])
    time.sleep(1.5)  # a few more clock lines after the acknowledgement
    return story.alarm_story(story.records(demo.log("board")), story.records(demo.log("clock")),
                             status, server_clock_faked=faked)


def bridge(args, demo):
    port = free_port()
    print("bridge story: bt_bridge between the chat server on port %d and the simulated device"
          % port)
    ready = os.path.join(args.work, "chat.ready")
    demo.start("chat", sim("chat_server.py") + [str(port), "--password", PASSWORD,
                                                 "--exit-when-empty", "--ready-file", ready],
               stdin_text="LED ON\n")
    demo.start("device", sim("device_sim.py") + ["--path", args.device_socket, "--close-on-eof",
                                                  "--linger", "1.5", "--once"],
               stdin_text="temp 21\n")
    wait_for_file(ready)
    wait_for_file(args.device_socket)
    status = demo.run("bridge", [args.bridge, "127.0.0.1", str(port), "demo"],
                      {"BT_BRIDGE_PASSWORD": PASSWORD}, [args.btsub], timeout=20)
    time.sleep(0.5)
    with open(demo.log("bridge"), encoding="utf-8", errors="replace") as f:
        bridge_out = f.read()
    return story.bridge_story(story.records(demo.log("chat")), story.records(demo.log("device")),
                              bridge_out, status)


def main(argv):
    p = argparse.ArgumentParser(prog="demo_auto.py", description=__doc__.split("\n")[0])
    p.add_argument("story", choices=("alarm", "bridge", "port"))
    p.add_argument("--work")
    p.add_argument("--server")
    p.add_argument("--bridge")
    p.add_argument("--btsub")
    p.add_argument("--faketime", default="")
    p.add_argument("--fast", action="store_true")
    p.add_argument("--device-socket")
    args = p.parse_args(argv)
    if args.story == "port":
        print(free_port())
        return 0
    demo = Demo(args.work)
    try:
        ok, text = (alarm if args.story == "alarm" else bridge)(args, demo)
    finally:
        demo.stop()
    print("%s: %s" % ("PASS" if ok else "FAIL", text))
    if not ok:
        demo.show_logs()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The interactive demo for real: ./demo.sh runs in a tmux session of its
own, the test reads the screen with capture-pane and types like a person
(one key for the button, Ctrl-C to end)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simtest import BUILD, ROOT, wait_until  # noqa: E402


class TmuxTest(unittest.TestCase):
    """A tmux server of the test's own (its socket name in self.socket):
    commands to it, what its first pane shows, and the end of a demo run in it."""

    def tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              capture_output=True, text=True, check=check)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0", check=False).stdout

    def ends_everything(self, work, pids, exit_wait=10, stop_wait=3):
        """Ctrl-C ends the demo, every process it started and its tmux server."""
        inner = read(work + "/tmux-socket").strip()
        self.tmux("send-keys", "-t", "0", "C-c")
        self.assertTrue(wait_until(lambda: "DEMO-EXIT=" in self.screen(), exit_wait, 0.2),
                        self.screen())
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in pids), stop_wait),
                        [p for p in pids if alive(p)])
        self.assertFalse(os.path.exists(work), "the demo left its directory")
        gone = subprocess.run(["tmux", "-L", inner, "has-session"], capture_output=True)
        self.assertNotEqual(gone.returncode, 0, "the demo's tmux server is still up")


class DemoViewTest(TmuxTest):
    def run_demo(self, width, height, mode="alarm --fast", inside_tmux=False):
        """The demo in a terminal of a tmux of the test's own; with inside_tmux
        the demo sees that it runs inside that tmux (TMUX is set)."""
        self.socket = "demo-view-test-%d-%s" % (os.getpid(), self.id().split(".")[-1])
        command = "%s %s --no-setup --build-dir %s; echo DEMO-EXIT=$?; sleep 60" % (
            os.path.join(ROOT, "demo.sh"), mode, BUILD)
        if not inside_tmux:
            command = "unset TMUX; " + command
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-x", str(width), "-y", str(height), command], check=True)
        self.addCleanup(self.tmux, "kill-server", check=False)

    def check_story(self, width, height):
        self.run_demo(width, height)
        # the alarm window opens at once, the buzzer comes on at the alarm minute
        self.assertTrue(wait_until(lambda: "RINGING!" in self.screen(), 75, 0.2), self.screen())
        s = self.screen()
        for pattern in (r"LED\s+ON\s+since \d\d:\d\d:\d\d", r"buzzer\s+ON\s+since",
                        r"motor\s+ON\s+since", r"\d\d:\d\d:\d\d\s+received \d+:\d+:\d+\\n",
                        r"connected since \d\d:\d\d:\d\d \(connection 1\)",
                        r"all \d+ clock lines well formed"):
            self.assertRegex(s, pattern)
        work = re.search(r"/tmp/alarm-demo\.\w+", s).group(0)
        pids = [int(read(f)) for f in glob.glob(work + "/pids/*")]
        self.assertEqual(len(pids), 3, pids)
        inner = read(work + "/tmux-socket").strip()

        def server_log():  # the server's pane with its wrapped lines joined
            return subprocess.run(["tmux", "-L", inner, "capture-pane", "-p", "-J", "-S", "-",
                                   "-t", "%0"], capture_output=True, text=True).stdout
        self.assertRegex(server_log(), r"New connected! \(ip:127\.0\.0\.1,fd:\d+\)")
        self.assertIn("msg:LED@1@buzzer@1@motor@1", server_log())

        self.tmux("send-keys", "-t", "0", "Space")
        self.assertTrue(wait_until(lambda: "acknowledged at" in self.screen(), 5, 0.2),
                        self.screen())
        s = self.screen()
        for name in ("LED", "buzzer", "motor"):
            self.assertRegex(s, name + r"\s+off\s+since")
        # the acknowledgement as the server logged it: all off, then a pass in the window
        ack = re.compile(r"LED@0@buzzer@0@motor@0\s+0, [01]\s+LED@0@buzzer@0@motor@0")
        self.assertTrue(wait_until(lambda: ack.search(server_log()), 3, 0.2), server_log())

        self.ends_everything(work, pids)

    def test_bridge_view_carries_typed_lines_both_ways(self):
        self.run_demo(100, 40, "bridge")
        self.assertTrue(wait_until(lambda: "demo logged in" in self.screen(), 10, 0.2),
                        self.screen())
        work = re.search(r"/tmp/alarm-demo\.\w+", self.screen()).group(0)
        pids = [int(read(f)) for f in glob.glob(work + "/pids/*")]
        self.assertEqual(len(pids), 3, pids)
        # the device pane has the keyboard first
        self.tmux("send-keys", "-t", "0", "temp 21", "Enter")
        self.assertTrue(wait_until(lambda: "demo: temp 21" in self.screen(), 5, 0.2),
                        self.screen())
        self.assertIn("ARD:temp 21", self.screen())
        inner = read(work + "/tmux-socket").strip()

        def inner_tmux(*args):
            return subprocess.run(["tmux", "-L", inner] + list(args),
                                  capture_output=True, text=True).stdout.strip()
        # One move at a time, each seen done before the next: keys that reach
        # tmux in one read count as a paste, and a pasted Ctrl-b goes to the
        # pane as text (this happened on a loaded machine).
        for title in ("bt_bridge", "chat server"):  # up to the chat server's pane
            self.tmux("send-keys", "-t", "0", "C-b", "Up")
            self.assertTrue(wait_until(lambda: inner_tmux(
                "display-message", "-p", "#{pane_title}").startswith(title), 5, 0.05),
                self.screen())
        self.tmux("send-keys", "-t", "0", "LED ON", "Enter")
        self.assertTrue(wait_until(lambda: "<- LED ON\\n" in self.screen(), 5, 0.2),
                        self.screen())
        self.assertIn("SRV:LED ON", self.screen())
        # The status bar speaks of the pane that has the keyboard.
        status = self.screen().rstrip("\n").split("\n")[-1]
        self.assertIn("chat server pane", status)
        self.assertNotIn("device pane", status)
        for title in ("bt_bridge", "serial device"):  # down to the device's pane
            self.tmux("send-keys", "-t", "0", "C-b", "Down")
            self.assertTrue(wait_until(lambda: inner_tmux(
                "display-message", "-p", "#{pane_title}").startswith(title), 5, 0.05),
                self.screen())
        self.assertTrue(wait_until(lambda: "device pane" in self.screen().rstrip("\n")
                                   .split("\n")[-1], 5, 0.1), self.screen())
        # Ctrl-D in the device pane ends the relay; the bridge offers its restart,
        # and what is typed afterwards reaches the server once it is back.
        self.tmux("send-keys", "-t", "0", "C-d")
        self.assertTrue(wait_until(lambda: "bt_bridge ended (status 0)" in self.screen(), 10,
                                   0.2), self.screen())
        self.tmux("send-keys", "-t", "0", "temp 22", "Enter")
        # Seen typed before the pane move, or both may come as one paste.
        self.assertTrue(wait_until(lambda: "temp 22" in self.screen(), 10, 0.1), self.screen())
        self.tmux("send-keys", "-t", "0", "C-b", "Up")
        self.assertTrue(wait_until(lambda: inner_tmux(
            "display-message", "-p", "#{pane_title}").startswith("bt_bridge"), 10, 0.05),
            self.screen())
        self.tmux("send-keys", "-t", "0", "Enter")
        self.assertTrue(wait_until(lambda: "demo: temp 22" in self.screen(), 10, 0.2),
                        self.screen())
        pids = [int(read(f)) for f in glob.glob(work + "/pids/*")]
        self.ends_everything(work, pids)

    def test_inside_tmux_the_view_is_a_session_of_that_tmux(self):
        self.run_demo(100, 40, "alarm --fast", inside_tmux=True)
        sessions = lambda: self.tmux("list-sessions", "-F", "#{session_name}",
                                     check=False).stdout.split()
        self.assertTrue(wait_until(lambda: any(n.startswith("alarm-demo-") for n in sessions()),
                                   10, 0.2), self.screen())
        demo = next(n for n in sessions() if n.startswith("alarm-demo-"))
        view = lambda: self.tmux("capture-pane", "-p", "-t", demo, check=False).stdout
        self.assertTrue(wait_until(lambda: "RINGING!" in view(), 75, 0.2), view())
        # Its own tmux server would be named after the demo's session (the
        # demo's process id); another demo on the machine has another name.
        nested = subprocess.run(["pgrep", "-f", "tmux -L %s( |$)" % demo], capture_output=True)
        self.assertNotEqual(nested.returncode, 0, "a tmux inside tmux")
        self.tmux("send-keys", "-t", demo, "C-c")
        self.assertTrue(wait_until(lambda: "DEMO-EXIT=" in self.screen(), 10, 0.2), self.screen())
        self.assertNotIn(demo, sessions())

    def test_stacked_view(self):
        self.check_story(100, 40)

    def test_side_by_side_view_on_a_small_terminal(self):
        self.check_story(80, 24)


class DemoWithoutTerminalTest(unittest.TestCase):
    def test_says_so_before_installing_or_building(self):
        # A build folder of its own: a demo that went on to build would fill it.
        build = tempfile.mkdtemp(prefix="demo-no-terminal-")
        self.addCleanup(shutil.rmtree, build, True)
        for mode in ("alarm", "bridge"):
            with self.subTest(mode=mode):
                try:
                    done = subprocess.run([os.path.join(ROOT, "demo.sh"), mode, "--build-dir",
                                           build], stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, timeout=30)
                except subprocess.TimeoutExpired as e:
                    self.fail(f"still running after 30 s: {e.stdout!r}")
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertIn("the view needs a terminal", done.stderr)
                self.assertEqual(os.listdir(build), [])


def read(path):
    with open(path) as f:
        return f.read()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # a zombie has ended too
    with open("/proc/%d/stat" % pid) as f:
        return f.read().split(") ")[-1][0] != "Z"


if __name__ == "__main__":
    if shutil.which("tmux") is None:
        print("tmux is missing: the demo view can't be tested (tools/install-deps.sh)")
        sys.exit(77)
    unittest.main()

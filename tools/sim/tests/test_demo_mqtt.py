"""./demo.sh --mqtt for real: a local broker, the MQTT pane with the state
topic live, its key that sets the alarm two minutes ahead, and Ctrl-C that
ends everything (the broker too)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from simtest import BUILD, ROOT, wait_until  # noqa: E402
from test_demo_view import TmuxTest, read  # noqa: E402


class DemoMqttTest(TmuxTest):
    def test_state_pane_and_the_set_key(self):
        if shutil.which("mosquitto") is None and not os.path.exists("/usr/sbin/mosquitto"):
            self.skipTest("mosquitto is not installed")
        self.socket = "demo-mqtt-test-%d" % os.getpid()
        # TMUX unset: the demo opens its own view in the test's terminal.
        command = "unset TMUX; %s --mqtt --no-setup --build-dir %s; echo DEMO-EXIT=$?; sleep 60" % (
            os.path.join(ROOT, "demo.sh"), BUILD)
        env = dict(os.environ)
        env.pop("TMUX", None)
        subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", "new-session", "-d",
                        "-x", "100", "-y", "64", command], check=True, env=env)
        self.addCleanup(self.tmux, "kill-server", check=False)

        online = re.compile(r"status: online[\s\S]*board\s+true[\s\S]*clock_device\s+true")
        self.assertTrue(wait_until(lambda: online.search(self.screen()), 60, 0.2), self.screen())
        work = re.search(r"/tmp/alarm-demo\.\w+", self.screen()).group(0)
        pids = [int(read(f)) for f in glob.glob(work + "/pids/*")]
        self.assertEqual(len(pids), 5, pids)  # server, board, clock, broker, MQTT pane

        # Each pane that names keys says whether they are its own: the MQTT pane
        # has the keyboard, the board pane must be clicked first.
        inner = read(work + "/tmux-socket").strip()
        panes = subprocess.run(["tmux", "-L", inner, "list-panes", "-F",
                                "#{pane_active} #{pane_title}"],
                               capture_output=True, text=True).stdout.splitlines()
        active = [t[2:] for t in panes if t.startswith("1 ")]
        self.assertEqual(len(active), 1, panes)
        self.assertRegex(active[0], r"^MQTT state .*keys here: a .*k .*o ")
        for title in (t[2:] for t in panes if t.startswith("0 ") and "key" in t):
            self.assertIn("click this pane", title)

        self.tmux("send-keys", "-t", "0", "a")  # the MQTT pane has the keyboard
        set_line = re.compile(r"sent alarm/set (\d\d:\d\d)")
        self.assertTrue(wait_until(lambda: set_line.search(self.screen()), 20, 0.2),
                        self.screen())
        alarm = set_line.search(self.screen()).group(1)
        shown = re.compile(r'alarm\s+"%s"[\s\S]*phase\s+"window"' % alarm)
        self.assertTrue(wait_until(lambda: shown.search(self.screen()), 20, 0.2), self.screen())
        # The board: its window is open.
        self.assertTrue(wait_until(lambda: re.search(r"LED\s+ON\s+since", self.screen()), 20, 0.2),
                        self.screen())

        self.ends_everything(work, pids, exit_wait=15, stop_wait=5)


if __name__ == "__main__":
    if shutil.which("tmux") is None:
        print("tmux is missing: the demo view can't be tested (tools/install-deps.sh)")
        sys.exit(77)
    unittest.main()

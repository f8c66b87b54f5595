"""alarm_server --http with a state directory: a command is answered once the
state file holds it, a write that fails is answered as an error, and SIGTERM
right after a command loses nothing."""

import os
import signal
import threading

from harness import faketime_env, kept_state
from httplib import LONG, HttpFixture, post, state
from test_daily import MONDAY, at


class KeptHttp(HttpFixture):
    def setUp(self):
        super().setUp()
        self.state_dir = os.path.join(self.dir, "state")
        os.mkdir(self.state_dir)

    def kept(self):
        return kept_state(self.state_dir)

    def start(self, epoch, alarm="--alarm=06:45"):
        return self.start_http([alarm, f"--state-dir={self.state_dir}"],
                               faketime=faketime_env(epoch))

    def restart(self, epoch):
        self.board.close()
        self.clock.close()
        self.start(epoch)

    def test_a_confirmed_command_is_in_the_file_already(self):
        self.start(at(MONDAY, 5, 0))
        # (command, value, what the file holds the moment the answer comes)
        rows = [
            ("alarm", "06:50", "alarms=06:50@mon-sun"),
            ("alarms", "06:10 07:20@sat", "alarms=06:10@mon-sun 07:20@sat"),
            ("skip", "ON", "skip="),
            ("alarm_2", "off", "alarms=06:10@mon-sun 07:20@sat/off"),
        ]
        for command, value, held in rows:
            with self.subTest(command=command, value=value):
                reply = post(self.http_port, command, value)
                self.assertEqual(reply.status, 200, reply)
                self.assertIn(held, self.kept())

    def test_an_acknowledgement_is_in_the_file_when_answered(self):
        self.start(at(MONDAY, 6, 44, 58))
        self.assertTrue(self.server.stdout.wait_for(b"alarm ringing (06:45)\n", LONG))
        reply = post(self.http_port, "acknowledge")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json()["phase"], "acknowledged", reply.json())
        self.assertIn("acknowledged", self.kept())
        self.assertIn(" acknowledged http", self.kept())

    def test_a_write_that_fails_is_answered_as_an_error(self):
        # A directory where the file should be: every rename over it fails.
        os.mkdir(os.path.join(self.state_dir, "alarm.state"))
        self.start(at(MONDAY, 5, 0))
        reply = post(self.http_port, "alarm", "07:00")
        self.assertEqual(reply.status, 500, reply)
        self.assertIn("not kept across restarts", reply.json()["error"])
        self.assertIn("state not kept across restarts", self.server.stdout.text())
        # Applied all the same, and said so again for the next command.
        self.assertEqual(state(self.http_port)["alarm"], "07:00")
        self.assertEqual(post(self.http_port, "alarm", "07:05").status, 500)

    def test_sigterm_right_after_a_command_loses_nothing(self):
        self.start(at(MONDAY, 5, 0))
        # The answer is not awaited: the signal follows the command's log line.
        threading.Thread(target=lambda: post(self.http_port, "alarm", "07:10"),
                         daemon=True).start()
        self.assertTrue(self.server.stdout.wait_for(b"alarm set to 07:10 from HTTP\n", LONG))
        self.server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(LONG), -signal.SIGTERM)
        self.assertIn("alarms=07:10@mon-sun", self.kept())
        self.restart(at(MONDAY, 5, 1))
        self.assertEqual(state(self.http_port)["alarm"], "07:10")

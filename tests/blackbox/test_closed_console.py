"""Programs started with standard input, output and error closed: the
first sockets must not take descriptors 0 to 2, or the console lines would
go to the peers. Each peer gets exactly its own protocol."""

import os
import re
import subprocess
import unittest

from harness import (ALARM_SERVER, BT_BRIDGE, BTSUB_LIB, EMULATOR, PASSWORD, ProgramTest,
                     TcpClient, TcpServer, child_env, command_lines, free_port, wait_until)
from test_faults import fresh_row

CLOCK_LINE = re.compile(rb"^\d{1,2}:\d{1,2}:\d{1,2}$")


class ClosedConsole(ProgramTest):
    def spawn(self, argv, closed, env):
        """Starts argv with the descriptors in `closed` closed."""
        full_env = child_env(dict(env, BTSUB_DIR=self.btsub_dir), [BTSUB_LIB])
        proc = subprocess.Popen(EMULATOR + argv, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=full_env,
                                preexec_fn=lambda: [os.close(fd) for fd in closed])
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    def connect(self, port):
        def attempt():
            try:
                return self.track(TcpClient(port))
            except ConnectionRefusedError:
                return None
        board = wait_until(attempt, 10, interval=0.05)
        self.assertIsNotNone(board, "the server never listened")
        return board

    def test_server(self):
        for closed in ((0, 1, 2), (1,), (0, 1)):
            with self.subTest(closed=closed), fresh_row(self):
                clock = self.device()
                port = free_port()
                proc = self.spawn([ALARM_SERVER, str(port)], closed, {"TZ": "UTC"})
                board = self.connect(port)
                conn = clock.wait_connection(timeout=10)
                self.assertIsNotNone(conn, "the clock device was never connected")
                self.assertTrue(wait_until(lambda: len(command_lines(board.received.data)) >= 3
                                           and conn[1].data.count(b"\n") >= 3, 10))
                data = board.received.data
                greeting_end = data.index(b"\n") + 1
                self.assertRegex(data[:greeting_end],
                                 rb"^New connected! \(ip:127\.0\.0\.1,fd:\d+\)\n$")
                rest = data[greeting_end:]
                rest = rest[:len(rest) - len(rest) % 23]
                self.assertEqual(len(command_lines(rest)) * 23, len(rest), data[:300])
                for line in conn[1].data.split(b"\n")[:-1]:
                    self.assertRegex(line, CLOCK_LINE)
                self.assertIsNone(proc.poll())

    def test_bridge(self):
        for closed in ((0, 1, 2), (1,)):
            with self.subTest(closed=closed), fresh_row(self):
                srv = self.track(TcpServer())
                dev = self.device()
                proc = self.spawn([BT_BRIDGE, "127.0.0.1", str(srv.port), "hall"], closed,
                                  {"BT_BRIDGE_PASSWORD": PASSWORD})
                server_conn = srv.wait_connection(timeout=10)
                self.assertIsNotNone(server_conn)
                dev_conn = dev.wait_connection(timeout=10)
                self.assertIsNotNone(dev_conn)
                server_conn[0].sendall(b"LED ON\n")
                self.assertTrue(dev_conn[1].wait_for(b"LED ON\n", timeout=10))
                dev_conn[0].sendall(b"alarm ack\n")
                self.assertTrue(server_conn[1].wait_for(b"alarm ack\n", timeout=10))
                self.assertEqual(server_conn[1].data, b"[hall:ABCDEF]alarm ack\n")
                self.assertEqual(dev_conn[1].data, b"LED ON\n")
                self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()

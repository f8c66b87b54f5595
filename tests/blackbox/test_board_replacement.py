"""The board place is freed when the board is really gone: a port probe, a
board that reboots or vanishes is followed by the next client, greeted as
the first and served with the same alarm state. A half-closed board is not
gone. A press sent long before the alarm window does not silence it."""

import ctypes
import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from harness import EMULATOR, BUTTON_WORD, TcpClient, hang_up, command_lines, faketime_env, wait_until
from longrun import RATE
from test_daily import MONDAY, RING, WAIT, DailyFixture, at
from test_faults import ServerFixture, fresh_row

GONE = b"board disconnected; the clock feed goes on\n"
ACKNOWLEDGED = b"alarm acknowledged by the board's button word (ip:127.0.0.1)\n"
HALF_CLOSED = b"board stopped sending; its button can no longer arrive\n"
GREETING = re.compile(rb"New connected! \(ip:127\.0\.0\.1,fd:(\d+)\)\n")
GREETING_TEXT = re.compile(GREETING.pattern.decode())
OFF = (0, 0, 0)
REPLACED = re.compile(r"board replaced: nothing acknowledged for \d+ ms while a client waits\n")
CLONE_NEWNET = 0x40000000


def reset(board):
    """The board's connection reset, as by a reboot or a network that drops it."""
    board.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    board.sock.close()


def ringing(line):
    """A command line of the alarm phase before the acknowledgement: the LED
    on (the buzzer and the motor too from the alarm minute)."""
    return line in ((1, 0, 0), (1, 1, 1))


def enter_private_network(test):
    """Moves the test's thread into a network namespace of its own, with its
    loopback up, until the test ends: the programs it starts and the sockets
    it makes live there, so a packet filter can make a peer vanish without
    touching the machine's network. Skips where that is not allowed."""
    if shutil.which("nft") is None:
        test.skipTest("nft is not installed (tools/install-deps.sh --tests)")
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    test.addCleanup(os.close, own)
    if libc.unshare(CLONE_NEWNET) != 0:
        test.skipTest(f"no network namespace here: {os.strerror(ctypes.get_errno())}")
    test.addCleanup(libc.setns, own, CLONE_NEWNET)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def drop_packets_to(port):
    """Packets to this local TCP port are lost from now on (private network)."""
    rules = ("table inet vanish {\n chain input {\n  type filter hook input priority 0;\n"
             f"  tcp dport {port} drop\n }}\n}}\n")
    subprocess.run(["nft", "-f", "-"], check=True, input=rules.encode())


class Replacement(ServerFixture):
    def greeted(self, board, timeout=10):
        """The descriptor in the greeting that `board` received first, once
        the server's log shows the same line."""
        self.assertTrue(board.received.wait_for(GREETING_TEXT, timeout=timeout),
                        self.server.stdout.text()[-500:])
        data = board.received.data
        match = GREETING.match(data)
        self.assertIsNotNone(match, data[:100])
        self.assertIn(match.group(0), self.server.stdout.data)
        return int(match.group(1))

    def assertServed(self, board, at_least=3):
        self.assertTrue(wait_until(lambda: len(command_lines(board.received.data)) >= at_least, 10),
                        board.received.data)
        data = board.received.data
        rest = data[data.index(b"\n") + 1:]
        rest = rest[:len(rest) - len(rest) % 23]
        self.assertEqual(len(command_lines(rest)) * 23, len(rest), data[:200])

    def test_port_probe_before_the_board(self):
        def probe_then_board():
            probe = socket.create_connection(("127.0.0.1", self.port))
            probe.close()  # as a port scan or a health check does
            return self.connect_board(self.port)
        self.start(board=probe_then_board)
        fd = self.greeted(self.board)
        self.assertServed(self.board)
        out = self.server.stdout.data
        self.assertEqual(out.count(GONE), 1)
        self.assertEqual(len(GREETING.findall(out)), 2)
        self.assertEqual(int(GREETING.findall(out)[-1]), fd)
        self.assertEqual(self.server.stderr.data, b"")

    def test_board_reboots(self):
        # The alarm rings from the start; the first board leaves while it
        # rings or after pressing its button: the next one finds the same
        # state, and a press from it is recognised.
        def close(board):
            board.close()
        rows = [("closes while ringing", close, False), ("resets while ringing", reset, False),
                ("closes after its press", close, True)]
        for what, leave, pressed in rows:
            with self.subTest(what), fresh_row(self):
                self.start()
                self.greeted(self.board)
                self.assertTrue(self.board.received.wait_for(b"LED@1@"))
                if pressed:
                    self.board.send(b"BUTTON_PRESSED")
                    self.assertTrue(wait_until(
                        lambda: OFF in command_lines(self.board.received.data), 5))
                leave(self.board)
                self.assertTrue(self.server.stdout.wait_for(GONE, timeout=10))
                second = self.track(TcpClient(self.port))
                self.greeted(second)
                self.assertServed(second)
                lines = command_lines(second.received.data)
                if pressed:
                    self.assertEqual(set(lines), {OFF}, lines)
                else:
                    self.assertTrue(all(ringing(l) for l in lines), lines)
                    second.send(b"BUTTON_PRESSED")
                    self.assertTrue(wait_until(
                        lambda: command_lines(second.received.data).count(OFF) >= 2, 5),
                        "the new board's press was not recognised")
                self.assertEqual(self.server.stdout.data.count(GONE), 1)
                self.assertTrue(self.server.running())

    def test_press_then_gone_is_acknowledged(self):
        # A board sends its word and leaves at once: the moment it connects,
        # its greeting unread, or while the alarm rings. The acknowledgement
        # is taken and logged, with no next board needed.
        def reset_socket(sock):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            sock.close()

        def at_once(leave):
            def board():
                sock = socket.create_connection(("127.0.0.1", self.port))
                sock.sendall(BUTTON_WORD)
                leave(sock)
            return board
        rows = [("on connecting, closes", at_once(hang_up), None),
                ("on connecting, resets", at_once(reset_socket), None),
                ("while ringing, closes", None, hang_up)]
        for what, board, leave in rows:
            with self.subTest(what), fresh_row(self):
                self.start(board=board)
                if leave:
                    self.greeted(self.board)
                    self.assertTrue(self.board.received.wait_for(b"LED@1@"))
                    self.board.send(BUTTON_WORD)
                    leave(self.board.sock)
                self.assertTrue(self.server.stdout.wait_for(ACKNOWLEDGED, timeout=10),
                                self.server.stdout.text()[-600:])
                self.assertTrue(self.server.stdout.wait_for(GONE, timeout=10))
                self.assertEqual(self.server.stdout.data.count(ACKNOWLEDGED), 1)

    def test_half_closed_board_keeps_its_lines(self):
        self.start()
        self.greeted(self.board)
        self.assertTrue(self.board.received.wait_for(b"LED@1@"))
        self.board.sock.shutdown(socket.SHUT_WR)
        self.assertTrue(self.server.stdout.wait_for(HALF_CLOSED, timeout=10))
        waiting = self.track(TcpClient(self.port))  # not greeted while the board is there
        self.assertBoardLinesGoOn(at_least=3)
        self.assertTrue(ringing(command_lines(self.board.received.data)[-1]))
        out = self.server.stdout.data
        self.assertEqual(out.count(HALF_CLOSED), 1)
        self.assertNotIn(GONE, out)
        self.assertEqual(waiting.received.data, b"")
        # Gone for good: the waiting client becomes the board.
        self.board.close()
        self.assertTrue(self.server.stdout.wait_for(GONE, timeout=10))
        self.greeted(waiting)
        self.assertServed(waiting)
        self.assertEqual(self.server.stdout.data.count(HALF_CLOSED), 1)

    @unittest.skipIf(EMULATOR, "qemu-user passes on only 4 bytes of TCP_INFO")
    def test_a_silent_board_gives_way_to_a_waiting_client(self):
        # The board's side loses every packet, as a board that lost power
        # or its network does: it acknowledges nothing. A client that
        # connects then is greeted within seconds, not once TCP gives up.
        enter_private_network(self)
        self.start()
        self.greeted(self.board)
        self.assertTrue(self.board.received.wait_for(b"LED@1@"))
        drop_packets_to(self.board.sock.getsockname()[1])
        waiting = self.track(TcpClient(self.port))
        self.greeted(waiting, timeout=30)
        out = self.server.stdout.text()
        self.assertRegex(out, REPLACED)
        self.assertIn(GONE.decode(), out)
        self.assertServed(waiting)
        self.assertTrue(all(ringing(l) for l in command_lines(waiting.received.data)))


class BackAfterTheAlarmMinute(DailyFixture):
    def test_the_next_board_finds_the_alarm_ringing(self):
        # It rings from 06:45; the board resets at 06:50, long past the alarm
        # minute, and comes back: it rings on until the new board's press.
        for what, options in (("one-minute alarm", []), ("daily alarm", ["--alarm=06:45"])):
            with self.subTest(what), fresh_row(self):
                self.start(at(MONDAY, 6, 44, 55), options)
                self.wait_count("alarm ringing (06:45)\n", 1)
                self.clock.set(at(MONDAY, 6, 50))
                self.wait_line(r"^6:50:\d+, msg:LED@1@buzzer@1@motor@1$")
                reset(self.board)
                self.assertTrue(self.server.stdout.wait_for(GONE, timeout=WAIT))
                second = self.track(TcpClient(self.port))
                self.assertTrue(second.received.wait_for(GREETING_TEXT, timeout=WAIT))
                self.assertTrue(wait_until(lambda: len(command_lines(second.received.data)) >= 3,
                                           WAIT), second.received.data)
                self.assertEqual(set(command_lines(second.received.data)), {RING},
                                 self.out()[-2000:])
                second.send(b"BUTTON_PRESSED")
                self.wait_count("alarm acknowledged by the board's button word (ip:127.0.0.1)\n", 1)
                self.assertTrue(wait_until(
                    lambda: command_lines(second.received.data).count(OFF) >= 2, WAIT))
                self.assertEqual(self.out().count("alarm ringing"), 1)


class EarlyPress(ServerFixture):
    def test_press_long_before_the_window_does_not_silence_it(self):
        # Sped up RATE times from 07:04:55 UTC (the alarm is 07:05 daily);
        # the board connects after the alarm minute and presses at once. The
        # next day's window must ring all the same.
        def late_board():
            time.sleep(720 / RATE + 0.5)  # after 07:17
            board = self.connect_board(self.port)
            self.assertTrue(board.received.wait_for(b"\n"))
            board.send(b"BUTTON_PRESSED")
            return board
        self.start(faketime=faketime_env(1772694295, RATE), board=late_board)
        day = 24 * 3600 / RATE
        # The first pass in the window (a delayed one may enter after 0:10).
        self.assertTrue(self.server.stdout.wait_for(re.compile(r"\n0, (10|\d)\n"),
                                                    timeout=day * 2 + 30),
                        "the next day's window never came")
        self.assertTrue(self.board.received.wait_for(b"LED@1@", timeout=10),
                        "the early press silenced the alarm")
        self.board.send(b"BUTTON_PRESSED")
        self.assertTrue(wait_until(
            lambda: OFF in command_lines(self.board.received.data.split(b"LED@1@", 1)[1]), 10),
            "the press in the window was not recognised")



class LateBoard(ServerFixture):
    def test_a_board_that_connects_late_gets_the_real_countdown(self):
        # The one-minute alarm is 07:05 (start 07:04:55 UTC, ten times real
        # speed); the board connects after 07:07, when the alarm minute is
        # over: its first pass reads the countdown to the next 07:05, not the
        # 0:01 of the start, and stays outside the window.
        def late_board():
            time.sleep(130 / 10 + 0.5)
            return self.connect_board(self.port)
        self.start(faketime=faketime_env(1772694295, 10), board=late_board)
        self.assertTrue(self.server.stdout.wait_for(
            re.compile(r"stm thread, first fd:\d+\n23, 5\d\n")), self.server.stdout.text())
        self.assertTrue(wait_until(lambda: command_lines(self.board.received.data), 5))
        self.assertEqual(command_lines(self.board.received.data)[0], OFF)
        self.assertNotIn("alarm ringing", self.server.stdout.text())


if __name__ == "__main__":
    unittest.main()

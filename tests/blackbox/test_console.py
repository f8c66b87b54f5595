"""The console never holds up the alarm or the relay: with standard output a
pipe that nobody reads, the alarm rings and is acknowledged and the bridge
relays every byte; lines that found no room are dropped whole and counted.
A console that reads slowly but keeps up loses nothing and sees the lines
in order. A full disk loses whole lines only, counted; an end by SIGTERM,
SIGINT or SIGHUP writes out what is queued first."""

import errno
import fcntl
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (ALARM_SERVER, BT_BRIDGE, BTSUB_LIB, EMULATOR, FAKETIME_LIB, PASSWORD,
                     ProgramTest, TcpServer, child_env, command_lines, faketime_env, free_port,
                     hang_up, wait_until)
from test_faults import fresh_row

F_SETPIPE_SZ = 1031
PIPE_SIZE = 4096
MINUTE_END = 1772694290  # 2026-03-05 07:04:50 UTC: the alarm minute begins 10 s later
NOTICE_RE = re.compile(r"^console too slow: (\d+) lines? dropped$", re.M)


class Console:
    """A small pipe as the program's standard output."""

    def __init__(self, full):
        self.read_end, self.write_end = os.pipe()
        fcntl.fcntl(self.read_end, F_SETPIPE_SZ, PIPE_SIZE)
        self.filler = 0
        self.got = b""
        if full:  # nobody reads: not one more byte fits
            os.set_blocking(self.write_end, False)
            try:
                while True:
                    self.filler += os.write(self.write_end, b"#" * PIPE_SIZE)
            except BlockingIOError:
                pass
            os.set_blocking(self.write_end, True)

    def read_all(self, quiet=1.0):
        """Reads until nothing has come for `quiet` seconds; all the text read
        so far after the filler."""
        got = self.got
        os.set_blocking(self.read_end, False)
        last = time.monotonic()
        while time.monotonic() - last < quiet:
            try:
                chunk = os.read(self.read_end, 65536)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                break
            got += chunk
            last = time.monotonic()
        self.got = got
        return got[self.filler:].decode("latin-1")

    def close(self):
        for fd in (self.read_end, self.write_end):
            try:
                os.close(fd)
            except OSError:
                pass


class DiskConsole:
    """A file on a small file system of its own (tmpfs, which root may mount)
    as the program's standard output, and a filler that can take all the
    space left on it."""

    def __init__(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("mounting a tmpfs needs root")
        self.dir = tempfile.mkdtemp(prefix="console-disk-")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.dir],
                              capture_output=True, text=True)
        if done.returncode != 0:
            os.rmdir(self.dir)
            raise unittest.SkipTest(f"no tmpfs could be mounted: {done.stderr.strip()}")
        self.path = os.path.join(self.dir, "console")
        self.filler = os.path.join(self.dir, "filler")
        self.write_end = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)

    def fill(self):
        with open(self.filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"#" * 4096)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise

    def free(self):
        os.unlink(self.filler)

    def text(self):
        with open(self.path, "rb") as f:
            return f.read().decode("latin-1")

    def close(self):
        try:
            os.close(self.write_end)
        except OSError:
            pass
        subprocess.run(["umount", "-l", self.dir], capture_output=True)
        os.rmdir(self.dir)


class ConsoleTest(ProgramTest):
    def spawn(self, argv, console, env, preload=(), ignore=()):
        """argv with standard output on the console; the signals in `ignore`
        ignored from the start, as nohup or a shell's background job does."""
        full_env = child_env(dict(env, BTSUB_DIR=self.btsub_dir), [BTSUB_LIB, *preload])
        proc = subprocess.Popen(EMULATOR + argv, stdin=subprocess.DEVNULL,
                                stdout=console.write_end, stderr=subprocess.PIPE, env=full_env,
                                preexec_fn=(lambda: [signal.signal(s, signal.SIG_IGN)
                                                     for s in ignore]) if ignore else None)
        os.close(console.write_end)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stderr.close()))
        return proc

    def console(self, full):
        return self.track(Console(full))


class ServerWithAStuckConsole(ConsoleTest):
    def test_alarm_rings_and_is_acknowledged_while_nobody_reads(self):
        clock = self.device()
        console = self.console(full=True)
        port = free_port()
        proc = self.spawn([ALARM_SERVER, str(port)], console, dict(faketime_env(MINUTE_END), TZ="UTC"),
                          preload=[FAKETIME_LIB])
        board = self.connect_board(port, timeout=15)
        conn = clock.wait_connection(timeout=15)
        self.assertIsNotNone(conn, "the clock device was never connected")
        ringing = lambda: (1, 1, 1) in command_lines(board.received.data)
        self.assertTrue(wait_until(ringing, 40), "the alarm did not ring")
        since = len(board.received.data)
        board.send(b"BUTTON_PRESSED")
        acknowledged = lambda: command_lines(board.received.data[since:]).count((0, 0, 0)) >= 2
        self.assertTrue(wait_until(acknowledged, 5), "the button was not acted on")
        lines_then = conn[1].data.count(b"\n")
        self.assertTrue(wait_until(lambda: conn[1].data.count(b"\n") >= lines_then + 2, 5),
                        "the clock feed stopped")
        self.assertIsNone(proc.poll())
        # Read at last: what was printed is all there, in order.
        text = console.read_all()
        self.assertTrue(text.startswith("IoT Server Start!!\nserver socket is listening...\n"), text)
        for line in ("bluetooth done\n", "msg:LED@1@buzzer@1@motor@1\n",
                     "LED@0@buzzer@0@motor@0\n\n"):
            self.assertIn(line, text)
        self.assertLess(text.index("bluetooth done"), text.index("msg:LED@1@buzzer@1"))


def numbered(prefix, count):
    # 20 bytes a line: whole lines fit the bridge's 100-byte line buffer.
    return [b"%s %010d\n" % (prefix, i) for i in range(count)]


class BridgeConsoleTest(ConsoleTest):
    def start_relay(self, console, env=None, ignore=()):
        srv = self.track(TcpServer())
        dev = self.device()
        proc = self.spawn([BT_BRIDGE, "127.0.0.1", str(srv.port), "hall"], console,
                          dict({"BT_BRIDGE_PASSWORD": PASSWORD}, **(env or {})), ignore=ignore)
        server = srv.wait_connection(timeout=10)
        self.assertIsNotNone(server, "the bridge never connected")
        device = dev.wait_connection(timeout=10)
        self.assertIsNotNone(device, "the bridge never reached its device")
        self.assertTrue(server[1].wait_for(b"[hall:ABCDEF]"))
        return proc, server, device


class BridgeWithAStuckConsole(BridgeConsoleTest):
    def test_relays_every_byte_while_nobody_reads(self):
        console = self.console(full=True)
        proc, (server_sock, from_bridge), (device_sock, to_device) = self.start_relay(console)
        down = b"".join(numbered(b"srv line", 5000))
        up = numbered(b"dev line", 5000)
        threading.Thread(target=server_sock.sendall, args=(down,), daemon=True).start()
        threading.Thread(target=device_sock.sendall, args=(b"".join(up),), daemon=True).start()
        self.assertTrue(to_device.wait_len(len(down), timeout=60),
                        f"{len(to_device.data)} of {len(down)} bytes reached the device")
        expected_up = b"[hall:ABCDEF]" + b"".join(up)
        self.assertTrue(from_bridge.wait_len(len(expected_up), timeout=60),
                        f"{len(from_bridge.data)} of {len(expected_up)} bytes reached the server")
        self.assertEqual(to_device.data, down)
        self.assertEqual(from_bridge.data, expected_up)
        # The console takes text again: lines were dropped whole, the count
        # comes where they went missing, and what is shown is in order.
        text = console.read_all()
        notices = [int(n) for n in NOTICE_RE.findall(text)]
        self.assertTrue(notices, "nothing was dropped: is the console buffer unbounded?")
        shown = [int(n) for n in re.findall(r"dev line (\d{10})\n", text)]
        self.assertEqual(shown, sorted(set(shown)), "device lines repeated or out of order")
        self.assertLess(len(shown), len(up))
        # And the console shows new lines again.
        device_sock.sendall(b"dev line 9999999999\n")
        self.assertTrue(from_bridge.wait_for(b"9999999999\n"))
        self.assertTrue(wait_until(lambda: "ARD:dev line 9999999999\n" in console.read_all(0.2),
                                   10), console.read_all(0)[-500:])
        self.assertIsNone(proc.poll())


class BridgeWithASlowConsole(BridgeConsoleTest):
    def read_slowly(self, console, pause):
        """Reads the console 256 bytes at a time, `pause` seconds apart, until
        it ends or the test does: what was read so far, and the reader."""
        got = bytearray()
        stop = threading.Event()

        def run():
            while not stop.is_set():
                try:
                    chunk = os.read(console.read_end, 256)
                except OSError:
                    return
                if not chunk:
                    return
                got.extend(chunk)
                time.sleep(pause)
        self.addCleanup(stop.set)
        reader = threading.Thread(target=run, daemon=True)
        reader.start()
        return got, reader

    def test_a_slow_reader_that_keeps_up_sees_every_line_in_order(self):
        console = self.console(full=False)
        got, _ = self.read_slowly(console, 0.01)  # a few kB a second, in small reads
        proc, (server_sock, from_bridge), (device_sock, to_device) = self.start_relay(console)
        for down, up in zip(numbered(b"srv line", 300), numbered(b"dev line", 300)):
            server_sock.sendall(down)
            device_sock.sendall(up)
            time.sleep(0.01)
        self.assertTrue(wait_until(lambda: b"dev line 0000000299\n" in got
                                   and b"srv line 0000000299\n" in got, 30))
        text = got.decode("latin-1")
        self.assertEqual([int(n) for n in re.findall(r"dev line (\d{10})\n", text)],
                         list(range(300)))
        self.assertEqual([int(n) for n in re.findall(r"srv line (\d{10})\n", text)],
                         list(range(300)))
        self.assertNotIn("console too slow", text)
        self.assertIsNone(proc.poll())

    def test_everything_printed_is_written_out_before_the_bridge_ends(self):
        # More than the pipe holds is waiting when the relay ends; the reader
        # comes a second later and still gets every line, then status 0.
        console = self.console(full=False)
        proc, (server_sock, from_bridge), (device_sock, _) = self.start_relay(console)
        up = numbered(b"dev line", 1000)
        device_sock.sendall(b"".join(up))
        self.assertTrue(from_bridge.wait_len(len(b"[hall:ABCDEF]" + b"".join(up)), timeout=30))
        hang_up(server_sock)
        time.sleep(1.0)
        text = console.read_all(quiet=2.0)
        self.assertEqual(proc.wait(10), 0)
        self.assertEqual([int(n) for n in re.findall(r"dev line (\d{10})\n", text)],
                         list(range(1000)))
        self.assertNotIn("console too slow", text)

    def test_a_reader_slower_than_a_chunk_in_5_s_still_gets_everything_at_the_end(self):
        # About 1 kB/s, as a serial console: the writer's chunks take longer
        # than the 5 s a drain waits without progress, but every write of
        # theirs is progress, so the bridge waits for the reader and ends.
        console = self.console(full=False)
        got, reader = self.read_slowly(console, 0.25)
        proc, (server_sock, from_bridge), (device_sock, _) = self.start_relay(console)
        up = numbered(b"dev line", 600)
        device_sock.sendall(b"".join(up))
        self.assertTrue(from_bridge.wait_len(len(b"[hall:ABCDEF]" + b"".join(up)), timeout=30))
        hang_up(server_sock)
        self.assertEqual(proc.wait(90), 0)
        reader.join(30)
        text = got.decode("latin-1")
        self.assertEqual([int(n) for n in re.findall(r"dev line (\d{10})\n", text)],
                         list(range(600)))
        self.assertNotIn("console too slow", text)

    def test_error_line_comes_after_the_lines_printed_before_it(self):
        # Standard output and error on one pipe, as in a terminal or the journal.
        console = self.console(full=False)
        srv = self.track(TcpServer())  # no device: connect() fails after "connect ok"
        full_env = child_env({"BTSUB_DIR": self.btsub_dir, "BT_BRIDGE_PASSWORD": PASSWORD},
                             [BTSUB_LIB])
        proc = subprocess.Popen(EMULATOR + [BT_BRIDGE, "127.0.0.1", str(srv.port), "hall"],
                                stdin=subprocess.DEVNULL, stdout=console.write_end,
                                stderr=console.write_end, env=full_env)
        os.close(console.write_end)
        self.assertEqual(proc.wait(10), 1)
        text = console.read_all(quiet=0.5)
        self.assertRegex(text, r"^connect ok\ndevice [0-9A-F:]+ \(RFCOMM channel 1\)\nconnect\(\): [^\n]+\nthe device tried was [^\n]+\n$")


def assertAccountedFor(test, text, sent, last=None):
    """The device lines of `text` (an echo of several starts with one tag) are
    in order, and each of the `sent` numbered ones is shown or counted in a
    notice; `last` (a number) must be shown last."""
    shown = [int(n) for n in re.findall(r"^(?:<\d>)?(?:ARD:)?dev line (\d{10})$", text, re.M)]
    test.assertEqual(shown, sorted(set(shown)), "device lines repeated or out of order")
    if last is not None:
        test.assertEqual(shown[-1:], [last], text[-300:])
        shown = shown[:-1]
    lost = sum(int(n) for n in re.findall(r"^(?:<\d>)?console too slow: (\d+) lines? dropped$",
                                          text, re.M))
    test.assertEqual(len(shown) + lost, sent,
                     f"{len(shown)} device lines shown, {lost} counted as dropped")


BRIDGE_LINE_RE = re.compile(r"^(?:<\d>)?(?:connect ok|device [0-9A-F:]+ \(RFCOMM channel 1\)"
                            r"|(?:ARD:)?dev line \d{10}|console too slow: \d+ lines? dropped)$")


class BridgeOnAFullDisk(BridgeConsoleTest):
    def test_lines_wait_for_space_and_those_lost_are_counted(self):
        # Standard output a file on a file system that fills up while the
        # device sends more than the console's buffer holds, then has space
        # again: no line is torn, none goes missing without a count, and the
        # count is written once there is space.
        console = self.track(DiskConsole())
        proc, (_, from_bridge), (device_sock, _) = self.start_relay(console)
        console.fill()
        up = numbered(b"dev line", 6000)
        device_sock.sendall(b"".join(up))
        self.assertTrue(from_bridge.wait_len(len(b"[hall:ABCDEF]" + b"".join(up)), timeout=60))
        console.free()  # the lines lost meanwhile are counted once there is space
        self.assertTrue(wait_until(lambda: NOTICE_RE.search(console.text()), 30),
                        console.text()[-300:])
        device_sock.sendall(b"dev line 9999999999\n")
        self.assertTrue(wait_until(lambda: "ARD:dev line 9999999999\n" in console.text(), 30),
                        console.text()[-300:])
        text = console.text()
        for line in text.split("\n")[:-1]:
            self.assertRegex(line, BRIDGE_LINE_RE)
        assertAccountedFor(self, text, len(up), last=9999999999)
        self.assertIsNone(proc.poll())


class JournalNotice(BridgeConsoleTest):
    def test_the_notice_carries_a_priority_like_every_line(self):
        console = self.console(full=True)
        st = os.fstat(console.write_end)
        _, (_, from_bridge), (device_sock, _) = self.start_relay(
            console, env={"JOURNAL_STREAM": f"{st.st_dev}:{st.st_ino}"})
        up = numbered(b"dev line", 5000)
        device_sock.sendall(b"".join(up))
        self.assertTrue(from_bridge.wait_len(len(b"[hall:ABCDEF]" + b"".join(up)), timeout=60))
        notice = re.compile(r"(?m)^<4>console too slow: \d+ lines dropped$")
        self.assertTrue(wait_until(lambda: notice.search(console.read_all(0.2)), 30),
                        console.read_all(0)[-300:])
        for line in console.read_all(0.2).split("\n")[:-1]:
            self.assertRegex(line, r"^<\d>")
            self.assertRegex(line, BRIDGE_LINE_RE)


class EndBySignal(BridgeConsoleTest):
    """SIGTERM (systemctl stop), SIGINT (Ctrl-C) and SIGHUP (terminal closed)
    write out what the console still holds, then end the program by that
    signal. The console is a full pipe that the test reads only after the
    signal."""

    def end(self, proc, console, sig):
        proc.send_signal(sig)
        text = console.read_all(quiet=10)  # until the program has gone
        self.assertEqual(proc.wait(30), -sig)
        return text

    def test_server(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name), fresh_row(self):
                clock = self.device()
                console = self.console(full=True)
                port = free_port()
                proc = self.spawn([ALARM_SERVER, str(port)], console, {"TZ": "UTC"})
                self.connect_board(port, timeout=15)
                conn = clock.wait_connection(timeout=15)
                self.assertIsNotNone(conn, "the clock device was never connected")
                self.assertTrue(conn[1].wait_for(b"\n", timeout=15))
                text = self.end(proc, console, sig)
                self.assertTrue(text.startswith("IoT Server Start!!\nserver socket is listening...\n"),
                                text[:300])
                self.assertIn("\nbefore bt thread\n", text)
                self.assertTrue(text.endswith("\n"), text[-300:])

    def test_bridge(self):
        # More than the console's buffer holds was printed: what it holds is
        # written, the rest counted.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig.name), fresh_row(self):
                console = self.console(full=True)
                proc, (_, from_bridge), (device_sock, _) = self.start_relay(console)
                up = numbered(b"dev line", 5000)
                device_sock.sendall(b"".join(up))
                self.assertTrue(from_bridge.wait_len(len(b"[hall:ABCDEF]" + b"".join(up)), 60))
                text = self.end(proc, console, sig)
                self.assertTrue(text.startswith("connect ok\ndevice "), text[:300])
                for line in text.split("\n")[:-1]:
                    self.assertRegex(line, BRIDGE_LINE_RE)
                assertAccountedFor(self, text, len(up))

    def test_a_signal_ignored_from_the_start_stays_ignored_and_a_second_ends_at_once(self):
        console = self.console(full=True)  # never read: a drain would wait for it
        proc, (_, from_bridge), (device_sock, _) = self.start_relay(console,
                                                                    ignore=[signal.SIGHUP])
        proc.send_signal(signal.SIGHUP)  # nohup's: ignored
        device_sock.sendall(b"dev line 0000000001\n")
        self.assertTrue(from_bridge.wait_for(b"dev line 0000000001\n", 10))
        self.assertIsNone(proc.poll(), "SIGHUP ended the bridge")
        # The drain after SIGINT waits for a console that takes nothing;
        # SIGTERM then ends the bridge at once, by SIGTERM.
        proc.send_signal(signal.SIGINT)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(30), -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()

"""The bridge's password: it goes to the server in the login line and
nowhere else: not to standard output or error, not to the command line; the
credential file is opened once and not kept open."""

import ctypes
import os
import socket
import struct
import tempfile
import time

import procfs
from harness import DEVICE_ADDRESS, ProgramTest, TcpServer

SECRET = "QWZXKJ"

_libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN, IN_ACCESS, IN_CLOSE_NOWRITE = 0x20, 0x01, 0x10


class FileWatch:
    """Counts opens and reads of one file (inotify)."""

    def __init__(self, path):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, os.fsencode(path),
                                   IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.events = []

    def poll(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return self.events
        offset = 0
        while offset < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, offset)
            self.events.append(mask)
            offset += 16 + length
        return self.events

    def count(self, kind):
        return sum(1 for m in self.poll() if m & kind)

    def close(self):
        os.close(self.fd)


class PasswordStaysSecret(ProgramTest):
    def relay_and_end(self, bridge, srv, dev):
        """Some traffic both ways, then the device ends the relay."""
        conn, from_bridge = srv.wait_connection()
        dev_sock, _ = dev.wait_connection()
        self.assertTrue(bridge.stdout.wait_for(b"connect ok\n"))
        conn.sendall(b"LIGHT ON\n")
        dev_sock.sendall(b"temp 21\n")
        self.assertTrue(from_bridge.wait_for(b"temp 21\n"))
        self.assertTrue(bridge.stdout.wait_for(b"write ok\n"))
        return conn, from_bridge, dev_sock

    def assertNotShown(self, bridge):
        for where, data in (("stdout", bridge.stdout.data), ("stderr", bridge.stderr.data)):
            self.assertNotIn(SECRET.encode(), data, f"the password shows on {where}")

    def test_from_the_environment(self):
        srv = self.track(TcpServer())
        dev = self.device()
        bridge = self.start_bridge(["127.0.0.1", str(srv.port), "hall"], password=SECRET)
        _, from_bridge, dev_sock = self.relay_and_end(bridge, srv, dev)
        with open(f"/proc/{bridge.pid}/cmdline", "rb") as f:
            self.assertNotIn(SECRET.encode(), f.read())
        self.assertTrue(from_bridge.data.startswith(f"[hall:{SECRET}]".encode()))
        dev_sock.shutdown(socket.SHUT_RDWR)
        dev_sock.close()
        self.assertEqual(bridge.wait(), 0)
        self.assertNotShown(bridge)

    def test_from_the_credential_file_read_once_and_closed(self):
        with tempfile.TemporaryDirectory() as creds:
            path = os.path.join(creds, "bt_bridge_password")
            with open(path, "w") as f:
                f.write(SECRET + "\n")
            os.chmod(path, 0o400)
            watch = FileWatch(path)
            self.addCleanup(watch.close)
            srv = self.track(TcpServer())
            dev = self.device()
            bridge = self.start_bridge(["127.0.0.1", str(srv.port), "hall"], password=None,
                                       env={"CREDENTIALS_DIRECTORY": creds})
            _, from_bridge, dev_sock = self.relay_and_end(bridge, srv, dev)
            self.assertTrue(from_bridge.data.startswith(f"[hall:{SECRET}]".encode()))
            # While relaying: the file is not among the open descriptors.
            targets = procfs.fd_targets(bridge.pid).values()
            self.assertNotIn(path, targets)
            self.assertFalse([t for t in targets if creds in t], targets)
            with open(f"/proc/{bridge.pid}/cmdline", "rb") as f:
                self.assertNotIn(SECRET.encode(), f.read())
            time.sleep(0.2)
            self.assertEqual(watch.count(IN_OPEN), 1, "the credential file was opened again")
            self.assertEqual(watch.count(IN_CLOSE_NOWRITE), 1)
            dev_sock.shutdown(socket.SHUT_RDWR)
            dev_sock.close()
            self.assertEqual(bridge.wait(), 0)
            self.assertNotShown(bridge)

    def test_failures_after_loading_do_not_show_it(self):
        srv = self.track(TcpServer())
        # No device: "connect(): Host is down" after the login line.
        bridge = self.start_bridge(["127.0.0.1", str(srv.port), "hall"], password=SECRET)
        self.assertEqual(bridge.wait(), 1)
        self.assertEqual(bridge.stderr.text(), "connect(): Host is down\n"
                         f"the device tried was {DEVICE_ADDRESS} (RFCOMM channel 1)\n")
        self.assertNotShown(bridge)
        # A password one letter short is refused without echoing it.
        bridge = self.start_bridge(["127.0.0.1", str(srv.port), "hall"], password=SECRET[:5])
        self.assertEqual(bridge.wait(), 1)
        self.assertNotIn(SECRET[:5].encode(), bridge.stderr.data + bridge.stdout.data)


if __name__ == "__main__":
    import unittest
    unittest.main()

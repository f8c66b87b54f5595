"""A device that takes data at serial speed (about 11 KB/s) while the server
sends far more than that: every write waits for the device, but none waits
long enough to count as a device that takes nothing. 75 s; label long."""

import socket
import threading
import time
import unittest

from harness import ProgramTest, wait_until

SERIAL_BYTES_PER_SECOND = 11000
RUN_SECONDS = 75  # longer than the bridge's 60 s limit


class DeviceAtSerialSpeed(ProgramTest):
    def test_slow_device_is_never_taken_for_gone(self):
        bridge, device, conn = self.bridge_with_raw_device()
        data = bytes(ord("a") + i % 26 for i in range(3 * SERIAL_BYTES_PER_SECOND * RUN_SECONDS))
        threading.Thread(target=conn.sendall, args=(data,), daemon=True).start()

        received = bytearray()
        stop = time.monotonic() + RUN_SECONDS
        step = 0.1
        while time.monotonic() < stop and bridge.running():
            device.settimeout(step)
            try:
                received += device.recv(int(SERIAL_BYTES_PER_SECOND * step))
            except socket.timeout:
                pass
            time.sleep(step)
        self.assertTrue(bridge.running(), bridge.stderr.text())
        self.assertEqual(bridge.stderr.data, b"")
        self.assertGreater(len(received), SERIAL_BYTES_PER_SECOND * RUN_SECONDS // 4)
        self.assertLess(len(received), len(data), "the device was never the bottleneck")
        self.assertEqual(bytes(received), data[:len(received)])


if __name__ == "__main__":
    unittest.main()

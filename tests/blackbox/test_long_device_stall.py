"""A device that takes nothing: after a minute without a byte taken the
bridge treats it as gone and its relay ends, even when the server has
closed meanwhile. About 65 s; label long."""

import threading
import time
import unittest

from harness import ProgramTest

STALL_SECONDS = 60  # the bridge's limit


class DeviceTakesNothing(ProgramTest):
    def test_relay_ends_a_minute_after_the_device_stopped_taking_bytes(self):
        bridge, _device, conn = self.bridge_with_raw_device()  # the device never reads

        def send_and_close():  # a few MB, then the server goes
            try:
                conn.sendall(b"x" * (4 << 20))
            except OSError:
                pass
            conn.close()
        started = time.monotonic()
        threading.Thread(target=send_and_close, daemon=True).start()

        rc = bridge.wait(STALL_SECONDS + 120)
        elapsed = time.monotonic() - started
        self.assertEqual(rc, 0, bridge.stderr.text())
        self.assertEqual(bridge.stderr.text(), f"device took nothing for {STALL_SECONDS} s: "
                         "treated as gone\n")
        # The device's socket buffer fills within moments of the first send;
        # from then on the limit runs. Load can only make the end later.
        self.assertGreaterEqual(elapsed, STALL_SECONDS - 2)


if __name__ == "__main__":
    unittest.main()

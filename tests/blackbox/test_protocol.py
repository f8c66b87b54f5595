"""The substitute layer's device path rule is written twice: in the layer
(C++, tools/btsub/btsub.cpp) and in tools/proto/protocol.py, which every
test, simulator and benchmark uses to place its devices. The two must agree,
or a device listens where the programs never look."""

import ctypes
import os
import unittest

from harness import BTSUB_LIB, DEVICE_ADDRESS, EMULATOR, protocol


def bdaddr(address):
    """The address as the kernel stores it: six bytes, least significant first."""
    return (ctypes.c_uint8 * 6)(*reversed(bytes.fromhex(address.replace(":", ""))))


class DevicePathRule(unittest.TestCase):
    def setUp(self):
        if EMULATOR:
            self.skipTest("the layer is built for another architecture")
        self.lib = ctypes.CDLL(os.path.abspath(BTSUB_LIB))
        self.lib.btsub_device_path.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_char_p,
                                               ctypes.c_size_t]
        saved = os.environ.get("BTSUB_DIR")
        self.addCleanup(lambda: os.environ.__setitem__("BTSUB_DIR", saved) if saved is not None
                        else os.environ.pop("BTSUB_DIR", None))

    def layer_path(self, address, channel):
        out = ctypes.create_string_buffer(108)
        self.assertEqual(self.lib.btsub_device_path(bdaddr(address), channel, out, len(out)), 0)
        return out.value.decode()

    def test_both_rules_give_the_same_path(self):
        addresses = [DEVICE_ADDRESS, protocol.DEFAULT_DEVICE_ADDRESS, "aa:bb:cc:dd:ee:01",
                     "Aa:0f:C0:dE:9e:F1", "FF:FF:FF:FF:FF:FF", "00:00:00:00:00:00"]
        for directory in ("/tmp/btsub-check", None, ""):
            if directory is None:
                os.environ.pop("BTSUB_DIR", None)
            else:
                os.environ["BTSUB_DIR"] = directory
            for address in addresses:
                for channel in (1, 2, 30):
                    with self.subTest(address=address, channel=channel, directory=directory):
                        self.assertEqual(self.layer_path(address, channel),
                                         protocol.btsub_path(address, channel))

    def test_a_path_too_long_for_a_unix_socket_is_refused(self):
        os.environ["BTSUB_DIR"] = "/tmp/" + "d" * 100
        out = ctypes.create_string_buffer(108)
        self.assertEqual(self.lib.btsub_device_path(bdaddr(DEVICE_ADDRESS), 1, out, len(out)), -1)


if __name__ == "__main__":
    unittest.main()

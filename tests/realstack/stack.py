"""The Bluetooth stack that the real-stack cases run on, in one of two kinds:

- real: the Linux kernel's RFCOMM over two virtual controllers that btvirt
  makes inside the test guest. The device (our RFCOMM peer) listens on hci0,
  whose address is the one built into the programs; the programs bind
  nothing, so the kernel routes their connections out of hci1.
- substitute: the substitute layer (libbtsub.so preloaded), each device a
  Unix socket under a private directory. The same cases run on both, so a
  difference between the two shows as a failure on one of them.

Each kind knows how to make the situations the cases need: a device
listening on a channel, a device with nothing on the channel, no device at
the address, the local adapter switched off, a kernel without Bluetooth."""

import contextlib
import os
import re
import socket
import subprocess

import harness

DEVICE_ADDRESS = harness.DEVICE_ADDRESS
# btvirt -l2 gives its two controllers fixed addresses.
REAL_DEVICE_ADAPTER = "00:AA:01:00:00:00"   # hci0, the device's side
REAL_CLIENT_ADAPTER = "00:AA:01:01:00:01"   # hci1, the programs' side
# An address at which no controller answers.
ABSENT_ADDRESS = "00:AA:01:00:00:07"

BLUETOOTH_MODULES = ["crc16", "ecc", "rfkill", "ecdh_generic", "cmac", "ecb", "af_alg",
                     "algif_hash", "algif_skcipher", "bluetooth", "rfcomm", "hci_vhci"]


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


class RfcommDevice(harness.Listener):
    """Our RFCOMM peer: listens on a channel of the local controller that
    owns `address`; each accepted connection's bytes are collected."""

    def __init__(self, address, channel=1):
        sock = socket.socket(socket.AF_BLUETOOTH, socket.SOCK_STREAM, socket.BTPROTO_RFCOMM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((address, channel))
        sock.listen(8)
        super().__init__(sock)


class RealStack:
    kind = "real"
    client_adapter = REAL_CLIENT_ADAPTER

    def __init__(self, module_dir):
        self.module_dir = module_dir
        self.btvirt = None

    def bluetooth_loaded(self):
        return os.path.exists("/sys/module/bluetooth")

    def start(self):
        """Loads Bluetooth into the kernel and makes the two controllers."""
        if self.bluetooth_loaded():
            return
        for name in BLUETOOTH_MODULES:
            run("busybox", "insmod", os.path.join(self.module_dir, name + ".ko"))
        self.btvirt = subprocess.Popen(["btvirt", "-l2"], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_until(lambda: all(os.path.exists(f"/sys/class/bluetooth/hci{i}")
                                              for i in (0, 1)), 10):
            raise RuntimeError("btvirt made no controllers hci0 and hci1")
        run("hciconfig", "hci0", "up")
        run("hciconfig", "hci1", "up")
        run("hciconfig", "hci0", "piscan")
        for hci, expected in (("hci0", REAL_DEVICE_ADAPTER), ("hci1", REAL_CLIENT_ADAPTER)):
            shown = subprocess.run(["hciconfig", hci], capture_output=True, text=True).stdout
            found = re.search(r"BD Address: ([0-9A-F:]{17})", shown)
            if not found or found.group(1) != expected:
                raise RuntimeError(f"{hci} has address {found and found.group(1)}, "
                                   f"expected {expected}:\n{shown}")
        if DEVICE_ADDRESS != REAL_DEVICE_ADAPTER:
            raise RuntimeError(f"the programs were built for {DEVICE_ADDRESS}, "
                               f"but the device listens at {REAL_DEVICE_ADAPTER}")

    def links(self):
        """The ACL links that either controller has open."""
        shown = subprocess.run(["hcitool", "con"], capture_output=True, text=True).stdout
        return re.findall(r"ACL ([0-9A-F:]{17})", shown)

    def settle(self):
        """Waits until the links of earlier cases are gone; the kernel keeps
        an idle link a few seconds after its last socket has closed."""
        harness.wait_until(lambda: not self.links(), 15, interval=0.2)

    def setup(self, test):
        # Each case starts without the links of the cases before it.
        self.settle()

    def diagnostics(self):
        shown = subprocess.run(["hciconfig"], capture_output=True, text=True).stdout
        kernel = subprocess.run(["busybox", "dmesg"], capture_output=True, text=True).stdout
        return (f"\nlinks of hci1: {self.links()}\n{shown}"
                f"kernel log, last lines:\n" + "\n".join(kernel.splitlines()[-15:]))

    def device(self, test, channel=1, address=DEVICE_ADDRESS):
        # One device controller: the programs' built-in address is its address.
        return test.track(RfcommDevice(REAL_DEVICE_ADAPTER, channel))

    def env(self, test):
        return {}

    def preload(self):
        return []

    @contextlib.contextmanager
    def nothing_on_channel(self, test):
        yield {}

    @contextlib.contextmanager
    def no_device(self, test):
        # The device's controller stops answering pages, as a device that
        # is switched off or out of range.
        run("hciconfig", "hci0", "noscan")
        try:
            self.settle()
            yield {}
        finally:
            run("hciconfig", "hci0", "piscan")

    @contextlib.contextmanager
    def adapter_down(self, test):
        run("hciconfig", "hci1", "down")
        try:
            yield {}
        finally:
            run("hciconfig", "hci1", "up")

    @contextlib.contextmanager
    def no_bluetooth(self, test):
        if self.bluetooth_loaded():
            test.skipTest("Bluetooth is already in this kernel")
        yield {}


# The substitute layer's stack is the harness's default one.
SubstituteStack = harness.SubstituteLayer


def from_environment():
    kind = os.environ.get("REALSTACK_BACKEND", "substitute")
    if kind == "real":
        return RealStack(os.environ.get("REALSTACK_MODULES", "/modules"))
    if kind == "substitute":
        return SubstituteStack()
    raise SystemExit(f"REALSTACK_BACKEND must be real or substitute, not {kind!r}")


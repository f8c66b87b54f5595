#!/usr/bin/env bash
# The real-stack stage: builds the product for the address of the guest's
# virtual device controller, boots Debian's kernel under QEMU (TCG) with two
# virtual Bluetooth controllers, and runs test_realstack.py inside the guest
# against the kernel's RFCOMM.
#
# Usage: run.sh SOURCE_DIR WORK_DIR [extra CMake arguments for the product build]
# Exits 77 (skipped) when this machine can't run the guest: not a Debian amd64
# system, or the packages or the kernel can't be had.
set -euo pipefail

src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
shift 2
here=$src/tests/realstack
# btvirt -l2 gives its first controller, where our RFCOMM peer listens, this address.
address=00:AA:01:00:00:00
guest_timeout=${REALSTACK_GUEST_TIMEOUT:-480}

skip() {
    echo "SKIPPED realstack: $*"
    exit 77
}
step() { echo "== $* ($(date +%T))"; }
# Runs a long command in the background and prints what PROBE says every
# 5 s until it ends; the command's status.
with_progress() {  # PROBE COMMAND...
  local probe=$1 pid started=$SECONDS
  shift
  "$@" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    sleep 5
    kill -0 "$pid" 2>/dev/null && echo "   ... $($probe) ($((SECONDS - started)) s)"
  done
  wait "$pid"
}

[ "$(uname -s)" = Linux ] || skip "needs Linux"
command -v dpkg >/dev/null || skip "needs a Debian system (dpkg, apt)"
arch=$(dpkg --print-architecture)
[ "$arch" = amd64 ] || skip "the guest runs Debian's amd64 kernel; this system is $arch"

step "packages"
"$src/tools/install-deps.sh" --tests qemu-system-x86 busybox-static bluez bluez-test-tools xz-utils ||
    skip "could not install qemu-system-x86 busybox-static bluez bluez-test-tools"
for tool in qemu-system-x86_64 busybox btvirt hciconfig hcitool /usr/bin/python3; do
    command -v "$tool" >/dev/null || skip "$tool is missing after the install"
done
/usr/bin/python3 -c 'import socket; socket.BTPROTO_RFCOMM' ||
    skip "/usr/bin/python3 has no Bluetooth sockets"

# The kernel, shared with the guest stage (KERNEL_DIR).
. "$here/kernel.sh"
kernel=${KERNEL_DIR:-$work/kernel}
kernel_fetch "$kernel"
echo "kernel: $(cat "$kernel/package")"

# The product: an ordinary build, with the device address set to the guest's.
step "product build (BT_DEVICE_ADDRESS=$address)"
cmake -S "$src" -B "$work/product" -DBT_DEVICE_ADDRESS=$address -DALARM_CLOCK_TESTS=OFF "$@" \
    > "$work/product-configure.log" || { cat "$work/product-configure.log"; exit 1; }
built() { echo "$(tail -c 200 "$work/product-build.log" | tr '\r' '\n' | grep -o '\[[0-9]*/[0-9]*\]' | tail -1) built"; }
build() { cmake --build "$work/product" > "$work/product-build.log"; }
with_progress built build || { cat "$work/product-build.log"; exit 1; }
grep -q "\"$address\"" "$work/product/common/device_address.h"

# The guest's first file system: busybox, our init, the modules.
step "initramfs"
initramfs=$work/initramfs
rm -rf "$initramfs"
mkdir -p "$initramfs/bin" "$initramfs/newroot/modules"
cp /usr/bin/busybox "$initramfs/bin/busybox"
cp "$here/init" "$initramfs/init"
chmod +x "$initramfs/init"
cp "$kernel"/modules/*.ko "$initramfs/newroot/modules/"
(cd "$initramfs" && find . | busybox cpio -o -H newc 2>/dev/null) > "$work/initramfs.cpio"

step "guest: boots in a few seconds, then runs the cases (2-3 minutes); its console follows"
results=$work/results
rm -rf "$results"
mkdir -p "$results"
started=$(date +%s.%N)
status=0
kernel_boot "$guest_timeout" "$kernel" "$work/initramfs.cpio" 1024 \
    "console=ttyS0 quiet panic=-1 realstack_device=$address realstack_tests=${REALSTACK_TESTS:-}" \
    -virtfs local,path=/usr,mount_tag=usr,security_model=none,readonly=on \
    -virtfs "local,path=$work/product,mount_tag=product,security_model=none,readonly=on" \
    -virtfs "local,path=$src/tests,mount_tag=tests,security_model=none,readonly=on" \
    -virtfs "local,path=$src/tools/proto,mount_tag=proto,security_model=none,readonly=on" \
    -virtfs "local,path=$results,mount_tag=results,security_model=none" || status=$?
echo "guest ran $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }") s, qemu status $status"
[ "$status" -eq 124 ] && { echo "the guest did not finish in $guest_timeout s"; exit 1; }
[ -f "$results/status" ] || { echo "the guest gave no result"; exit 1; }
exit "$(cat "$results/status")"

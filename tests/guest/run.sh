#!/usr/bin/env bash
# The guest stage: the project's amd64 Debian package installed and run as a
# user would, on a Debian 12 system booted under QEMU (TCG) with systemd as
# PID 1, the kernel's Bluetooth and two btvirt controllers. checks.py runs in
# the guest and prints one PASS, FAIL or SKIP line per check.
#
# Usage: tests/guest/run.sh BUILD_DIR [extra CMake arguments for the package build]
# Works in BUILD_DIR/tests/guest/work; the kernel is shared with the
# real-stack stage (BUILD_DIR/tests/kernel, or KERNEL_DIR). Exits 77
# (skipped) when this machine can't run the guest: not a Debian amd64 system,
# or QEMU, mmdebstrap or the kernel can't be had.
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
here=$src/tests/guest
work=$build/tests/guest/work
mkdir -p "$work"
# btvirt -l2 gives its first controller, where the test device listens, this address.
address=00:AA:01:00:00:00
guest_timeout=${GUEST_TIMEOUT:-900}
started_all=$(date +%s)

skip() {
    echo "SKIPPED guest: $*"
    exit 77
}
step() { echo "== $* ($(date +%T))"; }

[ "$(uname -s)" = Linux ] || skip "needs Linux"
command -v dpkg >/dev/null || skip "needs a Debian system (dpkg, apt)"
arch=$(dpkg --print-architecture)
[ "$arch" = amd64 ] || skip "the guest runs Debian's amd64 kernel; this system is $arch"

step "packages"
needed=(qemu-system-x86 mmdebstrap busybox-static xz-utils kmod dpkg-dev file)
"$src/tools/install-deps.sh" --tests "${needed[@]}" || skip "could not install ${needed[*]}"
for tool in qemu-system-x86_64 mmdebstrap busybox xz /sbin/depmod dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || skip "$tool is missing after the install"
done

. "$src/tests/realstack/kernel.sh"
kernel=${KERNEL_DIR:-$build/tests/kernel}
kernel_fetch "$kernel"
version=$(cat "$kernel/version")
echo "kernel: $(cat "$kernel/package")"

# The package as a user installs it, with the device address set to the guest's.
step "package build (BT_DEVICE_ADDRESS=$address)"
pkg=$work/package
cmake -S "$src" -B "$pkg" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DALARM_CLOCK_SYSTEMD_UNIT_DIR=/lib/systemd/system -DALARM_CLOCK_TESTS=OFF \
    -DBT_DEVICE_ADDRESS=$address "$@" > "$work/package-configure.log" ||
    { cat "$work/package-configure.log"; exit 1; }
cmake --build "$pkg" > "$work/package-build.log" || { cat "$work/package-build.log"; exit 1; }
rm -f "$pkg"/alarm-clock_*.deb
(cd "$pkg" && cpack -G DEB > cpack.log) || { cat "$pkg/cpack.log"; exit 1; }
deb=$(ls "$pkg"/alarm-clock_*_amd64.deb)
echo "package: $(basename "$deb")"

step "root file system"
rootfs_status=0
image=$("$here/rootfs.sh" "$build/tests/guest") || rootfs_status=$?
[ "$rootfs_status" -ne 3 ] || skip "mmdebstrap could not build the root file system (log: $build/tests/guest/mmdebstrap.log)"
[ "$rootfs_status" -eq 0 ] || exit "$rootfs_status"
echo "root file system: $image ($(du -m "$image" | cut -f1) MB)"

# What changes from run to run goes into a second archive, unpacked over the
# first (below usr/: the root's /lib is a link that an entry lib/ would replace):
# the modules (with depmod's index, so modprobe works), the package,
# the checks and the unit that runs them once the system is up.
step "initramfs"
extra=$work/extra
rm -rf "$extra"
mkdir -p "$extra/usr/lib/modules/$version/extra" "$extra/opt/guest" \
         "$extra/etc/systemd/system/multi-user.target.wants"
cp "$kernel"/modules/*.ko "$extra/usr/lib/modules/$version/extra/"
/sbin/depmod -b "$extra/usr" "$version" 2>&1 | grep -v "could not open modules\." || true
cp "$deb" "$extra/opt/guest/"
cp "$here/checks.py" "$extra/opt/guest/"
cp "$here/guest-checks.service" "$extra/etc/systemd/system/"
ln -s ../guest-checks.service "$extra/etc/systemd/system/multi-user.target.wants/guest-checks.service"
(cd "$extra" && find . | busybox cpio -o -H newc 2>/dev/null) > "$work/extra.cpio"
cat "$image" "$work/extra.cpio" > "$work/initramfs.cpio"

step "guest"
started=$(date +%s.%N)
# A kernel that locks up (seen once under TCG on a loaded machine: a CPU
# stuck in dbus-daemon, the boot never ending) panics at once, and the guest,
# which keeps nothing between boots, boots once more.
boot() {
    status=0
    kernel_boot "$guest_timeout" "$kernel" "$work/initramfs.cpio" 2048 \
        "console=ttyS0 quiet panic=-1 softlockup_panic=1 rdinit=/sbin/init systemd.show_status=error" |
        tee "$work/console.log" || status=$?
}
boot
if ! grep -q "^guest checks: status" "$work/console.log" && grep -q "soft lockup" "$work/console.log"; then
    cp "$work/console.log" "$work/console-lockup.log"
    echo "the guest's kernel locked up (console: $work/console-lockup.log); booting it once more"
    boot
fi
rm -f "$work/initramfs.cpio"
echo "guest ran $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }") s, qemu status $status;" \
     "the stage $(( $(date +%s) - started_all )) s"
[ "$status" -eq 124 ] && { echo "the guest did not finish in $guest_timeout s"; exit 1; }
result=$(tr -d '\r' < "$work/console.log" | sed -n 's/^guest checks: status \([0-9]*\)$/\1/p' | tail -1)
[ -n "$result" ] || { echo "the guest gave no result"; exit 1; }
exit "$result"

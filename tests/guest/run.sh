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
# The parts to run (checks, powercut) and the resets of the power-cut part.
GUEST_PARTS=${GUEST_PARTS:-checks powercut}
POWER_CUTS=${POWER_CUTS:-20}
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
needed=(qemu-system-x86 mmdebstrap busybox-static xz-utils kmod dpkg-dev file e2fsprogs)
"$src/tools/install-deps.sh" --tests "${needed[@]}" || skip "could not install ${needed[*]}"
for tool in qemu-system-x86_64 mmdebstrap busybox xz /sbin/depmod dpkg-shlibdeps mkfs.ext4 e2fsck; do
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

result=0
if [[ " $GUEST_PARTS " == *" checks "* ]]; then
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
    result=1
    if [ "$status" -eq 124 ]; then
        echo "the guest did not finish in $guest_timeout s"
    else
        result=$(tr -d '\r' < "$work/console.log" | sed -n 's/^guest checks: status \([0-9]*\)$/\1/p' | tail -1)
        [ -n "$result" ] || { echo "the guest gave no result"; result=1; }
    fi
fi

if [[ " $GUEST_PARTS " == *" powercut "* ]]; then
    # Power cuts: the package installed in the image here (no apt at each boot),
    # enabled, with HTTP on loopback; its state directory on a disk of its own
    # that outlives the resets (ext4, default journaling, mounted before the
    # service starts); powercut_guest.py at each boot, powercut.py the judge.
    step "power cuts ($POWER_CUTS)"
    cuts=$work/powercut
    rm -rf "$cuts"
    mkdir -p "$cuts/usr/lib/modules/$version/extra" "$cuts/opt/guest" \
             "$cuts/etc/systemd/system/multi-user.target.wants" "$cuts/etc/systemd/system/alarm-server.service.d"
    cp "$kernel"/modules/*.ko "$cuts/usr/lib/modules/$version/extra/"
    /sbin/depmod -b "$cuts/usr" "$version" 2>&1 | grep -v "could not open modules\." || true
    dpkg-deb -x "$deb" "$cuts/installed"
    # The root's /lib, /bin and /sbin are links into usr/: the package's files go there.
    for top in lib bin sbin; do
        if [ -d "$cuts/installed/$top" ]; then
            mkdir -p "$cuts/installed/usr/$top"
            cp -a "$cuts/installed/$top/." "$cuts/installed/usr/$top/"
            rm -rf "${cuts:?}/installed/$top"
        fi
    done
    cp -a "$cuts/installed/." "$cuts/"
    rm -rf "$cuts/installed"
    sed -i 's/^ALARM_SERVER_HTTP=.*/ALARM_SERVER_HTTP=127.0.0.1:8080/' "$cuts/etc/default/alarm-server"
    ln -s /lib/systemd/system/alarm-server.service "$cuts/etc/systemd/system/multi-user.target.wants/"
    echo "/dev/vda /var/lib/private ext4 defaults 0 0" > "$cuts/etc/fstab"
    printf '[Unit]\nRequiresMountsFor=/var/lib/private\n' > "$cuts/etc/systemd/system/alarm-server.service.d/disk.conf"
    cp "$here/powercut_guest.py" "$cuts/opt/guest/"
    cp "$here/guest-powercut.service" "$cuts/etc/systemd/system/"
    ln -s ../guest-powercut.service "$cuts/etc/systemd/system/multi-user.target.wants/"
    # The broker has no part here.
    ln -s /dev/null "$cuts/etc/systemd/system/mosquitto.service"
    (cd "$cuts" && find . | busybox cpio -o -H newc 2>/dev/null) > "$work/powercut.cpio"
    cat "$image" "$work/powercut.cpio" > "$work/initramfs-powercut.cpio"
    # The state disk: an empty ext4 file system whose root, /var/lib/private, is
    # root's alone, as systemd makes it for a DynamicUser= unit's state.
    mkdir -p "$work/disk-root"
    chmod 0700 "$work/disk-root"
    rm -f "$work/disk.img"
    truncate -s 64M "$work/disk.img"
    mkfs.ext4 -q -F -d "$work/disk-root" "$work/disk.img"
    started=$(date +%s.%N)
    cut_status=0
    timeout 1200 python3 "$here/powercut.py" "$kernel" "$work/initramfs-powercut.cpio" "$work/disk.img" \
        "$work/console-powercut.log" "$POWER_CUTS" || cut_status=$?
    # What the guest flushed is a file system without faults.
    e2fsck -fn "$work/disk.img" > "$work/e2fsck.log" 2>&1 ||
        { cat "$work/e2fsck.log"; echo "FAIL the state disk's file system has faults"; cut_status=1; }
    rm -f "$work/initramfs-powercut.cpio"
    echo "power cuts ran $(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }") s, status $cut_status" \
         "(console: $work/console-powercut.log); the stage $(( $(date +%s) - started_all )) s"
    [ "$cut_status" -eq 0 ] || result=1
fi
exit "$result"

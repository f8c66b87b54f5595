#!/usr/bin/env bash
# Builds the guest's root file system, a minimal Debian 12 system made by
# mmdebstrap from Debian's packages, as an initramfs (newc cpio) that the
# kernel unpacks into RAM: the guest needs no disk, and each boot starts from
# the same image.
#
# Usage: rootfs.sh OUT_DIR  ->  prints the path of the image; exits 3 when
# mmdebstrap fails (Debian's packages can't be had), its log in OUT_DIR
# (mmdebstrap.log).
# The image is kept under OUT_DIR, named by a hash of this script (its
# package list and settings); it is rebuilt only when that changes.
set -euo pipefail

out=$1
suite=bookworm
# systemd as PID 1 with D-Bus; Bluetooth's tools (btvirt is in
# bluez-test-tools); python3 for the test peers; libbluetooth3 and
# libmosquitto1 and libmicrohttpd12, which the package depends on, since the guest has no network
# for apt; kmod for modprobe, procps and iproute2 for the checks; mosquitto and
# its clients for the MQTT check.
packages=(systemd systemd-sysv dbus bluez bluez-test-tools libbluetooth3 libmosquitto1 libmicrohttpd12 python3
          kmod procps iproute2 mosquitto mosquitto-clients)

key=$( (cat "$0"; echo "$suite ${packages[*]}") | sha256sum | cut -c1-16)
image=$out/rootfs-$key.cpio
if [ -f "$image" ]; then
    echo "$image"
    exit 0
fi
mkdir -p "$out"
rm -rf "$out"/rootfs-* "$out/rootfs.tmp"
tree=$out/rootfs.tmp
# Units that a test guest must not start: a login prompt on the console,
# first-boot questions, timers that would load the emulated CPUs, and
# bluetoothd, which would manage the virtual controllers its own way.
quiet_units=(getty.target serial-getty@ttyS0.service systemd-firstboot.service
             apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer
             e2scrub_all.timer fstrim.timer bluetooth.service)
mmdebstrap --quiet --variant=apt --include="$(IFS=,; echo "${packages[*]}")" \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --customize-hook='echo guest > "$1/etc/hostname"' \
    --customize-hook='printf "127.0.0.1 localhost\n127.0.1.1 guest\n" > "$1/etc/hosts"' \
    --customize-hook='echo 0123456789abcdef0123456789abcdef > "$1/etc/machine-id"' \
    --customize-hook="systemctl --root=\"\$1\" mask ${quiet_units[*]} >/dev/null 2>&1" \
    "$suite" "$tree" \
    "deb http://deb.debian.org/debian $suite main" \
    "deb http://deb.debian.org/debian $suite-updates main" \
    "deb http://deb.debian.org/debian-security $suite-security main" > "$out/mmdebstrap.log" 2>&1 ||
    exit 3  # the caller's one line names the log
(cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null) > "$image.part"
rm -rf "$tree"
mv "$image.part" "$image"
echo "$image"

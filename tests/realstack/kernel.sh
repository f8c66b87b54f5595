# shellcheck shell=bash
# Debian's current amd64 kernel for the QEMU guests of the real-stack and the
# guest stages: downloaded with apt-get and unpacked, never installed. Sourced;
# the caller defines skip (prints why and exits 77) and step.
#
# kernel_fetch DIR leaves in DIR:
#   vmlinux   the uncompressed kernel (QEMU boots it faster than the vmlinuz)
#   version   its release, e.g. 6.1.0-35-amd64
#   package   the Debian package it came from
#   modules/  the modules both guests load, and the modules these depend on
#             (all in one folder)
# A DIR made by an earlier call for the same module list is kept. Two stages
# running at once share DIR: a lock makes the second wait for the first.

# Bluetooth with RFCOMM and the virtual controller driver; 9p over virtio for
# the real-stack guest's shared folders; autofs and binfmt_misc, which systemd
# mounts at start; the virtio disk and ext4 (crc32c for its checksums) for the
# guest's power cuts.
KERNEL_MODULES=(crc16 ecc rfkill ecdh_generic cmac ecb af_alg algif_hash algif_skcipher
                bluetooth rfcomm hci_vhci
                virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
                netfs fscache 9pnet 9pnet_virtio 9p
                autofs4 binfmt_misc
                virtio_blk ext4 crc32c_generic)

kernel_fetch() {
    local dir=$1
    mkdir -p "$dir"
    exec {kernel_lock}> "$dir.lock"
    flock "$kernel_lock"
    if [ -f "$dir/vmlinux" ] && [ "$(cat "$dir/modules.list" 2>/dev/null)" = "${KERNEL_MODULES[*]}" ]; then
        flock -u "$kernel_lock"
        return 0
    fi
    step "kernel"
    rm -rf "$dir"
    mkdir -p "$dir/modules"
    local package
    package=$(kernel_package)
    if [ -z "$package" ]; then
        apt-get update -qq || true
        package=$(kernel_package)
    fi
    [ -n "$package" ] || skip "apt knows no linux-image-amd64 kernel package"
    echo "downloading $package (about 70 MB, once: kept in $dir)"
    (cd "$dir" && apt-get download -q "$package" 2>&1 | grep -v '^W: Download is performed unsandboxed') ||
        skip "could not download $package"
    echo "unpacking the kernel and its modules"
    dpkg-deb -x "$dir"/"$package"_*.deb "$dir/unpacked"
    local vmlinuz offset
    vmlinuz=$(ls "$dir"/unpacked/boot/vmlinuz-*)
    offset=$(LC_ALL=C grep -m1 -obUaP '\xfd7zXZ\x00' "$vmlinuz" | cut -d: -f1)
    [ -n "$offset" ] || { echo "no xz stream in $vmlinuz"; exit 1; }
    # xz stops at the end of its stream; tail may then die of SIGPIPE.
    { tail -c +$((offset + 1)) "$vmlinuz" || true; } | xz -dc --single-stream > "$dir/vmlinux.part"
    local tree m file deps=()
    tree=$(ls -d "$dir"/unpacked/lib/modules/*)
    # Each module, and what it needs (modinfo's depends), recursively.
    local queue=("${KERNEL_MODULES[@]}") seen=" "
    while [ ${#queue[@]} -gt 0 ]; do
        m=${queue[0]}
        queue=("${queue[@]:1}")
        case $seen in *" $m "*) continue ;; esac
        seen="$seen$m "
        file=$(find "$tree/kernel" -name "$m.ko" -print -quit)
        [ -n "$file" ] || { echo "$package has no module $m"; exit 1; }
        cp "$file" "$dir/modules/"
        IFS=, read -ra deps <<< "$(/sbin/modinfo -F depends "$file")"
        queue+=("${deps[@]}")
    done
    basename "$tree" > "$dir/version"
    echo "$package" > "$dir/package"
    echo "${KERNEL_MODULES[*]}" > "$dir/modules.list"
    rm -rf "$dir/unpacked" "$dir"/*.deb
    mv "$dir/vmlinux.part" "$dir/vmlinux"
    flock -u "$kernel_lock"
}

kernel_package() {
    local found
    found=$(apt-cache depends linux-image-amd64 2>/dev/null |
                sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p')
    echo "${found%%$'\n'*}"
}

# kernel_boot SECONDS DIR INITRD MEMORY APPEND [QEMU ARGUMENT...] boots the
# kernel that kernel_fetch left in DIR under QEMU (no graphics, the console on
# stdout, no reboot) with INITRD, MEMORY MB and the command line APPEND, and
# ends it after SECONDS (status 124, as timeout gives). Its status is QEMU's.
kernel_boot() {
    local seconds=$1 dir=$2 initrd=$3 memory=$4 append=$5
    shift 5
    timeout "$seconds" qemu-system-x86_64 -machine q35,accel=tcg -smp 2 -m "$memory" \
        -nodefaults -no-user-config -display none -serial stdio -no-reboot \
        -kernel "$dir/vmlinux" -initrd "$initrd" -append "$append" "$@" < /dev/null
}

#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: tools/install-deps.sh [extra packages...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  llvm  # llvm-symbolizer: sanitizer and fuzzer reports name functions and lines
  libbluetooth-dev libgtest-dev
  python3 faketime libfaketime netcat-openbsd tmux socat tzdata
  mandoc systemd man-db  # man-db: systemd-analyze verify checks the units' man: links
  # The guest stage (tests/guest): QEMU, the root file system, the package build.
  qemu-system-x86 mmdebstrap busybox-static xz-utils kmod dpkg-dev file
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Installs what cross-building and emulated testing for the given Debian
# architectures need (adding them to dpkg's architectures first), plus any
# extra packages given after "--".
# Usage: tools/cross-deps.sh ARCH... [-- PACKAGE...]   ARCH: armhf, arm64, or this machine's
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
native=$(dpkg --print-architecture)
packages=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  arch=$1; shift
  [ "$arch" = "$native" ] && continue
  case $arch in armhf|arm64) ;; *) echo "unknown ARCH '$arch': armhf or arm64"; exit 2 ;; esac
  dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"
  packages+=(qemu-user-static "crossbuild-essential-$arch" "libbluetooth-dev:$arch"
             "libgtest-dev:$arch" "libstdc++6:$arch" "libfaketime:$arch"
             "libmosquitto-dev:$arch" "libssl-dev:$arch" "libmicrohttpd-dev:$arch"
             nlohmann-json3-dev)  # header-only, for every architecture
done
[ "${1:-}" = "--" ] && shift
tools/install-deps.sh --tests "${packages[@]}" "$@"

#!/usr/bin/env bash
# Builds the Debian packages of both programs and checks them: lintian (no
# error allowed), the control fields, and an install of the package into a
# scratch root with dpkg.
# Usage: tools/package.sh [ARCH...] [-- CMAKE_ARGS...]
#   ARCH: amd64 (this machine), armhf, arm64; default: all three.
#   CMAKE_ARGS, e.g. -DBT_DEVICE_ADDRESS=00:1A:7D:DA:71:13 (the deployed device).
# Packages land in build-deb-ARCH/, named alarm-clock_VERSION-1_ARCH.deb.
# For armhf and arm64 it first installs the target's libraries on this
# machine (ARCH added to dpkg's architectures): apt then upgrades this
# machine's own copies to the same version (libc6, perl, linux-libc-dev and
# others); tools/install-deps.sh names each upgrade before it installs.
set -euo pipefail
cd "$(dirname "$0")/.."
arches=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do arches+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#arches[@]} -gt 0 ] || arches=(amd64 armhf arm64)
native=$(dpkg --print-architecture)
tools/cross-deps.sh "${arches[@]}" -- lintian dpkg-dev file

for arch in "${arches[@]}"; do
  build=build-deb-$arch
  toolchain=()
  if [ "$arch" != "$native" ]; then
    toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$arch.cmake")
  fi
  # Debian's hardening and optimisation flags for the target.
  export DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
  export CFLAGS CXXFLAGS LDFLAGS
  echo "== $arch: configure and build in $build"
  rm -rf "$build"
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja "${toolchain[@]}" \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    -DALARM_CLOCK_SYSTEMD_UNIT_DIR=/lib/systemd/system \
    -DALARM_CLOCK_TESTS=OFF "$@" > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  if grep -q "BT_DEVICE_ADDRESS is the placeholder" "$build/configure.log"; then
    echo "*********************************************************************" >&2
    echo "* $arch: built-in device address is the placeholder 00:11:22:33:44:55" >&2
    echo "* Users must set ALARM_SERVER_DEVICE / BT_BRIDGE_DEVICE in /etc/default," >&2
    echo "* or build with: tools/package.sh $arch -- -DBT_DEVICE_ADDRESS=<address>" >&2
    echo "*********************************************************************" >&2
  fi
  cmake --build "$build"
  echo "== $arch: package (cpack)"
  # dpkg-shlibdeps finds the target's libraries through DEB_HOST_ARCH.
  (cd "$build" && cpack -G DEB > cpack.log) || { cat "$build/cpack.log"; exit 1; }
  deb=$(ls "$build"/alarm-clock_*_"$arch".deb)
  echo "== $deb"
  dpkg-deb --field "$deb"
  dpkg-deb --contents "$deb"

  dpkg-deb --field "$deb" Depends | grep -q 'libbluetooth3' ||
    { echo "Depends lacks libbluetooth3: dpkg-shlibdeps did not run?"; exit 1; }
  [ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || { echo "wrong Architecture"; exit 1; }

  echo "== $arch: lintian"
  # lintian: any error fails; warnings are shown.
  lintian --tag-display-limit 0 "$deb" | tee "$build/lintian.log" || true
  if grep -q '^E:' "$build/lintian.log"; then echo "lintian reports errors"; exit 1; fi

  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's|^\./\(.\)|\1|p' | sort | xargs)
  [ "$control" = "conffiles control md5sums postinst postrm prerm" ] ||
    { echo "control members are: $control"; exit 1; }

  echo "== $arch: install into a scratch root"
  # Install into a scratch root (the maintainer scripts run outside it with
  # DPKG_ROOT set, so they touch only the scratch root; dependencies are this
  # machine's business, not the scratch root's).
  root=$(mktemp -d)
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg --root="$root" --force-depends --force-architecture --force-script-chrootless \
       --log=/dev/null -i "$deb" > /dev/null 2>&1
  for f in /usr/bin/alarm_server /usr/bin/bt_bridge /usr/share/man/man1/alarm_server.1.gz \
           /usr/share/man/man1/bt_bridge.1.gz /lib/systemd/system/alarm-server.service \
           /lib/systemd/system/bt-bridge.service /lib/systemd/system/bt-bridge@.service \
           /etc/default/alarm-server /etc/default/bt-bridge /etc/bt-bridge/example.conf; do
    [ -e "$root$f" ] || { echo "not installed: $f"; rm -rf "$root"; exit 1; }
  done
  conffiles=$(dpkg --root="$root" --status alarm-clock | sed -n '/^Conffiles:/,/^[A-Z]/p' | grep '^ /' | awk '{print $1}' | sort)
  [ "$conffiles" = "$(printf '/etc/bt-bridge/example.conf\n/etc/default/alarm-server\n/etc/default/bt-bridge')" ] ||
    { echo "conffiles are: $conffiles"; rm -rf "$root"; exit 1; }
  # postinst recorded the units' enable links; purge removes the record and the settings.
  state=$root/var/lib/systemd/deb-systemd-helper-enabled
  for unit in alarm-server.service bt-bridge.service; do
    [ -e "$state/$unit.dsh-also" ] || { echo "postinst recorded no state of $unit"; rm -rf "$root"; exit 1; }
  done
  # An instance enabled as "systemctl enable bt-bridge@one" does it.
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -s /lib/systemd/system/bt-bridge@.service "$root/etc/systemd/system/multi-user.target.wants/bt-bridge@one.service"
  dpkg --root="$root" --force-script-chrootless --log=/dev/null --purge alarm-clock > /dev/null 2>&1
  left=$(cd "$root" && find etc/default etc/bt-bridge etc/systemd/system var/lib/systemd/deb-systemd-helper-enabled -mindepth 1 2>/dev/null | grep -E 'alarm-server|bt-bridge' || true)
  rm -rf "$root"
  [ -z "$left" ] || { echo "left after purge: $left"; exit 1; }
  echo "== $deb: lintian without errors, installs, conffiles registered, purges clean"
done

#!/usr/bin/env bash
# Runs systemd-analyze verify on the installed units inside a scratch root
# that holds this machine's system units and the installed build, so the
# programs and manual pages the units name are those of the build. Any
# message from verify fails the check (it reports bad settings and goes on).
# Then checks that the template bt-bridge@.service has every other line of
# bt-bridge.service, its hardening above all. Works without systemd as PID 1.
# Usage: check-units.sh BUILD_DIR PREFIX UNIT_DIR
set -euo pipefail
build=$1 prefix=$2 unitdir=$3
case $unitdir in /*) ;; *) unitdir=$prefix/$unitdir ;; esac
if ! command -v systemd-analyze > /dev/null; then
  echo "SKIP: systemd-analyze not found (Debian package systemd)"
  exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/system"
DESTDIR=$root cmake --install "$build" > /dev/null
units=("$root$unitdir/alarm-server.service" "$root$unitdir/bt-bridge.service"
       "$root$unitdir/bt-bridge@.service")
status=0
out=$(cd "$root" && MANPATH="$root$prefix/share/man" \
      systemd-analyze verify --root="$root" "${units[@]}" 2>&1) || status=$?
if [ $status -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (status $status):"
  echo "$out"
  exit 1
fi
# The template runs the bridge as bt-bridge.service does: the same lines but
# for the instance's settings file, credential, log name and user.
same() { grep -v -E '^(#|$|Description=|EnvironmentFile=|LoadCredential=|SyslogIdentifier=|User=)' "$1"; }
if ! drift=$(diff <(same "$root$unitdir/bt-bridge.service") <(same "$root$unitdir/bt-bridge@.service")); then
  echo "bt-bridge@.service and bt-bridge.service differ beyond the instance's files and name:"
  echo "$drift"
  exit 1
fi
echo "systemd-analyze verify: the units clean; bt-bridge@.service runs as bt-bridge.service does"

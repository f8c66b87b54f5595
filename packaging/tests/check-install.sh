#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks that exactly the
# programs, manual pages, systemd units, environment files and package
# documentation land there: nothing of the tests or the substitute layers.
# Usage: check-install.sh BUILD_DIR PREFIX SYSCONFDIR UNIT_DIR MAN_SOURCE_DIR
set -euo pipefail
build=$1 prefix=$2 sysconfdir=$3 unitdir=$4 mansrc=$5
case $unitdir in /*) ;; *) unitdir=$prefix/$unitdir ;; esac
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" > /dev/null

expected=$(sort <<LIST
$prefix/bin/alarm_server
$prefix/bin/bt_bridge
$prefix/share/man/man1/alarm_server.1.gz
$prefix/share/man/man1/bt_bridge.1.gz
$unitdir/alarm-server.service
$unitdir/bt-bridge.service
$unitdir/bt-bridge@.service
$sysconfdir/default/alarm-server
$sysconfdir/default/bt-bridge
$sysconfdir/bt-bridge/example.conf
$prefix/share/doc/alarm-clock/copyright
$prefix/share/doc/alarm-clock/changelog.Debian.gz
LIST
)
actual=$(cd "$dest" && find . -type f -o -type l | sed 's|^\.||' | sort)
if [ "$actual" != "$expected" ]; then
  echo "installed files differ from the expected list:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

for page in alarm_server bt_bridge; do
  if ! gzip -dc "$dest$prefix/share/man/man1/$page.1.gz" | cmp -s - "$mansrc/$page.1"; then
    echo "installed $page.1.gz is not the source page"
    exit 1
  fi
done
# The template's instance "example" reads the example settings.
for unit in alarm-server bt-bridge bt-bridge@; do
  exe=$(sed -n 's|^ExecStart=\([^ ]*\).*|\1|p' "$dest$unitdir/$unit.service")
  env=$(sed -n 's|^EnvironmentFile=-\{0,1\}||p' "$dest$unitdir/$unit.service")
  env=${env//%i/example}
  [ -x "$dest$exe" ] || { echo "$unit.service runs $exe, which is not installed"; exit 1; }
  [ -f "$dest$env" ] || { echo "$unit.service reads $env, which is not installed"; exit 1; }
done
echo "installed as expected: $(echo "$actual" | wc -l) files"

#!/usr/bin/env bash
# Runs the unit and black-box suites of a build with the whole test process
# tree (ctest, the tests, the programs and the brokers they start) set to
# instants where the calendar turns: just before and after midnight, the two
# daylight-saving nights of Europe/Berlin, 29 February and 31 December.
# Usage: tools/any-hour-tests.sh [--unit] [--long] [--at NAME]... [BUILD_DIR]
#   --unit     the unit label alone (seconds per instant)
#   --long     the black-box cases labelled long as well
#   --at NAME  only that instant (repeatable); --list names them
#   BUILD_DIR  default build; a native build (libfaketime is the host's)
# Each instant's clock runs on from where it starts, the same for every
# process: libfaketime adds one fixed offset to the wall clock (FAKETIME="+Ns";
# "@..." would start each new process at the instant again) and leaves the
# monotonic clock real, as on a machine whose clock shows that time. The unit
# tests run under it; the black-box tests get the offset as TEST_CLOCK_OFFSET:
# the harness moves its own time.time() by it and preloads libfaketime with it
# into every program it starts (libfaketime 0.9.10 under Python breaks its
# sleeps). A test that fakes a program's clock itself sets FAKETIME for it,
# which wins; a program it does not fake runs at the outer instant.
set -euo pipefail
cd "$(dirname "$0")/.."

# name  zone  instant (UTC)  what it is there
instants=(
  "before-midnight UTC 2027-05-12T23:59:30 23:59:30 on a Wednesday"
  "after-midnight UTC 2027-05-13T00:00:30 00:00:30 on a Thursday"
  "spring-forward Europe/Berlin 2027-03-28T00:59:30 01:59:30 CET, 02:00 is skipped"
  "fall-back Europe/Berlin 2027-10-31T00:59:30 02:59:30 CEST, then 02:00 CET again"
  "leap-day UTC 2028-02-29T23:59:30 23:59:30 on 29 February"
  "new-year UTC 2027-12-31T23:59:30 23:59:30 on 31 December"
)

unit_only=0
long=0
chosen=()
build=build
while [ $# -gt 0 ]; do
  case $1 in
    --unit) unit_only=1 ;;
    --long) long=1 ;;
    --at) chosen+=("${2:?--at needs a name}"); shift ;;
    --list) printf '%s\n' "${instants[@]}"; exit 0 ;;
    -h|--help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
[ -f "$build/CTestTestfile.cmake" ] || { echo "$build: not a configured build" >&2; exit 2; }
if grep -q '^CMAKE_CROSSCOMPILING_EMULATOR:' "$build/CMakeCache.txt"; then
  echo "$build: a cross build; the host's libfaketime can't be preloaded into it" >&2
  exit 2
fi
arch=$(sed -n 's/^CMAKE_LIBRARY_ARCHITECTURE:[A-Z]*=//p' "$build/CMakeCache.txt")
lib=/usr/lib/${arch:-$(gcc -print-multiarch)}/faketime/libfaketime.so.1
[ -f "$lib" ] || { echo "$lib missing (Debian package libfaketime)" >&2; exit 2; }

suites=(unit)
[ "$unit_only" = 1 ] || suites+=(blackbox)
exclude=()
[ "$long" = 1 ] || exclude=(-LE '^long$')
jobs=${JOBS:-$(nproc)}
[ "$jobs" -ge 4 ] || jobs=4  # most black-box tests wait on real time

# libfaketime leaves /dev/shm/faketime_shm_PID and sem.faketime_sem_PID
# behind for a process that did not end normally (killed, or a forked test
# child that _exits); a later process given that PID fails to start
# ("shm_open failed: File exists"). Those of PIDs no longer running go.
sweep_faketime_files() {
  local f pid
  for f in /dev/shm/faketime_shm_* /dev/shm/sem.faketime_sem_*; do
    [ -e "$f" ] || continue
    pid=${f##*_}
    [ -d "/proc/$pid" ] || rm -f "$f"
  done
}

status=0
ran=0
for entry in "${instants[@]}"; do
  read -r name zone at what <<<"$entry"
  if [ ${#chosen[@]} -gt 0 ] && ! printf '%s\n' "${chosen[@]}" | grep -qx "$name"; then
    continue
  fi
  ran=$((ran + 1))
  offset=$(($(date -u -d "${at/T/ } UTC" +%s) - $(date -u +%s)))
  spec=$(printf '%+ds' "$offset")
  echo "=== $name: $zone $what (TZ=$zone FAKETIME=$spec)"
  start=$(date -u +%s)
  for suite in "${suites[@]}"; do
    sweep_faketime_files
    # FAKETIME_* settings of the caller's own would change what every test sees.
    if ! (
      for v in $(compgen -e | grep '^FAKETIME'); do unset "$v"; done
      export TZ="$zone"
      if [ "$suite" = unit ]; then
        export LD_PRELOAD="$lib${LD_PRELOAD:+ $LD_PRELOAD}" FAKETIME="$spec"
        export FAKETIME_DONT_FAKE_MONOTONIC=1
      else
        export TEST_CLOCK_OFFSET=$(($(date -u -d "${at/T/ } UTC" +%s) - $(date -u +%s)))
      fi
      exec ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "^$suite\$" "${exclude[@]}"
    ); then
      echo "=== $name: $suite FAILED"
      status=1
    fi
  done
  echo "=== $name: $(($(date -u +%s) - start)) s"
done
[ "$ran" -gt 0 ] || { echo "no instant named ${chosen[*]} (--list)" >&2; exit 2; }
exit $status

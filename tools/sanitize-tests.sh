#!/usr/bin/env bash
# Builds the sanitizer presets and runs the programs' tests under each:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer (clang), with the fuzz
#         targets, built for a device address other than the default one
#   tsan  ThreadSanitizer (clang)
# Usage: tools/sanitize-tests.sh [asan|tsan ...]   (default: both)
# Sanitizer reports go to files, not to the programs' standard error, so the
# tests see the programs' own output; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
jobs=${JOBS:-$(nproc)}
[ "$jobs" -ge 6 ] || jobs=6  # most black-box tests wait on real time
status=0
for preset in "${presets[@]}"; do
  build=build-$preset
  reports=$PWD/$build/sanitizer-reports
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build "$build"
  rm -rf "$reports" && mkdir -p "$reports"
  # verify_asan_link_order=0: the substitute layer is preloaded ahead of the
  # sanitizer runtime. allocator_release_to_os_interval_ms=-1: otherwise the
  # allocator's first clock reading goes through a preloaded libfaketime that
  # is not yet set up, which allocates, and the process deadlocks.
  # LeakSanitizer stays on.
  export ASAN_OPTIONS="verify_asan_link_order=0:allocator_release_to_os_interval_ms=-1:detect_leaks=1:log_path=$reports/asan:abort_on_error=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
  # report_thread_leaks=0: bt_bridge's server-to-device worker is by design
  # neither joined nor detached; the process's end stops it. The suppressions:
  # the test clock's own race (tools/tsan.supp says why).
  export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$PWD/tools/tsan.supp:log_path=$reports/tsan"
  export SANITIZER_BUILD=$preset
  echo "=== $preset: tests"
  # The programs' tests: unit, black-box (the long runs of simulated days
  # included), fuzz. Left out: what runs no product code under the sanitizer
  # or repeats the normal run (demo, bench, lint, packaging, the QEMU stages)
  # and the bridge's minute-long device cases, which only wait.
  if ! ctest --test-dir "$build" --output-on-failure -j "$jobs" \
      -LE "demo|bench|lint|packaging|realstack|guest|substitute" -E "test_long_device"; then
    status=1
  fi
  if compgen -G "$reports/*" >/dev/null; then
    echo "=== $preset: sanitizer reports:"
    for f in "$reports"/*; do echo "--- $f"; cat "$f"; done
    status=1
  else
    echo "=== $preset: no sanitizer reports"
  fi
  { grep -ho 'stat::number_of_executed_units: [0-9]*' "$build/Testing/Temporary/LastTest.log" || true; } |
    awk '{n+=$2; k++} END {if (k) printf "=== %s: %d fuzz targets, %d executions\n", "'"$preset"'", k, n}'
done
exit $status

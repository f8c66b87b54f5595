#!/usr/bin/env bash
# Builds with a device address other than the default one and runs the
# black-box suite against it, so that no test depends on the default address.
# Usage: tools/alternate-address-tests.sh [ADDRESS]   (default AA:BB:CC:DD:EE:01)
set -euo pipefail
cd "$(dirname "$0")/.."
address=${1:-AA:BB:CC:DD:EE:01}
build=${BUILD_DIR:-build-address}
echo "=== black-box suite with BT_DEVICE_ADDRESS=$address: configure and build"
cmake -S . -B "$build" -G Ninja -DBT_DEVICE_ADDRESS="$address" >/dev/null
cmake --build "$build"
echo "=== black-box suite with BT_DEVICE_ADDRESS=$address: run"
jobs=${JOBS:-$(nproc)}; [ "$jobs" -ge 4 ] || jobs=4
# The minute-long cases (label long) don't depend on the address.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L blackbox -LE long

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh --tests
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build"
# At least six at a time: most black-box tests wait on real time, not the CPU.
jobs=$(nproc); [ "$jobs" -ge 6 ] || jobs=6
ctest --test-dir "$build" --output-on-failure -j "$jobs"

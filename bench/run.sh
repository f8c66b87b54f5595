#!/usr/bin/env bash
# Benchmarks: builds a release build in build-bench and prints one table
# (bt_bridge against socat, idle cost, alarm latency, a board that floods); the table is also
# written as JSON and CSV to build-bench/bench-results/ for comparison
# between runs. Takes about five minutes. Figures only, nothing is asserted.
# Usage: bench/run.sh [--quick]     (--quick: tiny sizes, only checks it runs)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh --tests
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DALARM_CLOCK_TESTS=ON >/dev/null
cmake --build "$build" --target alarm_server bt_bridge btsub relay_bench floor_relay
address=$(sed -n 's/^BT_DEVICE_ADDRESS:STRING=//p' "$build/CMakeCache.txt")
# The HTTP server: requests per second on one core, the board's gaps, RSS.
python3 bench/http_bench.py --build "$build" --address "${address:-00:11:22:33:44:55}" "$@"
exec python3 bench/bench.py --build "$build" --out "$build/bench-results" \
  --address "${address:-00:11:22:33:44:55}" "$@"

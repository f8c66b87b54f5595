#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh --tests
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build"
# At least four at a time: most black-box tests wait on real time, not the CPU.
jobs=$(nproc); [ "$jobs" -ge 4 ] || jobs=4
junit=$(realpath -m "$build")/ctest-results.xml
rm -f "$junit"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --output-junit "$junit" || status=$?
# The last lines: each test that did not run, and why (the last line of its own output).
[ ! -f "$junit" ] || python3 - "$junit" <<'EOF' || echo "run-tests.sh: no summary of the tests not run" >&2
import sys
import xml.etree.ElementTree as ET
cases = [c for c in ET.parse(sys.argv[1]).getroot().iter("testcase")
         if c.get("status") in ("notrun", "disabled")]
if cases:
    print(f"\nNot run ({len(cases)}):")
for c in cases:
    out = [line for line in (c.findtext("system-out") or "").splitlines() if line.strip()]
    skipped = c.find("skipped")
    why = out[-1] if out else (skipped.get("message") if skipped is not None else c.get("status"))
    print(f"  {c.get('name')}: {why}")
EOF
exit "$status"

#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test with CTest.
# Usage: scripts/test.sh [build-dir [ctest arguments...]]
#   e.g. scripts/test.sh build -LE slow   (the quick suite: no sweeps or soaks)
# Most tests spend their time waiting (on rc522d's poll and retry timers, on
# sockets, on the programs they start), so CTest runs four at a time per core;
# RFID_TEST_JOBS sets another number.
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build}
if [ $# -gt 0 ]; then shift; fi
bash scripts/deps.sh native
cmake -S . -B "$build" -DRFID_WERROR=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"${RFID_TEST_JOBS:-$(( $(nproc) * 4 ))}" "$@"

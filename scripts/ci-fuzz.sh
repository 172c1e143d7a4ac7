#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each one for a bounded
# time from its seed corpus in fuzz/corpus/<target>/.  Prints one line per
# target with its number of executions; a finding fails with the reproducer.
# The targets run side by side, one per core.
# Usage: scripts/ci-fuzz.sh [seconds-per-target]   (default 60)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
cmake --preset fuzz >/dev/null
targets=$(sed -n "s/^RFID_FUZZ_TARGETS:INTERNAL=//p" "$build/CMakeCache.txt" | tr ";" " ")
[ -n "$targets" ] || { echo "ci-fuzz: no fuzz targets configured in $build" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$build" -j"$(nproc)" --target $targets >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/rfid-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# One target per core at a time: each gets its seconds of one core either way.
fuzz_one() {  # fuzz_one TARGET: runs it, status 1 on a finding
  local t=$1 seeds="fuzz/corpus/$1"
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  [ -d "$seeds" ] || { echo "ci-fuzz: $t has no seed corpus in $seeds" >"$work/$t/log"; return 1; }
  (cd "$work/$t" && "$root/$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
     -artifact_prefix="$work/$t/artifacts/" -close_fd_mask=1 corpus "$root/$seeds") >"$work/$t/log" 2>&1
}
root=$PWD
parallel=$(nproc)
declare -A pid_of=()
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  fuzz_one "$t" &
  pid_of[$t]=$!
done
total=0 failed=0
for t in $targets; do
  if ! wait "${pid_of[$t]}"; then
    tail -40 "$work/$t/log"
    mkdir -p fuzz-findings && cp "$work/$t"/artifacts/* fuzz-findings/ 2>/dev/null || true
    echo "fuzz $t: FINDING (reproducer copied to fuzz-findings/)"
    failed=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log")
  cov=$(grep -o 'cov: [0-9]*' "$work/$t/log" | tail -1)
  total=$((total + runs))
  printf 'fuzz %-20s %10d executions in %ss (%s), no findings\n' "$t:" "$runs" "$seconds" "$cov"
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: $total executions over $(wc -w <<<"$targets") targets"

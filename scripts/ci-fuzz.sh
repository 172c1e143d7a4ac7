#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each one for a bounded
# time from its seed corpus in fuzz/corpus/<target>/.  Prints one line per
# target with its number of executions; a finding stops with the reproducer.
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
total=0
for t in $targets; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  seeds="fuzz/corpus/$t"
  [ -d "$seeds" ] || { echo "ci-fuzz: $t has no seed corpus in $seeds" >&2; exit 1; }
  log="$work/$t/log"
  if ! (cd "$work/$t" && "$OLDPWD/$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
          -artifact_prefix="$work/$t/artifacts/" -close_fd_mask=1 corpus "$OLDPWD/$seeds") >"$log" 2>&1; then
    tail -40 "$log"
    mkdir -p fuzz-findings && cp "$work/$t"/artifacts/* fuzz-findings/ 2>/dev/null || true
    echo "fuzz $t: FINDING (reproducer copied to fuzz-findings/)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  total=$((total + runs))
  printf 'fuzz %-20s %10d executions in %ss (%s), no findings\n' "$t:" "$runs" "$seconds" "$cov"
done
echo "fuzz: $total executions over $(wc -w <<<"$targets") targets"

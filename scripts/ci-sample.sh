#!/usr/bin/env bash
# Chooses a sample of a configured build's tests for a run under qemu-user
# and prints it as CTest's -I argument (0,0,0,N,N,...: the tests by number).
# Every unit test is chosen (each a short run); of the end-to-end
# tests (label e2e) and of the fault sweeps (label sweep) every STRIDE-th
# by CTest's order, starting at OFFSET, so that builds given the offsets
# 0 .. STRIDE-1 together run each of them once; soaks (label soak) and the
# tests whose names match EXCLUDE are left out; a test with none of these
# labels is chosen.  CTest's order keeps the rows of one table together, so
# each build runs every STRIDE-th row of every table; where a GoogleTest
# program is a few shards of its cases (under qemu-user, tests/CMakeLists.txt),
# every STRIDE-th shard.
# Usage: scripts/ci-sample.sh BUILD-DIR STRIDE OFFSET [EXCLUDE-REGEX]
#   e.g. ctest --test-dir build-arm64 -I "$(scripts/ci-sample.sh build-arm64 2 0 '^docs\.')"
# Prints a summary line on standard error (how many of each kind were chosen).
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
if [ $# -lt 3 ]; then
  echo "ci-sample: usage: scripts/ci-sample.sh BUILD-DIR STRIDE OFFSET [EXCLUDE-REGEX]" >&2
  exit 2
fi
build=$1 stride=$2 offset=$3 exclude=${4:-}
case "$stride$offset" in *[!0-9]*) echo "ci-sample: STRIDE and OFFSET are numbers" >&2; exit 2 ;; esac
if [ "$stride" -lt 1 ] || [ "$offset" -ge "$stride" ]; then
  echo "ci-sample: STRIDE must be at least 1 and OFFSET below it (got $stride, $offset)" >&2
  exit 2
fi
[ -f "$build/CTestTestfile.cmake" ] ||
  { echo "ci-sample: $build is not a configured build (no CTestTestfile.cmake)" >&2; exit 2; }

# "number name" of the tests CTest lists, all of them or those of one label.
list() {
  ctest --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#\([0-9]*\): *\(.*\)$/\1 \2/p'
}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ci-sample.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
list >"$tmp/all"
[ -s "$tmp/all" ] || { echo "ci-sample: $build has no tests" >&2; exit 1; }
for label in unit e2e sweep soak; do
  list -L "^$label\$" | cut -d' ' -f1 >"$tmp/$label"
done

# The labelled lists, each in CTest's order; awk keeps every STRIDE-th.
sample() { awk -v s="$stride" -v o="$offset" '(NR - 1) % s == o' "$1"; }
{
  cat "$tmp/unit"
  sample "$tmp/e2e"
  sample "$tmp/sweep"
  # the tests with none of the four labels
  cat "$tmp/unit" "$tmp/e2e" "$tmp/sweep" "$tmp/soak" | sort -u >"$tmp/labelled"
  cut -d' ' -f1 "$tmp/all" | sort -u | comm -23 - "$tmp/labelled"
} | sort -n -u >"$tmp/chosen"
if [ -n "$exclude" ]; then
  # drop the chosen tests whose names match EXCLUDE
  # (from the environment: awk -v would read the regex's backslashes as escapes)
  RE=$exclude awk 'NR == FNR { keep[$1] = 1; next } ($1 in keep) && $2 !~ ENVIRON["RE"] { print $1 }' \
    "$tmp/chosen" "$tmp/all" >"$tmp/kept"
  mv "$tmp/kept" "$tmp/chosen"
fi
[ -s "$tmp/chosen" ] || { echo "ci-sample: no test chosen in $build" >&2; exit 1; }
count() { grep -c -x -F -f "$tmp/chosen" "$1" || true; }
echo "ci-sample: $(wc -l <"$tmp/chosen") of $(wc -l <"$tmp/all") tests:" \
     "unit $(count "$tmp/unit")/$(wc -l <"$tmp/unit")," \
     "e2e $(count "$tmp/e2e")/$(wc -l <"$tmp/e2e"), sweep $(count "$tmp/sweep")/$(wc -l <"$tmp/sweep")," \
     "soak 0/$(wc -l <"$tmp/soak") (stride $stride, offset $offset)" >&2
printf '0,0,0'
tr '\n' ',' <"$tmp/chosen" | sed 's/,$//; s/^/,/'
echo

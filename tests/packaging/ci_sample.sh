#!/usr/bin/env bash
# scripts/ci-sample.sh over a small suite of every kind (ci_sample/): with
# stride 2 each offset runs every unit test and every unlabelled test, the
# two offsets split the end-to-end tests and the sweeps between them (each
# runs exactly once), no soak and no excluded test runs, and CTest adds the
# fixture an end-to-end test of the sample needs.  Bad arguments exit 2.
# Usage: ci_sample.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
cmake -S "$source_dir/tests/packaging/ci_sample" -B "$scratch/build" >/dev/null
sample=$source_dir/scripts/ci-sample.sh
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ran() {  # ran OFFSET: the names CTest would run for that half, sorted
  local arg
  arg=$(bash "$sample" "$scratch/build" 2 "$1" '^docs\.' 2>"$scratch/summary.$1")
  ctest --test-dir "$scratch/build" -N -I "$arg" | sed -n 's/^ *Test *#[0-9]*: *//p' | sort
}
ran 0 >"$scratch/half0"
ran 1 >"$scratch/half1"
for h in 0 1; do
  for t in unit.t1 unit.t2 unit.t3 unit.t4 other.t1; do
    grep -qx "$t" "$scratch/half$h" || fail "offset $h: $t not chosen"
  done
  grep -qx -e soak.t1 -e docs.t1 "$scratch/half$h" && fail "offset $h: a soak or an excluded test chosen"
  grep -q '^ci-sample: ' "$scratch/summary.$h" || fail "offset $h: no summary line on standard error"
done
for kind in e2e sweep; do
  both=$(cat "$scratch/half0" "$scratch/half1" | grep "^$kind\.t" | sort | uniq -d)
  [ -z "$both" ] || fail "$kind tests in both halves: $both"
  union=$(cat "$scratch/half0" "$scratch/half1" | grep -c "^$kind\.t" || true)
  want=5; [ "$kind" = sweep ] && want=3
  [ "$union" -eq "$want" ] || fail "$kind: the halves together run $union of $want"
  for h in 0 1; do
    grep -q "^$kind\.t" "$scratch/half$h" || fail "offset $h runs no $kind test"
  done
done
# e2e.t5 (needs the fixture) falls in the first half: its setup comes with it
grep -qx e2e.t5 "$scratch/half0" || fail "e2e.t5 not in the first half"
grep -qx e2e.setup "$scratch/half0" || fail "the fixture e2e.t5 needs is not run with it"
for args in "$scratch/build 2 2" "$scratch/build 0 0" "$scratch/build x 0" "$scratch/nothing 2 0" "$scratch/build"; do
  # shellcheck disable=SC2086
  if bash "$sample" $args >/dev/null 2>&1; then fail "accepted: $args"
  else rc=$?; [ "$rc" -eq 2 ] || fail "$args: status $rc, expected 2"; fi
done
[ "$failures" -eq 0 ] || exit 1
echo "ci-sample: halves of $(wc -l <"$scratch/half0") and $(wc -l <"$scratch/half1") tests," \
     "end-to-end tests and sweeps split, units in both"

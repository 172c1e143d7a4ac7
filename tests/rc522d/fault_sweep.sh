#!/usr/bin/env bash
# Fault sweep of rc522d on the emulator: a card rests on the reader for the
# whole run, and each run fails one register access k of a clean run's
# accesses (rc522-sim: "bus fails at access k").  Every run must end with
# status 0 when the emulator stops it, without a crash, hang or sanitizer
# report; the card must arrive exactly once and never leave; and the reader
# may be lost and back at most once (one reader-lost/reader-back pair).
#
# Usage: fault_sweep.sh RC522D -- RC522-SIM-COMMAND...
# Environment: RC522D_SWEEP_MODE all or first-polls (default RFID_SWEEP_MODE
#   when that is sites, else all): fail every access, or sample by site
#   (tests/sweeps/sweep_sites.py: the daemon polls the same card again and
#   again, so each site's first two and last accesses);
#   RFID_SWEEP_OFFSET n: which middle access of a busy-wait run the sample adds;
#   RC522D_SWEEP_STRIDE s (default RFID_SWEEP_STRIDE, else 1; mode all):
#   fail only accesses 1, 1+s, ...;
#   RFID_SWEEP_TIMEOUT seconds per run (default 60).
set -uo pipefail
daemon=$1
shift
[ "${1:-}" = "--" ] && shift
sim=("$@")
stride=${RC522D_SWEEP_STRIDE:-${RFID_SWEEP_STRIDE:-1}}
mode=${RC522D_SWEEP_MODE:-all}
[ "${RFID_SWEEP_MODE:-}" = sites ] && mode=${RC522D_SWEEP_MODE:-first-polls}
offset=${RFID_SWEEP_OFFSET:-0}
sites_py="$(dirname "$0")/../sweeps/sweep_sites.py"
timeout_s=${RFID_SWEEP_TIMEOUT:-60}
duration=2500

work=$(mktemp -d "${TMPDIR:-/tmp}/rc522d-sweep.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/rc522d.toml" <<'END'
[service]
health_interval_ms = 1000
[[reader]]
name = "desk"
END

run() {  # run OUT ERR [rc522-sim options...]
  local out=$1 err=$2
  shift 2
  timeout -k 5 "$timeout_s" "${sim[@]}" --card mifare-classic-1k:uid=11223344 --duration "$duration" "$@" \
    -- "$daemon" --config "$work/rc522d.toml" >"$out" 2>"$err"
}

if ! run "$work/clean.out" "$work/clean.err" --trace "$work/clean.trace"; then
  echo "rc522d fault sweep: the clean run failed"; cat "$work/clean.err"; exit 1
fi
n=$(grep -cE '^[RW] ' "$work/clean.trace")
if [ "$(grep -c '"event":"arrived"' "$work/clean.out")" -ne 1 ] || [ "$(wc -l <"$work/clean.out")" -ne 1 ]; then
  echo "rc522d fault sweep: the clean run should give one arrival and nothing else:"; cat "$work/clean.out"; exit 1
fi

mapfile -t chosen < <(python3 "$sites_py" "$work/clean.trace" --mode "$mode" --offset "$offset" --stride "$stride")
[ "${#chosen[@]}" -gt 0 ] || { echo "rc522d fault sweep: no access chosen of $n (mode $mode)"; exit 1; }
sites=$(python3 "$sites_py" "$work/clean.trace" --mode "$mode" --offset "$offset" --stride "$stride" --report)

failures=0 runs=0 pairs=0
for k in "${chosen[@]}"; do
  runs=$((runs + 1))
  out="$work/$k.out" err="$work/$k.err"
  run "$out" "$err" --line "bus fails at access $k"
  status=$?
  arrived=$(grep -c '"event":"arrived"' "$out")
  left=$(grep -c '"event":"left"' "$out")
  lost=$(grep -c '"event":"reader-lost"' "$out")
  back=$(grep -c '"event":"reader-back"' "$out")
  problem=""
  [ "$status" -eq 0 ] || problem="exit status $status"
  [ -z "$problem" ] && [ "$arrived" -ne 1 ] && problem="$arrived arrivals"
  [ -z "$problem" ] && [ "$left" -ne 0 ] && problem="the resting card left"
  [ -z "$problem" ] && { [ "$lost" -gt 1 ] || [ "$lost" -ne "$back" ]; } &&
    problem="$lost reader-lost, $back reader-back"
  [ -z "$problem" ] && grep -qE 'runtime error|AddressSanitizer|Segmentation' "$err" &&
    problem="sanitizer report or crash"
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    echo "rc522d fault sweep: access $k of $n: $problem"
    sed 's/^/  out: /' "$out" | head -10
    sed 's/^/  err: /' "$err" | head -10
  fi
  pairs=$((pairs + lost))
done
echo "rc522d fault sweep: $runs runs ($mode: $sites), $pairs with a reader-lost/reader-back pair, $failures failed"
[ "$failures" -eq 0 ]

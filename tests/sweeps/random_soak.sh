#!/usr/bin/env bash
# Random-chip soak of one program: CYCLES poll cycles against a chip whose
# every register read answers a pseudo-random byte from SEED (rc522-sim
# --random-chip).  The program must get through every cycle (one request
# status line each, exit status 0 when the emulator stops it) with nothing
# on standard error but what the launcher's command prints: no sanitizer
# report, no crash.
#
# Usage: random_soak.sh PROGRAM-NAME CYCLES SEED PROGRAM -- RC522-SIM-COMMAND...
set -uo pipefail
name=$1 cycles=$2 seed=$3 program=$4
shift 4
[ "${1:-}" = "--" ] && shift
sim=("$@")

. "$(dirname "$0")/common.sh"
sweep_work random-soak
standin sudo  # the launcher runs its command whenever the random answers pass as a card

start=$(date +%s)
# The output is counted as it streams: a long soak prints far too much to keep.
requests=$("${sim[@]}" --random-chip "$seed" --cycles "$cycles" -- "$program" 2>"$work/err" |
           grep -c -F -e "---PcdRequest:")
rc=${PIPESTATUS[0]}
took=$(( $(date +%s) - start ))

status=0
if [ "$rc" -ne 0 ]; then echo "random soak $name: exit status $rc"; status=1; fi
if grep -q -E 'Sanitizer|runtime error:|LeakSanitizer' "$work/err"; then
  echo "random soak $name: sanitizer report"; status=1
fi
if [ "$requests" -ne "$cycles" ]; then
  echo "random soak $name: $requests request lines in $cycles cycles"; status=1
fi
if [ "$status" -ne 0 ]; then
  head -40 "$work/err" | sed 's/^/    stderr: /'
  exit 1
fi
echo "random soak $name: $cycles cycles, seed $seed, nothing reported (${took}s)"

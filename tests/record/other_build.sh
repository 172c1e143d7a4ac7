#!/usr/bin/env bash
# A program built with another setting diverges from a recording of the
# default build: rfid_spi_poll with the sector key A0A1A2A3A4A5, replayed
# against the seed recording (factory key FFFFFFFFFFFF).  The replay must
# stop at the first key byte of the first authentication, with status 3,
# the recorded 0xFF against the program's 0xA0, after printing exactly what
# the recorded program printed up to there.
#
# The other settings of the build must be those of the recording (status 77,
# skipped, when they are not).
#
# Usage: other_build.sh RECORDING SETTINGS-FILE PROGRAM -- RC522-SIM-COMMAND...
set -uo pipefail
rec=$1 settings=$2 program=$3
shift 3
[ "${1:-}" = "--" ] && shift
sim=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/record-other-build.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

number() { [[ $1 =~ ^(0x[0-9a-fA-F]+|[0-9]+)$ ]]; }
while read -r line; do
  name=${line%%=*} value=${line#*=}
  ours=$(sed -n "s/^$name=//p" "$settings" | head -1)
  if number "$value" && number "$ours"; then [ $((value)) = $((ours)) ]; else [ "$value" = "$ours" ]; fi ||
    { echo "skip: this build has $name=$ours, the recording $value"; exit 77; }
done < <(sed -n 's/^# setting: //p' "$rec")

# The first key byte: two FIFO writes after the authentication command 0x60.
n=$(awk '$1 ~ /^[0-9]+$/ && $6 == "FIFODataReg" && $7 == "0x60" { print $1 + 2; exit }' "$rec")
[ -n "$n" ] || { echo "FAIL: no authentication in $rec"; exit 1; }
"${sim[@]}" --replay "$rec" -- "$program" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 3 ] || fail "status $status, expected 3: $(cat "$work/err")"
grep -q "diverges at access $n:\$" "$work/err" || fail "not at access $n: $(cat "$work/err")"
grep -q "expected: spi *W 0x09 FIFODataReg *0xFF\$" "$work/err" || fail "the recorded side: $(cat "$work/err")"
grep -q "got: *spi *W 0x09 FIFODataReg *0xA0\$" "$work/err" || fail "the program's side: $(cat "$work/err")"
expected_out="${rec%.rec}.out"
cmp -s "$work/out" <(head -c "$(wc -c <"$work/out")" "$expected_out") || fail "output before the divergence differs"
[ "$failures" = 0 ] || exit 1
echo "ok   the build with key A0A1A2A3A4A5 stopped at access $n, its first key byte"

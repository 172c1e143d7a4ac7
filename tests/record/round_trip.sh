#!/usr/bin/env bash
# Record, then replay, one program over a table of emulated desks.  The
# recorder sits above the emulator's preload library (rc522-sim --record
# --emulate), so every device call passes through it to the emulated device.
# For each desk:
#   - the program prints the same bytes and ends with the same status with
#     the recorder as without it (the calls pass through unchanged);
#   - the recording holds the register accesses the emulator saw, in order,
#     with their values (compared with the emulator's own trace);
#   - replaying the recording prints the same bytes and ends the same way.
#
# Usage: round_trip.sh PROGRAM-NAME PROGRAM -- RC522-SIM-COMMAND...
#   PROGRAM-NAME: one of the five programs or rc522-doctor
set -uo pipefail
name=$1 program=$2
shift 2
[ "${1:-}" = "--" ] && shift
sim=("$@")

work=$(mktemp -d "${TMPDIR:-/tmp}/record-round-trip.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The launcher runs its command through sudo: a stand-in keeps it off the real one.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/sudo"
chmod +x "$work/bin/sudo"
export PATH="$work/bin:$PATH"

case $name in
  rfid_spi_poll | rfid_launcher) bus=spi ;;
  rc522-doctor) bus=spi ;;  # it probes spi first, then i2c and the character device
  rfid_i2c_poll | rfid_i2c_poll_lite) bus=i2c ;;
  rfid_dev_poll) bus=chardev ;;
  *) echo "round_trip.sh: unknown program $name" >&2; exit 2 ;;
esac

card="mifare-classic-1k:uid=0A1B00FF"
# Each desk: a label, then rc522-sim options separated by '|'.
desks=(
  "card|--card|$card|--cycles|3"
  "no card|--cycles|2"
  "card enters and leaves|--line|card A $card|--line|A enters at cycle 2|--line|A leaves at cycle 3|--cycles|3"
  "bus fails at accesses 5-7|--card|$card|--line|bus fails at access 5 to 7|--cycles|2"
  "bus fails from access 40|--card|$card|--line|bus fails from access 40|--cycles|2"
  "no chip|--no-chip|--cycles|2"
  "node missing|--missing|$bus|--cycles|2"
  "node denied|--denied|$bus|--cycles|2"
)
case $bus in
  spi) desks+=("configuration request 4 fails|--card|$card|--line|spi config fails at request 4|--cycles|2") ;;
  i2c) desks+=("chip at 0x29|--card|$card|--line|i2c address 0x29|--cycles|2"
               "NACK as EREMOTEIO|--line|i2c nack eremoteio|\
--line|bus fails at access 20 to 30|--card|$card|--cycles|2") ;;
esac

failures=0
fail() {
  echo "FAIL [$label]: $*"
  failures=$((failures + 1))
}

for desk in "${desks[@]}"; do
  IFS='|' read -r -a words <<<"$desk"
  label=${words[0]}
  opts=("${words[@]:1}")
  rec="$work/rec.txt"
  "${sim[@]}" "${opts[@]}" -- "$program" >"$work/plain.out" 2>"$work/plain.err"
  plain=$?
  "${sim[@]}" --record "$rec" --emulate --trace "$work/trace" "${opts[@]}" \
    -- "$program" >"$work/rec.out" 2>"$work/rec.err"
  recorded=$?
  "${sim[@]}" --replay "$rec" -- "$program" >"$work/replay.out" 2>"$work/replay.err"
  replayed=$?

  [ "$recorded" = "$plain" ] || fail "status $recorded with the recorder, $plain without"
  cmp -s "$work/plain.out" "$work/rec.out" ||
    fail "output differs with the recorder: $(diff "$work/plain.out" "$work/rec.out" | head -5)"
  [ "$replayed" = "$recorded" ] ||
    fail "replay ended with status $replayed, the recorded run with $recorded: $(head -c 600 "$work/replay.err")"
  cmp -s "$work/rec.out" "$work/replay.out" ||
    fail "replay output differs: $(diff "$work/rec.out" "$work/replay.out" | head -5)"
  grep -q '^# end: exit status '"$recorded"'$' "$rec" || fail "no end line for status $recorded: $(tail -1 "$rec")"

  # The register accesses the emulator saw, in order, against the recording's.
  grep -E '^(R|W) ' "$work/trace" | sed 's/ -> / /' >"$work/trace.acc"
  awk '$1 ~ /^[0-9]+$/ && $7 != "fail" { print $4, $6, $7 }' "$rec" >"$work/rec.acc"
  cmp -s "$work/trace.acc" "$work/rec.acc" ||
    fail "recorded accesses differ from the emulator's: $(diff "$work/trace.acc" "$work/rec.acc" | head -5)"
  accesses=$(wc -l <"$work/rec.acc")
  fails=$(awk '$1 ~ /^[0-9]+$/ && $7 == "fail"' "$rec" | wc -l)
  case $label in
    node*)
      # The doctor goes on probing the other buses; the programs make no access.
      [ "$name" = rc522-doctor ] || [ "$accesses" = 0 ] || fail "$accesses accesses recorded without a device"
      grep -q "^= [0-9.]* open $bus .* fail E" "$rec" || fail "the failed open is not recorded" ;;
    configuration*)
      grep -q '^= [0-9.]* spi-config SPI_IOC_RD_BITS_PER_WORD .* fail EIO$' "$rec" ||
        fail "the failed request is not recorded" ;;
    *bus\ fails* | "chip at 0x29" | "no chip" | NACK*)
      if [ "$bus" = i2c ] || [[ $label == bus* ]]; then
        [ "$fails" -gt 0 ] || fail "no failed access recorded"
      fi ;;
    *) [ "$accesses" -gt 0 ] || fail "no access recorded" ;;
  esac
  echo "ok   [$label]: status $recorded, $accesses accesses, $fails failed"
done

# The real device nodes, without the emulator: rfid_launcher and
# rfid_i2c_poll end with status 255 when their node does not open, and the
# doctor with 1, so a run on this machine (where no node exists) ends by itself.  The
# recorder must leave the program's output and status as they are without
# rc522-sim, and record the failed open.  RECORD_RUNNER starts a program of
# a cross build (qemu-user and its options).
if [ "$name" = rfid_launcher ] || [ "$name" = rfid_i2c_poll ] || [ "$name" = rc522-doctor ]; then
  label="real device nodes"
  read -r -a runner <<<"${RECORD_RUNNER:-}"
  "${sim[@]}" --record "$rec" -- "$program" >"$work/rec.out" 2>"$work/rec.err"
  recorded=$?
  node=$(sed -n "s/^= [0-9.]* open $bus \([^ ]*\) .*/\1/p" "$rec" | head -1)
  if [ -n "$node" ] && [ -e "$node" ]; then
    echo "skip [$label]: $node exists on this machine"
  else
    "${runner[@]}" "$program" >"$work/plain.out" 2>"$work/plain.err"
    plain=$?
    [ "$recorded" = "$plain" ] || fail "status $recorded with the recorder, $plain without rc522-sim"
    cmp -s "$work/plain.out" "$work/rec.out" ||
      fail "output differs with the recorder: $(diff "$work/plain.out" "$work/rec.out" | head -5)"
    grep -q '^# made on: the device nodes ' "$rec" || fail "the header does not say the real nodes were recorded"
    grep -q "^= [0-9.]* open $bus /.* fail ENOENT\$" "$rec" ||
      fail "the failed open is not recorded: $(grep '^=' "$rec" | head -3)"
    grep -q "^# end: exit status $plain\$" "$rec" || fail "no end line for status $plain"
    "${sim[@]}" --replay "$rec" -- "$program" >"$work/replay.out" 2>"$work/replay.err"
    replayed=$?
    [ "$replayed" = "$plain" ] || fail "replay ended with status $replayed: $(head -c 600 "$work/replay.err")"
    cmp -s "$work/plain.out" "$work/replay.out" || fail "replay output differs"
    echo "ok   [$label]: status $recorded, the failed open of $node recorded and replayed"
  fi
fi

[ "$failures" = 0 ] || { echo "$failures failure(s)"; exit 1; }

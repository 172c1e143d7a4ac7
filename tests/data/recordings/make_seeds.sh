#!/usr/bin/env bash
# Makes the seed recordings of this folder on the emulator: each of the five
# programs, recorded through librc522rec above the emulator's library, with
# a MIFARE Classic 1K card whose block 4 holds "Hello", for three poll cycles
# (the launcher: two runs of its command); and rc522-doctor's checks, once
# probing the buses with a block read and once on I2C with a 7-byte-UID
# card.  NAME.out is what the program printed while it was recorded.  Replace a seed by a board recording of the
# same program when one arrives (README.md).
#
# Usage: make_seeds.sh RC522-SIM PROGRAM-DIR DOCTOR
#   e.g. make_seeds.sh build/emulator/device/rc522-sim build/tools build/doctor/rc522-doctor
set -euo pipefail
sim=$1 bin=$2 doctor=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/seeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/sudo"   # the launcher's command goes nowhere
chmod +x "$work/bin/sudo"
card="mifare-classic-1k:uid=0A1B00FF,block.4=48656C6C6F0000000000000000000000"
for program in rfid_spi_poll rfid_i2c_poll rfid_i2c_poll_lite rfid_dev_poll rfid_launcher; do
  cycles=3
  [ "$program" = rfid_launcher ] && cycles=2
  PATH="$work/bin:$PATH" "$sim" --record "$here/emulator-$program.rec" --emulate --card "$card" \
    --cycles "$cycles" -- "$bin/$program" >"$here/emulator-$program.out"
  echo "emulator-$program.rec: $(grep -c '^ *[0-9]' "$here/emulator-$program.rec") accesses"
done
# doctor NAME CARD ARGUMENT...: one recording of the doctor.
doctor() {
  local name=$1 card=$2
  shift 2
  "$sim" --record "$here/$name.rec" --emulate --card "$card" -- "$doctor" "$@" >"$here/$name.out" || true
  echo "$name.rec: $(grep -c '^ *[0-9]' "$here/$name.rec") accesses"
}
doctor emulator-rc522-doctor "$card" --read-block 4
doctor emulator-rc522-doctor-i2c mifare-classic-1k:uid=04A1B2C3D4E5F6 --bus i2c

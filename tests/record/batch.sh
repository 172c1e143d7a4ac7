#!/usr/bin/env bash
# The recorder on register accesses batched into one system call: an
# SPI_IOC_MESSAGE of several transfers (frames at cs_change, a read burst, a
# frame split over two transfers, a transfer without a receive buffer) and
# I2C_RDWR of several messages, over the emulator (batch_client.cpp).  For
# each bus:
#   - the client reads the same values with the recorder as without it;
#   - the recording holds exactly the expected accesses, in order;
#   - they are the accesses the emulator saw (its trace);
#   - replaying the recording gives the client the same values.
#
# Usage: batch.sh CLIENT SETTINGS -- RC522-SIM-COMMAND...
#   SETTINGS: the build's settings.txt (RFID_I2C_ADDRESS, in decimal)
set -uo pipefail
client=$1 settings=$2
shift 2
[ "${1:-}" = "--" ] && shift
sim=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/record-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL [$bus]: $*"; failures=$((failures + 1)); }

address=$(sed -n 's/^RFID_I2C_ADDRESS=//p' "$settings")
i2c=$(printf 'i2c:0x%02X' "$address")
# Each bus: "BUS R/W REG NAME VALUE" of every access, in order.
expect_spi=(
  "spi W 0x2B TPrescalerReg 0xA9" "spi W 0x2C TReloadRegH 0x01" "spi W 0x2D TReloadRegL 0x27"
  "spi R 0x2B TPrescalerReg 0xA9" "spi R 0x2C TReloadRegH 0x01" "spi R 0x2D TReloadRegL 0x27"
  "spi W 0x11 ModeReg 0x3D"
  "spi R 0x37 VersionReg 0x92" "spi W 0x01 CommandReg 0x00"
)
expect_i2c=(
  "$i2c W 0x2B TPrescalerReg 0xA9" "$i2c W 0x2C TReloadRegH 0x01" "$i2c W 0x2D TReloadRegL 0x27"
  "$i2c R 0x2D TReloadRegL 0x27"
  "$i2c R 0x2B TPrescalerReg 0xA9" "$i2c R 0x2C TReloadRegH 0x01"
  "$i2c W 0x11 ModeReg 0x3D" "$i2c R 0x37 VersionReg 0x92"
)

for bus in spi i2c; do
  node="$work/$bus-node"  # emulated: it need not exist
  opts=(--spi-device "$node" --i2c-device "$node.i2c")
  [ "$bus" = i2c ] && node="$node.i2c"
  "${sim[@]}" "${opts[@]}" -- "$client" "$bus" "$node" >"$work/plain.out" 2>"$work/plain.err" ||
    fail "the client failed: $(cat "$work/plain.err")"
  "${sim[@]}" --record "$work/rec.txt" --emulate --trace "$work/trace" "${opts[@]}" -- "$client" "$bus" "$node" \
    >"$work/rec.out" 2>"$work/rec.err" || fail "the recorded client failed: $(cat "$work/rec.err")"
  cmp -s "$work/plain.out" "$work/rec.out" ||
    fail "the client read otherwise with the recorder: $(diff "$work/plain.out" "$work/rec.out")"
  grep -q ': -1 ' "$work/plain.out" && fail "a call failed: $(grep ': -1 ' "$work/plain.out")"

  awk '$1 ~ /^[0-9]+$/ { print $3, $4, $5, $6, $7 }' "$work/rec.txt" >"$work/rec.acc"
  declare -n expected="expect_$bus"
  printf '%s\n' "${expected[@]}" >"$work/expected.acc"
  cmp -s "$work/expected.acc" "$work/rec.acc" ||
    fail "recorded accesses are not the expected ones: $(diff "$work/expected.acc" "$work/rec.acc")"
  grep -E '^(R|W) ' "$work/trace" | sed 's/ -> / /' >"$work/trace.acc"
  awk '{ print $2, $4, $5 }' "$work/rec.acc" >"$work/rec.short"
  cmp -s "$work/trace.acc" "$work/rec.short" ||
    fail "recorded accesses differ from the emulator's: $(diff "$work/trace.acc" "$work/rec.short")"

  "${sim[@]}" --replay "$work/rec.txt" "${opts[@]}" -- "$client" "$bus" "$node" \
    >"$work/replay.out" 2>"$work/replay.err" || fail "the replay failed: $(head -c 600 "$work/replay.err")"
  cmp -s "$work/rec.out" "$work/replay.out" ||
    fail "the replay read otherwise: $(diff "$work/rec.out" "$work/replay.out")"
  [ "$failures" = 0 ] && echo "ok   [$bus]: $(wc -l <"$work/rec.acc") accesses recorded as expected and replayed"
done
[ "$failures" = 0 ] || exit 1

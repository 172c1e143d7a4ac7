#!/usr/bin/env bash
# Shows a full card read without a reader: installs only what the demo builds
# with (scripts/deps.sh demo: CMake, make, g++, CLI11, nlohmann-json; no
# service, no broker), builds rc522-sim and rfid_spi_poll, and runs the
# unmodified program on the emulated MFRC522 with a MIFARE Classic 1K card
# on it for three poll cycles.  One line per step; the output of apt-get and
# of the build goes to BUILD-DIR/demo.log, named at the end.  The last lines
# are the result; the exit status is 0 when the card was read as expected.
# Usage: scripts/demo.sh [build-dir]   (default: build-demo)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build-demo}
mkdir -p "$build"
log="$build/demo.log"
: > "$log"

# A step: one line, its output into the log; on failure the log's end and its name.
step() {
  local what=$1
  shift
  echo "== $what"
  if ! "$@" >>"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "== failed: $what (the whole log: $log)" >&2
    exit 1
  fi
}

step "installing the build tools that are missing (scripts/deps.sh demo)" bash scripts/deps.sh demo
step "configuring $build" cmake -S . -B "$build" -DRFID_BUILD_TESTS=OFF -DRFID_BUILD_RC522D=OFF -DRFID_BUILD_CARD=OFF \
  -DRFID_MAN_PAGES=OFF
step "building rc522-sim and rfid_spi_poll" cmake --build "$build" --target rc522-sim rc522sim rfid_spi_poll \
  -j"$(nproc)"

# Block 4 (sector 1, the block the program reads) holds the text "Hello, RC522!".
card="mifare-classic-1k:uid=0A1B00FF,block.4=48656C6C6F2C20524335323221000000"
echo "== rc522-sim --card $card --cycles 3 -- rfid_spi_poll"
out=$("$build/emulator/device/rc522-sim" --card "$card" --cycles 3 -- "$build/tools/rfid_spi_poll")
printf '%s\n' "$out"
reads=$(grep -c '^==write ok!*:Hello, RC522!$' <<<"$out" || true)
silent=$(grep -c '^---PcdRequest:fe$' <<<"$out" || true)
echo "== the log of apt-get and the build: $log"
if [ "$reads" -eq 2 ] && [ "$silent" -eq 1 ]; then
  echo "== result: rfid_spi_poll read \"Hello, RC522!\" from the emulated card in cycles 1 and 3;"
  echo "   in cycle 2 the card stayed silent, as a card left selected does on the next"
  echo "   wake-up (ISO/IEC 14443-3)."
else
  echo "== result: unexpected: $reads of 3 cycles read the card, $silent found no card (expected 2 and 1)"
  exit 1
fi

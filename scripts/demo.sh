#!/usr/bin/env bash
# Shows a full card read without a reader: installs the build tools
# (scripts/deps.sh native), builds rc522-sim and rfid_spi_poll, and runs the
# unmodified program on the emulated MFRC522 with a MIFARE Classic 1K card
# on it for three poll cycles.
# Usage: scripts/demo.sh [build-dir]   (default: build-demo)
set -euo pipefail
case "${1:-}" in -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;; esac
cd "$(dirname "$0")/.."
build=${1:-build-demo}

bash scripts/deps.sh native
echo "== building rc522-sim and rfid_spi_poll in $build"
cmake -S . -B "$build" -DRFID_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target rc522-sim rc522sim rfid_spi_poll -j"$(nproc)" >/dev/null

# Block 4 (sector 1, the block the program reads) holds the text "Hello, RC522!".
card="mifare-classic-1k:uid=0A1B00FF,block.4=48656C6C6F2C20524335323221000000"
echo "== rc522-sim --card $card --cycles 3 -- rfid_spi_poll"
"$build/emulator/device/rc522-sim" --card "$card" --cycles 3 -- "$build/tools/rfid_spi_poll"
echo "== done: cycles 1 and 3 read the card; in cycle 2 it stayed silent, as a card"
echo "   left selected does on the next wake-up (ISO/IEC 14443-3)."

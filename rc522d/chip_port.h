// The reader port of a real (or emulated) MFRC522: the run-time bus of the
// reader's [[reader]] table, the card protocol of picc/picc.h, the health
// check, and the RST pin through libgpiod.
#pragma once

#include <memory>
#include <optional>

#include "config.h"
#include "port.h"

namespace rc522d {

// Register accesses made by every ChipPort of this process (bench figures).
std::uint64_t chip_port_accesses();

std::unique_ptr<ReaderPort> make_chip_port(const ReaderConfig &config);

// RxGain (RFCfgReg bits 6-4) for a gain in dB: 18 → 0, 23 → 1, 33 → 4, 38 → 5, 43 → 6, 48 → 7.
std::uint8_t rx_gain_code(unsigned db);

}  // namespace rc522d

// The reader port of a real (or emulated) MFRC522: the run-time bus of the
// reader's [[reader]] table, the card protocol of picc/picc.h, the health
// check, and the RST pin (reset_line.h).
#pragma once

#include <memory>
#include <optional>

#include "config.h"
#include "port.h"
#include "reset_line.h"

namespace rc522d {

// The port of config's reader; its RST pin (config.reset_pin) through libgpiod.
std::unique_ptr<ReaderPort> make_chip_port(const ReaderConfig &config);
// The same with the RST pin behind `reset` (none: no pin), pulsed low for
// config.reset_pin's pulse width (10 ms without one).
std::unique_ptr<ReaderPort> make_chip_port_with_line(const ReaderConfig &config, std::unique_ptr<ResetLine> reset);

// RxGain (RFCfgReg bits 6-4) for a gain in dB: 18 → 0, 23 → 1, 33 → 4, 38 → 5, 43 → 6, 48 → 7.
std::uint8_t rx_gain_code(unsigned db);

}  // namespace rc522d

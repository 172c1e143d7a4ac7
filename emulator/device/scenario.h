// What happens on the emulated desk: the cards, when they come and go, the
// chip, the device nodes and the faults.  Parsed from a scenario file and from
// rc522-sim's command-line shorthands (each shorthand is one scenario line).
// rc522-sim parses everything once to reject bad input before the program
// runs; the preload library parses the same lines again in the program.
//
// Format: one statement per line, '#' starts a comment, words separated by
// blanks.  Numbers are decimal or 0x-prefixed hexadecimal.
//
//   card NAME CARD [with FAULT[, FAULT]...]    a card, e.g. mifare-classic-1k:uid=11223344
//   card NAME dump FILE [with FAULT...]        a card loaded from a dump (relative to the file)
//       FAULT: wrong-bcc | parity-error | crc-error | silent-after N
//   NAME enters at cycle N [after frame K]     the card is put on the reader
//   NAME leaves at cycle N [after frame K]     the card is taken away
//   NAME enters|leaves at access N             ... just before register access N
//       A card is on the reader from the start unless its first event is "enters".
//   chip version V                             VersionReg (default 0x92)
//   chip random SEED                           no chip model: every read is a pseudo-random byte
//   chip none                                  nothing answers: SPI reads 0x00, I2C NACKs
//   chip replay FILE                           the registers answer from a recording (emulator/record)
//   spi|i2c|chardev device missing|denied      open fails with ENOENT / EACCES
//   bus fails at access N [to M]               register access N (to M) fails as its bus fails
//   bus fails from access N                    ... and every later one
//   spi config fails at request K              the K-th SPI configuration request fails (EIO)
//   i2c address A                              the chip answers at A instead of the built-in one
//   i2c nack enxio|eremoteio                   errno of a transfer the chip does not acknowledge
//   cost spi|i2c|chardev MICROSECONDS          virtual time of one bus access
//   cycles N                                   stop the program after N cycles
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cards.h"

namespace sim {

enum class Bus { Spi = 0, I2c = 1, Chardev = 2 };
constexpr int kBusCount = 3;
const char *bus_name(Bus bus);

enum class DeviceState { Present, Missing, Denied };
enum class ChipKind { Model, Random, None, Replay };

struct CardDef {
  std::string name;
  CardConfig cfg;
};

struct CardEvent {
  std::size_t card = 0;
  bool enters = true;
  long cycle = 0;    // > 0: at the start of this cycle, or after `frame` frames of it
  long frame = 0;    // air frames of the cycle already exchanged (0: at its start)
  long access = 0;   // > 0: just before this register access (cycle unused)
};

struct AccessRange {
  long first = 0;
  long last = 0;  // inclusive; kForever for "from access N"
};
constexpr long kForever = 0x7FFFFFFFL;

// Default virtual cost of one bus access, in microseconds (README: "Bus costs").
constexpr double kDefaultSpiCostUs = 30.0;
constexpr double kDefaultI2cCostUs = 420.0;
constexpr double kDefaultChardevCostUs = 40.0;

struct Scenario {
  std::vector<CardDef> cards;
  std::vector<CardEvent> events;
  std::vector<bool> present_at_start;   // filled by finish_scenario
  ChipKind chip = ChipKind::Model;
  std::uint8_t version = 0x92;
  std::uint64_t seed = 0;
  std::string replay_file;               // ChipKind::Replay: the recording
  DeviceState device[kBusCount] = {DeviceState::Present, DeviceState::Present, DeviceState::Present};
  std::vector<AccessRange> failing_accesses;
  std::vector<long> failing_spi_config;  // 1-based request numbers
  int i2c_address = -1;                  // -1: the built-in address
  int i2c_nack_errno = 6;                // ENXIO
  double cost_us[kBusCount] = {kDefaultSpiCostUs, kDefaultI2cCostUs, kDefaultChardevCostUs};
  long cycles = 0;                       // 0: run until interrupted
};

// Parses one scenario line.  base_dir resolves relative dump paths.  On
// failure returns false with a message that names the offending word.
bool parse_scenario_line(Scenario &sc, const std::string &line, const std::string &base_dir,
                         std::string &error);
// Parses a whole file; messages are prefixed with "FILE line N: ".
bool parse_scenario_file(Scenario &sc, const std::string &path, std::string &error);
// Parses newline-separated lines (rc522-sim's shorthands); prefix "option: ".
bool parse_scenario_text(Scenario &sc, const std::string &text, const std::string &base_dir,
                         std::string &error);
// Decides which cards are on the reader at the start; call once after parsing.
void finish_scenario(Scenario &sc);

}  // namespace sim

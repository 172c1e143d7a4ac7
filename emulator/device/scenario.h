// What happens on the emulated desk: the cards, when they come and go, the
// chip, the device nodes, the faults and the clock.  Parsed from a scenario
// file and from rc522-sim's command-line shorthands (each shorthand is one
// scenario line).  rc522-sim parses everything once to reject bad input
// before the program runs; the preload library parses the same lines again in
// the program.
//
// Format: one statement per line, '#' starts a comment, words separated by
// blanks.  Numbers are decimal or 0x-prefixed hexadecimal.  The statements
// are listed once, in scenario_statements() (scenario.cpp): rc522-sim's help
// prints that table and a test checks docs/emulator.md against it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bus.h"  // Bus, kBusCount, bus_name
#include "cards.h"
#include "chip.h"

namespace sim {

enum class DeviceState { Present, Missing, Denied };
// What answers the register accesses: the chip model, a pseudo-random byte
// source, nothing (no chip from the start; "chip back" plugs in a model), or
// a recording (emulator/record).
enum class ChipKind { Model, Random, None, Replay };

// Wiring faults between the board and the chip, at bus level.
//   StuckLow / StuckHigh: the line that carries the chip's data to the host
//     is held low / high: every register read returns 00h / FFh whatever the
//     chip holds (the chip still sees the access; writes reach it intact).
//   Swapped: two data lines are crossed on the way to the chip, so every
//     value written arrives with bits 0 and 1 exchanged (55h is stored as
//     56h, AAh as A9h); reads come back as the chip holds them.  The
//     emulator's choice, for want of a published account of such a board: an
//     exchange on both paths would cancel itself on a write/read-back (a
//     swap is its own inverse) and so could not be found that way.  Register
//     addresses are not affected.
enum class Wiring { Sound, StuckLow, StuckHigh, Swapped };

struct CardDef {
  std::string name;
  CardConfig cfg;
};

// A card entering or leaving the field.  Exactly one of cycle, access and
// at_us says when.
struct CardEvent {
  std::size_t card = 0;
  bool enters = true;
  long cycle = 0;     // > 0: at the start of this cycle, or after `frame` frames of it
  long frame = 0;     // air frames of the cycle already exchanged (0: at its start)
  long access = 0;    // > 0: just before this register access (cycle unused)
  double at_us = -1;  // >= 0: at this time since the program started
};

// Something that happens to the chip itself, at a time since the start.
enum class ChipChange {
  Unplugged,    // nothing answers any more: SPI reads 00h, I2C NACKs, chardev fails with EIO
  Back,         // a freshly powered chip answers again (power-on register values)
  Resets,       // the chip resets itself: registers to reset values, antenna off, cards unpowered
  CryptoStuck,  // the crypto unit stays on from then (Scenario::crypto_fault says until when)
};
struct ChipEvent {
  ChipChange change = ChipChange::Unplugged;
  double at_us = 0;
};

struct AccessRange {
  long first = 0;
  long last = 0;  // inclusive; kForever for "from access N"
};
constexpr long kForever = 0x7FFFFFFFL;

// Default virtual cost of one bus access, in microseconds (docs/emulator.md: "Bus costs").
constexpr double kDefaultSpiCostUs = 30.0;
constexpr double kDefaultI2cCostUs = 420.0;
constexpr double kDefaultChardevCostUs = 40.0;

struct Scenario {
  std::vector<CardDef> cards;
  std::vector<CardEvent> events;
  std::vector<bool> present_at_start;  // filled by finish_scenario
  ChipKind chip = ChipKind::Model;
  std::uint8_t version = 0x92;
  std::uint64_t seed = 0;
  std::vector<ChipEvent> chip_events;  // in the order written; the session orders them by time
  Wiring wiring = Wiring::Sound;
  CryptoFault crypto_fault = CryptoFault::None;  // chip crypto stuck-on ...
  bool crypto_fault_from_start = false;          // ... without "at T ms": from the start
  std::string replay_file;                       // ChipKind::Replay: the recording
  DeviceState device[kBusCount] = {DeviceState::Present, DeviceState::Present, DeviceState::Present};
  std::vector<AccessRange> failing_accesses;
  std::vector<long> failing_spi_config;  // 1-based request numbers
  int i2c_address = -1;                  // -1: the built-in address
  int i2c_nack_errno = ENXIO;            // errno of a transfer the chip does not acknowledge
  double cost_us[kBusCount] = {kDefaultSpiCostUs, kDefaultI2cCostUs, kDefaultChardevCostUs};
  long cycles = 0;         // 0: run until interrupted
  long duration_ms = 0;    // 0: no limit in time
  bool real_time = false;  // sleeps really sleep, the clock is the system's
};

// One statement form of the scenario language, for the help text and the
// reference in docs/emulator.md.
struct StatementForm {
  const char *syntax;   // e.g. "NAME enters at T ms"
  const char *meaning;  // one line
  const char *example;  // a line of this form (after "card A 1k"); "" if it needs a file
};
std::span<const StatementForm> scenario_statements();

// Parses one scenario line.  base_dir resolves relative dump paths.  On
// failure returns false with a message that names the offending word.
bool parse_scenario_line(Scenario &sc, const std::string &line, const std::string &base_dir, std::string &error);
// Parses a whole file; messages are prefixed with "FILE line N: ".
bool parse_scenario_file(Scenario &sc, const std::string &path, std::string &error);
// Parses newline-separated lines (rc522-sim's shorthands); messages are
// prefixed with the offending line in quotes.
bool parse_scenario_text(Scenario &sc, const std::string &text, const std::string &base_dir, std::string &error);
// Decides which cards are on the reader at the start; call once after parsing.
void finish_scenario(Scenario &sc);

}  // namespace sim

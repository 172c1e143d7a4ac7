// What the checks of rc522-doctor share as they run one after another: the
// options, the report being written, the bus chosen by the probe, what the
// chip check learnt, and the tracer that turns register accesses into
// --verbose lines.  Each check is one function over it (check_*.cpp); run.cpp
// calls them in order.  Internal to the doctor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "doctor.h"
#include "picc.h"

namespace doctor {

// ---- Chip facts the checks share ----
constexpr std::uint8_t AutoTestReset = 0x40;  // AutoTestReg after reset (AmpRcv)
constexpr int ReadyPolls = 10;
constexpr unsigned ReadyPollUs = 100;

// A VersionReg value this doctor knows, with what it means.
struct ChipVersion {
  std::uint8_t value;
  Status status;
  const char *meaning;
  const char *next;
};
const ChipVersion *known_version(std::uint8_t v);

// ---- Text helpers ----
std::string hex8(unsigned v);  // "0A"
std::string hex_bytes(std::span<const std::uint8_t> bytes, const char *separator = "");
std::string lower(std::string s);

// --verbose: every register access as a line, the sector key masked.
struct Tracer {
  std::vector<std::string> *sink = nullptr;
  std::string prefix;  // the bus, while probing several
  bool masking_key = false;
  unsigned fifo_index = 0;  // FIFO writes since the last FlushBuffer

  void operator()(const devbus::Access &a);
};

// A bus the probe opened, or tried to.
struct Candidate {
  devbus::BusKind kind;
  std::string path;
  std::unique_ptr<devbus::Bus> bus;
  std::optional<devbus::Error> error;
  std::optional<std::uint8_t> version;  // read by the probe
};

struct Context {
  explicit Context(const Options &o) : opt(o) {}

  const Options &opt;
  Report report;
  Tracer tracer;
  std::vector<Candidate> candidates;
  Candidate *chosen = nullptr;         // set by the probe
  devbus::Bus *bus = nullptr;          // the chosen candidate's bus, once its node opened
  bool named = false;                  // the bus was named on the command line
  bool may_write = false;              // a named bus or a known chip: the checks may write
  bool wrote = false;                  // something was written: restore the chip at the end
  std::uint8_t version = 0;            // VersionReg, read by the chip check
  const ChipVersion *known = nullptr;  // its meaning; null when the chip check failed
  picc::Pcd pcd;
  std::vector<picc::Card> cards;  // found by the field check
};

// Opens one bus of the kind at path with the options' speed and address.
Candidate open_candidate(const Context &ctx, devbus::BusKind kind, const std::string &path);

// Up to ten looks at CommandReg until PowerDown clears.
bool wait_ready(Context &ctx);
// Leaves the chip as after power-up: self test off, SoftReset (the programs
// set up the chip themselves when they start).
void restore_chip(Context &ctx);

// What to do for a missing node of each bus ("enable spidev: ...").
const char *enable_hint(devbus::BusKind kind);

// The checks, in the order run() calls them.  The probe chooses the bus
// (ctx.chosen) and returns a "probe" finding that is not reported, or, when
// no node of several opens, the failing "node" finding.
Finding check_probe(Context &ctx);
Finding check_node(Context &ctx);
Finding check_bus(Context &ctx);
Finding check_chip(Context &ctx);
Finding check_selftest(Context &ctx);
Finding check_field(Context &ctx);
Finding check_read(Context &ctx);

}  // namespace doctor

// rc522-doctor: a guided check of one MFRC522 reader on a Linux board.
//
// Five checks in order -- the device node, the bus, the chip's answers, the
// chip's digital self test, the antenna and the field -- each ending in one
// finding: ok, warn or FAIL with what was seen and what to try next (skip
// when an earlier failure leaves nothing to check).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devbus.h"

namespace doctor {

struct Options {
  std::optional<devbus::BusKind> bus;  // named on the command line; else probed: spi, i2c, chardev
  std::optional<std::string> device;   // with a named bus
  std::uint16_t i2c_address;
  std::uint32_t spi_speed_hz;
  bool verbose = false;
  std::optional<unsigned> read_block;
  std::uint8_t auth_code;  // PICC_AUTHENT1A or PICC_AUTHENT1B
  std::array<std::uint8_t, 6> key;
  bool key_from_command_line = false;
};

// The build's defaults: device paths, address, speed, key.
Options default_options();

enum class Status { ok, warn, fail, skip };
const char *status_text(Status status);  // "ok", "warn", "FAIL", "skip"

struct Finding {
  explicit Finding(std::string check_name, Status s = Status::skip, std::string what = {}, std::string todo = {})
      : check(std::move(check_name)), status(s), seen(std::move(what)), next(std::move(todo)) {}
  std::string check;  // node, bus, chip, selftest, field, read
  Status status = Status::skip;
  std::string seen;                                // what was seen
  std::string next;                                // what to try next (empty when nothing to do)
  std::vector<std::string> details;                // further lines (cards, self-test bytes)
  nlohmann::json data = nlohmann::json::object();  // the same for scripts
  std::vector<std::string> accesses;               // --verbose: the register accesses of this check
};

struct Report {
  std::string bus;     // spi, i2c, chardev, or empty when no bus could be used
  std::string device;  // its node
  bool probed = false;
  std::string probe;                        // what the probe read on each bus
  std::vector<std::string> probe_accesses;  // --verbose: the probe's register accesses
  std::vector<Finding> findings;
  bool failed() const;
};

// Runs the checks.  Text lines for --verbose are collected in the findings.
Report run(const Options &options);

// One line per finding (details and accesses indented below it).
std::string format_text(const Report &report, bool verbose);
nlohmann::json format_json(const Report &report, bool verbose);

}  // namespace doctor

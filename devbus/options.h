// The bus options of our own tools (--bus, --device, --address, --speed),
// their checks and the probe of the build's nodes, shared by rc522-doctor
// and rc522-card so that both take and refuse the same options.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "devbus.h"

namespace devbus {

// The options as given.
struct BusOptionText {
  std::string bus, device, address, speed;
};

// Adds the four options to app (help texts name the build's defaults).
void add_bus_options(CLI::App &app, BusOptionText &text);

// A bad option: what() is the message without the program's name.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What the options ask for: a named bus (and node), or a probe of the
// build's nodes when bus is empty.
struct BusChoice {
  std::optional<BusKind> bus;
  std::optional<std::string> device;
  std::uint16_t i2c_address = default_i2c_address();
  std::uint32_t spi_speed_hz = default_spi_settings().speed_hz;
};

// Checks the options as rc522-doctor always has: --device an absolute path
// whose name (spidev*, i2c-*) implies the bus when --bus is not given,
// --address 0x03-0x77 for i2c only, --speed 1-4294967295 Hz for spi only.
// Throws UsageError.
BusChoice resolve(const BusOptionText &text);

// The bus, node and settings to open for a kind (the node named by
// --device, else the build's).
BusConfig bus_config(BusKind kind, const BusChoice &choice);

// VersionReg values of chips that run card commands (MFRC522 1.0 and 2.0)
// or are known clones (88h, B2h, 12h).
bool known_chip_version(std::uint8_t version);

struct OpenedBus {
  std::unique_ptr<Bus> bus;  // null when nothing usable was found
  bool probed = false;
  std::string probe;  // what the probe read on each bus ("spi /dev/spidev1.0: VersionReg 92h; ...")
  std::string error;  // why nothing was opened
};

// The named bus, or the first of spi, i2c, chardev on the build's nodes
// whose VersionReg reads a known version (nothing is written while probing).
OpenedBus open_reader(const BusChoice &choice);

}  // namespace devbus

// The bus options of our own tools and the probe of the build's nodes.
#include "options.h"

#include <cstdio>
#include <cstring>

#include "rc522.h"

namespace devbus {

namespace {

// Turns the command line's bus options into an open bus. add_bus_options() binds them as plain
// strings, where empty means not given; once the app has parsed, resolve() checks them and throws
// UsageError for a bad one. bus_config() then lays the choice over the build's defaults, and
// open_reader() opens the named bus or probes each kind in turn. Bus errors do not leave
// open_reader() as exceptions but as text in the result.
bool parse_number(const std::string &text, unsigned long long max, unsigned long long &out) {
  if (text.empty()) return false;
  std::size_t used = 0;
  try {
    // Base 0 lets the prefix decide: "40", "0x28" and "050" all give 40.
    out = std::stoull(text, &used, 0);
  } catch (const std::exception &) {
    return false;
  }
  // stoull stops at the first character it cannot use, so "40x" leaves used at 2 of 3 and is
  // refused. It also accepts a minus sign and wraps the value, hence the last test. out may be
  // changed even when the result is false.
  return used == text.size() && out <= max && text[0] != '-';
}

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

}  // namespace

// CLI11 keeps references to the members of text, so text must outlive the parsing of app.
void add_bus_options(CLI::App &app, BusOptionText &text) {
  app.add_option("--bus", text.bus,
                 "spi, i2c or chardev; without it spi, i2c and chardev are probed in turn, reading only VersionReg, "
                 "and nothing is written to a device that did not answer with a known version")
      ->check(CLI::IsMember({"spi", "i2c", "chardev"}));
  app.add_option("--device", text.device,
                 "the device node (default: the build's " + default_device(BusKind::spi) + ", " +
                     default_device(BusKind::i2c) + ", " + default_device(BusKind::chardev) +
                     "); without --bus, a spidev* node means spi and an i2c-* node i2c");
  app.add_option(
      "--address", text.address, "I2C address of the chip, 0x03-0x77 (default: the build's 0x" + [] {
        char b[8];
        std::snprintf(b, sizeof b, "%02x", default_i2c_address());
        return std::string(b);
      }() + ")");
  app.add_option("--speed", text.speed,
                 "SPI clock in Hz (default: the build's " + std::to_string(default_spi_settings().speed_hz) + ")");
}

BusChoice resolve(const BusOptionText &text) {
  BusChoice c;
  if (!text.bus.empty()) {
    c.bus = parse_kind(text.bus);  // CLI11 lets only the three names through
  }
  if (!text.device.empty()) {
    const std::string &device = text.device;
    if (device[0] != '/') throw UsageError("--device " + device + ": give the absolute path of the node");
    if (!c.bus) {
      // "/dev/spidev0.0" gives "spidev0.0"; rfind(prefix, 0) == 0 tests whether the name starts
      // with the prefix. With --bus given, the name is not looked at.
      const auto base = device.substr(device.rfind('/') + 1);
      if (base.rfind("spidev", 0) == 0) c.bus = BusKind::spi;
      else if (base.rfind("i2c-", 0) == 0) c.bus = BusKind::i2c;
      else throw UsageError("--device " + device + ": cannot tell its bus from the name; add --bus spi|i2c|chardev");
    }
    c.device = device;
  }
  if (!text.address.empty()) {
    unsigned long long v = 0;
    if (!parse_number(text.address, 0x77, v) || v < 0x03)
      throw UsageError("--address " + text.address + ": expected 0x03-0x77");
    // The bus may also come from the device name, so --device /dev/spidev0.0 with --address is
    // refused too. With no bus known, the address is kept for the I2C step of the probe.
    if (c.bus && *c.bus != BusKind::i2c) throw UsageError("--address applies to --bus i2c only");
    c.i2c_address = static_cast<std::uint16_t>(v);
  }
  if (!text.speed.empty()) {
    unsigned long long v = 0;
    if (!parse_number(text.speed, 0xFFFFFFFFull, v) || v == 0)
      throw UsageError("--speed " + text.speed + ": expected 1-4294967295 Hz");
    if (c.bus && *c.bus != BusKind::spi) throw UsageError("--speed applies to --bus spi only");
    c.spi_speed_hz = static_cast<std::uint32_t>(v);
  }
  return c;
}

BusConfig bus_config(BusKind kind, const BusChoice &choice) {
  BusConfig s = BusConfig::defaults(kind);
  // An empty choice.bus equals no kind, so a probe stays on the build's nodes. Speed and address
  // are copied for every kind; open() uses the one that fits.
  if (choice.device && choice.bus == kind) s.path = *choice.device;
  s.speed = choice.spi_speed_hz;
  s.address = choice.i2c_address;
  return s;
}

bool known_chip_version(std::uint8_t v) { return v == 0x91 || v == 0x92 || v == 0x88 || v == 0xB2 || v == 0x12; }

OpenedBus open_reader(const BusChoice &choice) {
  OpenedBus out;
  if (choice.bus) {
    try {
      // A bus named by the user is only opened; its version is not read or judged here.
      out.bus = open(bus_config(*choice.bus, choice));
    } catch (const Error &e) {
      out.error = e.what();
    }
    return out;
  }
  out.probed = true;
  for (BusKind k : {BusKind::spi, BusKind::i2c, BusKind::chardev}) {
    const BusConfig s = bus_config(k, choice);
    std::string what = std::string(name(k)) + " " + s.path + ": ";
    try {
      // Owned by this iteration: unless it is moved out below, the bus closes before the next kind
      // is tried.
      auto bus = open(s);
      const std::uint8_t v = bus->read(VersionReg);
      what += "VersionReg " + hex2(v) + "h";
      out.probe += (out.probe.empty() ? "" : "; ") + what;
      if (known_chip_version(v)) {
        out.bus = std::move(bus);
        return out;
      }
    } catch (const Error &e) {
      // Built from the parts of the error because what() would repeat the path already in the
      // text.
      what += e.operation() + ": " + std::strerror(e.error_number());
      out.probe += (out.probe.empty() ? "" : "; ") + what;
    }
  }
  out.error = "no reader found (probed, reading VersionReg only: " + out.probe + ")";
  return out;
}

}  // namespace devbus

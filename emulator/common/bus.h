// The three kernel interfaces the emulated chip is reached through, for the
// whole emulator (device layer, recordings): the one Bus enum, and the two
// kinds of register access that travel over each.
#pragma once

namespace sim {

enum class Bus : unsigned char { Spi = 0, I2c = 1, Chardev = 2 };
constexpr int kBusCount = 3;

enum class Op : unsigned char { Read, Write };

constexpr const char *bus_name(Bus bus) {
  switch (bus) {
    case Bus::Spi: return "spi";
    case Bus::I2c: return "i2c";
    case Bus::Chardev: return "chardev";
  }
  return "?";
}

}  // namespace sim

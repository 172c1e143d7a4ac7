// Emulated MFRC522: register core, FIFO, command engine, timer, CRC
// coprocessor and RF front-end, driven by register accesses at given
// virtual times.  Cards are reached through a Field (emulator/common/air.h).
#pragma once

#include <cstdint>
#include <memory>

#include "air.h"

namespace sim {

struct ChipOptions {
  std::uint8_t version = 0x92;  // VersionReg: 0x91 v1.0, 0x92 v2.0, clones 0x88, 0x12, 0xB2 ...
};

class ChipModel;  // defined in emulator/chip

class Chip {
 public:
  Chip(Field &field, const ChipOptions &options);
  ~Chip();
  Chip(const Chip &) = delete;
  Chip &operator=(const Chip &) = delete;

  // One register access by the host at virtual time now_us (non-decreasing).
  std::uint8_t read(std::uint8_t reg, double now_us);
  void write(std::uint8_t reg, std::uint8_t value, double now_us);

 private:
  std::unique_ptr<ChipModel> model_;
};

// Datasheet name of a register, for traces ("CommandReg", "Reserved3Ch", ...).
const char *register_name(std::uint8_t reg);

}  // namespace sim

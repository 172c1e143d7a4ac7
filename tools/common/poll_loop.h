// The card poll loop of rfid_spi_poll, rfid_i2c_poll, rfid_i2c_poll_lite and
// rfid_dev_poll: once a second request, anticollision, select, authenticate
// and read one block, stopping at the first step that fails.
#pragma once

#include <cstdint>

#include "tool.h"

struct PollValues : WorkingValues {
  std::uint8_t key[6];               // the sector key, set from the build setting
  std::uint8_t block[16] = {};       // the block read, written only by a successful PcdRead
};

// Working values at their initial values and the key set to the build's key.
PollValues poll_values();

// One cycle: the card steps, the version line, one second of sleep.
void poll_cycle(PollValues &values);

[[noreturn]] void poll_loop(PollValues &values);

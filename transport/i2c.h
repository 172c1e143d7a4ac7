// Character-device transport: two-byte read/write messages to a kernel driver's node.
#pragma once

#include <cstdint>

extern int i2c_fd;

int i2c_init();
int i2c_read(std::uint8_t reg);
void i2c_write(std::uint8_t reg, std::uint8_t value);

// The MFRC522 driver's bus over the character-device transport: one i2c_read
// or i2c_write per register access.  i2c_read returns an int; the register's
// value is its low 8 bits.
#include "i2c.h"
#include "rc522_bus.h"

std::uint8_t rc522_bus_read(std::uint8_t reg) { return static_cast<std::uint8_t>(i2c_read(reg) & 0xFF); }

void rc522_bus_write(std::uint8_t reg, std::uint8_t value) { i2c_write(reg, value); }

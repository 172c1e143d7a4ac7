// The MFRC522 driver's bus over the I2C transport: one i2c_read or i2c_write
// per register access.  i2c_read returns an int; the register's value is its
// low 8 bits.  i2c_write's result is not examined (a failed write goes
// unnoticed; the transport has printed its own message).
#include "i2c-bus.h"
#include "rc522_bus.h"

std::uint8_t rc522_bus_read(std::uint8_t reg) { return static_cast<std::uint8_t>(i2c_read(reg) & 0xFF); }

void rc522_bus_write(std::uint8_t reg, std::uint8_t value) { (void)i2c_write(reg, value); }

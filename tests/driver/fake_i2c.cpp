// i2c-dev transport functions, played by the test double.  The read result is
// an int; the double may put bits above the low byte into it.
#include "fake_bus.h"
#include "i2c-bus.h"

int i2c_read(std::uint8_t reg) { return fake::wide_bits() | fake::bus_read(reg); }
int i2c_write(std::uint8_t reg, std::uint8_t value) {
  fake::bus_write(reg, value);
  return 1;
}

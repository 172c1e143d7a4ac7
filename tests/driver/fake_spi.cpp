// spidev transport functions, played by the test double.
#include "fake_bus.h"
#include "spi.h"

std::uint8_t spi_read(std::uint8_t reg) { return fake::bus_read(reg); }
void spi_write(std::uint8_t reg, std::uint8_t value) { fake::bus_write(reg, value); }

// The MFRC522 driver's bus over the SPI transport: one spi_read or spi_write per register access.
#include "rc522_bus.h"
#include "spi.h"

std::uint8_t rc522_bus_read(std::uint8_t reg) { return spi_read(reg); }

void rc522_bus_write(std::uint8_t reg, std::uint8_t value) { spi_write(reg, value); }

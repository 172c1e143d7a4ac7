// SPI transport: one MFRC522 register access per SPI_IOC_MESSAGE(1) on spidev.
#pragma once

#include <cstdint>

extern int spi_fd;

int spi_init();
std::uint8_t spi_read(std::uint8_t reg);
void spi_write(std::uint8_t reg, std::uint8_t value);

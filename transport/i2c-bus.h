// I2C transport: one MFRC522 register access per I2C_RDWR on i2c-dev.
// Built in two variants: rfid_i2c_poll (I2C_BUS_LITE 0) and rfid_i2c_poll_lite (I2C_BUS_LITE 1).
#pragma once

#include <cstdint>

extern int fd;
extern std::uint16_t slave_addr;

int i2c_init();
int i2c_read(std::uint8_t reg);
int i2c_write(std::uint8_t reg, std::uint8_t value);

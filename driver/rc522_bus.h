// The bus below the MFRC522 driver: one register read and one register write.
//
// ReadRawRC and WriteRawRC (rc522.h) call these two functions and nothing
// else.  The driver library does not define them: a program links exactly one
// provider, a transport library (spidev, i2c-dev or the kernel driver's
// character device) or a test's bus double, so the bus is fixed when the
// program is linked and nothing is chosen while it runs.
//
// rc522_bus_read returns the register's value; rc522_bus_write carries one
// value to one register.  Each call is one complete register access.
#pragma once

#include <cstdint>

std::uint8_t rc522_bus_read(std::uint8_t reg);
void rc522_bus_write(std::uint8_t reg, std::uint8_t value);

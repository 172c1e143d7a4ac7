// PcdReset's echo lines in decimal (rfid_spi_poll, rfid_i2c_poll_lite, rfid_dev_poll, rfid_launcher).
#include <cstdio>

#include "rc522_echo.h"

void rc522_echo(std::uint8_t written, std::uint8_t read_back) {
  std::printf("write:%d---------read:%d\n", written, read_back);
}

// PcdReset's echo lines in lower-case hexadecimal (rfid_i2c_poll).
#include <cstdio>

#include "rc522_echo.h"

void rc522_echo(std::uint8_t written, std::uint8_t read_back) {
  std::printf("write:%x---------read:%x\n", written, read_back);
}

// Character-device transport: two-byte read/write messages to a kernel driver's node.
//
// A read hands the driver {reg, 0}; the driver puts the register's value in
// byte 1 and returns 0.  A write hands it {reg, value}.  Every access prints
// its trace line, with the value read or written, before it returns; the
// transport does not know what the driver is sending, so the sector key of an
// authentication shows like any other byte written to the FIFO.
#include "i2c.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "rfid_config.h"

int i2c_fd = -1;

namespace {
constexpr unsigned DEV_MSG_LEN = 2;
}

int i2c_init() {
  if (i2c_fd == -1) i2c_fd = open(RFID_CHARDEV, O_RDWR);
  if (i2c_fd < 0) {
    std::printf("spi_init:Failed to open the bus.");
    return 0;
  }
  return 1;
}

int i2c_read(std::uint8_t reg) {
  std::uint8_t msg[DEV_MSG_LEN] = {reg, 0};
  if (read(i2c_fd, msg, DEV_MSG_LEN) == 0)
    std::printf("i2c_read----addr:0x%x, value=0x%x\n", static_cast<unsigned>(msg[0]), static_cast<unsigned>(msg[1]));
  else
    std::puts("read error ");
  return msg[1];
}

void i2c_write(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t msg[DEV_MSG_LEN] = {reg, value};
  [[maybe_unused]] ssize_t written = write(i2c_fd, msg, DEV_MSG_LEN);
  std::printf("i2c_write----addr:0x%x, value=0x%x\n", static_cast<unsigned>(reg), static_cast<unsigned>(value));
}

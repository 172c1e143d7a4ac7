// Character-device transport: two-byte read/write messages to a kernel driver's node.
//
// A read hands the driver {reg, 0}; the driver puts the register's value in
// byte 1 and returns 0.  A write hands it {reg, value}.  Every access prints
// a trace line, except that the six sector-key bytes of an authentication
// never appear in the trace: the trace lines of FIFO writes are held back
// until the next access, and when that access starts MFAuthent the key bytes
// of the held lines (bytes 2 to 7 of its 12) are printed as "**".  The writes
// themselves reach the device at once; only their lines wait.
#include "i2c.h"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "rfid_config.h"

int i2c_fd = -1;

namespace {
constexpr unsigned DEV_MSG_LEN = 2;

constexpr std::uint8_t CommandReg = 0x01;
constexpr std::uint8_t FIFODataReg = 0x09;
constexpr std::uint8_t MFAuthent = 0x0E;
constexpr unsigned AUTH_FRAME_LEN = 12;   // code, block, key (6), serial (4)
constexpr unsigned AUTH_KEY_FIRST = 2;
constexpr unsigned AUTH_KEY_END = 8;
constexpr unsigned FIFO_SIZE = 64;

// Values written to FIFODataReg whose trace lines are not printed yet.
std::uint8_t held[FIFO_SIZE];
unsigned held_count = 0;

void print_write(std::uint8_t reg, std::uint8_t value) {
  std::printf("i2c_write----addr:0x%x, value=0x%x\n", static_cast<unsigned>(reg), static_cast<unsigned>(value));
}

// Prints the held FIFO lines; `starts_auth` tells whether the access that
// follows them starts MFAuthent, which makes them an authentication frame.
void release_held(bool starts_auth) {
  const bool auth = starts_auth && held_count == AUTH_FRAME_LEN;
  for (unsigned i = 0; i < held_count; ++i) {
    if (auth && i >= AUTH_KEY_FIRST && i < AUTH_KEY_END)
      std::printf("i2c_write----addr:0x%x, value=0x**\n", static_cast<unsigned>(FIFODataReg));
    else
      print_write(FIFODataReg, held[i]);
  }
  held_count = 0;
}
}  // namespace

int i2c_init() {
  if (i2c_fd == -1) i2c_fd = open(RFID_CHARDEV, O_RDWR);
  if (i2c_fd < 0) {
    std::printf("spi_init:Failed to open the bus.");
    return 0;
  }
  return 1;
}

int i2c_read(std::uint8_t reg) {
  release_held(false);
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
  if (reg == FIFODataReg) {
    if (held_count == FIFO_SIZE) release_held(false);
    held[held_count++] = value;
    return;
  }
  release_held(reg == CommandReg && (value & 0x0F) == MFAuthent);
  print_write(reg, value);
}

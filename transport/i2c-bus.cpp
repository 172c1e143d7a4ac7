// I2C transport: one MFRC522 register access per I2C_RDWR on i2c-dev.
//
// A register read is one combined transaction (write the register number,
// repeated start, read one byte); a register write is one message of the
// register number followed by the value.  The slave address travels in every
// message, so the handle is never bound with I2C_SLAVE.
//
// I2C_BUS_LITE selects the variant of rfid_i2c_poll_lite: i2c_init closes a
// handle that is still open and reports 0 = open, -1 = failed instead of
// 1 = open, 0 = failed.
#include "i2c-bus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "rfid_config.h"

#ifndef I2C_BUS_LITE
#error "I2C_BUS_LITE must be defined to 0 or 1 by the build"
#endif

int fd = -1;
std::uint16_t slave_addr = RFID_I2C_ADDRESS;

namespace {

constexpr int I2C_READ_FAILED = 0xFE;
constexpr int I2C_WRITE_FAILED = -4;
constexpr int I2C_INIT_OK = I2C_BUS_LITE ? 0 : 1;
constexpr int I2C_INIT_FAILED = I2C_BUS_LITE ? -1 : 0;

int get_i2c_register(int file, std::uint16_t addr, std::uint8_t reg, std::uint8_t *val, std::uint16_t len) {
  std::uint8_t outbuf = reg;
  i2c_msg messages[2];
  messages[0].addr = addr;
  messages[0].flags = 0;
  messages[0].len = sizeof outbuf;
  messages[0].buf = &outbuf;
  messages[1].addr = addr;
  messages[1].flags = I2C_M_RD;
  messages[1].len = len;
  messages[1].buf = val;

  i2c_rdwr_ioctl_data packets;
  packets.msgs = messages;
  packets.nmsgs = 2;
  if (ioctl(file, I2C_RDWR, &packets) < 0) {
    std::puts("Unable to send data");
    return 1;
  }
  return 0;
}

int set_i2c_register(int file, std::uint8_t addr, std::uint8_t reg, const std::uint8_t *data, std::uint16_t len) {
  auto *outbuf = static_cast<std::uint8_t *>(std::malloc(len + 1u));
  if (outbuf == nullptr) {
    std::puts("MALLOC");
    return -1;
  }
  outbuf[0] = reg;
  std::memcpy(outbuf + 1, data, len);

  i2c_msg message;
  message.addr = addr;
  message.flags = 0;
  message.len = static_cast<std::uint16_t>(len + 1u);
  message.buf = outbuf;

  i2c_rdwr_ioctl_data packets;
  packets.msgs = &message;
  packets.nmsgs = 1;
  int result = 0;
  if (ioctl(file, I2C_RDWR, &packets) < 0) {
    std::puts("Unable to send data");
    result = 1;
  }
  std::free(outbuf);
  return result;
}

}  // namespace

int i2c_init() {
  if (I2C_BUS_LITE && fd != -1) close(fd);
  fd = open(RFID_I2C_DEVICE, O_RDWR);
  if (fd < 0) {
    std::puts("Unable to open i2c control file");
    return I2C_INIT_FAILED;
  }
  return I2C_INIT_OK;
}

int i2c_read(std::uint8_t reg) {
  std::uint8_t value = 0;
  if (get_i2c_register(fd, slave_addr, reg, &value, 1) != 0) {
    std::puts("i2c_read err ");
    return I2C_READ_FAILED;
  }
  return value;
}

int i2c_write(std::uint8_t reg, std::uint8_t value) {
  if (set_i2c_register(fd, static_cast<std::uint8_t>(slave_addr), reg, &value, 1) != 0) {
    std::puts("i2c_write err ");
    return I2C_WRITE_FAILED;
  }
  return 0;
}

// i2c-dev: the slave address set once, one I2C_RDWR per register access or
// per batch of held writes.
#include <array>
#include <cerrno>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include "devbus.h"

namespace devbus {

// Carries register accesses as I2C_RDWR calls, each built from messages on the stack that live
// until the ioctl returns. Bus calls the do_ functions and does the access counting, queueing and
// observer calls; these count only their system call, before making it, so failed calls count too.
// If setting the address fails, the constructor throws and the base destructor closes the
// descriptor.
I2cBus::I2cBus(std::string path, std::uint16_t address) : Bus(BusKind::i2c, std::move(path)), address_(address) {
  if (::ioctl(fd(), I2C_SLAVE, static_cast<unsigned long>(address)) == -1) fail("I2C_SLAVE", errno);
}

std::uint8_t I2cBus::do_read(std::uint8_t reg) {
  std::uint8_t reg_byte = reg;
  std::uint8_t value = 0;
  // Both messages must go in one call: split in two, another user of the bus could address the
  // chip between the register number and the read.
  i2c_msg messages[2] = {};
  messages[0].addr = address_;
  messages[0].flags = 0;
  messages[0].len = 1;
  messages[0].buf = &reg_byte;
  messages[1].addr = address_;
  messages[1].flags = I2C_M_RD;
  messages[1].len = 1;
  messages[1].buf = &value;
  i2c_rdwr_ioctl_data packets = {};
  packets.msgs = messages;
  packets.nmsgs = 2;
  count_system_calls(1);
  // On success I2C_RDWR returns the number of messages done, 2 here, so only a negative result is
  // a failure.
  if (::ioctl(fd(), I2C_RDWR, &packets) < 0) fail("I2C_RDWR", errno);
  return value;
}

void I2cBus::do_write(std::uint8_t reg, std::uint8_t value) {
  std::uint8_t bytes[2] = {reg, value};
  i2c_msg message = {};
  message.addr = address_;
  message.flags = 0;
  message.len = 2;
  message.buf = bytes;
  i2c_rdwr_ioctl_data packets = {};
  packets.msgs = &message;
  packets.nmsgs = 1;
  count_system_calls(1);
  if (::ioctl(fd(), I2C_RDWR, &packets) < 0) fail("I2C_RDWR", errno);
}

void I2cBus::do_write_many(const Write *writes, std::size_t count) {
  // Sized for a full queue; count must not exceed MaxHeldWrites, which send_held() ensures.
  std::array<std::uint8_t, MaxHeldWrites * 2> bytes{};
  std::array<i2c_msg, MaxHeldWrites> messages{};
  for (std::size_t i = 0; i < count; ++i) {
    bytes[2 * i] = writes[i].reg;
    bytes[2 * i + 1] = writes[i].value;
    messages[i].addr = address_;
    messages[i].flags = 0;
    messages[i].len = 2;
    // Write 3 uses bytes 6 and 7, and its message points at byte 6.
    messages[i].buf = &bytes[2 * i];
  }
  i2c_rdwr_ioctl_data packets = {};
  packets.msgs = messages.data();
  packets.nmsgs = static_cast<std::uint32_t>(count);
  count_system_calls(1);
  if (::ioctl(fd(), I2C_RDWR, &packets) < 0) fail("I2C_RDWR", errno);
}

// Each read the register number, then one byte after a repeated start.
void I2cBus::do_read_many(const std::uint8_t *regs, std::uint8_t *values, std::size_t count) {
  std::array<std::uint8_t, MaxBatchReads> reg_bytes{};
  std::array<i2c_msg, 2 * MaxBatchReads> messages{};
  for (std::size_t i = 0; i < count; ++i) {
    // Copied because i2c_msg takes a pointer to non-const bytes, while regs is const.
    reg_bytes[i] = regs[i];
    messages[2 * i] = i2c_msg{address_, 0, 1, &reg_bytes[i]};
    // The kernel stores the value directly in the caller's array. Register i owns messages 2i and
    // 2i+1, so 3 registers make 6 messages.
    messages[2 * i + 1] = i2c_msg{address_, I2C_M_RD, 1, &values[i]};
  }
  i2c_rdwr_ioctl_data packets = {};
  packets.msgs = messages.data();
  packets.nmsgs = static_cast<std::uint32_t>(2 * count);
  count_system_calls(1);
  if (::ioctl(fd(), I2C_RDWR, &packets) < 0) fail("I2C_RDWR", errno);
}

}  // namespace devbus

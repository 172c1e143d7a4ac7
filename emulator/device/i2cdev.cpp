// i2c-dev front-end.  The MFRC522 as I2C slave, its messages' register
// accesses as bus_walk.h lays them out: a write message carries the
// register address and then data bytes, all for that one register; a read
// message returns bytes of the register addressed last.  A message to any
// other address, or to a bus without the chip, is not acknowledged and the
// transfer fails with the scenario's NACK errno (ENXIO by default, the i2c
// fault-code convention; EREMOTEIO as the BCM2835 adapter reports it).
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "bus_walk.h"
#include "frontends.h"
#include "rfid_config.h"
#include "trace.h"

namespace sim {

std::uint16_t chip_i2c_address(const Session &s) {
  const int a = s.scenario().i2c_address;
  return a >= 0 ? std::uint16_t(a) : RFID_I2C_ADDRESS;
}

namespace {

bool acked(Session &s, std::uint16_t addr, std::uint16_t flags) {
  return s.chip_answers() && !(flags & I2C_M_TEN) && addr == chip_i2c_address(s);
}

long nack(Session &s, std::uint16_t addr, const char *why) {
  const int e = s.scenario().i2c_nack_errno;
  trace("i2c: 0x%02X not acknowledged (%s), transfer fails with %s", unsigned(addr), why,
        e == ENXIO ? "ENXIO" : "EREMOTEIO");
  return -e;
}

// One message; 0 on success.
long transfer(Session &s, I2cBus &bus, std::uint16_t addr, std::uint16_t flags, std::uint8_t *buf, std::size_t len) {
  if (!acked(s, addr, flags)) return nack(s, addr, "no chip at this address");
  i2c_message_accesses((flags & I2C_M_RD) != 0, std::span<const std::uint8_t>(buf, len), bus.chip_pointer,
                       [&](Op op, std::uint8_t reg, std::size_t i) {
                         if (op == Op::Read) buf[i] = s.read(reg);
                         else s.write(reg, buf[i]);
                         return true;
                       });
  return 0;
}

}  // namespace

long i2cdev_ioctl(Session &s, I2cBus &bus, I2cFile &file, unsigned long request, void *arg) {
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
      const unsigned long a = reinterpret_cast<unsigned long>(arg);
      if (a > 0x7F) return -EINVAL;
      file.slave = std::uint16_t(a);
      return 0;
    }
    case I2C_TENBIT: return arg ? -EINVAL : 0;  // the adapter has no 10-bit addressing
    case I2C_PEC:
    case I2C_RETRIES:
    case I2C_TIMEOUT: return 0;
    case I2C_FUNCS: {
      if (!arg) return -EFAULT;
      const unsigned long funcs = I2C_FUNC_I2C;
      std::memcpy(arg, &funcs, sizeof funcs);
      return 0;
    }
    case I2C_SMBUS: return -EOPNOTSUPP;  // plain I2C adapter without SMBus emulation
    case I2C_RDWR: {
      if (!arg) return -EFAULT;
      i2c_rdwr_ioctl_data data;
      std::memcpy(&data, arg, sizeof data);
      if (!data.msgs || data.nmsgs == 0 || data.nmsgs > kI2cMaxMsgs) return -EINVAL;
      for (std::size_t i = 0; i < data.nmsgs; ++i) {
        if (data.msgs[i].len > kI2cMaxMsgLen) return -EINVAL;
        if (data.msgs[i].len > 0 && !data.msgs[i].buf) return -EFAULT;
      }
      // Each register access of the transfer costs its bus time and may fail
      // on its own: a write message, or a write message and the read message
      // after it (the register number, then its value after a repeated
      // start).  A failure ends the transfer there, the messages before it
      // having reached the chip, as an adapter stops at a NACK.
      for (std::size_t i = 0; i < data.nmsgs;) {
        const i2c_msg &m = data.msgs[i];
        const bool read_after = !(m.flags & I2C_M_RD) && i + 1 < data.nmsgs && (data.msgs[i + 1].flags & I2C_M_RD) &&
                                data.msgs[i + 1].addr == m.addr;
        if (!s.begin_access(Bus::I2c)) return nack(s, m.addr, "bus fault of the scenario");
        if (long r = transfer(s, bus, m.addr, m.flags, m.buf, m.len); r < 0) return r;
        if (read_after) {
          const i2c_msg &n = data.msgs[i + 1];
          if (long r = transfer(s, bus, n.addr, n.flags, n.buf, n.len); r < 0) return r;
        }
        i += read_after ? 2 : 1;
      }
      return long(data.nmsgs);
    }
    default: return -ENOTTY;
  }
}

ssize_t i2cdev_read(Session &s, I2cBus &bus, const I2cFile &file, void *buf, std::size_t count) {
  if (count > kI2cMaxMsgLen) count = kI2cMaxMsgLen;
  if (!s.begin_access(Bus::I2c)) return nack(s, file.slave, "bus fault of the scenario");
  if (long r = transfer(s, bus, file.slave, I2C_M_RD, static_cast<std::uint8_t *>(buf), count); r < 0) return r;
  return ssize_t(count);
}

ssize_t i2cdev_write(Session &s, I2cBus &bus, const I2cFile &file, const void *buf, std::size_t count) {
  if (count > kI2cMaxMsgLen) count = kI2cMaxMsgLen;
  std::uint8_t *const copy = bus.copy.data();
  std::memcpy(copy, buf, count);
  if (!s.begin_access(Bus::I2c)) return nack(s, file.slave, "bus fault of the scenario");
  if (long r = transfer(s, bus, file.slave, 0, copy, count); r < 0) return r;
  return ssize_t(count);
}

}  // namespace sim

// Check 2, the bus: spidev keeps the SPI mode, word size and speed it was
// given; the I2C address acknowledges; the kernel driver takes register
// messages.
#include <cerrno>
#include <cstring>

#include "context.h"
#include "rc522.h"
#include "rfid_config.h"

namespace doctor {

namespace {

using devbus::BusKind;

// Reports the state of the chosen bus as one "bus" finding with a status, what was seen, the next
// step and data fields. check_bus() deals first with a set-up error, then branches on the kind.
// SPI compares settings recorded when the bus was opened, without a new transfer, while I2C and
// the character device need one answered VersionReg read. That value is kept in the candidate, so
// a version already there saves the read. ctx.chosen must be set before the call, and ctx.bus too
// when a read is needed.
std::string i2c_bus_number(const std::string &path) {
  const auto dash = path.rfind('-');
  // "/dev/i2c-1" gives "1". A path without a dash gives "N", a placeholder in the suggested
  // i2cdetect command.
  return dash == std::string::npos ? "N" : path.substr(dash + 1);
}

// These errors lead to advice about wiring and address; other I2C errors point to dmesg instead.
bool is_nack(int err) { return err == ENXIO || err == EREMOTEIO || err == EIO || err == ETIMEDOUT; }

std::string nack_next(const std::string &path, std::uint16_t address) {
  return "nothing acknowledges at 0x" + lower(hex8(address)) +
         ": check the address pins (EA low: 0x28 plus ADR_2..0), that the chip's I2C pin is tied high (the common "
         "module is wired for SPI only), the pull-ups on SDA and SCL to 3.3 V, the supply and RST, then sudo "
         "i2cdetect -y " +
         i2c_bus_number(path) + " (--address names another address)";
}

// The bus opened but its set-up failed (an ioctl, not the open).
Finding setup_failed(const Context &ctx, const Candidate &c, const devbus::Error &e) {
  Finding f{"bus", Status::fail, e.what()};
  f.data["operation"] = e.operation();
  f.data["errno"] = e.error_number();
  // The kind is tested before the error number, so EBUSY from a spidev node gets the SPI advice
  // and not the one about a claimed address.
  if (c.kind == BusKind::spi) {
    f.next = "is " + c.path + " a spidev node? the controller may refuse SPI mode " + std::to_string(RFID_SPI_MODE) +
             ", " + std::to_string(RFID_SPI_BITS) + " bits per word or the speed (--speed HZ)";
  } else if (e.error_number() == EBUSY) {
    f.seen = c.path + ": address 0x" + lower(hex8(ctx.opt.i2c_address)) + " is claimed by a kernel driver (" +
             e.what() + ")";
    f.next = "i2cdetect shows it as UU: unbind that driver, or use its character device with --bus chardev";
  } else {
    f.next = "check dmesg for the adapter";
  }
  return f;
}

Finding spi_settings(const Candidate &c) {
  Finding f{"bus"};
  // The cast is unchecked: it relies on check_bus() coming here only for the spi kind, and on
  // c.bus holding an open SpiBus.
  const auto &spi = static_cast<const devbus::SpiBus &>(*c.bus);
  const auto &a = spi.actual(), &w = spi.wanted();
  f.data["mode"] = a.mode;
  f.data["bits_per_word"] = a.bits;
  f.data["speed_hz"] = a.speed_hz;
  f.seen = "SPI mode " + std::to_string(a.mode) + ", " + std::to_string(a.bits) + " bits per word, " +
           std::to_string(a.speed_hz) + " Hz, set and read back";
  // Mode and word size come first because a mismatch there is a failure, while a different clock
  // is only a warning: 10000000 Hz asked and 8000000 read back gives warn. If both differ, the
  // text names only mode and bits, but data still holds the speed.
  if (a.mode != w.mode || a.bits != w.bits) {
    f.status = Status::fail;
    f.seen = "spidev reads back SPI mode " + std::to_string(a.mode) + " and " + std::to_string(a.bits) +
             " bits per word, asked for mode " + std::to_string(w.mode) + " and " + std::to_string(w.bits);
    f.next = "the controller does not keep this setting; check its driver in dmesg";
  } else if (a.speed_hz != w.speed_hz) {
    f.status = Status::warn;
    f.seen += " (asked for " + std::to_string(w.speed_hz) + " Hz)";
    f.next = "the controller rounds the clock; nothing to do unless reads are unstable";
  } else {
    f.status = Status::ok;
  }
  return f;
}

Finding i2c_acknowledge(Context &ctx, Candidate &c) {
  Finding f{"bus"};
  // Set before the read so that the finding carries the address whether or not the chip answers.
  f.data["address"] = ctx.opt.i2c_address;
  if (!c.version) {
    try {
      // Assigned only when the read returns; after an Error the version stays empty.
      c.version = ctx.bus->read(VersionReg);
    } catch (const devbus::Error &e) {
      f.status = Status::fail;
      f.data["errno"] = e.error_number();
      if (is_nack(e.error_number())) {
        f.seen = c.path + ": no acknowledge at address 0x" + lower(hex8(ctx.opt.i2c_address)) + " (" + e.operation() +
                 ": " + std::strerror(e.error_number()) + ")";
        f.next = nack_next(c.path, ctx.opt.i2c_address);
      } else {
        f.seen = e.what();
        f.next = "check dmesg for the adapter";
      }
      return f;
    }
  }
  f.status = Status::ok;
  f.seen = "I2C address 0x" + lower(hex8(ctx.opt.i2c_address)) + " set and acknowledged";
  return f;
}

Finding chardev_messages(Context &ctx, Candidate &c) {
  Finding f{"bus"};
  if (!c.version) {
    try {
      // One register read stands as the test of the message format; nothing is written to the
      // chip. Any Error gets the same advice, without the sorting by errno that I2C has.
      c.version = ctx.bus->read(VersionReg);
    } catch (const devbus::Error &e) {
      f.status = Status::fail;
      f.seen = e.what();
      f.data["errno"] = e.error_number();
      f.next = "the kernel driver refused a register read: see dmesg";
      return f;
    }
  }
  f.status = Status::ok;
  f.seen = "the driver takes two-byte register messages";
  return f;
}

}  // namespace

Finding check_bus(Context &ctx) {
  Candidate &c = *ctx.chosen;
  // Set-up errors carry the name of the ioctl, such as I2C_SLAVE or SPI_IOC_WR_MODE. They must be
  // handled before the switch, because a constructor that threw leaves no bus object for the
  // checks below to use.
  if (c.error && c.error->operation() != "open") return setup_failed(ctx, c, *c.error);
  switch (c.kind) {
    case BusKind::spi: return spi_settings(c);
    case BusKind::i2c: return i2c_acknowledge(ctx, c);
    case BusKind::chardev: return chardev_messages(ctx, c);
    default: return Finding{"bus"};
  }
}

}  // namespace doctor

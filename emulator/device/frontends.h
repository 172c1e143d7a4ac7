// The bus front-ends of the emulated chip: each decodes one kernel
// interface's requests the way the kernel and the MFRC522 do, and reaches the
// chip through the Session.  Results follow the kernel convention: a
// non-negative result, or minus an errno value.  Every piece of state a
// front-end keeps lives in the device objects below, which the caller owns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "bus_walk.h"
#include "session.h"

namespace sim {

// The emulated controller: mode bits CPOL, CPHA and CS_HIGH; 4, 8 or 16 bits
// per word (as a Rockchip SPI controller); spidev's default bufsiz (kSpidevBufsiz).
constexpr std::uint32_t kSpiControllerModeBits = 0x07;
constexpr std::uint32_t kSpiControllerBpwMask = (1u << 3) | (1u << 7) | (1u << 15);

// spidev: one spi_device shared by every open file of the node, with
// spidev's transfer buffers.
struct SpiDevice {
  std::uint32_t mode = 0;  // SPI_MODE_0
  std::uint8_t bits = 8;
  std::uint32_t speed_hz = 1000000;
  std::array<std::uint8_t, kSpidevBufsiz> tx{};
  std::array<std::uint8_t, kSpidevBufsiz> rx{};
};

long spidev_ioctl(Session &s, SpiDevice &dev, unsigned long request, void *arg);
// read()/write() on spidev: one half-duplex transfer (zeros out, or data discarded).
ssize_t spidev_read(Session &s, SpiDevice &dev, void *buf, std::size_t count);
ssize_t spidev_write(Session &s, SpiDevice &dev, const void *buf, std::size_t count);

constexpr std::size_t kI2cMaxMsgLen = 8192;  // with kI2cMaxMsgs (bus_walk.h) the limits of I2C_RDWR

// i2c-dev: the adapter with the chip on it (the chip's register address
// latch, i2c-dev's copy of a write), shared by every open file of the node ...
struct I2cBus {
  std::uint8_t chip_pointer = 0;
  std::array<std::uint8_t, kI2cMaxMsgLen> copy{};
};
// ... and the address set with I2C_SLAVE, which belongs to the open file.
struct I2cFile {
  std::uint16_t slave = 0;
};

long i2cdev_ioctl(Session &s, I2cBus &bus, I2cFile &file, unsigned long request, void *arg);
ssize_t i2cdev_read(Session &s, I2cBus &bus, const I2cFile &file, void *buf, std::size_t count);
ssize_t i2cdev_write(Session &s, I2cBus &bus, const I2cFile &file, const void *buf, std::size_t count);

// Character device of a kernel driver for the chip: a register read is a
// read() of two bytes {register, x} that places the value in byte 1 and
// returns 0; a write is a write() of {register, value} that returns 2.  Once
// the chip is unplugged the driver's transfers fail, and so do both, with EIO.
ssize_t chardev_read(Session &s, void *buf, std::size_t count);
ssize_t chardev_write(Session &s, const void *buf, std::size_t count);

// I2C address the chip answers at (the scenario's, else the built-in one).
std::uint16_t chip_i2c_address(const Session &s);

}  // namespace sim

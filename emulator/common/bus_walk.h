// How the MFRC522's register accesses ride on the kernel's bus requests: the
// chip-select frames of an spidev SPI_IOC_MESSAGE(n) and their bytes, and the
// bytes of an i2c-dev message.  The emulated device walks a request to answer
// it; the recorder walks the same request, after the real call, to write its
// accesses down.  The walks only say where each access lies; what happens to
// it is the caller's.
//
// SPI: a frame is one chip-select assertion.  Its first byte is the address
// byte (bit 7 = read, bits 6-1 = register, bit 0 = 0).  In a write frame every
// further byte goes to that one register; in a read frame every byte on MOSI
// but the last is the address of the register whose value comes back on MISO
// during the next byte.  Chip select stays asserted over the transfers of a
// message until one sets cs_change, and drops after the last.
//
// I2C: a write message sets the chip's register pointer with its first byte
// and writes every further byte to that register; a read message reads every
// byte from the register pointed at.
#pragma once

#include <linux/ioctl.h>
#include <linux/spi/spidev.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "bus.h"

namespace sim {

constexpr std::size_t kSpidevBufsiz = 4096;  // spidev's default bufsiz: the bytes of one message
constexpr std::size_t kI2cMaxMsgs = 42;      // I2C_RDWR_IOCTL_MAX_MSGS

// SPI_IOC_MESSAGE(n), of any n.
constexpr bool spi_message_request(unsigned long request) {
  return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE;
}
// The name of one of spidev's configuration requests ("SPI_IOC_WR_MODE"), or
// nullptr for any other request.
const char *spi_config_request_name(unsigned long request);

// The register an SPI address byte names, and whether it starts a read frame.
constexpr std::uint8_t spi_register(std::uint8_t address) { return std::uint8_t((address >> 1) & 0x3F); }
constexpr bool spi_reads(std::uint8_t address) { return (address & 0x80) != 0; }

// The register accesses of one chip-select frame whose bytes on MOSI are
// `tx`: each(op, reg, i) for i = 1 .. size-1 in order, byte i carrying the
// value (on MISO for a read, on MOSI for a write).  Stops when each returns
// false, and returns false then.  A frame of fewer than two bytes has none.
template <typename Each>
bool spi_frame_accesses(std::span<const std::uint8_t> tx, Each &&each) {
  if (tx.size() < 2) return true;
  const bool read = spi_reads(tx[0]);
  for (std::size_t i = 1; i < tx.size(); ++i) {
    const std::uint8_t reg = spi_register(read ? tx[i - 1] : tx[0]);
    if (!each(read ? Op::Read : Op::Write, reg, i)) return false;
  }
  return true;
}

// Where the walk of a message's frames ended.
enum class MessageEnd { Whole, Stopped, TooLong };

// The chip-select frames of the transfers of one message laid end to end:
// frame(start, length) for each, the offsets into that run of bytes (as
// gather_spi_tx() lays them out).  Stops with Stopped when frame returns
// false, with TooLong before a transfer that would end past `capacity` (the
// frames before it have been handed on).
template <typename Frame>
MessageEnd spi_message_frames(std::span<const spi_ioc_transfer> xfers, std::size_t capacity, Frame &&frame) {
  std::size_t pos = 0;
  std::size_t start = 0;  // first byte of the current frame
  for (std::size_t i = 0; i < xfers.size(); ++i) {
    if (pos + xfers[i].len > capacity) return MessageEnd::TooLong;
    pos += xfers[i].len;
    if (xfers[i].cs_change || i + 1 == xfers.size()) {
      if (!frame(start, pos - start)) return MessageEnd::Stopped;
      start = pos;
    }
  }
  return MessageEnd::Whole;
}

// The transfers' bytes laid end to end in `run`, as many whole transfers as
// fit: gather_spi_tx the bytes sent, gather_spi_rx the bytes received (after
// the call); a transfer without that buffer counts as zeros.  scatter_spi_rx
// puts the received bytes from `run` into the transfers' receive buffers.
void gather_spi_tx(std::span<const spi_ioc_transfer> xfers, std::span<std::uint8_t> run);
void gather_spi_rx(std::span<const spi_ioc_transfer> xfers, std::span<std::uint8_t> run);
void scatter_spi_rx(std::span<const spi_ioc_transfer> xfers, std::span<const std::uint8_t> run);

// The register accesses of one I2C message to the chip, `buf` its bytes (a
// read message's are written by whoever answers): each(op, reg, i) for every
// byte i that carries a value, in order; a write message first sets
// `pointer`, the chip's register pointer.  Stops when each returns false, and
// returns false then.
template <typename Each>
bool i2c_message_accesses(bool read, std::span<const std::uint8_t> buf, std::uint8_t &pointer, Each &&each) {
  if (read) {
    for (std::size_t i = 0; i < buf.size(); ++i)
      if (!each(Op::Read, pointer, i)) return false;
    return true;
  }
  if (buf.empty()) return true;
  pointer = buf[0] & 0x3F;
  for (std::size_t i = 1; i < buf.size(); ++i)
    if (!each(Op::Write, pointer, i)) return false;
  return true;
}

}  // namespace sim

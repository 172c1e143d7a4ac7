// spidev: configuration read back, one SPI_IOC_MESSAGE(1) per register
// access, held writes as one SPI_IOC_MESSAGE(n).
#include <array>
#include <cerrno>
#include <cstring>

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include "devbus.h"

namespace devbus {
namespace {

constexpr std::uint8_t SpiReadBit = 0x80;  // address byte bit 7: read
constexpr unsigned SpiFrameLen = 2;        // address byte, data byte

constexpr std::uint8_t address_byte(std::uint8_t reg, bool read) {
  return static_cast<std::uint8_t>(((reg & 0x3F) << 1) | (read ? SpiReadBit : 0));
}

}  // namespace

SpiBus::SpiBus(std::string path, const SpiSettings &wanted) : Bus(BusKind::spi, std::move(path)), wanted_(wanted) {
  std::uint8_t mode = wanted.mode;
  if (::ioctl(fd(), SPI_IOC_WR_MODE, &mode) == -1) fail("SPI_IOC_WR_MODE", errno);
  if (::ioctl(fd(), SPI_IOC_RD_MODE, &actual_.mode) == -1) fail("SPI_IOC_RD_MODE", errno);
  std::uint8_t bits = wanted.bits;
  if (::ioctl(fd(), SPI_IOC_WR_BITS_PER_WORD, &bits) == -1) fail("SPI_IOC_WR_BITS_PER_WORD", errno);
  if (::ioctl(fd(), SPI_IOC_RD_BITS_PER_WORD, &actual_.bits) == -1) fail("SPI_IOC_RD_BITS_PER_WORD", errno);
  std::uint32_t speed = wanted.speed_hz;
  if (::ioctl(fd(), SPI_IOC_WR_MAX_SPEED_HZ, &speed) == -1) fail("SPI_IOC_WR_MAX_SPEED_HZ", errno);
  if (::ioctl(fd(), SPI_IOC_RD_MAX_SPEED_HZ, &actual_.speed_hz) == -1) fail("SPI_IOC_RD_MAX_SPEED_HZ", errno);
}

int SpiBus::transfer(const std::uint8_t *tx, std::uint8_t *rx) {
  spi_ioc_transfer tr;
  std::memset(&tr, 0, sizeof tr);
  tr.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  tr.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  tr.len = SpiFrameLen;
  tr.speed_hz = actual_.speed_hz;
  tr.bits_per_word = actual_.bits;
  count_system_calls(1);
  return ::ioctl(fd(), SPI_IOC_MESSAGE(1), &tr);
}

std::uint8_t SpiBus::do_read(std::uint8_t reg) {
  const std::uint8_t tx[SpiFrameLen] = {address_byte(reg, true), 0x00};
  std::uint8_t rx[SpiFrameLen] = {0, 0};
  if (transfer(tx, rx) < 0) fail("SPI_IOC_MESSAGE", errno);
  return rx[1];
}

void SpiBus::do_write(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t tx[SpiFrameLen] = {address_byte(reg, false), value};
  if (transfer(tx, nullptr) < 0) fail("SPI_IOC_MESSAGE", errno);
}

// Each transfer its own chip-select frame: cs_change ends the frame after a
// transfer that is not the last (on the last one it would keep the chip
// selected after the message, and the chip would take the next message's
// address byte for data).
void SpiBus::do_write_many(const Write *writes, std::size_t count) {
  std::array<std::uint8_t, MaxHeldWrites * SpiFrameLen> tx{};
  std::array<spi_ioc_transfer, MaxHeldWrites> tr{};
  std::memset(tr.data(), 0, sizeof tr);
  for (std::size_t i = 0; i < count; ++i) {
    tx[i * SpiFrameLen] = address_byte(writes[i].reg, false);
    tx[i * SpiFrameLen + 1] = writes[i].value;
    tr[i].tx_buf = reinterpret_cast<std::uintptr_t>(&tx[i * SpiFrameLen]);
    tr[i].len = SpiFrameLen;
    tr[i].speed_hz = actual_.speed_hz;
    tr[i].bits_per_word = actual_.bits;
    tr[i].cs_change = i + 1 < count ? 1 : 0;
  }
  // SPI_IOC_MESSAGE(count) without its array type, whose size is not a constant here.
  const unsigned long request = _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, SPI_MSGSIZE(count));
  count_system_calls(1);
  if (::ioctl(fd(), request, tr.data()) < 0) fail("SPI_IOC_MESSAGE", errno);
}

// Each read its own frame: the address byte, then 00h while the value comes back.
void SpiBus::do_read_many(const std::uint8_t *regs, std::uint8_t *values, std::size_t count) {
  std::array<std::uint8_t, MaxBatchReads * SpiFrameLen> tx{}, rx{};
  std::array<spi_ioc_transfer, MaxBatchReads> tr{};
  std::memset(tr.data(), 0, sizeof tr);
  for (std::size_t i = 0; i < count; ++i) {
    tx[i * SpiFrameLen] = address_byte(regs[i], true);
    tr[i].tx_buf = reinterpret_cast<std::uintptr_t>(&tx[i * SpiFrameLen]);
    tr[i].rx_buf = reinterpret_cast<std::uintptr_t>(&rx[i * SpiFrameLen]);
    tr[i].len = SpiFrameLen;
    tr[i].speed_hz = actual_.speed_hz;
    tr[i].bits_per_word = actual_.bits;
    tr[i].cs_change = i + 1 < count ? 1 : 0;
  }
  const unsigned long request = _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, SPI_MSGSIZE(count));
  count_system_calls(1);
  if (::ioctl(fd(), request, tr.data()) < 0) fail("SPI_IOC_MESSAGE", errno);
  for (std::size_t i = 0; i < count; ++i) values[i] = rx[i * SpiFrameLen + 1];
}

}  // namespace devbus

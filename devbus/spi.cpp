// spidev: configuration read back, one SPI_IOC_MESSAGE(1) per register access.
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

int SpiBus::transfer(const std::uint8_t *tx, std::uint8_t *rx) const {
  spi_ioc_transfer tr;
  std::memset(&tr, 0, sizeof tr);
  tr.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  tr.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  tr.len = SpiFrameLen;
  tr.speed_hz = actual_.speed_hz;
  tr.bits_per_word = actual_.bits;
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

}  // namespace devbus

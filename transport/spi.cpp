// SPI transport: one MFRC522 register access per SPI_IOC_MESSAGE(1) on spidev.
//
// The MFRC522 SPI address byte: bit 7 = 1 for a read, bits 6-1 = register
// number, bit 0 = 0.  Every access is one full-duplex transfer of two bytes
// with chip select held for exactly those two bytes.
#include "spi.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include "rfid_config.h"

int spi_fd = -1;

namespace {

std::uint32_t mode = RFID_SPI_MODE;
std::uint8_t bits = RFID_SPI_BITS;
std::uint32_t speed = RFID_SPI_SPEED_HZ;

constexpr std::uint8_t SPI_READ_BIT = 0x80;
constexpr unsigned SPI_FRAME_LEN = 2;

// One two-byte transfer; rx may be null for a write.
int spi_transfer(const std::uint8_t *tx, std::uint8_t *rx) {
  spi_ioc_transfer tr;
  std::memset(&tr, 0, sizeof tr);
  tr.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  tr.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  tr.len = SPI_FRAME_LEN;
  tr.speed_hz = speed;
  tr.bits_per_word = bits;
  return ioctl(spi_fd, SPI_IOC_MESSAGE(1), &tr);
}

// The mode requests carry one byte: the low-order byte of `mode`.
bool spi_mode_request(unsigned long request) {
  std::uint8_t mode_byte = static_cast<std::uint8_t>(mode & 0xFF);
  if (ioctl(spi_fd, request, &mode_byte) == -1) return false;
  mode = (mode & ~std::uint32_t{0xFF}) | mode_byte;
  return true;
}

}  // namespace

int spi_init() {
  spi_fd = open(RFID_SPI_DEVICE, O_RDWR);
  if (spi_fd < 0) {
    std::printf("spi_init:Failed to open the bus.");
    return 0;
  }
  if (!spi_mode_request(SPI_IOC_WR_MODE)) {
    std::printf("can't set spi mode");
    return 0;
  }
  if (!spi_mode_request(SPI_IOC_RD_MODE)) {
    std::printf("can't get spi mode");
    return 0;
  }
  if (ioctl(spi_fd, SPI_IOC_WR_BITS_PER_WORD, &bits) == -1) {
    std::printf("can't set bits per word");
    return 0;
  }
  if (ioctl(spi_fd, SPI_IOC_RD_BITS_PER_WORD, &bits) == -1) {
    std::printf("can't get bits per word");
    return 0;
  }
  if (ioctl(spi_fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) == -1) {
    std::printf("can't set max speed hz");
    return 0;
  }
  if (ioctl(spi_fd, SPI_IOC_RD_MAX_SPEED_HZ, &speed) == -1) {
    std::printf("can't get max speed hz");
    return 0;
  }
  std::printf("spi mode: 0x%x\n", static_cast<unsigned>(mode));
  std::printf("bits per word: %d\n", bits);
  std::printf("max speed: %u Hz (%u KHz)\n", static_cast<unsigned>(speed), static_cast<unsigned>(speed / 1000));
  return 1;
}

std::uint8_t spi_read(std::uint8_t reg) {
  const std::uint8_t tx[SPI_FRAME_LEN] = {static_cast<std::uint8_t>((reg << 1) | SPI_READ_BIT), 0x00};
  std::uint8_t rx[SPI_FRAME_LEN] = {0, 0};
  if (spi_transfer(tx, rx) < 0) std::printf("ReadRawRC SPI_IOC_MESSAGE send fail");
  return rx[1];
}

void spi_write(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t tx[SPI_FRAME_LEN] = {static_cast<std::uint8_t>(reg << 1), value};
  if (spi_transfer(tx, nullptr) < 0) std::printf("WriteRawRC SPI_IOC_MESSAGE send fail");
}

// A client of the reader's SPI or I2C node for the recorder's batch test: it
// makes several register accesses in one system call, as a driver that
// batches them does, and prints what it read.
//
//   batch_client spi PATH   SPI_IOC_MESSAGE(3) of three register writes, each
//                           transfer its own frame (cs_change); a read burst
//                           of the three in one frame; a frame whose address
//                           byte and value are two transfers; a read frame
//                           and a write frame in one message, the second
//                           without a receive buffer
//   batch_client i2c PATH   I2C_RDWR of three register writes and a register
//                           read (five messages); a read of two registers in
//                           one I2C_RDWR (four messages); write() and read()
//                           after I2C_SLAVE
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "rfid_config.h"

namespace {

constexpr std::uint8_t kCommandReg = 0x01, kModeReg = 0x11, kTPrescalerReg = 0x2B, kTReloadRegH = 0x2C,
                       kTReloadRegL = 0x2D, kVersionReg = 0x37;

constexpr std::uint8_t wr(std::uint8_t reg) { return std::uint8_t(reg << 1); }
constexpr std::uint8_t rd(std::uint8_t reg) { return std::uint8_t(0x80 | (reg << 1)); }

spi_ioc_transfer transfer(const std::uint8_t *tx, std::uint8_t *rx, std::uint32_t len, bool cs_change) {
  spi_ioc_transfer x{};
  x.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  x.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  x.len = len;
  x.cs_change = cs_change ? 1 : 0;
  return x;
}

void result(const char *what, long r) {
  if (r < 0) std::printf("%s: -1 %s\n", what, std::strerror(errno));
  else std::printf("%s: %ld\n", what, r);
}

int spi(int fd) {
  const std::uint8_t w1[2] = {wr(kTPrescalerReg), 0xA9}, w2[2] = {wr(kTReloadRegH), 0x01},
                     w3[2] = {wr(kTReloadRegL), 0x27};
  spi_ioc_transfer writes[3] = {transfer(w1, nullptr, 2, true), transfer(w2, nullptr, 2, true),
                                transfer(w3, nullptr, 2, false)};
  result("three writes", ioctl(fd, SPI_IOC_MESSAGE(3), writes));

  const std::uint8_t burst_tx[4] = {rd(kTPrescalerReg), rd(kTReloadRegH), rd(kTReloadRegL), 0x00};
  std::uint8_t burst_rx[4] = {};
  spi_ioc_transfer burst = transfer(burst_tx, burst_rx, 4, false);
  result("read burst", ioctl(fd, SPI_IOC_MESSAGE(1), &burst));
  std::printf("read: %02x %02x %02x\n", unsigned(burst_rx[1]), unsigned(burst_rx[2]), unsigned(burst_rx[3]));

  const std::uint8_t address = wr(kModeReg), value = 0x3D;
  spi_ioc_transfer split[2] = {transfer(&address, nullptr, 1, false), transfer(&value, nullptr, 1, false)};
  result("split frame", ioctl(fd, SPI_IOC_MESSAGE(2), split));

  const std::uint8_t version_tx[2] = {rd(kVersionReg), 0x00}, idle[2] = {wr(kCommandReg), 0x00};
  std::uint8_t version_rx[2] = {};
  spi_ioc_transfer mixed[2] = {transfer(version_tx, version_rx, 2, true), transfer(idle, nullptr, 2, false)};
  result("read and write", ioctl(fd, SPI_IOC_MESSAGE(2), mixed));
  std::printf("version: %02x\n", unsigned(version_rx[1]));
  return 0;
}

int i2c(int fd) {
  const std::uint16_t addr = RFID_I2C_ADDRESS;
  std::uint8_t w1[2] = {kTPrescalerReg, 0xA9}, w2[2] = {kTReloadRegH, 0x01}, w3[2] = {kTReloadRegL, 0x27};
  std::uint8_t reg = kTReloadRegL, value = 0;
  i2c_msg batch[5] = {
      {addr, 0, 2, w1}, {addr, 0, 2, w2}, {addr, 0, 2, w3}, {addr, 0, 1, &reg}, {addr, I2C_M_RD, 1, &value}};
  i2c_rdwr_ioctl_data data{batch, 5};
  result("writes and a read", ioctl(fd, I2C_RDWR, &data));
  std::printf("read: %02x\n", unsigned(value));

  std::uint8_t r1 = kTPrescalerReg, r2 = kTReloadRegH, v1 = 0, v2 = 0;
  i2c_msg two_reads[4] = {{addr, 0, 1, &r1}, {addr, I2C_M_RD, 1, &v1}, {addr, 0, 1, &r2}, {addr, I2C_M_RD, 1, &v2}};
  data = {two_reads, 4};
  result("two reads", ioctl(fd, I2C_RDWR, &data));
  std::printf("read: %02x %02x\n", unsigned(v1), unsigned(v2));

  result("slave", ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(addr)));
  const std::uint8_t mode[2] = {kModeReg, 0x3D};
  result("write", write(fd, mode, 2));
  const std::uint8_t pointer = kVersionReg;
  result("pointer", write(fd, &pointer, 1));
  std::uint8_t version = 0;
  result("read", read(fd, &version, 1));
  std::printf("version: %02x\n", unsigned(version));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string bus = argc == 3 ? argv[1] : "";
  if (bus != "spi" && bus != "i2c") {
    std::fprintf(stderr, "usage: %s spi|i2c PATH\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[2], O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", argv[0], argv[2], std::strerror(errno));
    return 1;
  }
  const int status = bus == "spi" ? spi(fd) : i2c(fd);
  close(fd);
  return status;
}

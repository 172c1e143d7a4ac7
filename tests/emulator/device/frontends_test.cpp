// The spidev and i2c-dev front-ends with several register accesses in one
// system call: an SPI_IOC_MESSAGE(n) whose transfers are their own
// chip-select frames (cs_change) or one frame, and an I2C_RDWR of several
// messages, each access counted, timed and failed on its own.
#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "desk_host.h"
#include "frontends.h"

namespace sim::test {
namespace {

constexpr std::uint8_t kTReloadRegH = 0x2C, kTReloadRegL = 0x2D, kTPrescalerReg = 0x2B;

std::uint8_t spi_write_byte(std::uint8_t reg) { return std::uint8_t((reg & 0x3F) << 1); }

// One SPI message of two-byte write transfers; cs_change on all but the last when `frames`.
long spi_writes(Session &s, SpiDevice &dev, const std::vector<std::pair<std::uint8_t, std::uint8_t>> &writes,
                bool frames) {
  std::vector<std::uint8_t> tx;
  for (const auto &[reg, value] : writes) tx.insert(tx.end(), {spi_write_byte(reg), value});
  std::vector<spi_ioc_transfer> xfers(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    xfers[i] = spi_ioc_transfer{};
    xfers[i].tx_buf = reinterpret_cast<std::uintptr_t>(&tx[2 * i]);
    xfers[i].len = 2;
    xfers[i].cs_change = frames && i + 1 < writes.size();
  }
  const unsigned long request = _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, SPI_MSGSIZE(xfers.size()));
  return spidev_ioctl(s, dev, request, xfers.data());
}

std::uint8_t spi_read(Session &s, SpiDevice &dev, std::uint8_t reg) {
  std::uint8_t tx[2] = {std::uint8_t(0x80 | spi_write_byte(reg)), 0}, rx[2] = {};
  spi_ioc_transfer x{};
  x.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  x.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  x.len = 2;
  EXPECT_EQ(spidev_ioctl(s, dev, SPI_IOC_MESSAGE(1), &x), 2);
  return rx[1];
}

TEST(SpiFrontEnd, EachTransferWithCsChangeIsItsOwnRegisterWrite) {
  Session s(scenario_of({}));
  SpiDevice dev;
  const long before = s.access_count();
  const double t0 = s.now_us();
  EXPECT_EQ(spi_writes(s, dev, {{kTPrescalerReg, 0xA9}, {kTReloadRegH, 0x01}, {kTReloadRegL, 0x27}}, true), 6);
  EXPECT_EQ(s.access_count() - before, 3);
  EXPECT_DOUBLE_EQ(s.now_us() - t0, 3 * kDefaultSpiCostUs);  // each frame its bus time
  EXPECT_EQ(spi_read(s, dev, kTPrescalerReg), 0xA9);
  EXPECT_EQ(spi_read(s, dev, kTReloadRegH), 0x01);
  EXPECT_EQ(spi_read(s, dev, kTReloadRegL), 0x27);
}

TEST(SpiFrontEnd, TransfersWithoutCsChangeAreOneFrameForTheFirstRegister) {
  Session s(scenario_of({}));
  SpiDevice dev;
  const long before = s.access_count();
  EXPECT_EQ(spi_writes(s, dev, {{kTReloadRegH, 0x01}, {kTReloadRegL, 0x27}}, false), 4);
  EXPECT_EQ(s.access_count() - before, 1);
  // One frame: every byte after the address byte went to TReloadRegH, the
  // second transfer's address byte included; TReloadRegL kept its reset value.
  EXPECT_EQ(spi_read(s, dev, kTReloadRegH), 0x27);
  EXPECT_EQ(spi_read(s, dev, kTReloadRegL), 0x00);
}

struct I2cRun {
  long result;
  long accesses;
  std::uint8_t read_back;  // the read message's byte
};

// I2C_RDWR: three register writes, then a register read (write + read message) of TReloadRegL.
I2cRun i2c_batch(const std::vector<std::string> &lines) {
  Session s(scenario_of(lines));
  I2cBus bus;
  I2cFile file;
  const std::uint16_t addr = chip_i2c_address(s);
  std::uint8_t w1[2] = {kTPrescalerReg, 0xA9}, w2[2] = {kTReloadRegH, 0x01}, w3[2] = {kTReloadRegL, 0x27};
  std::uint8_t reg = kTReloadRegL, value = 0xEE;
  i2c_msg msgs[5] = {
      {addr, 0, 2, w1}, {addr, 0, 2, w2}, {addr, 0, 2, w3}, {addr, 0, 1, &reg}, {addr, I2C_M_RD, 1, &value}};
  i2c_rdwr_ioctl_data data{msgs, 5};
  const long before = s.access_count();
  const long r = i2cdev_ioctl(s, bus, file, I2C_RDWR, &data);
  return {r, s.access_count() - before, value};
}

TEST(I2cFrontEnd, SeveralMessagesAreOneAccessPerRegister) {
  const I2cRun run = i2c_batch({});
  EXPECT_EQ(run.result, 5);
  EXPECT_EQ(run.accesses, 4);  // three writes, one read (its two messages)
  EXPECT_EQ(run.read_back, 0x27);
}

TEST(I2cFrontEnd, AFailingAccessEndsTheTransferThere) {
  // The scenario's accesses count from the start of the run: this one has made none before.
  const I2cRun run = i2c_batch({"bus fails at access 3"});
  EXPECT_EQ(run.result, -ENXIO);
  EXPECT_EQ(run.accesses, 3);      // the third write was tried and failed; the read never came
  EXPECT_EQ(run.read_back, 0xEE);  // untouched
}

}  // namespace
}  // namespace sim::test

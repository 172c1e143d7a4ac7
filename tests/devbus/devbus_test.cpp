// The run-time bus over a fake device node: the frames each bus sends, the
// read-back of the SPI settings, every failure naming path, operation and
// errno, the observer, and the binding behind rc522_bus_read/rc522_bus_write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>

#include "rc522_bus.h"
#include "case_names.h"
#include "devbus.h"
#include "syscall_fake.h"

namespace {

// Runs the devbus buses against handlers that play the kernel's side of ioctl, read and write,
// then compares what the handlers recorded with the expected bytes. The install method of a fake
// resets the device at kPath and hooks in a lambda that holds the fake's address, so a test
// installs the fake before it constructs a bus and keeps it alive while the bus is in use. The
// lambda reads the fake's fields at each call, which lets a test change the reply or arm a failure
// between two accesses. The closing tests use the same fakes to check how a BusConfig is turned
// into an open bus.
constexpr char kPath[] = "/dev/fake-reader";

// A copy of one transfer, taken during the ioctl: the kernel's struct only points at the caller's
// buffers, which need not outlive the call.
struct SpiTransfer {
  std::uint8_t tx[2];
  bool has_rx;
  std::uint32_t len, speed_hz;
  std::uint8_t bits;
};

// spidev that keeps its settings (the speed clamped to max_speed, as a
// controller does) and answers reads with reply.
struct FakeSpidev {
  std::uint8_t mode = 0, bits = 0, reply = 0;
  // The largest 32-bit value as limit means that no speed is clamped unless a test lowers it.
  std::uint32_t speed = 0, max_speed = 0xFFFFFFFF;
  // Zero matches none of the spidev requests, since each carries the spidev magic number, so
  // nothing fails by default.
  unsigned long failing_request = 0;
  int failing_errno = EINVAL;
  std::vector<SpiTransfer> transfers;

  void install() {
    fake::reset(kPath).on_ioctl = [this](unsigned long req, void *arg) -> int {
      // This check comes first, so a failing request neither changes a setting nor records a
      // transfer.
      if (req == failing_request) {
        errno = failing_errno;
        return -1;
      }
      // The request number includes the size of the transfer array, so SPI_IOC_MESSAGE(1) matches
      // a message of exactly one transfer; a longer one ends in the default case with ENOTTY.
      if (req == SPI_IOC_MESSAGE(1)) {
        auto *tr = static_cast<spi_ioc_transfer *>(arg);
        SpiTransfer t{};
        // spidev carries buffer addresses as 64-bit integers, hence the two casts. Two bytes are
        // copied whatever len says; len is kept apart for the test to check.
        std::memcpy(t.tx, reinterpret_cast<const void *>(static_cast<std::uintptr_t>(tr->tx_buf)), 2);
        t.has_rx = tr->rx_buf != 0;
        t.len = tr->len;
        t.speed_hz = tr->speed_hz;
        t.bits = tr->bits_per_word;
        transfers.push_back(t);
        // SPI receives while it sends: the first byte comes in while the address goes out, so the
        // register's value is the second.
        if (t.has_rx) reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(tr->rx_buf))[1] = reply;
        // A successful message returns the number of bytes moved, here the address and the value.
        return 2;
      }
      switch (req) {
        case SPI_IOC_WR_MODE: mode = *static_cast<std::uint8_t *>(arg); return 0;
        case SPI_IOC_RD_MODE: *static_cast<std::uint8_t *>(arg) = mode; return 0;
        case SPI_IOC_WR_BITS_PER_WORD: bits = *static_cast<std::uint8_t *>(arg); return 0;
        case SPI_IOC_RD_BITS_PER_WORD: *static_cast<std::uint8_t *>(arg) = bits; return 0;
        // With max_speed 8000000, a request for 10000000 is stored as 8000000 and still succeeds,
        // so the bus learns of the difference only by reading the speed back.
        case SPI_IOC_WR_MAX_SPEED_HZ: speed = std::min(*static_cast<std::uint32_t *>(arg), max_speed); return 0;
        case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<std::uint32_t *>(arg) = speed; return 0;
        default: errno = ENOTTY; return -1;
      }
    };
  }
};

// The clamped speed keeps the two sets of settings apart: wanted() holds the 10000000 asked for,
// actual() the 8000000 read back.
TEST(SpiBus, SetsEachSettingAndReportsWhatSpidevReadsBack) {
  FakeSpidev dev;
  dev.max_speed = 8000000;
  dev.install();
  devbus::SpiBus bus(kPath, {0, 8, 10000000});
  EXPECT_EQ(bus.actual(), (devbus::SpiSettings{0, 8, 8000000}));
  EXPECT_EQ(bus.wanted(), (devbus::SpiSettings{0, 8, 10000000}));
  const auto opens = fake::device().of(fake::Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  // The access mode is a field of its own within the flags, not a single bit, so it is masked out
  // before the comparison.
  EXPECT_EQ(opens[0].flags & O_ACCMODE, O_RDWR);
  EXPECT_NE(opens[0].flags & O_CLOEXEC, 0);
}

// The address byte is the register shifted left by one, with the top bit set for a read: 37h
// becomes 6Eh and then EEh, while a write to 01h sends 02h. The value follows as the second byte;
// a read sends 00h there.
TEST(SpiBus, ReadAndWriteAreOneTwoByteMessageWithTheAddressByte) {
  FakeSpidev dev;
  dev.reply = 0x92;
  dev.install();
  devbus::SpiBus bus(kPath, {0, 8, 1000000});
  EXPECT_EQ(bus.read(0x37), 0x92);  // VersionReg: address byte EEh
  bus.write(0x01, 0x0F);            // CommandReg: address byte 02h
  ASSERT_EQ(dev.transfers.size(), 2u);
  EXPECT_EQ(dev.transfers[0].tx[0], 0xEE);
  EXPECT_EQ(dev.transfers[0].tx[1], 0x00);
  EXPECT_TRUE(dev.transfers[0].has_rx);
  EXPECT_EQ(dev.transfers[1].tx[0], 0x02);
  EXPECT_EQ(dev.transfers[1].tx[1], 0x0F);
  for (const auto &t : dev.transfers) {
    EXPECT_EQ(t.len, 2u);
    EXPECT_EQ(t.speed_hz, 1000000u);
    EXPECT_EQ(t.bits, 8);
  }
}

struct SpiFailure {
  unsigned long request;
  const char *operation;
};
// SpiFailure has no `name` member, so the template in case_names.h does not apply to it.
// ReadableName builds the test name from this output, and a request such as SPI_IOC_WR_MODE passes
// through unchanged.
void PrintTo(const SpiFailure &c, std::ostream *os) { *os << c.operation; }

class SpiConfigFailure : public testing::TestWithParam<SpiFailure> {};

// The constructor makes all the settings requests, so whichever one is armed has to surface as an
// exception from it. The message joins path, operation and error text with ": ". If nothing is
// thrown, FAIL ends the test inside the try block.
TEST_P(SpiConfigFailure, NamesPathRequestAndErrno) {
  FakeSpidev dev;
  dev.failing_request = GetParam().request;
  dev.install();
  try {
    devbus::SpiBus bus(kPath, {0, 8, 1000000});
    FAIL() << "no error for " << GetParam().operation;
  } catch (const devbus::Error &e) {
    EXPECT_EQ(e.path(), kPath);
    EXPECT_EQ(e.operation(), GetParam().operation);
    EXPECT_EQ(e.error_number(), EINVAL);
    EXPECT_EQ(std::string(e.what()), std::string(kPath) + ": " + GetParam().operation + ": " + std::strerror(EINVAL));
  }
}

// Three settings, each written and then read back, give six requests that can fail on their own.
INSTANTIATE_TEST_SUITE_P(EveryRequest, SpiConfigFailure,
                         testing::Values(SpiFailure{SPI_IOC_WR_MODE, "SPI_IOC_WR_MODE"},
                                         SpiFailure{SPI_IOC_RD_MODE, "SPI_IOC_RD_MODE"},
                                         SpiFailure{SPI_IOC_WR_BITS_PER_WORD, "SPI_IOC_WR_BITS_PER_WORD"},
                                         SpiFailure{SPI_IOC_RD_BITS_PER_WORD, "SPI_IOC_RD_BITS_PER_WORD"},
                                         SpiFailure{SPI_IOC_WR_MAX_SPEED_HZ, "SPI_IOC_WR_MAX_SPEED_HZ"},
                                         SpiFailure{SPI_IOC_RD_MAX_SPEED_HZ, "SPI_IOC_RD_MAX_SPEED_HZ"}),
                         ReadableName());

TEST(Bus, OpenFailureCarriesTheErrnoOfOpen) {
  // Each round resets the device, so the errno under test is the only one armed.
  for (int err : {ENOENT, EACCES, ENXIO}) {
    fake::reset(kPath).open_errno = err;
    try {
      devbus::ChardevBus bus(kPath);
      FAIL() << "open did not fail with " << err;
    } catch (const devbus::Error &e) {
      EXPECT_EQ(e.operation(), "open");
      EXPECT_EQ(e.error_number(), err);
    }
  }
}

// SPI_IOC_MESSAGE fails only at the access, so the constructor succeeds.
TEST(SpiBus, FailedAccessThrowsAndTheObserverSeesIt) {
  FakeSpidev dev;
  dev.install();
  devbus::SpiBus bus(kPath, {0, 8, 1000000});
  std::vector<devbus::Access> seen;
  bus.set_observer([&](const devbus::Access &a) { seen.push_back(a); });
  dev.reply = 0x20;
  EXPECT_EQ(bus.read(0x01), 0x20);
  // Armed after the constructor and one good read, so the observer gets a success and a failure to
  // compare.
  dev.failing_request = SPI_IOC_MESSAGE(1);
  dev.failing_errno = EIO;
  EXPECT_THROW(bus.write(0x01, 0x0F), devbus::Error);
  // The failed write is both thrown and observed: its entry keeps the register and value that were
  // to be written, with EIO beside them, whereas the good read has error number 0.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].write);
  EXPECT_EQ(seen[0].value, 0x20);
  EXPECT_EQ(seen[0].error_number, 0);
  EXPECT_TRUE(seen[1].write);
  EXPECT_EQ(seen[1].reg, 0x01);
  EXPECT_EQ(seen[1].value, 0x0F);
  EXPECT_EQ(seen[1].error_number, EIO);
}

// One message of an I2C_RDWR transfer. The bytes are copied before the fake fills in a reply, so
// for a read message only their count tells anything.
struct I2cMessage {
  std::uint16_t addr, flags;
  std::vector<std::uint8_t> bytes;
};

// i2c-dev with a chip at one address; other addresses are not acknowledged.
struct FakeI2cDev {
  std::uint16_t chip_address = 0x28;
  unsigned long slave = 0;
  // Adapters do not agree on the errno for a missing acknowledge, so a test can choose it.
  int nack_errno = ENXIO;
  std::uint8_t reply = 0;
  std::vector<std::vector<I2cMessage>> transfers;

  void install() {
    fake::reset(kPath).on_ioctl = [this](unsigned long req, void *arg) -> int {
      if (req == I2C_SLAVE) {
        // I2C_SLAVE passes the address as the argument's own value, not through a pointer.
        slave = reinterpret_cast<std::uintptr_t>(arg);
        return 0;
      }
      if (req != I2C_RDWR) {
        errno = ENOTTY;
        return -1;
      }
      auto *data = static_cast<i2c_rdwr_ioctl_data *>(arg);
      std::vector<I2cMessage> msgs;
      for (unsigned i = 0; i < data->nmsgs; ++i) {
        const i2c_msg &m = data->msgs[i];
        msgs.push_back({m.addr, m.flags, std::vector<std::uint8_t>(m.buf, m.buf + m.len)});
        // The transfer stops at the first message that is not acknowledged. It is recorded up to
        // and including that message, so a test can see how far the bus got.
        if (m.addr != chip_address) {
          transfers.push_back(msgs);
          errno = nack_errno;
          return -1;
        }
        // Only the first byte is filled, as the buses read one register value per message.
        if (m.flags & I2C_M_RD) m.buf[0] = reply;
      }
      transfers.push_back(msgs);
      // I2C_RDWR returns the number of messages carried out, not of bytes.
      return static_cast<int>(data->nmsgs);
    };
  }
};

// A read is two messages in one transfer: the register number, then a read of one byte. A write is
// one message with register and value. The register goes out as it is, 37h, without the shift and
// read bit of SPI.
TEST(I2cBus, SetsTheSlaveAndSendsRegisterThenReadsOneByte) {
  FakeI2cDev dev;
  dev.reply = 0x91;
  dev.install();
  devbus::I2cBus bus(kPath, 0x28);
  EXPECT_EQ(dev.slave, 0x28u);
  EXPECT_EQ(bus.read(0x37), 0x91);
  bus.write(0x01, 0x0F);
  ASSERT_EQ(dev.transfers.size(), 2u);
  ASSERT_EQ(dev.transfers[0].size(), 2u);
  EXPECT_EQ(dev.transfers[0][0].flags, 0);
  EXPECT_EQ(dev.transfers[0][0].bytes, (std::vector<std::uint8_t>{0x37}));
  EXPECT_EQ(dev.transfers[0][1].flags, I2C_M_RD);
  EXPECT_EQ(dev.transfers[0][1].bytes.size(), 1u);
  ASSERT_EQ(dev.transfers[1].size(), 1u);
  EXPECT_EQ(dev.transfers[1][0].bytes, (std::vector<std::uint8_t>{0x01, 0x0F}));
  for (const auto &t : dev.transfers)
    for (const auto &m : t) EXPECT_EQ(m.addr, 0x28);
}

TEST(I2cBus, NackIsAnErrorWithTheAdaptersErrno) {
  for (int err : {ENXIO, EREMOTEIO}) {
    FakeI2cDev dev;
    // The chip sits one address away from the bus's 0x28. The constructor still succeeds, because
    // I2C_SLAVE only stores the address; the first read is what meets the missing acknowledge.
    dev.chip_address = 0x29;
    dev.nack_errno = err;
    dev.install();
    devbus::I2cBus bus(kPath, 0x28);
    try {
      (void)bus.read(0x37);
      FAIL() << "no NACK error";
    } catch (const devbus::Error &e) {
      EXPECT_EQ(e.operation(), "I2C_RDWR");
      EXPECT_EQ(e.error_number(), err);
    }
  }
}

// Holding changes the number of system calls, not the messages: three held writes go out in order
// as one transfer, each with its own register and value.
TEST(I2cBus, HeldWritesAreOneTransferOfOneMessageEach) {
  FakeI2cDev dev;
  dev.reply = 0x45;
  dev.install();
  devbus::I2cBus bus(kPath, 0x28);
  bus.hold_writes();
  bus.write(0x01, 0x00);
  bus.write(0x09, 0x52);
  bus.write(0x0D, 0x87);
  EXPECT_TRUE(dev.transfers.empty());  // held
  bus.send_writes();
  ASSERT_EQ(dev.transfers.size(), 1u);
  ASSERT_EQ(dev.transfers[0].size(), 3u);
  EXPECT_EQ(dev.transfers[0][0].bytes, (std::vector<std::uint8_t>{0x01, 0x00}));
  EXPECT_EQ(dev.transfers[0][1].bytes, (std::vector<std::uint8_t>{0x09, 0x52}));
  EXPECT_EQ(dev.transfers[0][2].bytes, (std::vector<std::uint8_t>{0x0D, 0x87}));
  for (const auto &m : dev.transfers[0]) EXPECT_EQ(m.flags, 0);
  bus.write(0x04, 0x7F);  // sent at once: holding ended with send_writes
  EXPECT_EQ(dev.transfers.size(), 2u);
  // Three held writes and one direct write make four accesses but two system calls. The I2C_SLAVE
  // call of the constructor is not in that count.
  EXPECT_EQ(bus.accesses(), 4u);
  EXPECT_EQ(bus.system_calls(), 2u);
}

// spidev that records every SPI_IOC_MESSAGE(n): each transfer's bytes and cs_change.
struct FakeSpidevMessages {
  struct Transfer {
    std::vector<std::uint8_t> tx;
    bool cs_change;
  };
  std::vector<std::vector<Transfer>> messages;
  std::uint8_t reply = 0;
  void install() {
    fake::reset(kPath).on_ioctl = [this](unsigned long req, void *arg) -> int {
      // Recognises SPI_IOC_MESSAGE for any n by type, number 0 and direction; the settings
      // requests have other numbers.
      if (_IOC_TYPE(req) == SPI_IOC_MAGIC && _IOC_NR(req) == 0 && _IOC_DIR(req) == _IOC_WRITE) {
        // The size field holds n times the size of one transfer struct, so dividing gives n: 96
        // bytes of 32-byte structs are three transfers.
        const std::size_t n = _IOC_SIZE(req) / sizeof(spi_ioc_transfer);
        auto *tr = static_cast<spi_ioc_transfer *>(arg);
        std::vector<Transfer> m;
        int total = 0;
        for (std::size_t i = 0; i < n; ++i) {
          const auto *tx = reinterpret_cast<const std::uint8_t *>(static_cast<std::uintptr_t>(tr[i].tx_buf));
          m.push_back({std::vector<std::uint8_t>(tx, tx + tr[i].len), tr[i].cs_change != 0});
          if (tr[i].rx_buf) reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(tr[i].rx_buf))[1] = reply;
          // The message returns the bytes of all its frames together: three frames of two bytes
          // give 6.
          total += static_cast<int>(tr[i].len);
        }
        messages.push_back(m);
        return total;
      }
      // The two read-backs answer with the speed and word size that the test asks for. Other
      // settings requests succeed without being stored, and a read of the mode leaves the caller's
      // variable as it was.
      if (req == SPI_IOC_RD_MAX_SPEED_HZ) *static_cast<std::uint32_t *>(arg) = 1000000;
      if (req == SPI_IOC_RD_BITS_PER_WORD) *static_cast<std::uint8_t *>(arg) = 8;
      return 0;
    };
  }
};

// The address bytes follow the SPI rule: registers 01h, 09h and 0Dh are written as 02h, 12h and
// 1Ah, and the read of 04h goes out as 88h. The held writes must reach the chip before that read,
// or it would see the state from before them.
TEST(SpiBus, HeldWritesAreOneMessageWithAChipSelectFrameEach) {
  FakeSpidevMessages dev;
  dev.reply = 0x45;
  dev.install();
  devbus::SpiBus bus(kPath, {0, 8, 1000000});
  std::vector<devbus::Access> seen;
  bus.set_observer([&](const devbus::Access &a) { seen.push_back(a); });
  bus.hold_writes();
  bus.write(0x01, 0x00);  // CommandReg Idle
  bus.write(0x09, 0x52);  // FIFODataReg WUPA
  bus.write(0x0D, 0x87);  // BitFramingReg StartSend
  EXPECT_TRUE(dev.messages.empty());
  EXPECT_TRUE(seen.empty());        // an access is seen when it is made
  EXPECT_EQ(bus.read(0x04), 0x45);  // a read sends the held writes first
  ASSERT_EQ(dev.messages.size(), 2u);
  ASSERT_EQ(dev.messages[0].size(), 3u);
  EXPECT_EQ(dev.messages[0][0].tx, (std::vector<std::uint8_t>{0x02, 0x00}));
  EXPECT_EQ(dev.messages[0][1].tx, (std::vector<std::uint8_t>{0x12, 0x52}));
  EXPECT_EQ(dev.messages[0][2].tx, (std::vector<std::uint8_t>{0x1A, 0x87}));
  // cs_change between frames; not on the last, which would keep the chip selected.
  EXPECT_TRUE(dev.messages[0][0].cs_change);
  EXPECT_TRUE(dev.messages[0][1].cs_change);
  EXPECT_FALSE(dev.messages[0][2].cs_change);
  ASSERT_EQ(dev.messages[1].size(), 1u);
  EXPECT_EQ(dev.messages[1][0].tx, (std::vector<std::uint8_t>{0x88, 0x00}));
  // The observer has now had the three writes in order, followed by the read that sent them.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[2].write);
  EXPECT_EQ(seen[2].reg, 0x0D);
  EXPECT_FALSE(seen[3].write);
  EXPECT_EQ(bus.accesses(), 4u);
  // A full queue goes out by itself: MaxHeldWrites + 1 writes are two messages.
  for (std::size_t i = 0; i <= devbus::Bus::MaxHeldWrites; ++i) bus.write(0x09, static_cast<std::uint8_t>(i));
  // The read above sent the held writes but did not end the holding, so the loop's writes were
  // queued as well. Its last one, with the value MaxHeldWrites, no longer fitted into the full
  // message and goes out here.
  bus.send_writes();
  ASSERT_EQ(dev.messages.size(), 4u);
  EXPECT_EQ(dev.messages[2].size(), devbus::Bus::MaxHeldWrites);
  EXPECT_EQ(dev.messages[3].size(), 1u);
  EXPECT_EQ(dev.messages[3][0].tx[1], devbus::Bus::MaxHeldWrites);

  // Several reads: one message of read frames, a value from each.
  const std::uint8_t regs[2] = {0x37, 0x14};
  std::uint8_t values[2] = {};
  // The registers 37h and 14h become the read addresses EEh and A8h (14h shifted is 28h, plus
  // 80h).
  bus.read_many(regs, values);
  ASSERT_EQ(dev.messages.size(), 5u);
  ASSERT_EQ(dev.messages[4].size(), 2u);
  EXPECT_EQ(dev.messages[4][0].tx, (std::vector<std::uint8_t>{0xEE, 0x00}));
  EXPECT_EQ(dev.messages[4][1].tx, (std::vector<std::uint8_t>{0xA8, 0x00}));
  EXPECT_TRUE(dev.messages[4][0].cs_change);
  EXPECT_FALSE(dev.messages[4][1].cs_change);
  // The fake answers every frame with the same byte, so these checks show that both places are
  // filled, not that the order is right.
  EXPECT_EQ(values[0], 0x45);
  EXPECT_EQ(values[1], 0x45);
}

// Three registers make six messages: number 2i sends the register, number 2i + 1 reads its value.
// They count as three accesses in a single system call.
TEST(I2cBus, ReadManyIsOneTransferOfARegisterAndAReadMessageEach) {
  FakeI2cDev dev;
  dev.reply = 0x80;
  dev.install();
  devbus::I2cBus bus(kPath, 0x28);
  const std::uint8_t regs[3] = {0x37, 0x2A, 0x08};
  std::uint8_t values[3] = {};
  bus.read_many(regs, values);
  ASSERT_EQ(dev.transfers.size(), 1u);
  ASSERT_EQ(dev.transfers[0].size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dev.transfers[0][2 * i].flags, 0);
    EXPECT_EQ(dev.transfers[0][2 * i].bytes, (std::vector<std::uint8_t>{regs[i]}));
    EXPECT_EQ(dev.transfers[0][2 * i + 1].flags, I2C_M_RD);
    EXPECT_EQ(values[i], 0x80);
  }
  EXPECT_EQ(bus.accesses(), 3u);
  EXPECT_EQ(bus.system_calls(), 1u);
}

TEST(ChardevBus, TwoByteMessagesBothWays) {
  std::vector<std::vector<std::uint8_t>> reads, writes;
  auto &dev = fake::reset(kPath);
  dev.on_read = [&](void *buf, std::size_t count) -> ssize_t {
    auto *b = static_cast<std::uint8_t *>(buf);
    // Recorded before the reply is put in, so the test sees the buffer as the bus passed it: the
    // register number, then zero.
    reads.emplace_back(b, b + count);
    b[1] = 0x92;
    // The value comes back in the buffer's second byte; the bus accepts a return of 0 as success
    // for a read.
    return 0;
  };
  dev.on_write = [&](const void *buf, std::size_t count) -> ssize_t {
    auto *b = static_cast<const std::uint8_t *>(buf);
    writes.emplace_back(b, b + count);
    return static_cast<ssize_t>(count);
  };
  devbus::ChardevBus bus(kPath);
  EXPECT_EQ(bus.read(0x37), 0x92);
  bus.write(0x14, 0x83);
  EXPECT_EQ(reads, (std::vector<std::vector<std::uint8_t>>{{0x37, 0x00}}));
  EXPECT_EQ(writes, (std::vector<std::vector<std::uint8_t>>{{0x14, 0x83}}));
}

TEST(ChardevBus, RefusedAndShortTransfersAreErrors) {
  auto &dev = fake::reset(kPath);
  dev.on_read = [](void *, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  // One byte of two is taken and errno is not set here, yet the error must still carry a number:
  // EIO, as for the refused read.
  dev.on_write = [](const void *, std::size_t) -> ssize_t { return 1; };
  devbus::ChardevBus bus(kPath);
  try {
    (void)bus.read(0x37);
    FAIL();
  } catch (const devbus::Error &e) {
    EXPECT_EQ(e.operation(), "read");
    EXPECT_EQ(e.error_number(), EIO);
  }
  try {
    bus.write(0x01, 0x00);
    FAIL();
  } catch (const devbus::Error &e) {
    EXPECT_EQ(e.operation(), "write");
    EXPECT_EQ(e.error_number(), EIO);
  }
}

// Both buses share one fake device, so they are told apart by the speed that each transfer
// carries. Leaving the inner scope brings back the outer binding, and leaving the outer one brings
// back none.
TEST(Binding, DriverAccessesGoToTheInnermostBoundBus) {
  FakeSpidev dev;
  dev.install();
  devbus::SpiBus outer(kPath, {0, 8, 1000000});
  devbus::SpiBus inner(kPath, {0, 8, 2000000});
  // With no bus bound, a driver access is a mistake in the calling code and throws
  // std::logic_error, not a bus error.
  EXPECT_THROW(rc522_bus_read(0x37), std::logic_error);
  {
    devbus::Binding a(outer);
    dev.reply = 0x11;
    EXPECT_EQ(rc522_bus_read(0x37), 0x11);
    {
      devbus::Binding b(inner);
      EXPECT_EQ(devbus::bound(), &inner);
      rc522_bus_write(0x01, 0x00);
    }
    EXPECT_EQ(devbus::bound(), &outer);
    rc522_bus_write(0x01, 0x0F);
  }
  EXPECT_EQ(devbus::bound(), nullptr);
  ASSERT_EQ(dev.transfers.size(), 3u);
  EXPECT_EQ(dev.transfers[1].speed_hz, 2000000u);  // the inner bus
  EXPECT_EQ(dev.transfers[2].speed_hz, 1000000u);  // the outer one again
}

}  // namespace

// ---- One description of a reader's bus and one way to open it ----

TEST(BusKind, NamesParseBackAndNothingElseParses) {
  for (devbus::BusKind kind : {devbus::BusKind::spi, devbus::BusKind::i2c, devbus::BusKind::chardev})
    EXPECT_EQ(devbus::parse_kind(devbus::name(kind)), kind) << devbus::name(kind);
  // Near misses: wrong case, a trailing blank, a device number and shortened names are refused, as
  // is empty text.
  for (const char *text : {"", "SPI", "spi ", "i2c-1", "dev", "char"})
    EXPECT_EQ(devbus::parse_kind(text), std::nullopt) << '"' << text << '"';
}

// A BusConfig made without arguments describes the SPI bus. Of the fields, only kind and path
// follow the bus kind; speed and address carry the same defaults throughout, even where a bus has
// no use for them.
TEST(BusConfig, DefaultsAreTheBuildsSettingsForEachKind) {
  const devbus::BusConfig plain;
  EXPECT_EQ(plain.kind, devbus::BusKind::spi);
  EXPECT_EQ(plain.path, devbus::default_device(devbus::BusKind::spi));
  EXPECT_EQ(plain.speed, devbus::default_spi_settings().speed_hz);
  EXPECT_EQ(plain.address, devbus::default_i2c_address());
  for (devbus::BusKind kind : {devbus::BusKind::spi, devbus::BusKind::i2c, devbus::BusKind::chardev}) {
    const devbus::BusConfig bus = devbus::BusConfig::defaults(kind);
    EXPECT_EQ(bus.kind, kind);
    EXPECT_EQ(bus.path, devbus::default_device(kind)) << devbus::name(kind);
    EXPECT_EQ(bus.speed, plain.speed);
    EXPECT_EQ(bus.address, plain.address);
  }
}

TEST(Open, SpiGetsTheBuildsModeAndBitsWithTheSpecsSpeed) {
  FakeSpidev dev;
  dev.install();
  // The address 0x28 plays no part for SPI. Mode and word size are not in the config, so open
  // takes them from the build's defaults.
  const auto bus = devbus::open({devbus::BusKind::spi, kPath, 1234567, 0x28});
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(bus->kind(), devbus::BusKind::spi);
  EXPECT_EQ(bus->path(), kPath);
  // A cast to a reference throws std::bad_cast if open made another kind of bus, so the test fails
  // there instead of going on.
  const auto &spi = dynamic_cast<const devbus::SpiBus &>(*bus);
  devbus::SpiSettings wanted = devbus::default_spi_settings();
  wanted.speed_hz = 1234567;
  EXPECT_EQ(spi.wanted(), wanted);
  EXPECT_EQ(dev.speed, 1234567u);
}

TEST(Open, I2cSetsTheSpecsAddressAndChardevOpensThePath) {
  FakeI2cDev i2c;
  i2c.install();
  const auto bus = devbus::open({devbus::BusKind::i2c, kPath, 1000000, 0x2A});
  EXPECT_EQ(bus->kind(), devbus::BusKind::i2c);
  EXPECT_EQ(i2c.slave, 0x2Au);
  EXPECT_EQ(dynamic_cast<const devbus::I2cBus &>(*bus).address(), 0x2A);

  // A fresh device without the I2C bus's ioctl in its record, so that the count below concerns the
  // chardev alone.
  fake::reset(kPath);
  const auto chardev = devbus::open({devbus::BusKind::chardev, kPath, 1000000, 0x2A});
  EXPECT_EQ(chardev->kind(), devbus::BusKind::chardev);
  EXPECT_EQ(fake::device().of(fake::Op::Ioctl).size(), 0u);  // no SPI or I2C set-up on a chardev
}

// Whatever the kind, the node is opened before any SPI or I2C set-up, so a refused open gives the
// same path, operation and errno for all three.
TEST(Open, FailureIsTheBusError) {
  for (devbus::BusKind kind : {devbus::BusKind::spi, devbus::BusKind::i2c, devbus::BusKind::chardev}) {
    fake::reset(kPath).open_errno = EACCES;
    try {
      (void)devbus::open({kind, kPath, 1000000, 0x28});
      FAIL() << devbus::name(kind) << ": opened a node that refuses";
    } catch (const devbus::Error &e) {
      EXPECT_EQ(e.path(), kPath);
      EXPECT_EQ(e.operation(), "open");
      EXPECT_EQ(e.error_number(), EACCES);
    }
  }
}

// spidev transport at the system-call level: requests, transfer records, texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/spi/spidev.h>

#include "rfid_config.h"
#include "spi.h"
#include "syscall_fake.h"

using fake::Op;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The order is the one init must follow: write then read back the mode, the bits, and the speed.
// The handler's switch, fail_request and the table of error texts all rely on these positions, so
// they have to change together.
constexpr unsigned long SPI_REQUESTS[6] = {0x40016B01, 0x80016B01, 0x40016B03, 0x80016B03, 0x40046B04, 0x80046B04};

// A snapshot of one transfer. The two sent bytes are copied out because the record holds only
// addresses of the driver's buffers, which need not outlive the call.
struct Transfer {
  spi_ioc_transfer record;
  std::uint8_t tx[2];
  // Also true when the transfer has no receive buffer, so it says something only together with a
  // nonzero rx_buf.
  bool rx_zero_on_entry;
};

// A spidev node that keeps what it is told and answers reads with `reply`.
struct SpiDevice {
  std::uint8_t mode = 0, bits = 0;
  std::uint32_t speed = 0;
  int fail_request = 0;  // 1-6: that configuration request fails
  bool fail_transfers = false;
  std::uint8_t reply = 0;
  std::vector<Transfer> transfers;
  std::vector<std::uint32_t> written_values;  // argument of every configuration request, on entry

  void install() {
    fake::device().on_ioctl = [this](unsigned long req, void *arg) -> int {
      // The request number includes the transfer count. A message of two transfers would have
      // another number, match nothing below and end in ENOTTY.
      if (req == SPI_IOC_MESSAGE(1)) {
        auto *tr = static_cast<spi_ioc_transfer *>(arg);
        Transfer t{*tr, {0, 0}, true};
        // The record stores addresses as 64-bit integers, hence the step through uintptr_t, which
        // also fits 32-bit builds. Two bytes are read whatever len says, so the driver must send
        // at least two.
        std::memcpy(t.tx, reinterpret_cast<const void *>(static_cast<std::uintptr_t>(tr->tx_buf)), 2);
        auto *rx = reinterpret_cast<std::uint8_t *>(static_cast<std::uintptr_t>(tr->rx_buf));
        if (rx) t.rx_zero_on_entry = rx[0] == 0 && rx[1] == 0;
        // Kept before the failure check, so failed transfers are listed too.
        transfers.push_back(t);
        if (fail_transfers) {
          errno = EIO;
          return -1;
        }
        // SPI receives while it sends: the first byte comes in while the address goes out, so the
        // answer belongs in the second. The first is left as the driver set it.
        if (rx) rx[1] = reply;
        // A successful message returns the number of bytes transferred, here 2.
        return 2;
      }
      int index = 0;
      while (index < 6 && SPI_REQUESTS[index] != req) ++index;
      if (index == 6) {
        errno = ENOTTY;
        return -1;
      }
      // The speed requests point to 32 bits, the mode and bits requests to 8. Reading 32 bits
      // through a pointer to a single byte would run past it.
      const bool wide = req == SPI_IOC_WR_MAX_SPEED_HZ || req == SPI_IOC_RD_MAX_SPEED_HZ;
      written_values.push_back(wide ? *static_cast<std::uint32_t *>(arg) : *static_cast<std::uint8_t *>(arg));
      // fail_request counts from 1 and index from 0, so 3 refuses index 2, the write of the bits
      // per word. The value has been recorded by then.
      if (fail_request == index + 1) {
        errno = EINVAL;
        return -1;
      }
      // Even positions store a setting and odd ones hand it back, so a read-back normally equals
      // the last write.
      switch (index) {
        case 0: mode = *static_cast<std::uint8_t *>(arg); break;
        case 1: *static_cast<std::uint8_t *>(arg) = mode; break;
        case 2: bits = *static_cast<std::uint8_t *>(arg); break;
        case 3: *static_cast<std::uint8_t *>(arg) = bits; break;
        case 4: speed = *static_cast<std::uint32_t *>(arg); break;
        case 5: *static_cast<std::uint32_t *>(arg) = speed; break;
      }
      return 0;
    };
  }
};

class SpiTransport : public testing::Test {
 protected:
  SpiDevice dev;
  void SetUp() override {
    // Clears the recorded calls and handlers but not the fields of dev; loops that call this again
    // reset those they need.
    fake::reset(RFID_SPI_DEVICE);
    dev.install();
  }
  // Opens the fake device with the build's settings; the driver keeps them as given.
  void open_configured() {
    CaptureStdout();
    ASSERT_EQ(spi_init(), 1);
    GetCapturedStdout();
    dev.transfers.clear();
  }
  // The module keeps read-back values for the life of the process: put the build's back.
  void restore_build_settings() {
    // Reads are answered with the build's settings whatever was written before, so the driver gets
    // them back even if its init sends the changed ones.
    fake::device().on_ioctl = [](unsigned long req, void *arg) {
      if (req == SPI_IOC_RD_MODE) *static_cast<std::uint8_t *>(arg) = RFID_SPI_MODE;
      if (req == SPI_IOC_RD_BITS_PER_WORD) *static_cast<std::uint8_t *>(arg) = RFID_SPI_BITS;
      if (req == SPI_IOC_RD_MAX_SPEED_HZ) *static_cast<std::uint32_t *>(arg) = RFID_SPI_SPEED_HZ;
      return 0;
    };
    CaptureStdout();
    spi_init();
    GetCapturedStdout();
    // The temporary handler accepts everything and records nothing, so the recording one has to
    // return.
    dev.install();
  }
};

TEST_F(SpiTransport, InitOpensReadWriteAndMakesTheSixRequestsInOrder) {
  CaptureStdout();
  EXPECT_EQ(spi_init(), 1);
  const std::string out = GetCapturedStdout();

  const auto opens = fake::device().of(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, RFID_SPI_DEVICE);
  EXPECT_EQ(opens[0].flags, O_RDWR);
  EXPECT_EQ(spi_fd, fake::FAKE_FD);

  const auto ioctls = fake::device().of(Op::Ioctl);
  ASSERT_EQ(ioctls.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ioctls[i].request, SPI_REQUESTS[i]) << "request " << i + 1;
  ASSERT_EQ(dev.written_values.size(), 6u);
  // Only positions 0, 2 and 4 are checked by value. The others are reads, where the argument on
  // entry is whatever the driver's variable held.
  EXPECT_EQ(dev.written_values[0], RFID_SPI_MODE);
  EXPECT_EQ(dev.written_values[2], RFID_SPI_BITS);
  EXPECT_EQ(dev.written_values[4], RFID_SPI_SPEED_HZ);

  char expected[128];
  std::snprintf(expected, sizeof expected, "spi mode: 0x%x\nbits per word: %u\nmax speed: %u Hz (%u KHz)\n",
                static_cast<unsigned>(RFID_SPI_MODE), static_cast<unsigned>(RFID_SPI_BITS),
                static_cast<unsigned>(RFID_SPI_SPEED_HZ), static_cast<unsigned>(RFID_SPI_SPEED_HZ / 1000));
  EXPECT_EQ(out, expected);
}

TEST_F(SpiTransport, SuccessLinesAndLaterTransfersUseTheReadBackValues) {
  // The node reports other values than the ones written: mode 3, 16 bits, 1234567 Hz.
  fake::device().on_ioctl = [inner = fake::device().on_ioctl](unsigned long req, void *arg) {
    // The original handler runs first, so dev still records the request and transfers still work.
    // Only the values read back are then replaced.
    const int r = inner(req, arg);
    if (req == SPI_IOC_RD_MODE) *static_cast<std::uint8_t *>(arg) = 3;
    if (req == SPI_IOC_RD_BITS_PER_WORD) *static_cast<std::uint8_t *>(arg) = 16;
    if (req == SPI_IOC_RD_MAX_SPEED_HZ) *static_cast<std::uint32_t *>(arg) = 1234567;
    return r;
  };
  CaptureStdout();
  EXPECT_EQ(spi_init(), 1);
  // The KHz figure is an integer division: 1234567 / 1000 gives 1234, with the remainder dropped.
  EXPECT_EQ(GetCapturedStdout(), "spi mode: 0x3\nbits per word: 16\nmax speed: 1234567 Hz (1234 KHz)\n");
  spi_write(0x01, 0x0F);
  ASSERT_EQ(dev.transfers.size(), 1u);
  EXPECT_EQ(dev.transfers[0].record.speed_hz, 1234567u);
  EXPECT_EQ(dev.transfers[0].record.bits_per_word, 16);
  // Without this, later tests that expect RFID_SPI_SPEED_HZ and RFID_SPI_BITS could meet 1234567
  // Hz and 16 bits.
  restore_build_settings();
}

TEST_F(SpiTransport, RequestFailingAtStepKPrintsOnlyItsMessageAndMakesNoLaterRequest) {
  const char *messages[6] = {"can't set spi mode",      "can't get spi mode",     "can't set bits per word",
                             "can't get bits per word", "can't set max speed hz", "can't get max speed hz"};
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    // Starts each step with an empty call list, so the count below belongs to this step alone.
    SetUp();
    dev.fail_request = k;
    dev.written_values.clear();
    CaptureStdout();
    EXPECT_EQ(spi_init(), 0);
    // The text has no line end, and none of the success lines may appear, even at step 6 where
    // five requests have already worked.
    EXPECT_EQ(GetCapturedStdout(), messages[k - 1]);
    // Init stops at the refused request: for k = 3 there are three ioctls, the last being the
    // refused one.
    EXPECT_EQ(fake::device().of(Op::Ioctl).size(), static_cast<std::size_t>(k));
    EXPECT_EQ(fake::device().of(Op::Close).size(), 0u);
  }
}

TEST_F(SpiTransport, MissingDevicePrintsOpenFailureWithoutLineEndAndLaterReadsYieldZero) {
  for (int err : {ENOENT, EACCES, ENXIO}) {
    SCOPED_TRACE(err);
    SetUp();
    fake::device().open_errno = err;
    CaptureStdout();
    EXPECT_EQ(spi_init(), 0);
    EXPECT_EQ(GetCapturedStdout(), "spi_init:Failed to open the bus.");
    EXPECT_LT(spi_fd, 0);
    EXPECT_TRUE(fake::device().of(Op::Ioctl).empty());

    CaptureStdout();
    // The handle is negative, so the kernel refuses the transfer and the read falls back to 0.
    // Both texts lack a line end and therefore run together in the captured output.
    EXPECT_EQ(spi_read(0x37), 0);
    spi_write(0x01, 0x0F);
    EXPECT_EQ(GetCapturedStdout(), "ReadRawRC SPI_IOC_MESSAGE send failWriteRawRC SPI_IOC_MESSAGE send fail");
  }
}

TEST_F(SpiTransport, ReadSendsReadAddressByteAndReturnsSecondByteReceived) {
  open_configured();
  // A read address is the register shifted left by one with the top bit set: 0x37 becomes 0x6E,
  // then 0xEE. Register 0x00 shows the top bit alone, 0x80.
  const struct {
    std::uint8_t reg, address_byte;
  } cases[] = {{0x37, 0xEE}, {0x1F, 0xBE}, {0x3F, 0xFE}, {0x00, 0x80}, {0x04, 0x88}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int{c.reg});
    dev.transfers.clear();
    // Differs from register to register and from the address byte, as in 0xC7 against 0xEE for
    // 0x37, so an echo of the sent byte would not pass.
    dev.reply = static_cast<std::uint8_t>(0x90 + c.reg);
    EXPECT_EQ(spi_read(c.reg), dev.reply);
    ASSERT_EQ(dev.transfers.size(), 1u);
    const Transfer &t = dev.transfers[0];
    EXPECT_EQ(t.tx[0], c.address_byte);
    // The second byte carries no data; it only keeps the clock running while the answer comes in.
    EXPECT_EQ(t.tx[1], 0x00);
    EXPECT_NE(t.record.rx_buf, 0u);
    EXPECT_TRUE(t.rx_zero_on_entry);
    EXPECT_EQ(t.record.len, 2u);
    EXPECT_EQ(t.record.speed_hz, RFID_SPI_SPEED_HZ);
    EXPECT_EQ(t.record.bits_per_word, RFID_SPI_BITS);
    // The fields the driver does not use must be zero, since the kernel acts on what it finds
    // there, such as a delay or a chip select change.
    EXPECT_EQ(t.record.delay_usecs, 0);
    EXPECT_EQ(t.record.cs_change, 0);
    EXPECT_EQ(t.record.tx_nbits, 0);
    EXPECT_EQ(t.record.rx_nbits, 0);
    EXPECT_EQ(t.record.word_delay_usecs, 0);
    EXPECT_EQ(t.record.pad, 0);
  }
  const auto ioctls = fake::device().of(Op::Ioctl);
  EXPECT_EQ(ioctls.back().request, 0x40206B00u);
}

TEST_F(SpiTransport, WriteSendsWriteAddressByteAndValueWithNoReceiveBuffer) {
  open_configured();
  // A write address is the register shifted left by one with the top bit clear: 0x11 becomes 0x22
  // and 0x3F becomes 0x7E.
  const struct {
    std::uint8_t reg, value, address_byte;
  } cases[] = {{0x01, 0x0F, 0x02}, {0x3F, 0xA5, 0x7E}, {0x11, 0x3D, 0x22}};
  for (const auto &c : cases) {
    SCOPED_TRACE(int{c.reg});
    dev.transfers.clear();
    CaptureStdout();
    spi_write(c.reg, c.value);
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_EQ(dev.transfers.size(), 1u);
    const Transfer &t = dev.transfers[0];
    EXPECT_EQ(t.tx[0], c.address_byte);
    EXPECT_EQ(t.tx[1], c.value);
    // A zero address tells spidev to discard what comes in during the write.
    EXPECT_EQ(t.record.rx_buf, 0u);
    EXPECT_EQ(t.record.len, 2u);
    EXPECT_EQ(t.record.speed_hz, RFID_SPI_SPEED_HZ);
    EXPECT_EQ(t.record.bits_per_word, RFID_SPI_BITS);
    EXPECT_EQ(t.record.cs_change, 0);
  }
}

TEST_F(SpiTransport, FailedTransfersPrintTheirTextAndAFailedReadYieldsZeroNotThePreviousValue) {
  open_configured();
  // A successful nonzero read comes first, so a value left over from it would show up in the
  // failed read.
  dev.reply = 0x92;
  EXPECT_EQ(spi_read(0x37), 0x92);
  dev.fail_transfers = true;
  CaptureStdout();
  EXPECT_EQ(spi_read(0x37), 0);
  EXPECT_EQ(GetCapturedStdout(), "ReadRawRC SPI_IOC_MESSAGE send fail");
  CaptureStdout();
  spi_write(0x01, 0x0F);
  EXPECT_EQ(GetCapturedStdout(), "WriteRawRC SPI_IOC_MESSAGE send fail");
}

TEST_F(SpiTransport, RegularFileOrNullDeviceAtThePathFailsTheFirstRequest) {
  // A node that is not spidev answers every request with ENOTTY.
  fake::device().on_ioctl = nullptr;
  CaptureStdout();
  EXPECT_EQ(spi_init(), 0);
  EXPECT_EQ(GetCapturedStdout(), "can't set spi mode");
  // The open succeeds, so the first ENOTTY is what ends init, before any other setting is tried.
  EXPECT_EQ(fake::device().of(Op::Ioctl).size(), 1u);
}

}  // namespace

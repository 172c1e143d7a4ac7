// i2c-dev transport at the system-call level, built once per variant:
// I2C_TEST_LITE 0 against transport_i2c_bus, 1 against transport_i2c_bus_lite.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include "i2c-bus.h"
#include "rfid_config.h"
#include "syscall_fake.h"

using fake::Op;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

constexpr bool LITE = I2C_TEST_LITE;
// The two variants use opposite conventions: 1 is success in one and 0 is success in the other.
// Tests compare with these names because a bare 0 would mean failure in the full variant and
// success in the lite one.
constexpr int INIT_OK = LITE ? 0 : 1;
constexpr int INIT_FAILED = LITE ? -1 : 0;

struct Message {
  std::uint16_t addr, flags, len;
  std::vector<std::uint8_t> bytes;  // content on entry (what a write message carries)
};

// An i2c-dev node: records every I2C_RDWR and answers read messages with `reply`.
struct I2cDevice {
  std::vector<std::vector<Message>> requests;
  std::uint8_t reply = 0;
  bool fail = false;

  // The handler captures this, so it may run only while this object lives. Each reset drops it,
  // which is why the fixture installs it again afterwards.
  void install() {
    fake::device().on_ioctl = [this](unsigned long req, void *arg) -> int {
      if (req != 0x0707) {
        errno = ENOTTY;
        return -1;
      }
      auto *data = static_cast<i2c_rdwr_ioctl_data *>(arg);
      std::vector<Message> msgs;
      for (unsigned i = 0; i < data->nmsgs; ++i) {
        const i2c_msg &m = data->msgs[i];
        // The bytes are copied because m.buf belongs to the caller, and they are copied before any
        // reply is written. For a read message they therefore show the buffer as it was handed in.
        msgs.push_back({m.addr, m.flags, m.len, std::vector<std::uint8_t>(m.buf, m.buf + m.len)});
      }
      // Recorded before the fail check, so a refused request still counts in requests.
      requests.push_back(msgs);
      if (fail) {
        errno = ENXIO;
        return -1;
      }
      // Only messages flagged I2C_M_RD are filled. The return value is the number of messages, as
      // I2C_RDWR gives it on success.
      for (unsigned i = 0; i < data->nmsgs; ++i)
        if (data->msgs[i].flags & I2C_M_RD) std::memset(data->msgs[i].buf, reply, data->msgs[i].len);
      return static_cast<int>(data->nmsgs);
    };
  }
};

// The suite's name says which variant it runs over.
#if I2C_TEST_LITE
#define I2C_BUS_SUITE I2cBusLiteTransport
#else
#define I2C_BUS_SUITE I2cBusTransport
#endif

class I2C_BUS_SUITE : public testing::Test {
 protected:
  I2cDevice dev;
  // The reset must come first, since it clears the handlers. Neither the driver's global fd nor
  // the fields of dev are touched, so a test that calls this again or depends on fd sets those
  // itself.
  void SetUp() override {
    fake::reset(RFID_I2C_DEVICE);
    dev.install();
  }
  void open_device() {
    CaptureStdout();
    ASSERT_EQ(i2c_init(), INIT_OK);
    EXPECT_EQ(GetCapturedStdout(), "");
  }
};

TEST_F(I2C_BUS_SUITE, InitOpensTheDeviceReadWriteAndMakesNoRequest) {
  // The global may still hold the handle from an earlier test. With -1 the lite variant has
  // nothing to close, whatever order the tests run in.
  fd = -1;
  open_device();
  const auto opens = fake::device().of(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, RFID_I2C_DEVICE);
  EXPECT_EQ(opens[0].flags, O_RDWR);
  EXPECT_EQ(fd, fake::FAKE_FD);
  EXPECT_EQ(slave_addr, RFID_I2C_ADDRESS);
  // No request is expected at init because the slave address travels in the addr field of each
  // message.
  EXPECT_TRUE(fake::device().of(Op::Ioctl).empty());
  EXPECT_TRUE(fake::device().of(Op::Close).empty()) << "fd was -1: nothing to close";
}

TEST_F(I2C_BUS_SUITE, OpenFailurePrintsOneLineAndReturnsTheVariantsFailureValue) {
  for (int err : {ENOENT, EACCES, ENODEV}) {
    SCOPED_TRACE(err);
    SetUp();
    fd = -1;
    fake::device().open_errno = err;
    CaptureStdout();
    EXPECT_EQ(i2c_init(), INIT_FAILED);
    EXPECT_EQ(GetCapturedStdout(), "Unable to open i2c control file\n");
    EXPECT_LT(fd, 0);
  }
}

TEST_F(I2C_BUS_SUITE, SecondInitClosesTheOpenHandleFirstOnlyInTheLiteVariant) {
  fd = -1;
  open_device();
  // Drops the record of the first open, so the counts below cover the second init alone.
  fake::device().calls.clear();
  open_device();
  const auto &calls = fake::device().calls;
  if (LITE) {
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::Close);
    EXPECT_EQ(calls[0].fd, fake::FAKE_FD);
    EXPECT_EQ(calls[1].op, Op::Open);
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, Op::Open);
  }
}

TEST_F(I2C_BUS_SUITE, ReadIsOneRequestWithRegisterWriteThenOneByteRead) {
  open_device();
  for (std::uint8_t reg : {std::uint8_t{0x37}, std::uint8_t{0x1F}, std::uint8_t{0x00}}) {
    SCOPED_TRACE(int{reg});
    dev.requests.clear();
    // Gives each register its own nonzero answer: 0x37 reads back 0xB7, 0x1F gives 0x9F and 0x00
    // gives 0x80. A stale or zeroed buffer cannot pass for the reply.
    dev.reply = static_cast<std::uint8_t>(0x80 | reg);
    CaptureStdout();
    EXPECT_EQ(i2c_read(reg), 0x80 | reg);
    EXPECT_EQ(GetCapturedStdout(), "");
    // Both messages must share one I2C_RDWR, which runs them as a single combined transaction. Two
    // separate requests would let other bus traffic in between the register number and the read.
    ASSERT_EQ(dev.requests.size(), 1u);
    const auto &msgs = dev.requests[0];
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].addr, 0x28);
    EXPECT_EQ(msgs[0].flags, 0);
    EXPECT_EQ(msgs[0].len, 1);
    EXPECT_EQ(msgs[0].bytes, std::vector<std::uint8_t>{reg});
    EXPECT_EQ(msgs[1].addr, 0x28);
    EXPECT_EQ(msgs[1].flags, I2C_M_RD);
    EXPECT_EQ(msgs[1].len, 1);
  }
}

TEST_F(I2C_BUS_SUITE, WriteIsOneRequestWithOneMessageOfRegisterAndValue) {
  open_device();
  CaptureStdout();
  EXPECT_EQ(i2c_write(0x01, 0x0F), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_EQ(dev.requests.size(), 1u);
  const auto &msgs = dev.requests[0];
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].addr, 0x28);
  EXPECT_EQ(msgs[0].flags, 0);
  EXPECT_EQ(msgs[0].len, 2);
  EXPECT_EQ(msgs[0].bytes, (std::vector<std::uint8_t>{0x01, 0x0F}));
}

TEST_F(I2C_BUS_SUITE, FailuresPrintTwoLinesAndGiveTheFallbackValues) {
  open_device();
  dev.fail = true;
  CaptureStdout();
  EXPECT_EQ(i2c_read(0x37), 0xFE);
  EXPECT_EQ(GetCapturedStdout(), "Unable to send data\ni2c_read err \n");
  CaptureStdout();
  EXPECT_EQ(i2c_write(0x01, 0x0F), -4);
  EXPECT_EQ(GetCapturedStdout(), "Unable to send data\ni2c_write err \n");

  // The device works again, so the missing buffer is the only possible cause of the failure that
  // follows.
  dev.fail = false;
  dev.requests.clear();
  CaptureStdout();
  // Armed directly before the write, because the flag hits the next wrapped malloc whoever makes
  // it.
  fake::device().fail_next_malloc = true;
  EXPECT_EQ(i2c_write(0x01, 0x0F), -4);
  EXPECT_EQ(GetCapturedStdout(), "MALLOC\ni2c_write err \n");
  EXPECT_TRUE(dev.requests.empty()) << "no request without a buffer";
}

TEST_F(I2C_BUS_SUITE, AfterAFailedOpenEveryAccessFailsWithItsLines) {
  fd = -1;
  fake::device().open_errno = ENOENT;
  CaptureStdout();
  i2c_init();
  // With a negative fd the wrapped ioctl records the call and passes it to the kernel, which
  // refuses it. The handler in dev is not asked.
  EXPECT_EQ(i2c_read(0x1F), 0xFE);
  EXPECT_EQ(i2c_write(0x01, 0x0F), -4);
  EXPECT_EQ(GetCapturedStdout(),
            "Unable to open i2c control file\n"
            "Unable to send data\ni2c_read err \n"
            "Unable to send data\ni2c_write err \n");
}

TEST_F(I2C_BUS_SUITE, ANodeThatIsNotI2cDevFailsEveryAccessButOpens) {
  // A regular file or /dev/null opens; its requests fail with ENOTTY.
  fake::device().on_ioctl = nullptr;
  // Opening still succeeds because init makes no request; with no handler the fake itself answers
  // later ones with ENOTTY.
  open_device();
  CaptureStdout();
  EXPECT_EQ(i2c_read(0x37), 0xFE);
  EXPECT_EQ(GetCapturedStdout(), "Unable to send data\ni2c_read err \n");
}

}  // namespace

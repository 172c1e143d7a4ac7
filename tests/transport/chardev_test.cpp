// Character-device transport at the system-call level: two-byte messages, trace lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>

#include "i2c.h"
#include "rfid_config.h"
#include "syscall_fake.h"

using fake::Op;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

class CharDevTransport : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset(RFID_CHARDEV);
    i2c_fd = -1;
  }
  void open_device() {
    CaptureStdout();
    ASSERT_EQ(i2c_init(), 1);
    EXPECT_EQ(GetCapturedStdout(), "");
    fake::device().calls.clear();
  }
  // The driver answers a read by putting `value` in byte 1 and returning `result`.
  static void answer_reads(std::uint8_t value, ssize_t result) {
    fake::device().on_read = [=](void *buf, std::size_t) {
      static_cast<std::uint8_t *>(buf)[1] = value;
      return result;
    };
  }
};

TEST_F(CharDevTransport, InitOpensReadWriteOnceAndASecondInitReusesTheHandle) {
  CaptureStdout();
  EXPECT_EQ(i2c_init(), 1);
  EXPECT_EQ(i2c_init(), 1);
  EXPECT_EQ(GetCapturedStdout(), "");
  const auto opens = fake::device().of(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].path, RFID_CHARDEV);
  EXPECT_EQ(opens[0].flags, O_RDWR);
  EXPECT_EQ(i2c_fd, fake::FAKE_FD);
}

TEST_F(CharDevTransport, MissingDevicePrintsOpenFailureWithoutLineEndAndALaterInitTriesAgain) {
  fake::device().open_errno = ENOENT;
  CaptureStdout();
  EXPECT_EQ(i2c_init(), 0);
  EXPECT_EQ(GetCapturedStdout(), "spi_init:Failed to open the bus.");
  EXPECT_LT(i2c_fd, 0);

  CaptureStdout();
  EXPECT_EQ(i2c_read(0x37), 0);
  i2c_write(0x01, 0x0F);
  EXPECT_EQ(GetCapturedStdout(), "read error \ni2c_write----addr:0x1, value=0xf\n");

  fake::device().open_errno = 0;
  open_device();
  EXPECT_EQ(i2c_fd, fake::FAKE_FD);
}

TEST_F(CharDevTransport, ReadHandsTheDriverRegisterAndZeroAndTracesTheAnswer) {
  open_device();
  answer_reads(0x92, 0);
  CaptureStdout();
  EXPECT_EQ(i2c_read(0x37), 0x92);
  EXPECT_EQ(GetCapturedStdout(), "i2c_read----addr:0x37, value=0x92\n");
  const auto reads = fake::device().of(Op::Read);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].fd, fake::FAKE_FD);
  EXPECT_EQ(reads[0].count, 2u);
  EXPECT_EQ(reads[0].bytes, (std::vector<std::uint8_t>{0x37, 0x00}));
}

TEST_F(CharDevTransport, AnyReadResultButZeroIsAFailureThatStillReturnsByteOne) {
  open_device();
  for (ssize_t result : {ssize_t{2}, ssize_t{1}, ssize_t{-1}}) {
    SCOPED_TRACE(result);
    answer_reads(0x5A, result);
    CaptureStdout();
    EXPECT_EQ(i2c_read(0x04), 0x5A);
    EXPECT_EQ(GetCapturedStdout(), "read error \n");
  }
}

TEST_F(CharDevTransport, WriteSendsRegisterAndValueAndTracesWhateverTheDriverAnswers) {
  open_device();
  for (ssize_t result : {ssize_t{2}, ssize_t{-1}}) {
    SCOPED_TRACE(result);
    fake::device().calls.clear();
    fake::device().on_write = [=](const void *, std::size_t) { return result; };
    CaptureStdout();
    i2c_write(0x01, 0x0F);
    EXPECT_EQ(GetCapturedStdout(), "i2c_write----addr:0x1, value=0xf\n");
    const auto writes = fake::device().of(Op::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].fd, fake::FAKE_FD);
    EXPECT_EQ(writes[0].bytes, (std::vector<std::uint8_t>{0x01, 0x0F}));
  }
}

// The FIFO load of an authentication carries the sector key: its six key bytes
// never reach the trace, while every other FIFO line is printed as it is, in
// its place, and every write reaches the device at once.
TEST_F(CharDevTransport, TraceHidesTheKeyBytesOfAnAuthenticationFrameAndNothingElse) {
  open_device();
  const std::vector<std::uint8_t> auth = {0x60, 0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x11, 0x22, 0x33, 0x44};
  CaptureStdout();
  for (std::uint8_t b : auth) i2c_write(0x09, b);
  EXPECT_EQ(fake::device().of(Op::Write).size(), auth.size());  // sent before any line is printed
  i2c_write(0x01, 0x0E);  // MFAuthent
  std::string expected = "i2c_write----addr:0x9, value=0x60\ni2c_write----addr:0x9, value=0x7\n";
  for (int i = 0; i < 6; ++i) expected += "i2c_write----addr:0x9, value=0x**\n";
  expected += "i2c_write----addr:0x9, value=0x11\ni2c_write----addr:0x9, value=0x22\n"
              "i2c_write----addr:0x9, value=0x33\ni2c_write----addr:0x9, value=0x44\n"
              "i2c_write----addr:0x1, value=0xe\n";
  EXPECT_EQ(GetCapturedStdout(), expected);
  const auto writes = fake::device().of(Op::Write);
  ASSERT_EQ(writes.size(), auth.size() + 1);
  for (std::size_t i = 0; i < auth.size(); ++i)
    EXPECT_EQ(writes[i].bytes, (std::vector<std::uint8_t>{0x09, auth[i]})) << i;

  // Other loads: a CRC over the same twelve bytes, a READ frame before a read of
  // the FIFO level: every value printed.
  struct Load {
    std::vector<std::uint8_t> bytes;
    bool then_write;  // else a read follows
    std::uint8_t command;
  };
  const Load loads[] = {{auth, true, 0x03}, {{0x30, 0x04, 0x26, 0xEE}, true, 0x0C}, {{0x93, 0x20}, false, 0}};
  answer_reads(0x02, 0);
  for (const Load &load : loads) {
    CaptureStdout();
    for (std::uint8_t b : load.bytes) i2c_write(0x09, b);
    std::string want;
    char line[64];
    for (std::uint8_t b : load.bytes) {
      std::snprintf(line, sizeof line, "i2c_write----addr:0x9, value=0x%x\n", static_cast<unsigned>(b));
      want += line;
    }
    if (load.then_write) {
      i2c_write(0x01, load.command);
      std::snprintf(line, sizeof line, "i2c_write----addr:0x1, value=0x%x\n", static_cast<unsigned>(load.command));
      want += line;
    } else {
      EXPECT_EQ(i2c_read(0x0A), 0x02);
      want += "i2c_read----addr:0xa, value=0x2\n";
    }
    EXPECT_EQ(GetCapturedStdout(), want);
  }
}

}  // namespace

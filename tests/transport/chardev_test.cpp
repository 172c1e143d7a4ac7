// Character-device transport at the system-call level: two-byte messages, trace lines.
#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace

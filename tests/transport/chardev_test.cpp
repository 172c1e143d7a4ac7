// Character-device transport at the system-call level: two-byte messages, and
// one trace line per access, printed before the access returns.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "i2c.h"
#include "rfid_config.h"
#include "syscall_fake.h"
#include "tool.h"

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

// The lines of one MFAuthent start, as the driver makes it: the twelve-byte
// frame (code, block, six key bytes, serial) into FIFODataReg, the command,
// then the first ComIrqReg poll.
struct Access {
  bool write;
  std::uint8_t reg;
  std::uint8_t value;  // written; for a read, what the driver answers
};

const std::vector<Access> &auth_start() {
  static const std::vector<Access> accesses = [] {
    std::vector<Access> v;
    for (std::uint8_t b : {0x60, 0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x11, 0x22, 0x33, 0x44})
      v.push_back({true, 0x09, b});
    v.push_back({true, 0x01, 0x0E});
    v.push_back({false, 0x04, 0x10});
    return v;
  }();
  return accesses;
}

std::string trace_line(const Access &a) {
  char line[64];
  std::snprintf(line, sizeof line, "i2c_%s----addr:0x%x, value=0x%x\n", a.write ? "write" : "read",
                static_cast<unsigned>(a.reg), static_cast<unsigned>(a.value));
  return line;
}

void make(const Access &a) {
  if (a.write) i2c_write(a.reg, a.value);
  else i2c_read(a.reg);
}

// The trace shows every byte of the authentication frame, the key bytes too:
// the transport knows nothing of frames.
TEST_F(CharDevTransport, TraceShowsTheAuthenticationFrameWithItsKeyBytesInOrder) {
  open_device();
  answer_reads(0x10, 0);
  std::string want;
  CaptureStdout();
  for (const Access &a : auth_start()) {
    make(a);
    want += trace_line(a);
  }
  EXPECT_EQ(GetCapturedStdout(), want);
  const auto writes = fake::device().of(Op::Write);
  ASSERT_EQ(writes.size(), 13u);
  for (std::size_t i = 0; i < writes.size(); ++i)
    EXPECT_EQ(writes[i].bytes, (std::vector<std::uint8_t>{auth_start()[i].reg, auth_start()[i].value})) << i;
}

// A program killed between two accesses has printed the line of every access
// it made.  The child is this test program started again with
// --killed-child=K: it sets up standard output as the programs do
// (line-buffered, here into a pipe), makes the accesses, and is killed with
// SIGKILL inside access K (numbered from 0), before the device answers it.
// posix_spawn, not fork: a fork()ed child hangs under qemu-user 7.2 on the
// kind of machine that runs the cross builds' tests.
std::vector<std::string> g_exec_prefix;  // --exec-prefix=WORD: qemu-user in cross builds

[[noreturn]] void killed_child(std::size_t kill_at) {
  fake::reset(RFID_CHARDEV);
  i2c_fd = -1;
  if (i2c_init() != 1) _exit(3);
  tool_line_buffered_stdout();
  std::size_t made = 0;
  const auto count = [&made, kill_at] {
    if (made++ == kill_at) raise(SIGKILL);
  };
  fake::device().on_write = [&](const void *, std::size_t n) {
    count();
    return static_cast<ssize_t>(n);
  };
  fake::device().on_read = [&](void *buf, std::size_t) {
    count();
    static_cast<std::uint8_t *>(buf)[1] = 0x10;
    return ssize_t{0};
  };
  for (const Access &a : auth_start()) make(a);
  _exit(0);  // not killed: the test fails on the status
}

class CharDevKilled : public testing::TestWithParam<std::size_t> {};

TEST_P(CharDevKilled, HasPrintedTheLineOfEveryAccessBeforeTheOneItDiedIn) {
  const std::size_t kill_at = GetParam();
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  std::vector<std::string> words = g_exec_prefix;
  words.insert(words.end(), {self, "--killed-child=" + std::to_string(kill_at)});
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status << ", printed:\n" << got;
  std::string want;
  for (std::size_t i = 0; i < kill_at; ++i) want += trace_line(auth_start()[i]);
  EXPECT_EQ(got, want);
}

// After the first FIFO byte, in the key, after the whole frame, after MFAuthent.
INSTANTIATE_TEST_SUITE_P(KilledAt, CharDevKilled, testing::Values(1, 5, 12, 13),
                         [](const testing::TestParamInfo<std::size_t> &info) {
                           return "Access" + std::to_string(info.param);
                         });

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--killed-child=", 0) == 0) killed_child(std::stoul(arg.substr(15)));
  }
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--exec-prefix=", 0) == 0) g_exec_prefix.push_back(arg.substr(14));
  }
  return RUN_ALL_TESTS();
}

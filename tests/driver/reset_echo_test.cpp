// PcdReset's traffic and its seven echo lines, in the number base of the echo
// library the test is linked with (ECHO_HEX: rc522_echo_hex, else rc522_echo_dec).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_bus.h"
#include "rc522.h"

#ifndef ECHO_HEX
#error "ECHO_HEX must say which echo library the test is linked with"
#endif

using fake::Access;
using fake::R;
using fake::S;
using fake::W;

namespace {

// The suite's name says which echo library it runs over.
#if ECHO_HEX
#define RESET_ECHO ResetEchoHex
#else
#define RESET_ECHO ResetEchoDec
#endif

class RESET_ECHO : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

std::string Echo(unsigned written, unsigned read) {
  char line[64];
  if (ECHO_HEX) {
    std::snprintf(line, sizeof line, "write:%x---------read:%x\n", written, read);
  } else {
    std::snprintf(line, sizeof line, "write:%u---------read:%u\n", written, read);
  }
  return line;
}

TEST_F(RESET_ECHO, PcdResetWritesSevenRegistersEachReadBackOnce) {
  testing::internal::CaptureStdout();
  const std::uint8_t status = PcdReset();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(status, STATUS_OK);
  // The double keeps the values written, so each register reads back its value.
  EXPECT_EQ(fake::log(),
            (std::vector<Access>{S(1), S(1), S(1), W(CommandReg, 0x0F), R(CommandReg, 0x0F), S(1), W(ModeReg, 0x3D),
                                 R(ModeReg, 0x3D), W(TReloadRegL, 0x1E), R(TReloadRegL, 0x1E), W(TReloadRegH, 0x00),
                                 R(TReloadRegH, 0x00), W(TModeReg, 0x8D), R(TModeReg, 0x8D), W(TPrescalerReg, 0x3E),
                                 R(TPrescalerReg, 0x3E), W(TxASKReg, 0x40), R(TxASKReg, 0x40)}));
  EXPECT_EQ(out, Echo(0x0F, 0x0F) + Echo(0x3D, 0x3D) + Echo(0x1E, 0x1E) + Echo(0x00, 0x00) + Echo(0x8D, 0x8D) +
                     Echo(0x3E, 0x3E) + Echo(0x40, 0x40));
}

TEST_F(RESET_ECHO, PcdResetEchoShowsTheValueReadBackNotTheValueWritten) {
  fake::script(CommandReg, {0x20});
  fake::script(ModeReg, {0x3F});
  fake::script(TxASKReg, {0xFF});
  testing::internal::CaptureStdout();
  EXPECT_EQ(PcdReset(), STATUS_OK);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, Echo(0x0F, 0x20) + Echo(0x3D, 0x3F) + Echo(0x1E, 0x1E) + Echo(0x00, 0x00) + Echo(0x8D, 0x8D) +
                     Echo(0x3E, 0x3E) + Echo(0x40, 0xFF));
#if ECHO_HEX
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "write:f---------read:20\n");
#else
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "write:15---------read:32\n");
#endif
}

}  // namespace

// The I2C and character-device read functions return an int; the driver takes
// its low 8 bits only.
#include <gtest/gtest.h>

#include <vector>

#include "fake_bus.h"
#include "rc522.h"

namespace {

// The double ORs high_bits over the register value, so their low byte must be zero to leave
// reg_value intact; ~0xFF also makes the int negative.
struct WideCase {
  int high_bits;
  std::uint8_t reg_value;
};

class WideRead : public ::testing::TestWithParam<WideCase> {
 protected:
  void SetUp() override { fake::reset(); }
};

// For example 0x12300 | 0xFE reads as 0x123FE and must come back as 0xFE. A negative int is no
// error here: ~0xFF over 0x00 must give 0x00, from a single read.
TEST_P(WideRead, ReadRawRCKeepsTheLowByte) {
  fake::wide(GetParam().high_bits);
  fake::set(VersionReg, GetParam().reg_value);
  EXPECT_EQ(ReadRawRC(VersionReg), GetParam().reg_value);
  EXPECT_EQ(fake::log().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WideRead,
                         ::testing::Values(WideCase{0x100, 0x92}, WideCase{0x7F00, 0x00}, WideCase{0x12300, 0xFE},
                                           WideCase{~0xFF, 0x91}, WideCase{~0xFF, 0x00}));

TEST_P(WideRead, ReadModifyWriteWritesOnlyTheLowByte) {
  fake::wide(GetParam().high_bits);
  fake::set(TxControlReg, 0x80);
  // With high bits 0x100 the read gives 0x180, yet the write must be 0x83.
  SetBitMask(TxControlReg, 0x03);
  EXPECT_EQ(fake::log(), (std::vector<fake::Access>{fake::R(TxControlReg, 0x80), fake::W(TxControlReg, 0x83)}));
}

TEST_P(WideRead, CardActivationWorksOverTheWideBus) {
  fake::wide(GetParam().high_bits);
  // The one-byte frame is the request; any other length gets four serial bytes and their XOR, 0x11
  // ^ 0x22 ^ 0x33 ^ 0x44 = 0x44.
  fake::chip([](const fake::Frame &f) {
    return f.bytes.size() == 1 ? fake::Answer{{0x04, 0x00}} : fake::Answer{{0x11, 0x22, 0x33, 0x44, 0x44}};
  });
  std::uint8_t type[2] = {0, 0};
  std::uint8_t serial[4] = {0, 0, 0, 0};
  EXPECT_EQ(PcdRequest(PICC_REQALL, type), STATUS_OK);
  EXPECT_EQ(type[0], 0x04);
  EXPECT_EQ(PcdAnticoll(serial), STATUS_OK);
  EXPECT_EQ(serial[3], 0x44);
}

}  // namespace

// Register access, read-modify-write, soft reset, antenna and type A
// configuration (the echo lines of the reset: reset_echo_test.cpp).
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "case_names.h"
#include "fake_bus.h"
#include "rc522.h"

using fake::Access;
using fake::R;
using fake::S;
using fake::W;

namespace {

class Registers : public ::testing::Test {
 protected:
  // The double's registers and log are shared by all tests in the binary, and the exact log
  // comparisons below need a log that starts empty.
  void SetUp() override { fake::reset(); }
};

TEST_F(Registers, ReadAndWriteAreOneBusAccessEach) {
  // Presetting a register is not bus traffic: the expected log holds only the driver's own read
  // and write.
  fake::set(VersionReg, 0x92);
  EXPECT_EQ(ReadRawRC(VersionReg), 0x92);
  WriteRawRC(ModeReg, 0x3D);
  EXPECT_EQ(fake::log(), (std::vector<Access>{R(VersionReg, 0x92), W(ModeReg, 0x3D)}));
}

// One read-modify-write: written is before | mask when set is true, and before & ~mask when it is
// false, so 0xA5 with mask 0x80 cleared gives 0x25.
struct MaskCase {
  bool set;
  std::uint8_t before;
  std::uint8_t mask;
  std::uint8_t written;
};

// The casts to int make the bytes print as numbers, since a stream shows a uint8_t as a character;
// std::dec puts the caller's stream back to decimal.
void PrintTo(const MaskCase &c, std::ostream *os) {
  *os << (c.set ? "set 0x" : "clear 0x") << std::hex << int(c.mask) << " in 0x" << int(c.before) << " gives 0x"
      << int(c.written) << std::dec;
}

class BitMask : public Registers, public ::testing::WithParamInterface<MaskCase> {};

// The whole log is compared, so a shortcut that skips the write when the value is unchanged fails
// the 0x83 and 0x25 cases.
TEST_P(BitMask, ReadsOnceAndAlwaysWritesBack) {
  const MaskCase c = GetParam();
  fake::set(TxControlReg, c.before);
  if (c.set) {
    SetBitMask(TxControlReg, c.mask);
  } else {
    ClearBitMask(TxControlReg, c.mask);
  }
  EXPECT_EQ(fake::log(), (std::vector<Access>{R(TxControlReg, c.before), W(TxControlReg, c.written)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, BitMask,
                         ::testing::Values(MaskCase{true, 0x80, 0x03, 0x83},   // sets the bits
                                           MaskCase{true, 0x83, 0x03, 0x83},   // no change, still written
                                           MaskCase{true, 0x81, 0x03, 0x83},   // one bit already set
                                           MaskCase{false, 0xA5, 0x80, 0x25},  // bit 7 only
                                           MaskCase{false, 0x25, 0x80, 0x25},  // no change, still written
                                           MaskCase{false, 0xFF, 0x03, 0xFC}),
                         ReadableName{});

TEST_F(Registers, PcdResetLeavesTheOtherRegistersAlone) {
  // Captured only to keep the reset's echo lines out of the test output; the text is dropped.
  testing::internal::CaptureStdout();
  PcdReset();
  testing::internal::GetCapturedStdout();
  for (std::uint8_t reg : {RxSelReg, RFCfgReg, TxControlReg, Status2Reg}) {
    EXPECT_TRUE(fake::accesses_of(reg).empty()) << "register 0x" << std::hex << int(reg);
  }
}

// The traffic is the complete expected log for one starting value of TxControlReg, in order.
struct AntennaCase {
  std::uint8_t before;
  std::vector<Access> traffic;
};

void PrintTo(const AntennaCase &c, std::ostream *os) {
  *os << "TxControlReg 0x" << std::hex << int(c.before) << std::dec;
}

class AntennaOn : public Registers, public ::testing::WithParamInterface<AntennaCase> {};

// From 0x80 the first read finds both low bits clear, then the read-modify-write reads again and
// writes 0x80 | 0x03 = 0x83. With either bit already set the call ends after the first read, so
// 0x81 and 0x82 keep their other bit off.
TEST_P(AntennaOn, SetsBothDriversOnlyWhenBothAreOff) {
  fake::set(TxControlReg, GetParam().before);
  PcdAntennaOn();
  EXPECT_EQ(fake::log(), GetParam().traffic);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AntennaOn,
    ::testing::Values(AntennaCase{0x80, {R(TxControlReg, 0x80), R(TxControlReg, 0x80), W(TxControlReg, 0x83)}},
                      AntennaCase{0x81, {R(TxControlReg, 0x81)}}, AntennaCase{0x82, {R(TxControlReg, 0x82)}},
                      AntennaCase{0x83, {R(TxControlReg, 0x83)}}),
    ReadableName{});

// 0x83 & ~0x03 = 0x80: bit 7 must survive.
TEST_F(Registers, PcdAntennaOffClearsBothDriverBits) {
  fake::set(TxControlReg, 0x83);
  PcdAntennaOff();
  EXPECT_EQ(fake::log(), (std::vector<Access>{R(TxControlReg, 0x83), W(TxControlReg, 0x80)}));
}

class IsoTypeNotA : public Registers, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(IsoTypeNotA, ReturnsNoTagWithoutBusAccess) {
  EXPECT_EQ(M500PcdConfigISOType(GetParam()), STATUS_NOTAG);
  EXPECT_TRUE(fake::log().empty());
}

// The near misses matter: 'a' differs from 'A' in case only, and 0xC1 is 'A' (0x41) with bit 7
// set, so the whole byte must be compared. Test names may hold only letters, digits and
// underscores, hence the hex form, such as Type0x61.
INSTANTIATE_TEST_SUITE_P(Cases, IsoTypeNotA, ::testing::Values('a', 'B', 0x00, 0xC1), [](const auto &info) {
  char name[16];
  std::snprintf(name, sizeof name, "Type0x%02X", static_cast<unsigned>(info.param));
  return std::string(name);
});

TEST_F(Registers, IsoTypeAConfiguresTimerReceiverAndAntenna) {
  // 0x09 has bit 3 set along with bit 0; the expected write of 0x01 shows that only bit 3 is
  // cleared.
  fake::set(Status2Reg, 0x09);
  fake::set(TxControlReg, 0x80);
  EXPECT_EQ(M500PcdConfigISOType('A'), STATUS_OK);
  // The order counts as well as the values: the antenna comes on last, after the 10000 microsecond
  // sleep, and its two reads and one write are those of PcdAntennaOn starting from 0x80.
  EXPECT_EQ(fake::log(), (std::vector<Access>{R(Status2Reg, 0x09), W(Status2Reg, 0x01), W(ModeReg, 0x3D),
                                              W(RxSelReg, 0x86), W(RFCfgReg, 0x4F), W(TReloadRegL, 0x1E),
                                              W(TReloadRegH, 0x00), W(TModeReg, 0x8D), W(TPrescalerReg, 0x3E), S(10000),
                                              R(TxControlReg, 0x80), R(TxControlReg, 0x80), W(TxControlReg, 0x83)}));
}

class Delay : public Registers, public ::testing::WithParamInterface<std::uint32_t> {};

// The argument has no effect: 0 still sleeps once, and 0xFFFFFFFF neither loops nor overflows the
// sleep time.
TEST_P(Delay, IsOneTenMillisecondSleepWhateverTheCount) {
  delay_10ms(GetParam());
  EXPECT_EQ(fake::log(), (std::vector<Access>{S(10000)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Delay, ::testing::Values(0u, 1u, 5u, 0xFFFFFFFFu),
                         [](const auto &info) { return "Count" + std::to_string(info.param); });

}  // namespace

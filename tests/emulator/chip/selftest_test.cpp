// Digital self test: AutoTestReg 09h and CalcCRC, run as the datasheet
// describes, leave 64 bytes in the FIFO: the reference bytes of version 1.0
// or 2.0, other bytes for clone versions or a damaged chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "chip_host.h"

namespace sim::test {
namespace {

using namespace rc;
using Bytes = std::vector<std::uint8_t>;

// The datasheet's reference results.
const Bytes kVersion1 = {
    0x00, 0xC6, 0x37, 0xD5, 0x32, 0xB7, 0x57, 0x5C, 0xC2, 0xD8, 0x7C, 0x4D, 0xD9, 0x70, 0xC7, 0x73,
    0x10, 0xE6, 0xD2, 0xAA, 0x5E, 0xA1, 0x3E, 0x5A, 0x14, 0xAF, 0x30, 0x61, 0xC9, 0x70, 0xDB, 0x2E,
    0x64, 0x22, 0x72, 0xB5, 0xBD, 0x65, 0xF4, 0xEC, 0x22, 0xBC, 0xD3, 0x72, 0x35, 0xCD, 0xAA, 0x41,
    0x1F, 0xA7, 0xF3, 0x53, 0x14, 0xDE, 0x7E, 0x02, 0xD9, 0x0F, 0xB5, 0x5E, 0x25, 0x1D, 0x29, 0x79,
};
const Bytes kVersion2 = {
    0x00, 0xEB, 0x66, 0xBA, 0x57, 0xBF, 0x23, 0x95, 0xD0, 0xE3, 0x0D, 0x3D, 0x27, 0x89, 0x5C, 0xDE,
    0x9D, 0x3B, 0xA7, 0x00, 0x21, 0x5B, 0x89, 0x82, 0x51, 0x3A, 0xEB, 0x02, 0x0C, 0xA5, 0x00, 0x49,
    0x7C, 0x84, 0x4D, 0xB3, 0xCC, 0xD2, 0x1B, 0x81, 0x5D, 0x48, 0x76, 0xD5, 0x71, 0x61, 0x21, 0xA9,
    0x86, 0x96, 0x83, 0x38, 0xCF, 0x9D, 0x5B, 0x6D, 0xDC, 0x15, 0xBA, 0x3E, 0x7D, 0x95, 0x3B, 0x2F,
};

struct Procedure {
  bool clear_buffer = true;  // 25 bytes 00h through Mem first
  Bytes input = {0x00};      // FIFO content when CalcCRC starts
};

// The datasheet's steps; polls FIFOLevelReg (every 10 us, at most 1 ms)
// until the 64 bytes are there, then reads them.
Bytes run_self_test(Host &h, const Procedure &p = {}) {
  h.w(CommandReg, SoftReset);
  if (p.clear_buffer) {
    for (int i = 0; i < 25; ++i) h.w(FIFODataReg, 0x00);
    h.w(CommandReg, Mem);
  }
  h.w(AutoTestReg, 0x09);
  for (std::uint8_t b : p.input) h.w(FIFODataReg, b);
  h.w(CommandReg, CalcCRC);
  for (int i = 0; i < 100 && h.r(FIFOLevelReg) < 64; ++i) h.at(h.now + 10);
  return h.read_fifo();
}

std::size_t leading_zeros(const Bytes &b) {
  std::size_t n = 0;
  while (n < b.size() && b[n] == 0) ++n;
  return n;
}

struct VersionCase {
  std::uint8_t version;
  bool damaged;
  const Bytes *reference;  // nullptr: must match neither reference
};

const VersionCase kVersions[] = {
    {0x91, false, &kVersion1}, {0x92, false, &kVersion2}, {0x91, true, nullptr},  {0x92, true, nullptr},
    {0x88, false, nullptr},    {0x12, false, nullptr},    {0xB2, false, nullptr}, {0x88, true, nullptr},
};

TEST(ChipSelfTest, ResultPerVersion) {
  for (const VersionCase &c : kVersions) {
    SCOPED_TRACE(testing::Message() << "version " << std::hex << int(c.version) << (c.damaged ? " damaged" : ""));
    Host h(ChipOptions{c.version, c.damaged});
    Host again(ChipOptions{c.version, c.damaged});
    const Bytes got = run_self_test(h);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(run_self_test(again), got);  // deterministic
    if (c.reference) {
      EXPECT_EQ(got, *c.reference);
    } else {
      EXPECT_NE(got, kVersion1);
      EXPECT_NE(got, kVersion2);
    }
  }
}

TEST(ChipSelfTest, DamagedGenuineChipDiffersOnlyInItsSecondHalf) {
  for (const auto &[version, reference] : {std::pair{0x91, &kVersion1}, std::pair{0x92, &kVersion2}}) {
    Host h(ChipOptions{std::uint8_t(version), true});
    const Bytes got = run_self_test(h);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 32, reference->begin()));
    EXPECT_FALSE(std::equal(got.begin() + 32, got.end(), reference->begin() + 32));
  }
}

TEST(ChipSelfTest, ClonePatternsStartWithZerosAndDifferByVersion) {
  Bytes seen[3];
  const std::uint8_t versions[3] = {0x88, 0x12, 0xB2};
  for (int i = 0; i < 3; ++i) {
    Host h(versions[i]);
    seen[i] = run_self_test(h);
    ASSERT_EQ(seen[i].size(), 64u);
  }
  EXPECT_EQ(leading_zeros(seen[0]), 1u);
  EXPECT_EQ(leading_zeros(seen[2]), 26u);  // as reported for a B2h module
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
}

TEST(ChipSelfTest, ResultComesLaterWithCrcIrq) {
  Host h;
  h.w(AutoTestReg, 0x09);
  h.w(FIFODataReg, 0x00);
  h.w(DivIrqReg, 0x7F);
  h.w(CommandReg, CalcCRC);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);  // input taken, result not yet there
  EXPECT_EQ(h.r(DivIrqReg) & CRCIRq, 0);
  h.at(h.now + 100);
  EXPECT_EQ(h.r(FIFOLevelReg), 64);
  EXPECT_TRUE(h.r(DivIrqReg) & CRCIRq);
  EXPECT_EQ(h.r(CommandReg) & CommandMask, CalcCRC);  // CalcCRC does not end by itself
}

TEST(ChipSelfTest, IdleDuringTheTestCancelsIt) {
  Host h;
  h.w(AutoTestReg, 0x09);
  h.w(FIFODataReg, 0x00);
  h.w(CommandReg, CalcCRC);
  h.w(CommandReg, Idle);
  EXPECT_EQ(h.at(h.now + 1000).r(FIFOLevelReg), 0);
}

TEST(ChipSelfTest, OtherProcedureGivesOtherBytes) {
  const Procedure kOthers[] = {
      {false, {0x00}},       // internal buffer left as it was (not all 00h)
      {true, {0x01}},        // another input byte
      {true, {0x00, 0x00}},  // two input bytes
  };
  for (const Procedure &p : kOthers) {
    Host h;
    for (int i = 0; i < 25; ++i) h.w(FIFODataReg, std::uint8_t(i + 1));
    h.w(CommandReg, Mem);  // buffer 01h..19h, kept by SoftReset
    const Bytes got = run_self_test(h, p);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_NE(got, kVersion2);
  }
  Host h;  // the described procedure clears that buffer first
  for (int i = 0; i < 25; ++i) h.w(FIFODataReg, std::uint8_t(i + 1));
  h.w(CommandReg, Mem);
  EXPECT_EQ(run_self_test(h), kVersion2);
}

// After AutoTestReg is set back (or a SoftReset), CalcCRC computes CRCs again.
TEST(ChipSelfTest, LeavingSelfTestModeRestoresCalcCrc) {
  enum class Leave { Write40, Write00, SoftReset };
  for (Leave how : {Leave::Write40, Leave::Write00, Leave::SoftReset}) {
    SCOPED_TRACE(int(how));
    Host h;
    ASSERT_EQ(run_self_test(h), kVersion2);
    if (how == Leave::SoftReset) {
      h.w(CommandReg, SoftReset);
      EXPECT_EQ(h.r(AutoTestReg), 0x40);
    } else {
      h.w(AutoTestReg, how == Leave::Write40 ? 0x40 : 0x00);
    }
    h.w(CommandReg, Idle);
    h.w(ModeReg, 0x3D);
    h.w(FIFOLevelReg, FlushBuffer);
    h.w(FIFODataReg, 0x50);
    h.w(FIFODataReg, 0x00);
    h.w(CommandReg, CalcCRC);
    h.at(h.now + 100);
    EXPECT_EQ(h.r(FIFOLevelReg), 0);
    EXPECT_EQ(h.r(CRCResultRegM), 0xCD);  // CRC_A(50 00) = CD57h
    EXPECT_EQ(h.r(CRCResultRegL), 0x57);
  }
}

}  // namespace
}  // namespace sim::test

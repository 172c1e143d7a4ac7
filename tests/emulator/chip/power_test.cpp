// What the device layer does to the chip from outside its registers: a
// power-on reset, and the fault of a crypto unit that stays on.
#include <gtest/gtest.h>

#include <vector>

#include "chip_host.h"

namespace sim::test {
namespace {

using namespace rc;

// Every register as read from a chip just powered up.
std::vector<std::uint8_t> all_registers(Host &h) {
  std::vector<std::uint8_t> v;
  for (std::uint8_t r = 0; r < kRegisterCount; ++r) v.push_back(h.r(r));
  return v;
}

TEST(ChipPowerOnReset, EveryRegisterAsAfterPowerUpBufferClearedFieldOff) {
  Host fresh;
  const std::vector<std::uint8_t> power_up = all_registers(fresh);

  Host h;
  h.bring_up();
  for (int i = 0; i < 25; ++i) h.w(FIFODataReg, 0xA5);
  h.w(CommandReg, Mem);  // internal buffer A5h...
  for (std::uint8_t b : {1, 2, 3}) h.w(FIFODataReg, b);
  h.w(AutoTestReg, 0x09);
  h.w(ControlReg, TStartNow);
  ASSERT_TRUE(h.r(Status1Reg) & TRunning);
  h.field.rf_events.clear();

  h.chip.power_on_reset(h.now);
  ASSERT_EQ(h.field.rf_events.size(), 1u);  // antenna drivers off: the cards lose power
  EXPECT_FALSE(h.field.rf_events[0].on);
  EXPECT_EQ(all_registers(h), power_up);
  // The timer stays stopped: no TimerIRq later.
  EXPECT_EQ(h.at(h.now + 100000).r(ComIrqReg) & TimerIRq, 0);
  // Unlike SoftReset, the internal buffer is lost.
  h.w(CommandReg, Mem);
  EXPECT_EQ(h.read_fifo(), std::vector<std::uint8_t>(25, 0x00));
}

enum class Step { HostClears, SoftReset, PowerOn, Release };

struct FaultCase {
  const char *what;
  CryptoFault fault;
  std::vector<Step> steps;
  std::vector<bool> crypto_on_after;  // MFCrypto1On after each step
};

const FaultCase kFaults[] = {
    {"until SoftReset",
     CryptoFault::UntilSoftReset,
     {Step::HostClears, Step::SoftReset, Step::HostClears},
     {true, false, false}},
    {"until power-on",
     CryptoFault::UntilPowerOn,
     {Step::HostClears, Step::SoftReset, Step::PowerOn},
     {true, true, false}},
    {"released", CryptoFault::UntilPowerOn, {Step::Release, Step::HostClears}, {true, false}},
};

TEST(ChipCryptoFault, Crypto1OnStaysUntilItsReset) {
  for (const FaultCase &c : kFaults) {
    SCOPED_TRACE(c.what);
    Host h;
    h.bring_up();
    EXPECT_EQ(h.r(Status2Reg) & MFCrypto1On, 0);
    h.chip.set_crypto_fault(c.fault, h.now);
    EXPECT_TRUE(h.r(Status2Reg) & MFCrypto1On);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      switch (c.steps[i]) {
        case Step::HostClears: h.w(Status2Reg, 0x00); break;
        case Step::SoftReset: h.w(CommandReg, SoftReset); break;
        case Step::PowerOn: h.chip.power_on_reset(h.now); break;
        case Step::Release: h.chip.set_crypto_fault(CryptoFault::None, h.now); break;
      }
      EXPECT_EQ(bool(h.r(Status2Reg) & MFCrypto1On), c.crypto_on_after[i]) << "after step " << i;
    }
  }
}

// While the unit stays on, a WUPA goes out enciphered (no card takes it for
// a WUPA) and a plain answer reads as garbage with ParityErr.
TEST(ChipCryptoFault, FramesGoOutEncipheredAnswersAreGarbage) {
  Host h;
  h.bring_up();
  h.chip.set_crypto_fault(CryptoFault::UntilSoftReset, h.now);
  h.field.answer({0x04, 0x00});
  h.transceive({0x52}, 7);
  h.at(h.now + 2000);
  ASSERT_EQ(h.field.frames.size(), 1u);
  EXPECT_NE(h.field.frames[0].frame.session, 0u);
  EXPECT_EQ(h.r(ErrorReg), ParityErr);
  EXPECT_NE(h.read_fifo(), (std::vector<std::uint8_t>{0x04, 0x00}));
}

}  // namespace
}  // namespace sim::test

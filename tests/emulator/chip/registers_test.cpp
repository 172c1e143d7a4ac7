// Register core, interrupt request registers, FIFO, CRC coprocessor, timer
// and SoftReset of the emulated MFRC522, driven by plain register accesses.
#include <gtest/gtest.h>

#include <vector>

#include "chip_host.h"
#include "rc522_names.h"

namespace sim::test {
namespace {

using namespace rc;

// One register and its three expected reads, taken in this order from the same chip. The values
// show which bits can be written: WaterLevelReg reads 3Fh after FFh, so six bits are kept, and
// CollReg goes A0h, A0h, 20h, so bit 7 follows the write while bit 5 stays. The SoftReset test
// reuses the reset column.
struct RegCase {
  std::uint8_t reg;
  std::uint8_t reset;     // read after power-up
  std::uint8_t after_ff;  // read after writing FFh
  std::uint8_t after_00;  // read after then writing 00h
};

// Access types: R/W registers keep what is written, read-only ones keep
// their value, write-only bits read 0, reserved/test registers read as the
// real-chip dump.
const RegCase kRegs[] = {
    {0x00, 0x00, 0x00, 0x00},
    {ComIEnReg, 0x80, 0xFF, 0x00},
    {DivIEnReg, 0x00, 0xFF, 0x00},
    {ErrorReg, 0x00, 0x00, 0x00},
    {Status1Reg, 0x21, 0x21, 0x21},
    {Status2Reg, 0x00, 0xC0, 0x00},
    {FIFODataReg, 0x00, 0xFF, 0x00},
    {FIFOLevelReg, 0x00, 0x00, 0x00},
    {WaterLevelReg, 0x08, 0x3F, 0x00},
    {ControlReg, 0x10, 0x10, 0x10},
    {BitFramingReg, 0x00, 0x7F, 0x00},
    {CollReg, 0xA0, 0xA0, 0x20},
    {0x0F, 0x00, 0x00, 0x00},
    {0x10, 0x00, 0x00, 0x00},
    {ModeReg, 0x3F, 0xFF, 0x00},
    {TxModeReg, 0x00, 0xFF, 0x00},
    {RxModeReg, 0x00, 0xFF, 0x00},
    {TxControlReg, 0x80, 0xFF, 0x00},
    {TxASKReg, 0x00, 0xFF, 0x00},
    {TxSelReg, 0x10, 0xFF, 0x00},
    {RxSelReg, 0x84, 0xFF, 0x00},
    {RxThresholdReg, 0x84, 0xFF, 0x00},
    {DemodReg, 0x4D, 0xFF, 0x00},
    {0x1A, 0x00, 0x00, 0x00},
    {0x1B, 0x00, 0x00, 0x00},
    {MfTxReg, 0x62, 0xFF, 0x00},
    {MfRxReg, 0x00, 0xFF, 0x00},
    {0x1E, 0x00, 0x00, 0x00},
    {SerialSpeedReg, 0xEB, 0xFF, 0x00},
    {0x20, 0x00, 0x00, 0x00},
    {CRCResultRegM, 0xFF, 0xFF, 0xFF},
    {CRCResultRegL, 0xFF, 0xFF, 0xFF},
    {0x23, 0x88, 0x88, 0x88},
    {ModWidthReg, 0x26, 0xFF, 0x00},
    {0x25, 0x87, 0x87, 0x87},
    {RFCfgReg, 0x48, 0xFF, 0x00},
    {GsNReg, 0x88, 0xFF, 0x00},
    {CWGsPReg, 0x20, 0xFF, 0x00},
    {ModGsPReg, 0x20, 0xFF, 0x00},
    {TModeReg, 0x00, 0xFF, 0x00},
    {TPrescalerReg, 0x00, 0xFF, 0x00},
    {TReloadRegH, 0x00, 0xFF, 0x00},
    {TReloadRegL, 0x00, 0xFF, 0x00},
    {TCounterValRegH, 0x00, 0x00, 0x00},
    {TCounterValRegL, 0x00, 0x00, 0x00},
    {0x30, 0x00, 0x00, 0x00},
    {TestSel1Reg, 0x00, 0xFF, 0x00},
    {TestSel2Reg, 0x00, 0xFF, 0x00},
    {TestPinEnReg, 0x80, 0xFF, 0x00},
    {TestPinValueReg, 0x00, 0xFF, 0x00},
    {TestBusReg, 0x00, 0x00, 0x00},
    {AutoTestReg, 0x40, 0xFF, 0x00},
    {VersionReg, 0x92, 0x92, 0x92},
    {AnalogTestReg, 0x00, 0xFF, 0x00},
    {TestDAC1Reg, 0x00, 0xFF, 0x00},
    {TestDAC2Reg, 0x00, 0xFF, 0x00},
    {TestADCReg, 0x88, 0x88, 0x88},
    {0x3C, 0xFF, 0xFF, 0xFF},
    {0x3D, 0x00, 0x00, 0x00},
    {0x3E, 0x03, 0x03, 0x03},
    {0x3F, 0x00, 0x00, 0x00},
};

// A new Host for each row keeps a write to one register from changing what another row reads.
// FIFODataReg fits the same pattern although it is a queue: each read takes out the byte just
// written, and the first read finds the FIFO empty.
TEST(ChipRegisters, ResetValuesAndAccessTypes) {
  for (const RegCase &c : kRegs) {
    SCOPED_TRACE(rc522::register_name(c.reg));
    Host h;
    EXPECT_EQ(h.r(c.reg), c.reset);
    h.w(c.reg, 0xFF);
    EXPECT_EQ(h.r(c.reg), c.after_ff);
    h.w(c.reg, 0x00);
    // Writing 00h after FFh shows that the bits can be cleared as well as set; a register that
    // only collected ones would pass the step before.
    EXPECT_EQ(h.r(c.reg), c.after_00);
  }
}

// These three are left out of kRegs because a write to them is not plain storage: it starts a
// command, or sets or clears flags depending on bit 7.
TEST(ChipRegisters, CommandAndIrqResetValues) {
  Host h;
  EXPECT_EQ(h.r(CommandReg), 0x20);  // RcvOff, Idle
  EXPECT_EQ(h.r(ComIrqReg), 0x14);   // IdleIRq, LoAlertIRq
  EXPECT_EQ(h.r(DivIrqReg), 0x00);
}

// The version is chosen when the Host is built; kRegs shows separately that no write changes it.
TEST(ChipRegisters, VersionRegComesFromOptions) {
  for (std::uint8_t v : {0x91, 0x92, 0x88, 0x12, 0xB2}) {
    Host h(v);
    EXPECT_EQ(h.r(VersionReg), v);
  }
}

// A flag register's state, one write to it and the state that must result. With 65h pending,
// writing 01h has bit 7 clear and removes bit 0, leaving 64h; with 01h pending, writing A0h has
// bit 7 set and adds bit 5, giving 21h.
struct IrqCase {
  std::uint8_t reg;
  std::uint8_t pending;  // flags set before the write
  std::uint8_t write;
  std::uint8_t expect;
};

// Bit 7 (Set1/Set2) = 1 sets the bits written as 1, = 0 clears them; bits
// written as 0 stay.  The third row is ClearBitMask(ComIrqReg, 0x80).
const IrqCase kIrqCases[] = {
    {ComIrqReg, 0x00, 0xFF, 0x7F}, {ComIrqReg, 0x7F, 0x7F, 0x00}, {ComIrqReg, 0x65, 0x65, 0x00},
    {ComIrqReg, 0x7F, 0x80, 0x7F}, {ComIrqReg, 0x65, 0x01, 0x64}, {ComIrqReg, 0x01, 0xA0, 0x21},
    {DivIrqReg, 0x00, 0x84, 0x04}, {DivIrqReg, 0x04, 0x04, 0x00}, {DivIrqReg, 0x14, 0x80, 0x14},
    {DivIrqReg, 0x14, 0x10, 0x04},
};

// The preparation uses the same write rule that is under test, so the pending state is confirmed
// before the write that counts.
TEST(ChipRegisters, Set1Set2WriteRule) {
  for (const IrqCase &c : kIrqCases) {
    SCOPED_TRACE(testing::Message() << rc522::register_name(c.reg) << " pending " << int(c.pending) << " write "
                                    << int(c.write));
    Host h;
    // Bit 7 is 0, so this clears all seven flags. ComIrqReg needs it because it powers up as 14h,
    // which would mix into the pending value.
    h.w(c.reg, 0x7F);
    // With nothing pending this writes 80h, which sets no flag.
    h.w(c.reg, std::uint8_t(0x80 | c.pending));
    // ASSERT leaves the whole test, not just this row: a wrong starting state would make the
    // result below meaningless.
    ASSERT_EQ(h.r(c.reg), c.pending);
    h.w(c.reg, c.write);
    EXPECT_EQ(h.r(c.reg), c.expect);
  }
}

// Two enable masks, the two sets of request flags raised against them, and whether the IRq status
// bit must follow.
struct IrqPinCase {
  std::uint8_t com_ien, div_ien, com_irq, div_irq;
  bool irq;
};

// Status1Reg.IRq: a request flag that is also enabled; IRqInv plays no part.
TEST(ChipRegisters, Status1IrqNeedsEnabledRequest) {
  // The first row raises every flag but enables only bit 7 of ComIEnReg, which is no request
  // source. The third enables all sources but the one raised, and the fifth enables 10h in
  // DivIEnReg while 04h is raised, so a request must meet its own enable bit.
  const IrqPinCase cases[] = {
      {0x80, 0x00, 0x7F, 0x14, false}, {0x81, 0x00, 0x01, 0x00, true},  {0x7E, 0x00, 0x01, 0x00, false},
      {0x00, 0x04, 0x00, 0x04, true},  {0x00, 0x10, 0x00, 0x04, false}, {0x20, 0x00, 0x20, 0x00, true},
  };
  for (const IrqPinCase &c : cases) {
    Host h;
    // Without this the power-up flags 14h would stay, and the third row, which enables 7Eh, would
    // see IRq set by them.
    h.w(ComIrqReg, 0x7F);
    h.w(ComIEnReg, c.com_ien);
    h.w(DivIEnReg, c.div_ien);
    // Set1 makes this write raise flags; without it the same bits would be cleared.
    h.w(ComIrqReg, std::uint8_t(Set1 | c.com_irq));
    h.w(DivIrqReg, std::uint8_t(Set2 | c.div_irq));
    EXPECT_EQ(bool(h.r(Status1Reg) & IRq), c.irq) << int(c.com_ien) << " " << int(c.com_irq);
  }
}

// Covers order as well as level: 11h, the first byte written, must be the first one read, and each
// read lowers the level by one.
TEST(ChipFifo, LevelOrderAndFlush) {
  Host h;
  for (std::uint8_t b : {0x11, 0x22, 0x33}) h.w(FIFODataReg, b);
  EXPECT_EQ(h.r(FIFOLevelReg), 3);
  EXPECT_EQ(h.r(FIFODataReg), 0x11);
  EXPECT_EQ(h.r(FIFOLevelReg), 2);
  // Two bytes are still queued here, so the level of 0 must come from the flush.
  h.w(FIFOLevelReg, FlushBuffer);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
  // Empty FIFO: reads 00h, level stays 0, no error.
  EXPECT_EQ(h.r(FIFODataReg), 0x00);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
  EXPECT_EQ(h.r(ErrorReg), 0x00);
}

// The 65th byte is the one dropped. The FIFO keeps 0 to 63 in order, so an overflow neither
// overwrites the oldest byte nor shifts the queue.
TEST(ChipFifo, OverflowLosesByteAndSetsBufferOvfl) {
  Host h;
  // Clears the flags first, so that ErrIRq below can only come from the overflow.
  h.w(ComIrqReg, 0x7F);
  for (int i = 0; i < 65; ++i) h.w(FIFODataReg, std::uint8_t(i));
  EXPECT_EQ(h.r(FIFOLevelReg), 64);
  EXPECT_EQ(h.r(ErrorReg), BufferOvfl);
  EXPECT_TRUE(h.r(ComIrqReg) & ErrIRq);
  const std::vector<std::uint8_t> got = h.read_fifo();
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], i);
  // Gives FlushBuffer a byte to drop, so the final level of 0 is its doing.
  h.w(FIFODataReg, 0xAA);
  h.w(FIFOLevelReg, FlushBuffer);  // FlushBuffer also clears BufferOvfl
  EXPECT_EQ(h.r(ErrorReg), 0x00);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
}

// A water level, a fill level and the alert bits expected in Status1Reg. With water level 8, 55
// bytes leave 9 free and raise nothing, while 56 leave 8 free and raise HiAlert; with 32 and 32
// both conditions hold at once.
struct AlertCase {
  std::uint8_t water;
  int level;
  std::uint8_t status1_alerts;  // HiAlert | LoAlert
};

// LoAlert: level <= WaterLevel; HiAlert: 64 - level <= WaterLevel.
const AlertCase kAlerts[] = {
    {8, 0, LoAlert},  {8, 8, LoAlert}, {8, 9, 0},        {8, 55, 0}, {8, 56, HiAlert},
    {8, 64, HiAlert}, {0, 0, LoAlert}, {0, 64, HiAlert}, {0, 1, 0},  {32, 32, LoAlert | HiAlert},
};

TEST(ChipFifo, HiAlertLoAlertFollowWaterLevel) {
  for (const AlertCase &c : kAlerts) {
    SCOPED_TRACE(testing::Message() << "water " << int(c.water) << " level " << c.level);
    Host h;
    h.w(WaterLevelReg, c.water);
    // Comes after the water level is set and before the FIFO is filled, so HiAlertIRq can only
    // stem from the bytes written next.
    h.w(ComIrqReg, 0x7F);
    for (int i = 0; i < c.level; ++i) h.w(FIFODataReg, 0x5A);
    EXPECT_EQ(h.r(Status1Reg) & (HiAlert | LoAlert), c.status1_alerts);
    const std::uint8_t irq = h.r(ComIrqReg);
    // The latched flag can be compared with the live bit because the level only rises in this
    // test: once HiAlert is reached, it still holds at the end.
    EXPECT_EQ(bool(irq & HiAlertIRq), bool(c.status1_alerts & HiAlert));
  }
}

// Runs with the power-up water level of 8, so 56 bytes already raise HiAlert. Clearing the flag
// there and adding one byte shows that it is raised again while the condition lasts. After 20
// reads the live bit is gone but the flag is not.
TEST(ChipFifo, AlertIrqsLatch) {
  Host h;
  for (int i = 0; i < 56; ++i) h.w(FIFODataReg, 0);
  h.w(ComIrqReg, 0x7F);
  h.w(FIFODataReg, 0);  // 57: HiAlert again
  for (int i = 0; i < 20; ++i) h.r(FIFODataReg);
  EXPECT_EQ(h.r(Status1Reg) & HiAlert, 0);
  EXPECT_EQ(h.r(ComIrqReg), HiAlertIRq);  // still latched, LoAlert not reached (level 37)
}

// Bitwise CRC-16/CCITT, data and register LSB first, as a reference
// independent of the model's implementation.
std::uint16_t reference_crc(std::uint16_t preset, const std::vector<std::uint8_t> &data) {
  std::uint16_t crc = preset;
  for (std::uint8_t byte : data)
    for (int i = 0; i < 8; ++i) {
      // The next data bit, lowest first, is combined with the bit about to be shifted out, so it
      // must be taken before the shift.
      const bool bit = ((byte >> i) & 1) ^ (crc & 1);
      crc = std::uint16_t(crc >> 1);
      // 8408h is the CCITT polynomial 1021h with its bits reversed, to match the right shift. From
      // preset 0000h, the byte 01h gives 8408h after its first bit and 1189h after all eight.
      if (bit) crc ^= 0x8408;
    }
  return crc;
}

// Runs one calculation and leaves CalcCRC active, which KeepsRunningOnLaterBytesAndSetsCrcOk
// builds on. No simulated time passes between the start and the reads, so the result must be there
// at once. Empty data is allowed and yields the preset.
std::uint16_t calc_crc(Host &h, const std::vector<std::uint8_t> &data) {
  h.w(DivIrqReg, CRCIRq);  // clear
  // Must come before the FIFO is filled: a CalcCRC still running from an earlier call would take
  // each byte as it is written.
  h.w(CommandReg, Idle);
  h.w(FIFOLevelReg, FlushBuffer);
  for (std::uint8_t b : data) h.w(FIFODataReg, b);
  h.w(CommandReg, CalcCRC);
  EXPECT_TRUE(h.r(DivIrqReg) & CRCIRq);
  EXPECT_TRUE(h.r(Status1Reg) & CRCReady);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);  // the coprocessor consumes the FIFO
  return std::uint16_t(h.r(CRCResultRegM) << 8 | h.r(CRCResultRegL));
}

// Input bytes and the two result bytes, low one first as CRC_A is sent on the air: 50 00 gives 57h
// and CDh, the value CD57h.
struct CrcCase {
  std::vector<std::uint8_t> data;
  std::uint8_t low, high;  // CRCResultReg 22h, 21h
};

// The last row has no data, so its result is the CRC_A preset 6363h itself.
const CrcCase kCrcA[] = {
    {{0x00, 0x00}, 0xA0, 0x1E},
    {{0x12, 0x34}, 0x26, 0xCF},
    {{0x50, 0x00}, 0x57, 0xCD},
    {{0x30, 0x00}, 0x02, 0xA8},
    {{0x30, 0x04}, 0x26, 0xEE},
    {{0xA0, 0x04}, 0x7B, 0xF7},
    {{0x93, 0x70, 0x11, 0x22, 0x33, 0x44, 0x44}, 0x51, 0x9C},
    {{0x00, 0x00, 0x00, 0x00}, 0x00, 0x56},
    {{0x08}, 0xB6, 0xDD},
    {{0x60, 0x04}, 0xD1, 0x3D},
    {{}, 0x63, 0x63},
};

// All rows share one Host, which also shows that each start of CalcCRC loads the preset again.
// Otherwise every row after the first would continue from the previous result.
TEST(ChipCrc, CalcCrcWithCrcAPreset) {
  Host h;
  h.w(ModeReg, 0x3D);
  for (const CrcCase &c : kCrcA) {
    SCOPED_TRACE(testing::Message() << "bytes " << c.data.size() << " first " << (c.data.empty() ? -1 : c.data[0]));
    const std::uint16_t crc = calc_crc(h, c.data);
    EXPECT_EQ(crc & 0xFF, c.low);
    EXPECT_EQ(crc >> 8, c.high);
  }
}

// ModeReg is left at its reset value 3Fh. The second comparison rules out the CRC_A preset, for
// the empty input too, where the result is just the preset.
TEST(ChipCrc, PresetFfffAfterReset) {
  Host h;
  for (const auto &data : std::vector<std::vector<std::uint8_t>>{{0x50, 0x00}, {0x93, 0x20}, {}}) {
    EXPECT_EQ(calc_crc(h, data), reference_crc(0xFFFF, data));
    EXPECT_NE(calc_crc(h, data), reference_crc(0x6363, data));
  }
}

// The four modes differ only in their two lowest bits, which select the preset. The data stays the
// same, so a different result can only come from that choice.
TEST(ChipCrc, PresetsOfModeReg) {
  const std::pair<std::uint8_t, std::uint16_t> presets[] = {
      {0x3C, 0x0000}, {0x3D, 0x6363}, {0x3E, 0xA671}, {0x3F, 0xFFFF}};
  const std::vector<std::uint8_t> data = {0x30, 0x04};
  for (const auto &[mode, preset] : presets) {
    Host h;
    h.w(ModeReg, mode);
    EXPECT_EQ(calc_crc(h, data), reference_crc(preset, data)) << "ModeReg " << int(mode);
  }
}

TEST(ChipCrc, KeepsRunningOnLaterBytesAndSetsCrcOk) {
  Host h;
  h.w(ModeReg, 0x3D);
  // Feeds only the first byte of 50 00; the second follows below without a restart.
  EXPECT_EQ(calc_crc(h, {0x50}), reference_crc(0x6363, {0x50}));
  EXPECT_FALSE(h.r(Status1Reg) & CRCOk);
  // Cleared again so that the next check shows the flag being set by the added byte.
  h.w(DivIrqReg, CRCIRq);
  h.w(FIFODataReg, 0x00);  // CalcCRC still runs: the byte joins the CRC
  EXPECT_TRUE(h.r(DivIrqReg) & CRCIRq);
  EXPECT_EQ(h.r(CRCResultRegL), 0x57);
  EXPECT_EQ(h.r(CRCResultRegM), 0xCD);
  EXPECT_EQ(h.r(CommandReg) & CommandMask, CalcCRC);
  // CRC over data and its own CRC_A is 0000h: CRCOk.
  h.w(FIFODataReg, 0x57);
  // The CRC goes in low byte first, 57h then CDh; only in that order does the remainder reach
  // 0000h.
  h.w(FIFODataReg, 0xCD);
  EXPECT_EQ(h.r(CRCResultRegL), 0x00);
  EXPECT_EQ(h.r(CRCResultRegM), 0x00);
  EXPECT_TRUE(h.r(Status1Reg) & CRCOk);
  h.w(CommandReg, Idle);
  h.w(FIFODataReg, 0x12);  // stopped: the byte stays in the FIFO
  EXPECT_EQ(h.r(FIFOLevelReg), 1);
  EXPECT_EQ(h.r(CRCResultRegL), 0x00);
}

// The timer loads 30 and drops by one per whole tick: 29 after 1.01 ticks, 20 after 10.5, 0 after
// 30.5. Times are given in rising order because every check moves the same Host's clock on.
TEST(ChipTimer, StartNowCountsDownAndExpires) {
  Host h;
  h.bring_up();
  h.w(ComIrqReg, 0x7F);
  h.at(1000).w(ControlReg, TStartNow);
  EXPECT_TRUE(h.r(Status1Reg) & TRunning);
  EXPECT_EQ(h.r(TCounterValRegL), 30);
  const std::pair<double, int> counts[] = {
      {kTickUs * 0.5, 30}, {kTickUs * 1.01, 29}, {kTickUs * 10.5, 20}, {kTickUs * 30.5, 0}};
  for (const auto &[dt, count] : counts) {
    EXPECT_EQ(h.at(1000 + dt).r(TCounterValRegL), count) << dt;
    EXPECT_EQ(h.r(TCounterValRegH), 0);
  }
  // Checked 1 us before and 1 us after the time-out, which pins the expiry to within 2 us.
  EXPECT_FALSE(h.at(1000 + kTimeoutUs - 1).r(ComIrqReg) & TimerIRq);
  EXPECT_TRUE(h.at(1000 + kTimeoutUs + 1).r(ComIrqReg) & TimerIRq);
  EXPECT_FALSE(h.r(Status1Reg) & TRunning);
}

// Five whole ticks have passed at 5.5, so the count stops at 30 - 5 = 25. The read at 50000 us
// shows that it is held and never expires.
TEST(ChipTimer, StopNowHoldsCountAndPreventsTimerIrq) {
  Host h;
  h.bring_up();
  h.w(ComIrqReg, 0x7F);
  h.w(ControlReg, TStartNow);
  h.at(5.5 * kTickUs).w(ControlReg, TStopNow);
  EXPECT_FALSE(h.r(Status1Reg) & TRunning);
  EXPECT_EQ(h.at(50000).r(TCounterValRegL), 25);
  EXPECT_FALSE(h.r(ComIrqReg) & TimerIRq);
}

// By 3.5 periods the timer has expired three times and runs again. The flag is latched, so it is
// cleared before the fourth expiry, which is then seen just after 4 periods.
TEST(ChipTimer, AutoRestartSetsTimerIrqAgain) {
  Host h;
  h.bring_up();
  // The write replaces the whole register, so the other mode bits are given again along with
  // TAutoRestart.
  h.w(TModeReg, 0x8D | TAutoRestart);
  h.w(ControlReg, TStartNow);
  h.at(kTimeoutUs * 3.5);
  EXPECT_TRUE(h.r(ComIrqReg) & TimerIRq);
  EXPECT_TRUE(h.r(Status1Reg) & TRunning);
  h.w(ComIrqReg, TimerIRq);
  EXPECT_FALSE(h.r(ComIrqReg) & TimerIRq);
  EXPECT_TRUE(h.at(kTimeoutUs * 4.01).r(ComIrqReg) & TimerIRq);
}

// Puts the chip into a state that differs from reset in the FIFO, registers, flags and RF field,
// then checks each against its reset value. The internal buffer is the exception: it has to
// survive.
TEST(ChipSoftReset, RestoresResetValuesKeepsInternalBuffer) {
  Host h;
  h.bring_up();
  std::vector<std::uint8_t> stored(25);
  // A0h to B8h are all different, so lost or reordered bytes would show.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = std::uint8_t(0xA0 + i);
  for (std::uint8_t b : stored) h.w(FIFODataReg, b);
  h.w(CommandReg, Mem);  // FIFO -> internal buffer
  ASSERT_EQ(h.r(FIFOLevelReg), 0);
  // Left in the FIFO on purpose: the reset has to empty it, both for the FIFOLevelReg row of kRegs
  // and for the Mem command at the end.
  for (std::uint8_t b : {1, 2, 3}) h.w(FIFODataReg, b);
  h.w(WaterLevelReg, 0x20);
  h.w(Status2Reg, I2CForceHS);
  h.w(ComIrqReg, 0x7F);
  // Drops the events recorded so far, so the single one expected later is the reset switching the
  // antenna drivers off.
  h.field.rf_events.clear();

  h.at(100).w(CommandReg, SoftReset);
  EXPECT_EQ(h.r(CommandReg), 0x20);
  EXPECT_EQ(h.r(ComIrqReg), 0x14);
  for (const RegCase &c : kRegs) EXPECT_EQ(h.r(c.reg), c.reset) << rc522::register_name(c.reg);
  ASSERT_EQ(h.field.rf_events.size(), 1u);
  EXPECT_FALSE(h.field.rf_events[0].on);

  h.w(CommandReg, Mem);  // empty FIFO: internal buffer -> FIFO
  EXPECT_EQ(h.read_fifo(), stored);
}

// The reset puts ModeReg back from 3Dh to 3Fh, and the next CalcCRC must start from that preset,
// not from the one chosen before.
TEST(ChipSoftReset, CrcPresetBackToFfff) {
  Host h;
  h.w(ModeReg, 0x3D);
  h.w(CommandReg, SoftReset);
  EXPECT_EQ(calc_crc(h, {0x50, 0x00}), reference_crc(0xFFFF, {0x50, 0x00}));
}

}  // namespace
}  // namespace sim::test

// Command engine: what each command code does to CommandReg and IdleIRq,
// Mem and Generate RandomID, NoCmdChange, PowerDown, ErrorReg on start.
#include <gtest/gtest.h>

#include <vector>

#include "chip_host.h"

namespace sim::test {
namespace {

using namespace rc;

struct CommandCase {
  std::uint8_t code;
  std::uint8_t command_after;  // CommandReg Command[3:0] right after the write
  bool idle_irq;
};

// Commands that end by themselves set IdleIRq; reserved codes fall back to
// Idle as if they had ended; the host's own Idle sets nothing.
const CommandCase kCommands[] = {
    {Idle, Idle, false},
    {GenerateRandomID, Idle, true},
    {CalcCRC, CalcCRC, false},
    {Receive, Receive, false},
    {Transceive, Transceive, false},
    {MFAuthent, MFAuthent, false},
    {Transmit, Idle, true},  // empty FIFO: nothing to send, done at once
    {0x05, Idle, true},
    {0x06, Idle, true},
    {0x09, Idle, true},
    {0x0A, Idle, true},
    {0x0B, Idle, true},
    {0x0D, Idle, true},
};

TEST(ChipCommands, CommandRegAndIdleIrqPerCode) {
  for (const CommandCase &c : kCommands) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.code));
    Host h;
    h.bring_up();
    h.w(ComIrqReg, 0x7F);
    h.w(CommandReg, c.code);
    EXPECT_EQ(h.r(CommandReg), c.command_after);  // the whole-byte write cleared RcvOff
    EXPECT_EQ(bool(h.r(ComIrqReg) & IdleIRq), c.idle_irq);
  }
}

TEST(ChipCommands, WritingIdleStopsRunningCommandWithoutIdleIrq) {
  Host h;
  h.bring_up();
  h.w(CommandReg, Transceive);
  h.w(ComIrqReg, 0x7F);
  h.w(CommandReg, Idle);
  EXPECT_EQ(h.r(CommandReg), Idle);
  EXPECT_EQ(h.r(ComIrqReg) & IdleIRq, 0);
}

TEST(ChipCommands, NoCmdChangeKeepsRunningCommand) {
  Host h;
  h.w(CommandReg, Transceive);
  h.w(CommandReg, RcvOff | NoCmdChange);
  EXPECT_EQ(h.r(CommandReg), RcvOff | Transceive);
}

TEST(ChipCommands, PowerDownReadsOneDuringWakeUp) {
  Host h;
  h.w(CommandReg, PowerDown | NoCmdChange);
  EXPECT_EQ(h.r(CommandReg), PowerDown);
  h.at(10).w(CommandReg, Idle);  // wake up
  EXPECT_EQ(h.r(CommandReg), PowerDown);
  EXPECT_EQ(h.at(10 + 1024 / 27.12 + 0.1).r(CommandReg), 0x00);
}

TEST(ChipCommands, CommandStartClearsErrorRegIdleDoesNot) {
  Host h;
  for (int i = 0; i < 65; ++i) h.w(FIFODataReg, 0);
  ASSERT_EQ(h.r(ErrorReg), BufferOvfl);
  h.w(CommandReg, Idle);
  EXPECT_EQ(h.r(ErrorReg), BufferOvfl);
  h.w(CommandReg, Transceive);
  EXPECT_EQ(h.r(ErrorReg), 0x00);
}

TEST(ChipCommands, MemStoresAndReadsBack25Bytes) {
  Host h;
  std::vector<std::uint8_t> bytes(25);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7);
  // With fewer than 25 bytes Mem waits for the rest.
  for (std::size_t i = 0; i < 24; ++i) h.w(FIFODataReg, bytes[i]);
  h.w(ComIrqReg, 0x7F);
  h.w(CommandReg, Mem);
  EXPECT_EQ(h.r(CommandReg), Mem);
  h.w(FIFODataReg, bytes[24]);
  EXPECT_EQ(h.r(CommandReg), Idle);
  EXPECT_TRUE(h.r(ComIrqReg) & IdleIRq);
  EXPECT_EQ(h.r(FIFOLevelReg), 0);
  h.w(CommandReg, Mem);
  EXPECT_EQ(h.read_fifo(), bytes);
}

TEST(ChipCommands, GenerateRandomIdReplacesFirstTenBufferBytes) {
  Host h;
  const std::vector<std::uint8_t> zeros(25, 0);
  for (std::uint8_t b : zeros) h.w(FIFODataReg, b);
  h.w(CommandReg, Mem);
  h.w(CommandReg, GenerateRandomID);
  h.w(CommandReg, Mem);
  const std::vector<std::uint8_t> got = h.read_fifo();
  ASSERT_EQ(got.size(), 25u);
  EXPECT_NE(std::vector<std::uint8_t>(got.begin(), got.begin() + 10), std::vector<std::uint8_t>(10, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 10, got.end()), std::vector<std::uint8_t>(15, 0));
}

}  // namespace
}  // namespace sim::test

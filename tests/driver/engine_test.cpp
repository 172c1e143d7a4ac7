// The command engine PcdComMF522 and the CRC coprocessor CalulateCRC, driven
// by scripted register reads so that each test states the exact traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "case_names.h"
#include "fake_bus.h"
#include "rc522.h"

using fake::Access;
using fake::Op;
using fake::R;
using fake::W;

namespace {

// RunEngine presets the bit count with this value, so a test can tell a length the engine never
// stored from a length of 0 that it did store.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;
// Fills the answer buffer before a run. It differs from the FIFO bytes the tests queue, so any
// byte the engine stores shows up.
constexpr std::uint8_t kGuard = 0xCC;

// Scripts the ComIrqReg reads of one engine run: the read of the flag clear, then the poll.
void ScriptPoll(const std::vector<std::uint8_t> &polls) {
  // script() appends, so this one value is used up by the flag clear and the polls start right
  // after it. Once the queue is dry, the register memory answers with the last value written,
  // which is 0x00 after this clear.
  fake::script(ComIrqReg, {0x00});
  fake::script(ComIrqReg, polls);
}

// Scripts the answer collection: FIFOLevelReg is read for the flush, then for the level.
void ScriptAnswer(std::uint8_t level, std::uint8_t last_bits, const std::vector<std::uint8_t> &fifo) {
  // When a run fails, the level is never fetched and stays queued until the next reset().
  fake::script(FIFOLevelReg, {0x00, level});
  // Put in register memory and not scripted, because ControlReg is read twice: for the last bits
  // and again when the timer is stopped. Both reads must see the same value.
  fake::set(ControlReg, last_bits);
  fake::script(FIFODataReg, fifo);
}

int Count(Op op, std::uint8_t reg) {
  const auto a = fake::accesses_of(reg);
  return static_cast<int>(std::count_if(a.begin(), a.end(), [op](const Access &x) { return x.op == op; }));
}

struct Result {
  std::uint8_t status;
  std::uint32_t bits;
  std::array<std::uint8_t, 20> out;  // 18 bytes of answer buffer and two guard bytes
};

// The bytes come by value so that the engine can be given a writable pointer. The length is
// narrowed to 8 bits, so a frame may hold at most 255 bytes.
Result RunEngine(std::uint8_t command, std::vector<std::uint8_t> in) {
  Result r{0, kUntouched, {}};
  r.out.fill(kGuard);
  r.status = PcdComMF522(command, in.data(), static_cast<std::uint8_t>(in.size()), r.out.data(), &r.bits);
  return r;
}

// Steps that end every engine run: TStopNow, then Idle.
void ExpectStopAndIdleAtEnd() {
  const auto &log = fake::log();
  // Keeps the unsigned size() - 3 below from wrapping on a short log. A failed ASSERT leaves only
  // this helper, not the test that called it.
  ASSERT_GE(log.size(), 3u);
  const Access &read = log[log.size() - 3];
  EXPECT_EQ(read.op, Op::Read);
  EXPECT_EQ(read.reg, ControlReg);
  // The stop must be a read-modify-write: with 0x03 read from ControlReg, the write has to be
  // 0x83, keeping the low bits.
  EXPECT_EQ(log[log.size() - 2], W(ControlReg, static_cast<std::uint8_t>(read.value | 0x80)));
  EXPECT_EQ(log.back(), W(CommandReg, PCD_IDLE));
}

// The double keeps its state for the whole process. Without the reset, values left in a queue by
// one test would answer the reads of the next.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

// Comparing the whole log makes a missing, extra or swapped access fail. BitFramingReg is not
// scripted, so its second read returns the 0x80 that the engine has just written. Two FIFO bytes
// with no partial last byte give 2 * 8 = 16 bits.
TEST_F(Engine, TransceiveExactTraffic) {
  ScriptPoll({0x00, 0x30});
  ScriptAnswer(2, 0, {0x04, 0x00});
  const Result r = RunEngine(PCD_TRANSCEIVE, {0x52});
  EXPECT_EQ(r.status, STATUS_OK);
  EXPECT_EQ(r.bits, 16u);
  EXPECT_EQ(r.out[0], 0x04);
  EXPECT_EQ(r.out[1], 0x00);
  EXPECT_EQ(r.out[2], kGuard);
  EXPECT_EQ(fake::log(),
            (std::vector<Access>{
                W(ComIEnReg, 0xF7),     R(ComIrqReg, 0x00),     W(ComIrqReg, 0x00),     W(CommandReg, PCD_IDLE),
                R(FIFOLevelReg, 0x00),  W(FIFOLevelReg, 0x80),  W(FIFODataReg, 0x52),   W(CommandReg, PCD_TRANSCEIVE),
                R(BitFramingReg, 0x00), W(BitFramingReg, 0x80),                              // StartSend
                R(ComIrqReg, 0x00),     R(ComIrqReg, 0x30),                                  // poll
                R(BitFramingReg, 0x80), W(BitFramingReg, 0x00),                              // StartSend off
                R(ErrorReg, 0x00),      R(FIFOLevelReg, 0x02),  R(ControlReg, 0x00),         // collect
                R(FIFODataReg, 0x04),   R(FIFODataReg, 0x00),                                //
                R(ControlReg, 0x00),    W(ControlReg, 0x80),    W(CommandReg, PCD_IDLE)}));  // TStopNow, Idle
}

TEST_F(Engine, FlagClearWritesBackWhatWasReadWithBit7Cleared) {
  // Scripted directly because ScriptPoll fixes the first read at 0x00. The engine must write back
  // 0xB5 & 0x7F = 0x35: with bit 7 set, the chip would set the marked flags instead of clearing
  // them.
  fake::script(ComIrqReg, {0xB5, 0x30});
  ScriptAnswer(1, 0, {0x00});
  RunEngine(PCD_TRANSCEIVE, {0x26});
  EXPECT_EQ(fake::log()[2], W(ComIrqReg, 0x35));
}

TEST_F(Engine, StartsOnAnEmptyFifoWhenNothingIsToBeSent) {
  ScriptPoll({0x30});
  ScriptAnswer(1, 0, {0x00});
  RunEngine(PCD_TRANSCEIVE, {});
  EXPECT_TRUE(fake::fifo_writes().empty());
  // Entries 0 to 4 are the interrupt enable, the flag clear (two), Idle and the read of the level.
  // The flush and the command must then follow each other with no FIFO write between them.
  EXPECT_EQ(fake::log()[5], W(FIFOLevelReg, 0x80));
  EXPECT_EQ(fake::log()[6], W(CommandReg, PCD_TRANSCEIVE));
}

struct WaitCase {
  const char *name;
  std::vector<std::uint8_t> polls;  // ComIrqReg values of the poll, in order
  std::uint8_t status;
  int poll_reads;
  // Kept apart from status, because a run that ends with STATUS_NOTAG still collects the answer.
  bool collected;
};

class Wait : public Engine, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(Wait, EndsOnFlagsOrAfter200Reads) {
  const WaitCase &c = GetParam();
  ScriptPoll(c.polls);
  ScriptAnswer(2, 0, {0x04, 0x00});
  const Result r = RunEngine(PCD_TRANSCEIVE, {0x52});
  EXPECT_EQ(r.status, c.status);
  // One read is taken off for the flag clear, which reads the same register before the poll
  // starts.
  EXPECT_EQ(Count(Op::Read, ComIrqReg) - 1, c.poll_reads);
  // A wait that runs out skips the error check, so ErrorReg must not be read at all after 200
  // polls.
  EXPECT_EQ(Count(Op::Read, ErrorReg), c.poll_reads == 200 ? 0 : 1);
  if (c.collected) {
    EXPECT_EQ(r.bits, 16u);
    EXPECT_EQ(Count(Op::Read, FIFODataReg), 2);
  } else {
    EXPECT_EQ(r.bits, kUntouched);
    EXPECT_EQ(Count(Op::Read, FIFODataReg), 0);
    EXPECT_EQ(Count(Op::Read, FIFOLevelReg), 1);  // the flush only
    EXPECT_EQ(r.out[0], kGuard);
  }
  ExpectStopAndIdleAtEnd();
}

// Builds a poll that stays quiet for a number of reads and then shows the tail: Polls(198, {0x20})
// raises the flag on read 199.
std::vector<std::uint8_t> Polls(int idle, std::vector<std::uint8_t> tail) {
  std::vector<std::uint8_t> v(static_cast<std::size_t>(idle), 0x00);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// For Transceive, RxIRq, IdleIRq or TimerIRq ends the wait. The cases on either side of the limit
// fix its edge: a flag on read 199 counts, while one on read 200 is reported as STATUS_ERR because
// the count is used up by then. The case with 250 quiet values proves that reading stops at 200
// and does not merely follow the script.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wait,
    ::testing::Values(WaitCase{"RxIRqOnFirstRead", {0x20}, STATUS_OK, 1, true},
                      WaitCase{"IdleIRqEndsTheWait", {0x10}, STATUS_OK, 1, true},
                      WaitCase{"OtherFlagsDoNotEndTheWait", {0x40, 0x04, 0x02, 0x08, 0x20}, STATUS_OK, 5, true},
                      WaitCase{"RxIRqOn199thRead", Polls(198, {0x20}), STATUS_OK, 199, true},
                      WaitCase{"RxIRqOn200thReadIsTooLate", Polls(199, {0x20}), STATUS_ERR, 200, false},
                      WaitCase{"TimerIRqOn200thReadIsTooLate", Polls(199, {0x01}), STATUS_ERR, 200, false},
                      WaitCase{"NeverMoreThan200Reads", Polls(250, {}), STATUS_ERR, 200, false},
                      WaitCase{"TimerIRqAloneIsNoTag", {0x01}, STATUS_NOTAG, 1, true},
                      WaitCase{"TimerIRqWithRxIRqIsNoTag", {0x00, 0x21}, STATUS_NOTAG, 2, true}),
    [](const auto &info) { return std::string(info.param.name); });

struct BitsCase {
  std::uint8_t level;
  std::uint8_t last_bits;  // ControlReg as read; only bits 2-0 count
  // Whole bytes give level * 8. With a partial last byte the count is (level - 1) * 8 + last bits.
  std::uint32_t bits;
  // The level limited to 1..18: level 0 still reads one byte, and levels above 18 stop at the
  // buffer size.
  int bytes_read;
};

// GoogleTest calls this to show the parameter. The int casts keep the 8-bit fields from being
// printed as characters.
void PrintTo(const BitsCase &c, std::ostream *os) {
  *os << "level " << int(c.level) << ", ControlReg 0x" << std::hex << int(c.last_bits) << std::dec << ": " << c.bits
      << " bits, " << c.bytes_read << " bytes read";
}

class BitCount : public Engine, public ::testing::WithParamInterface<BitsCase> {};

TEST_P(BitCount, FollowsLevelAndLastBitsAndReadsOneToEighteenBytes) {
  const BitsCase &c = GetParam();
  std::vector<std::uint8_t> fifo;
  // Twenty distinct bytes, two more than the answer buffer holds, so reading past byte 18 would
  // put 0x22 and 0x23 over the guard bytes.
  for (int i = 0; i < 20; ++i) fifo.push_back(static_cast<std::uint8_t>(0x10 + i));
  ScriptPoll({0x30});
  ScriptAnswer(c.level, c.last_bits, fifo);
  const Result r = RunEngine(PCD_TRANSCEIVE, {0x93, 0x20});
  EXPECT_EQ(r.status, STATUS_OK);
  EXPECT_EQ(r.bits, c.bits);
  EXPECT_EQ(Count(Op::Read, FIFODataReg), c.bytes_read);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(r.out[static_cast<std::size_t>(i)], i < c.bytes_read ? 0x10 + i : kGuard) << "byte " << i;
  }
}

// Level 5 with 3 last bits gives 4 * 8 + 3 = 35. Level 0 with 3 last bits gives -8 + 3 = -5, which
// wraps to 0xFFFFFFFB in the unsigned count. Level 19 with 5 last bits reports 18 * 8 + 5 = 149
// bits although only 18 bytes are read. For 0xF8 and 0x13, only the low three bits (0 and 3) enter
// the count.
INSTANTIATE_TEST_SUITE_P(Cases, BitCount,
                         ::testing::Values(BitsCase{2, 0, 16, 2}, BitsCase{1, 4, 4, 1}, BitsCase{5, 3, 35, 5},
                                           BitsCase{0, 0, 0, 1}, BitsCase{0, 3, 0xFFFFFFFBu, 1},
                                           BitsCase{18, 0, 144, 18}, BitsCase{19, 5, 149, 18}, BitsCase{20, 0, 160, 18},
                                           BitsCase{2, 0xF8, 16, 2}, BitsCase{2, 0x13, 11, 2}),
                         ReadableName{});

struct ErrorCase {
  std::uint8_t poll;
  std::uint8_t error;
  std::uint8_t status;
};

void PrintTo(const ErrorCase &c, std::ostream *os) {
  *os << "ComIrqReg 0x" << std::hex << int(c.poll) << ", ErrorReg 0x" << int(c.error) << ": status 0x" << int(c.status)
      << std::dec;
}

class ErrorBits : public Engine, public ::testing::WithParamInterface<ErrorCase> {};

// The mask 0x1B covers bits 0, 1, 3 and 4. CRCErr is bit 2, so an answer with a bad CRC is still
// collected with STATUS_OK.
TEST_P(ErrorBits, OnlyMask0x1BFailsAndAFailureCollectsNothing) {
  const ErrorCase &c = GetParam();
  ScriptPoll({c.poll});
  ScriptAnswer(2, 0, {0x04, 0x00});
  fake::set(ErrorReg, c.error);
  const Result r = RunEngine(PCD_TRANSCEIVE, {0x52});
  EXPECT_EQ(r.status, c.status);
  // STATUS_NOTAG takes the other branch, since its answer is collected just like that of a good
  // run.
  if (c.status == STATUS_ERR) {
    EXPECT_EQ(r.bits, kUntouched);
    EXPECT_EQ(Count(Op::Read, FIFODataReg), 0);
    EXPECT_EQ(r.out[0], kGuard);
  } else {
    EXPECT_EQ(r.bits, 16u);
  }
  ExpectStopAndIdleAtEnd();
}

// 0xE4 sets each bit outside the mask and must pass: 0xE4 & 0x1B = 0.
INSTANTIATE_TEST_SUITE_P(Cases, ErrorBits,
                         ::testing::Values(ErrorCase{0x30, 0x04, STATUS_OK},  // CRCErr
                                           ErrorCase{0x30, 0xE4, STATUS_OK},  // WrErr, TempErr, bit 5, CRCErr
                                           ErrorCase{0x30, 0x01, STATUS_ERR}, ErrorCase{0x30, 0x02, STATUS_ERR},
                                           ErrorCase{0x30, 0x08, STATUS_ERR}, ErrorCase{0x30, 0x10, STATUS_ERR},
                                           ErrorCase{0x01, 0x02, STATUS_ERR},  // error beats no-tag
                                           ErrorCase{0x01, 0x04, STATUS_NOTAG}),
                         ReadableName{});

struct CommandCase {
  const char *name;
  std::uint8_t command;
  std::vector<std::uint8_t> polls;
  // Value expected in ComIEnReg, the first write of the run. It depends on the command: 0x92 for
  // PCD_AUTHENT and 0x80 for codes the engine does not know.
  std::uint8_t ien;
  std::uint8_t status;
  int poll_reads;
};

class OtherCommands : public Engine, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(OtherCommands, NoStartSendNoNoTagNothingCollected) {
  const CommandCase &c = GetParam();
  ScriptPoll(c.polls);
  // A plausible answer is on offer, so a run that collected it by mistake would report 8 + 3 = 11
  // bits and overwrite the guard.
  ScriptAnswer(2, 3, {0x04, 0x00});
  const std::vector<std::uint8_t> in{0x60, 0x07, 1, 2, 3, 4, 5, 6, 0x11, 0x22, 0x33, 0x44};
  const Result r = RunEngine(c.command, in);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(fake::log()[0], W(ComIEnReg, c.ien));
  EXPECT_EQ(fake::fifo_writes(), in);
  EXPECT_EQ(Count(Op::Read, ComIrqReg) - 1, c.poll_reads);
  // BitFramingReg: only the StartSend clear after the poll.
  const auto framing = fake::accesses_of(BitFramingReg);
  // Two accesses are the read and write of one clear. A StartSend would add another pair. The
  // ASSERT also protects the index below.
  ASSERT_EQ(framing.size(), 2u);
  EXPECT_EQ(framing[1], W(BitFramingReg, 0x00));
  EXPECT_EQ(r.bits, kUntouched);
  EXPECT_EQ(Count(Op::Read, FIFODataReg), 0);
  EXPECT_EQ(Count(Op::Read, FIFOLevelReg), 1);
  EXPECT_EQ(r.out[0], kGuard);
  ExpectStopAndIdleAtEnd();
}

// PCD_AUTHENT passes over RxIRq (0x20) and ends on IdleIRq (0x10) or the timer. An unknown code
// ends only on bit 0, so 0x30 and 0x10 are passed over and 0x21 ends the wait. A timer end leaves
// STATUS_OK here, as STATUS_NOTAG belongs to Transceive.
INSTANTIATE_TEST_SUITE_P(
    Cases, OtherCommands,
    ::testing::Values(CommandCase{"AuthentEndsOnIdleIRq", PCD_AUTHENT, {0x00, 0x20, 0x10}, 0x92, STATUS_OK, 3},
                      CommandCase{"AuthentTimerIsNotNoTag", PCD_AUTHENT, {0x01}, 0x92, STATUS_OK, 1},
                      CommandCase{"AuthentRunsOut", PCD_AUTHENT, Polls(200, {}), 0x92, STATUS_ERR, 200},
                      CommandCase{"UnknownCodeWaitsForTimerOnly", 0x07, {0x30, 0x10, 0x21}, 0x80, STATUS_OK, 3},
                      CommandCase{"UnknownCodeRunsOut", 0x04, Polls(0, std::vector<std::uint8_t>(200, 0x30)), 0x80,
                                  STATUS_ERR, 200}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- CalulateCRC ----

class Crc : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

TEST_F(Crc, ExactTrafficAndLowByteFirst) {
  // The first value answers the flag clear, which must drop bit 2 only: 0x14 becomes 0x10. The
  // other two are the poll, which ends when bit 2 appears.
  fake::script(DivIrqReg, {0x14, 0x00, 0x04});
  fake::set(CRCResultRegL, 0x57);
  fake::set(CRCResultRegM, 0xCD);
  std::uint8_t frame[4] = {0x50, 0x00, kGuard, kGuard};
  // The result goes straight behind the two data bytes in the same array, low byte first.
  CalulateCRC(frame, 2, &frame[2]);
  EXPECT_EQ(frame[2], 0x57);
  EXPECT_EQ(frame[3], 0xCD);
  EXPECT_EQ(fake::log(), (std::vector<Access>{R(DivIrqReg, 0x14), W(DivIrqReg, 0x10), W(CommandReg, PCD_IDLE),
                                              R(FIFOLevelReg, 0x00), W(FIFOLevelReg, 0x80), W(FIFODataReg, 0x50),
                                              W(FIFODataReg, 0x00), W(CommandReg, PCD_CALCCRC), R(DivIrqReg, 0x00),
                                              R(DivIrqReg, 0x04), R(CRCResultRegL, 0x57), R(CRCResultRegM, 0xCD)}));
}

struct CrcWaitCase {
  std::vector<std::uint8_t> polls;
  // Reads of the poll alone, without the one made by the flag clear.
  int reads;
};

// back() needs at least one element, so a case must not have an empty poll list.
void PrintTo(const CrcWaitCase &c, std::ostream *os) {
  *os << c.polls.size() << " polls ending 0x" << std::hex << int(c.polls.back()) << std::dec << ": " << c.reads
      << " reads";
}

class CrcWait : public Crc, public ::testing::WithParamInterface<CrcWaitCase> {};

TEST_P(CrcWait, At255ReadsThenTheResultIsReadAnyway) {
  // Used up by the flag clear, so that the list of the case starts with the first poll.
  fake::script(DivIrqReg, {0x00});
  fake::script(DivIrqReg, GetParam().polls);
  fake::set(CRCResultRegL, 0x12);
  fake::set(CRCResultRegM, 0x34);
  std::uint8_t data[3] = {0x30, kGuard, kGuard};
  CalulateCRC(data, 1, &data[1]);
  EXPECT_EQ(Count(Op::Read, DivIrqReg) - 1, GetParam().reads);
  EXPECT_EQ(data[1], 0x12);
  EXPECT_EQ(data[2], 0x34);
  EXPECT_EQ(fake::log().back(), R(CRCResultRegM, 0x34));  // nothing written after the result
}

// 0xFB is every bit except bit 2, so no other flag may end the wait. The flag on read 255 falls on
// the last read allowed. With 300 values that never show it, reading stops at 255 and the result
// registers are fetched all the same.
INSTANTIATE_TEST_SUITE_P(Cases, CrcWait,
                         ::testing::Values(CrcWaitCase{{0x04}, 1}, CrcWaitCase{{0xFB, 0xFB, 0x04}, 3},
                                           CrcWaitCase{Polls(254, {0x04}), 255},
                                           CrcWaitCase{std::vector<std::uint8_t>(300, 0xFB), 255}),
                         ReadableName{});

}  // namespace

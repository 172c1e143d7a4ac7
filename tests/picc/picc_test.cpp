// The card protocol over the driver's bus double: the register traffic of
// the chip set-up and of an idle WUPA, the timer-waited Transceive, and the
// anticollision tree over a small model of cards in the field.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "case_names.h"
#include "fake_bus.h"
#include "picc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using fake::R;
using fake::W;

// Cards in the field as the anticollision sees them: every card awake after
// WUPA answers the bits of its UID CLn (and BCC) after the prefix sent;
// where the answering cards differ the reader sees a collision.
struct FieldCard {
  Bytes uid;
  std::uint8_t sak = 0x08;
  Bytes atqa = {0x04, 0x00};
  bool bad_bcc = false;
  int level = -1;  // cascade level it waits at; -1 asleep

  int levels() const { return uid.size() == 4 ? 1 : uid.size() == 7 ? 2 : 3; }
  Bytes cl(int l) const {  // UID CLn and BCC
    Bytes b;
    if (l < levels() - 1) {
      b = {picc::CascadeTag, uid[3 * l], uid[3 * l + 1], uid[3 * l + 2]};
    } else {
      b.assign(uid.end() - 4, uid.end());
    }
    b.push_back(static_cast<std::uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3] ^ (bad_bcc ? 0xFF : 0)));
    return b;
  }
};

bool bit(const Bytes &b, unsigned i) { return (b[i / 8] >> (i % 8)) & 1; }

fake::Answer sak_answer(std::uint8_t sak) {
  const std::uint16_t crc = picc::crc_a(std::span(&sak, 1));
  return {{sak, static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)}};
}

struct Field {
  std::vector<FieldCard> cards;

  fake::Answer operator()(const fake::Frame &f) {
    const Bytes &b = f.bytes;
    if (b.size() == 1 && f.tx_last_bits == 7) return wake();
    if (b.size() >= 2 && (b[0] == 0x93 || b[0] == 0x95 || b[0] == 0x97)) {
      const int level = (b[0] - 0x93) / 2;
      if (b[1] == 0x70) return select(level, b);
      return anticollision(level, b);
    }
    return fake::NoAnswer();  // HLTA and anything else
  }

  fake::Answer wake() {
    if (cards.empty()) return fake::NoAnswer();
    fake::Answer a{cards[0].atqa};
    for (auto &c : cards) {
      c.level = 0;
      if (c.atqa != cards[0].atqa) a.error = 0x08;  // CollErr
    }
    return a;
  }

  fake::Answer anticollision(int level, const Bytes &b) {
    const unsigned k = ((b[1] >> 4) - 2) * 8 + (b[1] & 0x0F);
    std::vector<Bytes> answering;
    for (const auto &c : cards) {
      if (c.level != level) continue;
      const Bytes cl = c.cl(level);
      bool match = true;
      for (unsigned i = 0; i < k && match; ++i) match = bit(cl, i) == bit(Bytes(b.begin() + 2, b.end()), i);
      if (match) answering.push_back(cl);
    }
    if (answering.empty()) return fake::NoAnswer();
    // Bits k..39 stored from bit k % 8 of FIFO byte 0 (RxAlign).
    const unsigned align = (fake::get(BitFramingReg) >> 4) & 7;
    EXPECT_EQ(align, k % 8);
    Bytes fifo(5 - k / 8, 0);
    int collided = -1;
    for (unsigned i = k; i < 40; ++i) {
      bool v = bit(answering[0], i);
      for (const auto &a : answering)
        if (bit(a, i) != v && collided < 0) collided = static_cast<int>(i);
      if (collided == static_cast<int>(i)) v = true;
      const unsigned at = i - (k / 8) * 8;
      if (v) fifo[at / 8] = static_cast<std::uint8_t>(fifo[at / 8] | (1u << (at % 8)));
    }
    fake::Answer a{fifo};
    if (collided >= 0) {
      a.error = 0x08;
      const unsigned pos = static_cast<unsigned>(collided) - (k / 8) * 8 + 1;
      fake::set(CollReg, static_cast<std::uint8_t>(pos <= 32 ? (pos & 0x1F) : 0x20));
    }
    return a;
  }

  fake::Answer select(int level, const Bytes &b) {
    EXPECT_EQ(b.size(), 9u);
    const std::uint16_t crc = picc::crc_a(std::span(b.data(), 7));
    EXPECT_EQ(b[7], crc & 0xFF);
    EXPECT_EQ(b[8], crc >> 8);
    // Every card whose UID CLn matches goes on (7-byte twins share CL1).
    fake::Answer answer = fake::NoAnswer();
    for (auto &c : cards) {
      if (c.level != level || !std::equal(b.begin() + 2, b.begin() + 7, c.cl(level).begin())) continue;
      const bool more = level + 1 < c.levels();
      c.level = more ? level + 1 : -1;
      answer = sak_answer(more ? picc::SakCascade : c.sak);
    }
    return answer;
  }
};

class PiccTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::chip([this](const fake::Frame &f) { return field(f); });
    pcd.set_timeout(picc::ActivationTimeoutUs);
    fake::clear_log();
  }
  std::vector<fake::Access> register_log() const {
    std::vector<fake::Access> out;
    for (const auto &a : fake::log())
      if (a.op != fake::Op::Sleep) out.push_back(a);
    return out;
  }
  Field field;
  picc::Pcd pcd;
};

TEST_F(PiccTest, IdleWupaIsSevenRegisterAccessesThenFiveRestartingTheTransceive) {
  picc::Card cards[4];
  const picc::ScanResult r = pcd.scan(cards);
  EXPECT_FALSE(r.answered);
  EXPECT_FALSE(r.chip_fault);
  EXPECT_EQ(r.found, 0u);
  const std::vector<fake::Access> first = {
      W(CommandReg, PCD_IDLE),       W(FIFOLevelReg, 0x80),  W(FIFODataReg, PICC_REQALL), W(ComIrqReg, 0x7F),
      W(CommandReg, PCD_TRANSCEIVE), W(BitFramingReg, 0x87), R(ComIrqReg, 0x01)};
  EXPECT_EQ(register_log(), first);
  // After a time-out the chip is still in Transceive and the FIFO empty:
  // the next idle WUPA writes Transceive over it first, before the frame,
  // and neither goes to Idle nor flushes (5 accesses, the figure an idle
  // poll costs from then on).
  for (int poll = 0; poll < 2; ++poll) {
    fake::clear_log();
    pcd.scan(cards);
    const std::vector<fake::Access> next = {W(CommandReg, PCD_TRANSCEIVE), W(FIFODataReg, PICC_REQALL),
                                            W(ComIrqReg, 0x7F), W(BitFramingReg, 0x87), R(ComIrqReg, 0x01)};
    EXPECT_EQ(register_log(), next) << "poll " << poll;
  }
  EXPECT_TRUE(pcd.restarts_transceive());
  // After an answer it flushes again.
  field.cards = {{{0x0A, 0x1B, 0x00, 0xFF}}};
  fake::clear_log();
  ASSERT_EQ(pcd.scan(cards).found, 1u);
  std::size_t flushes = 0;
  for (const auto &a : fake::accesses_of(FIFOLevelReg)) flushes += a == W(FIFOLevelReg, 0x80);
  EXPECT_EQ(flushes, 3u);  // ANTICOLL, SELECT and HLTA follow an answer; the WUPA a time-out
}

// After an answer, or after something else drove the chip, the exchange
// starts from Idle with the FIFO flushed again.
TEST_F(PiccTest, IdleAndFlushComeBackAfterAnAnswerOrAForgottenState) {
  picc::Card cards[2];
  pcd.scan(cards);  // times out: the next one may restart
  pcd.forget_timeout();
  fake::clear_log();
  pcd.scan(cards);
  const auto log = register_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], W(TReloadRegH, 0x00));     // the timer written again ...
  EXPECT_EQ(log[2], W(CommandReg, PCD_IDLE));  // ... then Idle and the flush
  EXPECT_EQ(log[3], W(FIFOLevelReg, 0x80));
  field.cards = {{{0x0A, 0x1B, 0x00, 0xFF}}};
  ASSERT_EQ(pcd.scan_leaving_last(cards).found, 1u);  // ends with the SAK's answer
  pcd.send_halt();                                    // not waited on: not known to have timed out
  field.cards.clear();
  fake::clear_log();
  pcd.scan(cards);
  EXPECT_EQ(register_log().front(), W(CommandReg, PCD_IDLE));
}

// A chip that took Transceive written over the timed-out one for no new
// command sends nothing, so its timer does not start and ComIrqReg shows no
// flag: the exchange is made again from Idle, and from then on every
// exchange starts from Idle.  A chip that shows no flag either way has
// stopped working: that is reported, and restarting stays in use.  Once a
// restart has worked, a flagless exchange is the chip's fault at once.
struct RestartCase {
  const char *name;
  bool proven;         // a restarted exchange worked before
  int flagless_looks;  // looks that read 00h after the restart
  bool fault;
  bool restarts;
  std::size_t commands;  // CommandReg writes of the faulty scan
};
class Restart : public PiccTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(Restart, IsGivenUpOnlyWhenIdleFirstWorks) {
  picc::Card cards[2];
  pcd.scan(cards);                         // a time-out
  if (GetParam().proven) pcd.scan(cards);  // restarted, and timed out
  fake::script_repeat(ComIrqReg, 0x00, GetParam().flagless_looks);
  fake::clear_log();
  const picc::ScanResult r = pcd.scan(cards);
  EXPECT_EQ(r.chip_fault, GetParam().fault);
  EXPECT_EQ(pcd.restarts_transceive(), GetParam().restarts);
  const auto commands = fake::accesses_of(CommandReg);
  ASSERT_EQ(commands.size(), GetParam().commands);
  EXPECT_EQ(commands[0], W(CommandReg, PCD_TRANSCEIVE));  // the restart
  EXPECT_EQ(commands[1], W(CommandReg, PCD_IDLE));        // cancelled after the fault
  if (commands.size() > 3) {                              // 4 or 5 (the second try failed too, then Idle)
    EXPECT_EQ(commands[2], W(CommandReg, PCD_IDLE));      // once more from Idle
    EXPECT_EQ(commands[3], W(CommandReg, PCD_TRANSCEIVE));
  }
  pcd.scan(cards);  // the chip works again: a time-out
  fake::clear_log();
  pcd.scan(cards);
  const auto log = register_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), GetParam().restarts ? W(CommandReg, PCD_TRANSCEIVE) : W(CommandReg, PCD_IDLE));
}

INSTANTIATE_TEST_SUITE_P(Table, Restart,
                         testing::Values(RestartCase{"ChipThatDoesNotRestart", false, 9, false, false, 4},
                                         RestartCase{"ChipThatStopped", false, 18, true, true, 5},
                                         RestartCase{"ChipThatStoppedAfterRestartsWorked", true, 9, true, true, 2}),
                         ReadableName());

// Registers read along go in one read with the first look at ComIrqReg,
// ComIrqReg first, and only once.
struct ReadLog final : picc::WriteGroup {
  std::vector<std::vector<std::uint8_t>> reads;
  void hold() override {}
  void send() override {}
  void read_many(std::span<const std::uint8_t> regs, std::span<std::uint8_t> values) override {
    reads.emplace_back(regs.begin(), regs.end());
    WriteGroup::read_many(regs, values);
  }
};

TEST_F(PiccTest, RegistersReadAlongGoWithTheFirstLookOnce) {
  ReadLog group;
  pcd.set_write_group(&group);
  fake::set(VersionReg, 0x92);
  fake::set(TModeReg, 0x8D);
  const std::uint8_t regs[2] = {VersionReg, TModeReg};
  std::uint8_t values[2] = {};
  pcd.read_along(regs, values);
  EXPECT_FALSE(pcd.read_along_done());
  picc::Card cards[2];
  pcd.scan(cards);
  ASSERT_TRUE(pcd.read_along_done());
  ASSERT_EQ(group.reads.size(), 1u);
  EXPECT_EQ(group.reads[0], (std::vector<std::uint8_t>{ComIrqReg, VersionReg, TModeReg}));
  EXPECT_EQ(values[0], 0x92);
  EXPECT_EQ(values[1], 0x8D);
  pcd.scan(cards);
  EXPECT_EQ(group.reads.size(), 1u) << "read along once only";
  pcd.read_along(regs, values);
  pcd.cancel_read_along();
  pcd.scan(cards);
  EXPECT_EQ(group.reads.size(), 1u) << "cancelled";
  EXPECT_FALSE(pcd.read_along_done());
  pcd.set_write_group(nullptr);
}

// The writes of an exchange are held and sent as one group before the wait;
// the read of ComIrqReg comes after the group is sent.
struct GroupLog final : picc::WriteGroup {
  std::vector<std::pair<char, std::size_t>> events;  // 'h' hold / 's' send, with the log length then
  void hold() override { events.push_back({'h', fake::log().size()}); }
  void send() override { events.push_back({'s', fake::log().size()}); }
};

TEST_F(PiccTest, WritesOfAnExchangeAreOneGroupBeforeTheWait) {
  GroupLog group;
  pcd.set_write_group(&group);
  picc::Card cards[2];
  pcd.scan(cards);
  ASSERT_EQ(group.events.size(), 2u);
  EXPECT_EQ(group.events[0], (std::pair<char, std::size_t>{'h', 0}));
  EXPECT_EQ(group.events[1].first, 's');
  const auto log = register_log();
  ASSERT_EQ(group.events[1].second, 6u);  // the six writes (the flush of a first exchange included) ...
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(log[i].op, fake::Op::Write) << i;
  EXPECT_EQ(log[6], R(ComIrqReg, 0x01));  // ... then the look
  pcd.set_write_group(nullptr);
}

TEST_F(PiccTest, ScanLeavingLastHaltsOnlyBeforeAnotherRoundAndSendHaltDoesNotWait) {
  const Bytes halt = {0x50, 0x00, 0x57, 0xCD};
  const auto halts = [&] {
    std::size_t n = 0;
    for (const auto &f : fake::frames()) n += f.bytes == halt;
    return n;
  };
  field.cards = {{{0x10, 0x22, 0x33, 0x44}}, {{0x11, 0x22, 0x33, 0x44}}};
  picc::Card cards[4];
  ASSERT_EQ(pcd.scan_leaving_last(cards).found, 2u);  // the second round needs the first card halted
  EXPECT_EQ(halts(), 1u);
  fake::clear_log();
  pcd.send_halt();
  EXPECT_EQ(halts(), 2u);
  EXPECT_EQ(fake::frames().back().bytes, halt);
  EXPECT_TRUE(fake::accesses_of(ComIrqReg).empty());  // neither cleared nor looked at
  for (const auto &a : register_log()) EXPECT_EQ(a.op, fake::Op::Write) << a;
}

TEST_F(PiccTest, SelectAndHaltCarryTheirCrcWithoutTheChipsCoprocessor) {
  field.cards = {{{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}};
  picc::Card cards[2];
  ASSERT_EQ(pcd.scan(cards).found, 1u);  // Field::select checks the CRC_A of each SELECT
  EXPECT_TRUE(fake::accesses_of(CRCResultRegL).empty());
  EXPECT_TRUE(fake::accesses_of(CRCResultRegM).empty());
  EXPECT_TRUE(fake::accesses_of(DivIrqReg).empty());
  for (const auto &a : fake::accesses_of(CommandReg)) EXPECT_NE(a.value, PCD_CALCCRC) << a;
}

// A chip that does not behave like a configured one, as the WUPA of a scan
// sees it in ComIrqReg: every look reads the same value.
struct FaultCase {
  const char *name;
  std::uint8_t irq;
  bool fault;
  std::size_t looks;
};

class ChipFault : public PiccTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ChipFault, IsReportedByTheScanAfterBoundedLooks) {
  fake::chip(nullptr);
  fake::script_repeat(ComIrqReg, GetParam().irq, 20);
  picc::Card cards[2];
  const picc::ScanResult r = pcd.scan(cards);
  EXPECT_EQ(r.chip_fault, GetParam().fault);
  EXPECT_EQ(r.found, 0u);
  if (GetParam().fault) {
    EXPECT_FALSE(r.answered);
    EXPECT_EQ(r.irq, GetParam().irq);
  }
  EXPECT_EQ(fake::accesses_of(ComIrqReg).size(), 1u + GetParam().looks);  // the clear, the looks
}

const FaultCase kFaultCases[] = {
    {"TimedOutIsHealthy", 0x45, false, 1},          // TxIRq LoAlertIRq TimerIRq
    {"AnswerIsHealthy", 0x64, false, 1},            // TxIRq RxIRq LoAlertIRq
    {"DamagedAnswerWithoutRxIRq", 0x42, false, 9},  // ErrIRq: read, no fault
    {"NoFlagAtAll", 0x00, true, 9},                 // reads 00h, or timer stopped
    {"PowerOnResetValue", 0x14, true, 9},           // IdleIRq HiAlertIRq, no timer
    {"AllOnes", 0xFF, true, 1},                     // bit 7 reads 0 on a chip
    {"BitSevenWithTimer", 0x81, true, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, ChipFault, testing::ValuesIn(kFaultCases), ReadableName());

TEST_F(PiccTest, SevenByteUidGoesThroughTwoCascadeLevelsAndIsHalted) {
  field.cards = {{{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0x08, {0x44, 0x00}}};
  picc::Card cards[2];
  const picc::ScanResult r = pcd.scan(cards);
  ASSERT_EQ(r.found, 1u);
  EXPECT_EQ(Bytes(cards[0].uid_bytes().begin(), cards[0].uid_bytes().end()), field.cards[0].uid);
  EXPECT_EQ(cards[0].sak, 0x08);
  EXPECT_EQ(cards[0].atqa[0], 0x44);
  const std::uint8_t bcc1 = 0x88 ^ 0x04 ^ 0x11 ^ 0x22, bcc2 = 0x33 ^ 0x44 ^ 0x55 ^ 0x66;
  std::vector<Bytes> sent;
  for (const auto &f : fake::frames())
    sent.push_back(Bytes(f.bytes.begin(), f.bytes.end() - (f.bytes.size() == 9 ? 2 : 0)));
  const std::vector<Bytes> expected = {{0x52},
                                       {0x93, 0x20},
                                       {0x93, 0x70, 0x88, 0x04, 0x11, 0x22, bcc1},
                                       {0x95, 0x20},
                                       {0x95, 0x70, 0x33, 0x44, 0x55, 0x66, bcc2},
                                       {0x50, 0x00, 0x57, 0xCD}};
  EXPECT_EQ(sent, expected);
}

struct FieldCase {
  const char *name;
  std::vector<Bytes> uids;
};

class FieldTable : public PiccTest, public testing::WithParamInterface<FieldCase> {};

TEST_P(FieldTable, EveryCardIsFoundSelectedAndHalted) {
  for (const Bytes &uid : GetParam().uids) field.cards.push_back({uid});
  picc::Card cards[8];
  const picc::ScanResult r = pcd.scan(cards);
  EXPECT_EQ(r.errors, 0u);
  ASSERT_EQ(r.found, GetParam().uids.size());
  std::set<Bytes> found, expected(GetParam().uids.begin(), GetParam().uids.end());
  for (std::size_t i = 0; i < r.found; ++i)
    found.insert(Bytes(cards[i].uid_bytes().begin(), cards[i].uid_bytes().end()));
  EXPECT_EQ(found, expected);
  std::size_t halts = 0;
  for (const auto &f : fake::frames()) halts += f.bytes == Bytes{0x50, 0x00, 0x57, 0xCD};
  EXPECT_EQ(halts, r.found);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FieldTable,
    testing::Values(
        FieldCase{"One4Byte", {{0x0A, 0x1B, 0x00, 0xFF}}}, FieldCase{"One10Byte", {{0x04, 1, 2, 3, 4, 5, 6, 7, 8, 9}}},
        FieldCase{"TwoDifferInFirstBit", {{0x10, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}}},
        FieldCase{"TwoDifferInLastBit", {{0x10, 0x22, 0x33, 0x44}, {0x10, 0x22, 0x33, 0xC4}}},
        FieldCase{"ThreeCards", {{0x10, 0x22, 0x33, 0x44}, {0x10, 0x2A, 0x33, 0x44}, {0x90, 0x22, 0x33, 0x44}}},
        FieldCase{"SevenByteTwinsDifferAtLevelTwo",
                  {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67}}},
        FieldCase{"FourAndSevenByte", {{0x0A, 0x1B, 0x00, 0xFF}, {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}}),
    ReadableName());

TEST_F(PiccTest, WrongBccIsAnErrorAndNoSelectIsSent) {
  field.cards = {{{0x0A, 0x1B, 0x00, 0xFF}}};
  field.cards[0].bad_bcc = true;
  picc::Card cards[2];
  const picc::ScanResult r = pcd.scan(cards);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.found, 0u);
  EXPECT_EQ(r.errors, 1u);
  for (const auto &f : fake::frames()) EXPECT_FALSE(f.bytes.size() > 1 && f.bytes[1] == 0x70) << f;
}

TEST_F(PiccTest, InitResetsAndSetsTimerAskCrcGainAndAntenna) {
  picc::Pcd fresh;
  fake::chip(nullptr);
  fake::set(TxControlReg, 0x80);
  fake::script(CommandReg, {0x20});
  ASSERT_TRUE(fresh.init(3));
  const std::vector<fake::Access> expected = {W(CommandReg, 0x0F),    R(CommandReg, 0x20),  W(TModeReg, 0x80),
                                              W(TPrescalerReg, 0xA9), W(TReloadRegH, 0x00), W(TReloadRegL, 39),
                                              W(TxASKReg, 0x40),      W(ModeReg, 0x3D),     W(RFCfgReg, 0x38),
                                              R(TxControlReg, 0x80),  W(TxControlReg, 0x83)};
  EXPECT_EQ(register_log(), expected);
}

TEST_F(PiccTest, InitGivesUpOnAChipThatStaysInReset) {
  picc::Pcd fresh;
  fake::chip(nullptr);
  fake::script_repeat(CommandReg, 0x3F, 20);  // oscillator not running
  EXPECT_FALSE(fresh.init());
  EXPECT_EQ(fake::accesses_of(CommandReg).size(), 11u);  // the reset and ten looks
  EXPECT_EQ(register_log().size(), 11u);                 // nothing else written
}

TEST_F(PiccTest, TimerIsRewrittenOnlyWhenTheTimeoutChanges) {
  pcd.set_timeout(picc::ActivationTimeoutUs);
  EXPECT_TRUE(register_log().empty());
  pcd.set_timeout(picc::MemoryTimeoutUs);
  EXPECT_EQ(register_log(), (std::vector<fake::Access>{W(TReloadRegH, 0x00), W(TReloadRegL, 199)}));
}

TEST_F(PiccTest, AnswerStillArrivingAfterTheTimeoutIsWaitedFor) {
  fake::chip([](const fake::Frame &) { return fake::Answer{{0x04, 0x00}}; });
  fake::script(ComIrqReg, {0x40});  // sent, answer not complete yet
  std::uint8_t atqa[2] = {};
  EXPECT_EQ(pcd.request(PICC_REQALL, atqa), picc::Result::ok);
  EXPECT_EQ(atqa[0], 0x04);
  EXPECT_EQ(fake::accesses_of(ComIrqReg).size(), 3u);  // the clear, two looks
}

TEST_F(PiccTest, ChipThatNeverFinishesIsAnErrorAfterBoundedLooks) {
  fake::chip([](const fake::Frame &) { return fake::Answer{{}, 0, 0x00}; });
  std::uint8_t atqa[2] = {};
  EXPECT_EQ(pcd.request(PICC_REQALL, atqa), picc::Result::error);
  EXPECT_EQ(fake::accesses_of(ComIrqReg).size(), 1u + 9u);
}

TEST_F(PiccTest, HaltIsOkOnlyWithoutAnAnswer) {
  EXPECT_EQ(pcd.halt(), picc::Result::ok);
  ASSERT_FALSE(fake::frames().empty());
  EXPECT_EQ(fake::frames().back().bytes, (Bytes{0x50, 0x00, 0x57, 0xCD}));
  fake::chip([](const fake::Frame &) { return fake::Ack(0x04); });
  EXPECT_EQ(pcd.halt(), picc::Result::error);
}

struct CrcCase {
  Bytes data;
  std::uint16_t crc;
};

TEST(CrcA, MatchesTheStandardsValues) {
  const CrcCase cases[] = {{{0x00, 0x00}, 0x1EA0}, {{0x12, 0x34}, 0xCF26},
                           {{0x50, 0x00}, 0xCD57}, {{0x93, 0x70, 0x11, 0x22, 0x33, 0x44, 0x44}, 0x9C51},
                           {{0x08}, 0xDDB6},       {{}, 0x6363}};
  for (const auto &c : cases) EXPECT_EQ(picc::crc_a(c.data), c.crc) << testing::PrintToString(c.data);
}

struct TypeCase {
  std::uint8_t atqa0, sak;
  picc::CardType type;
  std::size_t uid_size;
};

TEST(CardType, FromAtqaAndSak) {
  using T = picc::CardType;
  const TypeCase cases[] = {{0x04, 0x08, T::mifare_classic_1k, 4},
                            {0x44, 0x08, T::mifare_classic_1k, 7},
                            {0x02, 0x18, T::mifare_classic_4k, 4},
                            {0x42, 0x18, T::mifare_classic_4k, 7},
                            {0x04, 0x09, T::mifare_classic_mini, 4},
                            {0x44, 0x00, T::ultralight_ntag, 7},
                            {0x84, 0x20, T::iso14443_4, 10},
                            {0x44, 0x28, T::iso14443_4, 7},
                            {0x04, 0x04, T::unknown, 4},
                            {0xC4, 0x11, T::unknown, 0}};
  for (const auto &c : cases) {
    const std::uint8_t atqa[2] = {c.atqa0, 0x00};
    EXPECT_EQ(picc::card_type(atqa, c.sak), c.type) << "SAK " << int(c.sak);
    EXPECT_EQ(picc::atqa_uid_size(atqa), c.uid_size) << "ATQA " << int(c.atqa0);
  }
}

}  // namespace

// ---- The set-up after a reset and its check ----

TEST_F(PiccTest, ConfigureWritesTheSetUpWithoutAReset) {
  fake::set(TxControlReg, 0x80);
  pcd.configure(3);
  const std::vector<fake::Access> expected = {W(TModeReg, 0x80),  W(TPrescalerReg, 0xA9), W(TReloadRegH, 0x00),
                                              W(TReloadRegL, 39), W(TxASKReg, 0x40),      W(ModeReg, 0x3D),
                                              W(RFCfgReg, 0x38),  R(TxControlReg, 0x80),  W(TxControlReg, 0x83)};
  EXPECT_EQ(register_log(), expected);  // the timer reloaded although the same time-out was loaded
}

TEST_F(PiccTest, ConfigureWithoutAValidGainLeavesRFCfgRegAlone) {
  for (int gain : {-1, 8}) {
    fake::set(RFCfgReg, 0x48);
    fake::clear_log();
    pcd.configure(gain);
    EXPECT_TRUE(fake::accesses_of(RFCfgReg).empty()) << gain;
    fake::clear_log();
    EXPECT_EQ(pcd.verify(), std::nullopt) << gain;
    EXPECT_TRUE(fake::accesses_of(RFCfgReg).empty()) << gain;  // and does not check it
  }
}

TEST_F(PiccTest, SoftResetLooksUntilPowerDownClears) {
  fake::script(CommandReg, {0x30, 0x30, 0x20});
  EXPECT_TRUE(pcd.soft_reset());
  const std::vector<fake::Access> expected = {W(CommandReg, 0x0F), R(CommandReg, 0x30), R(CommandReg, 0x30),
                                              R(CommandReg, 0x20)};
  EXPECT_EQ(register_log(), expected);
}

TEST_F(PiccTest, SoftResetGivesUpAfterTenLooks) {
  fake::script_repeat(CommandReg, 0x30, 20);
  EXPECT_FALSE(pcd.soft_reset());
  EXPECT_EQ(fake::accesses_of(CommandReg).size(), 11u);
  EXPECT_EQ(register_log().size(), 11u);
}

namespace {  // with case_names.h's PrintTo, which prints the name
struct VerifyCase {
  const char *name;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> set;  // registers changed after configure
  std::optional<picc::Mismatch> first;
};
}  // namespace

class PiccVerify : public PiccTest, public testing::WithParamInterface<VerifyCase> {};

TEST_P(PiccVerify, ReportsTheFirstRegisterThatDiffersFromConfigure) {
  fake::set(TxControlReg, 0x80);
  pcd.configure(5);
  for (const auto &[reg, value] : GetParam().set) fake::set(reg, value);
  EXPECT_EQ(pcd.verify(), GetParam().first);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PiccVerify,
    testing::Values(
        VerifyCase{"AsConfigured", {}, std::nullopt},
        VerifyCase{"TimerModeLost", {{TModeReg, 0x00}}, picc::Mismatch{TModeReg, "TModeReg", 0x80, 0x00, 0xFF}},
        VerifyCase{"PrescalerChanged",
                   {{TPrescalerReg, 0xA8}},
                   picc::Mismatch{TPrescalerReg, "TPrescalerReg", 0xA9, 0xA8, 0xFF}},
        VerifyCase{"AskOff", {{TxASKReg, 0x00}}, picc::Mismatch{TxASKReg, "TxASKReg", 0x40, 0x00, 0xFF}},
        VerifyCase{"CrcPresetBack", {{ModeReg, 0x3F}}, picc::Mismatch{ModeReg, "ModeReg", 0x3D, 0x3F, 0xFF}},
        VerifyCase{"GainBackToReset", {{RFCfgReg, 0x48}}, picc::Mismatch{RFCfgReg, "RFCfgReg", 0x50, 0x48, 0x70}},
        VerifyCase{"ReservedGainBitsIgnored", {{RFCfgReg, 0x5F}}, std::nullopt},
        VerifyCase{"OneAntennaDriverOff",
                   {{TxControlReg, 0x81}},
                   picc::Mismatch{TxControlReg, "TxControlReg", 0x03, 0x81, 0x03}},
        VerifyCase{"OtherTxControlBitsIgnored", {{TxControlReg, 0x03}}, std::nullopt},
        VerifyCase{"FirstOfTwoIsReported",
                   {{TxControlReg, 0x00}, {TxASKReg, 0x00}},
                   picc::Mismatch{TxASKReg, "TxASKReg", 0x40, 0x00, 0xFF}}),
    ReadableName());

TEST_F(PiccTest, Crypto1IsClearedAndAStuckUnitReported) {
  EXPECT_TRUE(pcd.crypto1_off());
  EXPECT_EQ(register_log(), (std::vector<fake::Access>{R(Status2Reg, 0x00)}));  // off: one look, no write

  fake::clear_log();
  fake::set(Status2Reg, 0x09);
  EXPECT_TRUE(pcd.crypto1_off());
  EXPECT_EQ(fake::get(Status2Reg), 0x01);  // only MFCrypto1On cleared

  fake::script(Status2Reg, {0x08, 0x08, 0x08});  // the write does not take
  EXPECT_FALSE(pcd.crypto1_off());
}

// ---- Text ----

TEST(PiccText, UidIsLowerCaseHexAndAtqaFourDigitsLowByteFirst) {
  const std::uint8_t uid[] = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0x80};
  EXPECT_EQ(picc::uid_hex(uid), "04a1b2c3d4e580");
  EXPECT_EQ(picc::uid_hex({}), "");
  const std::uint8_t classic[2] = {0x04, 0x00}, other[2] = {0x02, 0x0F};
  EXPECT_EQ(picc::atqa_word(classic), 0x0004);
  EXPECT_EQ(picc::atqa_hex(classic), "0004");
  EXPECT_EQ(picc::atqa_hex(other), "0f02");
  EXPECT_EQ(picc::atqa_hex(std::uint16_t{0x0344}), "0344");
}

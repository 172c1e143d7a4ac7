// ISO/IEC 14443-3 type A activation of one card: REQA/WUPA, anticollision and
// SELECT through every cascade level, HLTA, and the fall-back rule.
#include "case_names.h"
#include "reader.h"

namespace sim::test {
namespace {

struct ActivationCase {
  const char *cfg;
  Bytes uid;
  Bytes atqa;
  std::uint8_t sak;
};
void PrintTo(const ActivationCase &c, std::ostream *os) { *os << c.cfg; }

class Activation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(Activation, EveryCascadeLevelAnswersUidAndSak) {
  const ActivationCase &c = GetParam();
  CardField field;
  fill(field, {c.cfg});
  Reader r(field);
  const AirReply atqa = r.reqa();
  ASSERT_TRUE(atqa.answered);
  EXPECT_EQ(reply_bytes(atqa), c.atqa);
  EXPECT_EQ(atqa.bits, 16u);
  const int levels = c.uid.size() == 10 ? 3 : c.uid.size() == 7 ? 2 : 1;
  for (int l = 1; l <= levels; ++l) {
    const AirReply uid = r.anticoll(l);
    ASSERT_TRUE(uid.answered) << "level " << l;
    EXPECT_EQ(uid.bits, 40u);
    EXPECT_FALSE(uid.collision);
    EXPECT_EQ(reply_bytes(uid), cascade(c.uid, l)) << "level " << l;
    const AirReply sak = r.select(l, cascade(c.uid, l));
    ASSERT_TRUE(sak.answered);
    const std::uint8_t want = l < levels ? 0x04 : c.sak;
    EXPECT_EQ(reply_bytes(sak), with_crc({want})) << "level " << l;
  }
  // ACTIVE now: the card takes AUTH (answers nT) rather than another anticollision.
  EXPECT_EQ(r.command(0x60, 4).bits, 32u);
}

INSTANTIATE_TEST_SUITE_P(
    UidSizes, Activation,
    ::testing::Values(
        ActivationCase{"mifare-classic-1k:uid=11223344", {0x11, 0x22, 0x33, 0x44}, {0x04, 0x00}, 0x08},
        ActivationCase{"mifare-classic-4k:uid=A1B2C3D4", {0xA1, 0xB2, 0xC3, 0xD4}, {0x02, 0x00}, 0x18},
        ActivationCase{"mifare-classic-mini:uid=1D357AE9", {0x1D, 0x35, 0x7A, 0xE9}, {0x04, 0x00}, 0x09},
        ActivationCase{
            "mifare-classic-1k:uid=04112233445566", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x44, 0x00}, 0x08},
        ActivationCase{
            "mifare-classic-4k:uid=04112233445566", {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x42, 0x00}, 0x18},
        ActivationCase{
            "mifare-classic-1k:uid=0102030405060708090A", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0x84, 0x00}, 0x08},
        ActivationCase{"1k:uid=11223344,atqa=0F00,sak=88", {0x11, 0x22, 0x33, 0x44}, {0x0F, 0x00}, 0x88}),
    ReadableName());

TEST(Activation, FrameDelayFollowsTheLastBitSent) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  // REQA 26h ends in a 0 bit, WUPA 52h in a 1 bit: (9*128 + 20)/fc and (9*128 + 84)/fc.
  EXPECT_NEAR(r.reqa().delay_us, 1172 / 13.56, 1e-6);
  field.set_rf(false, 0);
  field.set_rf(true, 0);
  EXPECT_NEAR(r.wupa().delay_us, 1236 / 13.56, 1e-6);
}

TEST(Activation, HaltedCardWakesOnWupaOnly) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  ASSERT_TRUE(r.activate({0x11, 0x22, 0x33, 0x44}));
  EXPECT_FALSE(r.hlta().answered);
  EXPECT_FALSE(r.reqa().answered);
  EXPECT_FALSE(r.reqa().answered);
  EXPECT_TRUE(r.wupa().answered);
}

TEST(Activation, ErrorInReadyStarReturnsToHaltNotIdle) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  ASSERT_TRUE(r.activate({0x11, 0x22, 0x33, 0x44}));
  r.hlta();
  ASSERT_TRUE(r.wupa().answered);                                // READY*
  EXPECT_FALSE(r.send(frame(with_crc({0x30, 0x04}))).answered);  // unexpected: back to HALT
  EXPECT_FALSE(r.reqa().answered);
  EXPECT_TRUE(r.wupa().answered);
}

struct UnexpectedCase {
  const char *what;
  Bytes bytes;
  std::size_t bits;
};
void PrintTo(const UnexpectedCase &c, std::ostream *os) { *os << c.what; }

class UnexpectedInReady : public ::testing::TestWithParam<UnexpectedCase> {};

// An unexpected frame or an error in READY sends the card to IDLE without an answer.
TEST_P(UnexpectedInReady, CardFallsBackToIdleSilently) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  ASSERT_TRUE(r.wupa().answered);
  EXPECT_FALSE(r.send(frame(GetParam().bytes, GetParam().bits)).answered);
  EXPECT_FALSE(r.anticoll(1).answered) << "still READY after " << GetParam().what;
  EXPECT_TRUE(r.reqa().answered) << "not IDLE after " << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Frames, UnexpectedInReady,
                         ::testing::Values(UnexpectedCase{"REQA", {0x26}, 7}, UnexpectedCase{"WUPA", {0x52}, 7},
                                           UnexpectedCase{"READ", with_crc({0x30, 0x04}), 0},
                                           UnexpectedCase{"ANTICOLL CL2", {0x95, 0x20}, 0},
                                           UnexpectedCase{"SELECT with a wrong CRC",
                                                          {0x93, 0x70, 0x11, 0x22, 0x33, 0x44, 0x44, 0x00, 0x00},
                                                          0},
                                           UnexpectedCase{"NVB beyond the bits sent", {0x93, 0x35, 0x11}, 0},
                                           UnexpectedCase{"HLTA", with_crc({0x50, 0x00}), 0}),
                         ReadableName());

TEST(Activation, SelectOfAnotherUidLeavesTheCardReady) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  ASSERT_TRUE(r.wupa().answered);
  EXPECT_FALSE(r.select(1, cascade({0x55, 0x22, 0x33, 0x44}, 1)).answered);
  EXPECT_TRUE(r.anticoll(1).answered);
  EXPECT_TRUE(r.select(1, cascade({0x11, 0x22, 0x33, 0x44}, 1)).answered);
}

TEST(Activation, BitOrientedAnticollisionReturnsTheRemainingBits) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  ASSERT_TRUE(r.wupa().answered);
  // 11 bits known: byte 11h and 3 bits of 22h (010b) -> NVB 2 + 1 byte, 3 bits = 33h.
  const AirReply rest = r.send(frame({0x93, 0x33, 0x11, 0x02}, 16 + 11));
  ASSERT_TRUE(rest.answered);
  EXPECT_EQ(rest.bits, 40u - 11u);
  // The rest of 22 33 44 BCC 44 from bit 3 of 22h, first bit sent at bit 0.
  const std::uint64_t all = 0x4444332211ull >> 11;
  std::uint64_t got = 0;
  for (std::size_t i = 0; i < rest.bits; ++i) got |= std::uint64_t((rest.data[i / 8] >> (i % 8)) & 1) << i;
  EXPECT_EQ(got, all);
  // A prefix that does not match keeps the card quiet, and READY.
  EXPECT_FALSE(r.send(frame({0x93, 0x33, 0x11, 0x05}, 16 + 11)).answered);
  EXPECT_TRUE(r.select(1, cascade({0x11, 0x22, 0x33, 0x44}, 1)).answered);
}

// A card that stays on the reader and is left ACTIVE (authenticated) by one
// poll cycle takes the next cycle's WUPA as unexpected and falls back to
// IDLE without answering; the cycle after that finds it again.
TEST(Activation, RestingCardAnswersEveryOtherWupa) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  const Bytes uid = {0x11, 0x22, 0x33, 0x44};
  std::vector<bool> answered;
  for (int cycle = 0; cycle < 6; ++cycle) {
    const bool ok = r.activate(uid);
    answered.push_back(ok);
    if (ok) {
      ASSERT_TRUE(r.auth(0x60, 7, uid));
      ASSERT_EQ(r.command(0x30, 4).bits, 144u);
    }
  }
  EXPECT_EQ(answered, (std::vector<bool>{true, false, true, false, true, false}));
}

}  // namespace
}  // namespace sim::test

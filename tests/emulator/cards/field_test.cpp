// Several cards in one field: superposed answers and collisions, cards
// entering and leaving, RF off, and the fault scenarios of one card.
#include "reader.h"

namespace sim::test {
namespace {

const Bytes kUidA = {0x11, 0x22, 0x33, 0x44};  // 11h = 0001 0001b
const Bytes kUidB = {0x15, 0x22, 0x33, 0x40};  // 15h = 0001 0101b: first difference at bit 2

TEST(Field, IdenticalAtqasDoNotCollide) {
  CardField field;
  fill(field, {"1k:uid=11223344", "1k:uid=15223340"});
  Reader r(field);
  const AirReply a = r.wupa();
  ASSERT_TRUE(a.answered);
  EXPECT_FALSE(a.collision);
  EXPECT_EQ(reply_bytes(a), (Bytes{0x04, 0x00}));
}

TEST(Field, AnticollisionFindsTheCollisionAndBitFramesResolveIt) {
  CardField field;
  fill(field, {"1k:uid=11223344", "1k:uid=15223340"});
  Reader r(field);
  ASSERT_TRUE(r.wupa().answered);
  const AirReply all = r.anticoll(1);
  ASSERT_TRUE(all.answered);
  EXPECT_TRUE(all.collision);
  EXPECT_EQ(all.coll_bit, 2u);
  // Choose 1 for the collided bit: send bits 0-2 (101b) -> only card B answers.
  const AirReply rest = r.send(frame({0x93, 0x23, 0x05}, 16 + 3));
  ASSERT_TRUE(rest.answered);
  EXPECT_FALSE(rest.collision);
  ASSERT_EQ(rest.bits, 37u);
  const std::uint64_t b_cl = 0x4440332215ull;  // 15 22 33 40, BCC 44h
  std::uint64_t got = 0;
  for (std::size_t i = 0; i < rest.bits; ++i) got |= std::uint64_t((rest.data[i / 8] >> (i % 8)) & 1) << i;
  EXPECT_EQ(got, b_cl >> 3);
  ASSERT_EQ(reply_bytes(r.select(1, cascade(kUidB, 1))), with_crc({0x08}));
  // Card A stayed READY through B's SELECT; B's HLTA is unexpected to it
  // (IDLE).  With B halted, REQA and anticollision find A alone.
  r.hlta();
  ASSERT_TRUE(r.reqa().answered);
  const AirReply a = r.anticoll(1);
  ASSERT_TRUE(a.answered);
  EXPECT_FALSE(a.collision);
  EXPECT_EQ(reply_bytes(a), cascade(kUidA, 1));
}

TEST(Field, CardsLeavingAndRfOffPowerDown) {
  CardField field;
  fill(field, {"1k:uid=11223344"});
  Reader r(field);
  ASSERT_TRUE(r.activate(kUidA));
  r.hlta();
  EXPECT_FALSE(r.reqa().answered);  // HALT
  field.set_rf(false, 0);
  EXPECT_FALSE(r.wupa().answered);  // no field, no card
  field.set_rf(true, 0);
  EXPECT_TRUE(r.reqa().answered);  // powered up again: IDLE, REQA wakes it
  field.set_present(0, false, 0);
  EXPECT_FALSE(r.wupa().answered);
  field.set_present(0, true, 0);
  EXPECT_TRUE(r.wupa().answered);
}

TEST(Field, CardAddedButNotPresentIsSilent) {
  CardField field;
  CardConfig cfg;
  std::string error;
  ASSERT_TRUE(parse_card_config("1k", cfg, error));
  field.add(cfg);
  field.set_rf(true, 0);
  EXPECT_EQ(field.count(), 1u);
  EXPECT_FALSE(Reader(field).wupa().answered);
}

TEST(Faults, WrongBccBreaksOnlyTheCheckByte) {
  CardField field;
  fill(field, {"1k:uid=11223344,wrong-bcc"});
  Reader r(field);
  ASSERT_TRUE(r.wupa().answered);
  const Bytes uid = reply_bytes(r.anticoll(1));
  ASSERT_EQ(uid.size(), 5u);
  EXPECT_EQ(Bytes(uid.begin(), uid.begin() + 4), kUidA);
  EXPECT_NE(uid[4], 0x11 ^ 0x22 ^ 0x33 ^ 0x44);
}

TEST(Faults, ParityErrorMarksEveryAnswer) {
  CardField field;
  fill(field, {"1k:uid=11223344,parity-error"});
  Reader r(field);
  EXPECT_TRUE(r.wupa().parity_error);
  EXPECT_TRUE(r.anticoll(1).parity_error);
}

TEST(Faults, CrcErrorSpoilsTheCrcOfSakAndData) {
  CardField field;
  fill(field, {"1k:uid=11223344,crc-error"});
  Reader r(field);
  ASSERT_TRUE(r.wupa().answered);
  const AirReply sak = r.select(1, cascade(kUidA, 1));
  ASSERT_EQ(sak.bits, 24u);
  EXPECT_EQ(sak.data[0], 0x08);
  EXPECT_NE(reply_bytes(sak), with_crc({0x08}));
}

TEST(Faults, SilentAfterKFrames) {
  CardField field;
  fill(field, {"1k:uid=11223344,silent-after=2"});
  Reader r(field);
  EXPECT_TRUE(r.wupa().answered);
  EXPECT_TRUE(r.anticoll(1).answered);
  EXPECT_FALSE(r.select(1, cascade(kUidA, 1)).answered);
  field.set_rf(false, 0);
  field.set_rf(true, 0);
  EXPECT_FALSE(r.wupa().answered);
}

}  // namespace
}  // namespace sim::test

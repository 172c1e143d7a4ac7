// MIFARE Ultralight: activation through two cascade levels, READ of four
// pages with roll-over, NAK beyond the memory, no authentication, HLTA.
#include "reader.h"

namespace sim::test {
namespace {

// Puts one simulated card into a field and talks to it through Reader. The fixture configures two
// pages, then activates the card, so each test starts with it selected. The tests compare memory
// and READ answers with bytes derived from the UID, then show by later answers or silence which
// state a refused command or HLTA left.
const Bytes kUid = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};

Bytes page(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

class Ultralight : public ::testing::Test {
 protected:
  void SetUp() override {
    fill(field, {"mifare-ultralight:uid=04A1B2C3D4E5F6,page.4=E1100600,page.15=0F0F0F0F"});
    ASSERT_TRUE(r.activate(kUid));
  }
  CardField field;
  Reader r{field};
};

TEST_F(Ultralight, FactoryPagesHoldUidAndCheckBytes) {
  const std::vector<std::uint8_t> &m = field.memory(0);
  ASSERT_EQ(m.size(), 64u);
  // Check byte of the first cascade level, with cascade tag 0x88 included: 88^04^A1^B2 = 9F.
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 4), page(0x04, 0xA1, 0xB2, 0x88 ^ 0x04 ^ 0xA1 ^ 0xB2));
  EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 8), page(0xC3, 0xD4, 0xE5, 0xF6));
  // The second level has no cascade tag: C3^D4^E5^F6 = 04.
  EXPECT_EQ(m[8], 0xC3 ^ 0xD4 ^ 0xE5 ^ 0xF6);
}

struct ReadCase {
  std::uint8_t page;
  Bytes data;  // 16 bytes
};

TEST_F(Ultralight, ReadReturnsFourPagesAndRollsOver) {
  const Bytes p0 = {0x04, 0xA1, 0xB2, 0x88 ^ 0x04 ^ 0xA1 ^ 0xB2}, p1 = {0xC3, 0xD4, 0xE5, 0xF6};
  const Bytes zero(4, 0), p4 = {0xE1, 0x10, 0x06, 0x00}, p15(4, 0x0F);
  auto cat = [](std::initializer_list<Bytes> pages) {
    Bytes out;
    for (const Bytes &p : pages) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const ReadCase cases[] = {
      {4, cat({p4, zero, zero, zero})},
      {0x0E, cat({zero, p15, p0, p1})},  // 0Eh, 0Fh, 00h, 01h
      {0x0F, cat({p15, p0, p1, {Bytes{0xC3 ^ 0xD4 ^ 0xE5 ^ 0xF6, 0x48, 0x00, 0x00}}})},
  };
  for (const ReadCase &c : cases) {
    const AirReply a = r.command(0x30, c.page);
    // 16 data bytes plus 2 CRC bytes make 18 * 8 = 144 bits; parity is not counted.
    ASSERT_EQ(a.bits, 144u) << "page " << int(c.page);
    EXPECT_EQ(reply_bytes(a), with_crc(c.data)) << "page " << int(c.page);
  }
}

TEST_F(Ultralight, PageBeyondTheMemoryGetsNakAndFallsBack) {
  // 64 bytes are 16 pages, so 0x0F is the last valid start and 0x10 the first refused.
  EXPECT_TRUE(is_nak(r.command(0x30, 0x10), 0x0));
  EXPECT_EQ(r.command(0x30, 4).bits, 0u);  // IDLE now: no answer until woken
  EXPECT_TRUE(r.activate(kUid));
}

TEST_F(Ultralight, AuthenticationIsNotAnUltralightCommand) {
  EXPECT_FALSE(r.command(0x60, 4).answered);
  EXPECT_TRUE(r.reqa().answered);  // the unknown command sent it to IDLE
}

TEST_F(Ultralight, HaltedCardWakesOnWupaOnly) {
  EXPECT_FALSE(r.hlta().answered);
  EXPECT_FALSE(r.reqa().answered);
  EXPECT_TRUE(r.activate(kUid));
  EXPECT_EQ(r.command(0x30, 4).bits, 144u);
}

}  // namespace
}  // namespace sim::test

// MIFARE Classic on the air: authentication, access conditions of data
// blocks and trailers, WRITE, value blocks, and what a card does with a
// refused, unauthenticated or undecipherable command.
#include <cstring>
#include <string>

#include "case_names.h"
#include "reader.h"

namespace sim::test {
namespace {

// Drives an emulated MIFARE Classic card frame by frame and checks both its replies and its stored
// memory. Each test on a card builds it from a configuration string, activates it through the
// Reader and in most cases authenticates before sending commands in that cipher session; the
// helpers below make the trailers and value blocks that the string carries. Two tables run the
// eight access conditions with either key against the expected permissions. State carries over
// between calls: a refused command ends the authentication, so a test needs a new Card or a new
// selection before it can go on.
const Bytes kUid = {0x11, 0x22, 0x33, 0x44};
const std::uint8_t kKeyA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const std::uint8_t kKeyB[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const std::uint8_t kAuthA = 0x60, kAuthB = 0x61;

// Trailer bytes 6-8 for conditions C1C2C3 of blocks 0-3, laid out as in the
// card data sheet: byte 6 = ~C2 ~C1, byte 7 = C1 ~C3, byte 8 = C3 C2.
Bytes access_bytes(const int cond[4]) {
  // Each cond entry is C1C2C3 as a 3-bit number; bit g of c1, c2 and c3 collects block g. For {0,
  // 0, 0, 1} only c3 is set, to 8, which gives FF, 07 (low nibble ~8) and 80.
  int c1 = 0, c2 = 0, c3 = 0;
  for (int g = 0; g < 4; ++g) {
    c1 |= ((cond[g] >> 2) & 1) << g;
    c2 |= ((cond[g] >> 1) & 1) << g;
    c3 |= (cond[g] & 1) << g;
  }
  return {std::uint8_t((~c2 & 15) << 4 | (~c1 & 15)), std::uint8_t(c1 << 4 | (~c3 & 15)), std::uint8_t(c3 << 4 | c2)};
}

std::string hex(const Bytes &b) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// Sector 1 trailer (block 7) with keys kKeyA/kKeyB and the given conditions.
std::string trailer7(int data_cond, int trailer_cond, std::uint8_t user = 0x69) {
  // The three data blocks share one condition. The parts add up to the 16 bytes of a block: key A
  // 6, access bits 3, user byte 1, key B 6.
  const int cond[4] = {data_cond, data_cond, data_cond, trailer_cond};
  Bytes t(kKeyA, kKeyA + 6);
  const Bytes a = access_bytes(cond);
  t.insert(t.end(), a.begin(), a.end());
  t.push_back(user);
  t.insert(t.end(), kKeyB, kKeyB + 6);
  return "block.7=" + hex(t);
}

// Lays out a value block: the value low byte first, its inverse, the value again, then address,
// ~address, address, ~address. For 100 and address 4 this is 64 00 00 00, 9B FF FF FF, 64 00 00
// 00, 04 FB 04 FB.
Bytes value_block(std::int32_t v, std::uint8_t adr) {
  const std::uint32_t u = std::uint32_t(v);
  Bytes b(16);
  for (int i = 0; i < 4; ++i) {
    b[i] = b[8 + i] = std::uint8_t(u >> (8 * i));
    b[4 + i] = std::uint8_t(~b[i]);
  }
  b[12] = b[14] = adr;
  b[13] = b[15] = std::uint8_t(~adr);
  return b;
}

// One card in a field with its reader. field stands before r because members are built in that
// order and r takes it; fill then sets up the card from cfg.
struct Card {
  CardField field;
  Reader r{field};
  explicit Card(const std::string &cfg) { fill(field, {cfg.c_str()}); }
  // Copies the stored bytes straight from memory, past access conditions and cipher, so a test can
  // see what the card holds even where READ hides it.
  Bytes block(std::size_t n) const {
    return Bytes(field.memory(0).begin() + long(n * 16), field.memory(0).begin() + long(n * 16 + 16));
  }
  bool open(std::uint8_t auth, std::uint8_t blk, const std::uint8_t *key) {
    return r.activate(kUid) && r.auth(auth, blk, key, kUid);
  }
};

TEST(Classic, AccessBitsMatchThePublishedExamples) {
  const int transport[4] = {0, 0, 0, 1}, t011[4] = {0, 0, 0, 3}, d100[4] = {4, 4, 4, 3}, d110[4] = {6, 6, 6, 3};
  EXPECT_EQ(access_bytes(transport), (Bytes{0xFF, 0x07, 0x80}));
  EXPECT_EQ(access_bytes(t011), (Bytes{0x7F, 0x07, 0x88}));
  EXPECT_EQ(access_bytes(d100), (Bytes{0x78, 0x77, 0x88}));
  EXPECT_EQ(access_bytes(d110), (Bytes{0x08, 0x77, 0x8F}));
}

TEST(Classic, FactoryCardReadsZeroDataAndTransportTrailer) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.open(kAuthA, 7, kTransportKey));
  const AirReply d = c.r.command(0x30, 4);
  EXPECT_EQ(d.session, c.r.session());
  EXPECT_EQ(reply_bytes(d), with_crc(Bytes(16, 0)));
  // Key A reads as zeros; access bits FF 07 80 69; key B readable in the transport state.
  EXPECT_EQ(reply_bytes(c.r.command(0x30, 7)),
            with_crc({0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Block 0 is in another sector and needs its own authentication. Its fifth byte is the XOR of
  // the UID bytes: 11 ^ 22 ^ 33 ^ 44 = 44.
  ASSERT_TRUE(c.r.auth(kAuthA, 0, kTransportKey, kUid));
  EXPECT_EQ(reply_bytes(c.r.command(0x30, 0)),
            with_crc({0x11, 0x22, 0x33, 0x44, 0x44, 0x08, 0x04, 0x00, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69}));
}

// Data-block table: read, write, increment, decrement/transfer/restore per C1C2C3.
struct DataRow {
  int cond;
  // Each string lists the keys that may do the operation: "AB" either, "B" key B alone, ""
  // neither.
  const char *read, *write, *inc, *dec;
};
// "C1C2C3 010 key B": the access condition's bits and the key that authenticates.
void PrintTo(int cond, char key, std::ostream *os) {
  *os << "C1C2C3 " << (cond >> 2 & 1) << (cond >> 1 & 1) << (cond & 1) << " key " << key;
}
void PrintTo(const std::tuple<DataRow, char> &c, std::ostream *os) { PrintTo(std::get<0>(c).cond, std::get<1>(c), os); }
const DataRow kDataRows[] = {
    {0b000, "AB", "AB", "AB", "AB"}, {0b010, "AB", "", "", ""},   {0b100, "AB", "B", "", ""},
    {0b110, "AB", "B", "B", "AB"},   {0b001, "AB", "", "", "AB"}, {0b011, "B", "B", "", ""},
    {0b101, "B", "", "", ""},        {0b111, "", "", "", ""},
};

class DataAccess : public ::testing::TestWithParam<std::tuple<DataRow, char>> {};

// Every operation gets a fresh Card, since a refusal drops the authentication and would make the
// next operation fail for the wrong reason.
TEST_P(DataAccess, EachOperationIsAllowedExactlyAsTheTableSays) {
  const auto [row, key] = GetParam();
  const std::uint8_t auth = key == 'A' ? kAuthA : kAuthB;
  const std::uint8_t *k = key == 'A' ? kKeyA : kKeyB;
  // Trailer 011 keeps key B unreadable, so key B is usable. Block 5 holds a value.
  const std::string cfg = "1k:uid=11223344," + trailer7(row.cond, 0b011) + ",block.5=" + hex(value_block(7, 5));
  const char who_key = key;  // clang 14 cannot capture a structured binding in a lambda
  auto allowed = [&](const char *who) { return std::strchr(who, who_key) != nullptr; };
  {
    Card c(cfg);
    ASSERT_TRUE(c.open(auth, 4, k));
    const AirReply rd = c.r.command(0x30, 4);
    EXPECT_EQ(rd.bits == 144, allowed(row.read)) << "read";
    EXPECT_EQ(is_nak(rd, 4), !allowed(row.read));
  }
  {
    Card c(cfg);
    ASSERT_TRUE(c.open(auth, 4, k));
    // WRITE is judged at its first part: the ACK to the command already shows permission, and the
    // 16 data bytes follow only after it.
    const AirReply w = c.r.command(0xA0, 4);
    ASSERT_EQ(is_ack(w), allowed(row.write)) << "write";
    if (is_ack(w)) {
      EXPECT_TRUE(is_ack(c.r.data(Bytes(16, 0x5A))));
      EXPECT_EQ(c.block(4), Bytes(16, 0x5A));
    }
  }
  // Increment (C1) has its own column; decrement (C0) and restore (C2) share dec. Block 5 holds a
  // valid value, so a NAK here comes from the access condition and not from the block's format.
  for (std::uint8_t op : {std::uint8_t(0xC1), std::uint8_t(0xC0), std::uint8_t(0xC2)}) {
    Card c(cfg);
    ASSERT_TRUE(c.open(auth, 5, k));
    const bool ok = allowed(op == 0xC1 ? row.inc : row.dec);
    EXPECT_EQ(is_ack(c.r.command(op, 5)), ok) << std::hex << int(op);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DataAccess,
                         ::testing::Combine(::testing::ValuesIn(kDataRows), ::testing::Values('A', 'B')),
                         ReadableName());

// Trailer table: key A write, access bits read, access bits write, key B read, key B write.
struct TrailerRow {
  int cond;
  const char *key_a_w, *acc_r, *acc_w, *key_b_r, *key_b_w;
};
void PrintTo(const std::tuple<TrailerRow, char> &c, std::ostream *os) {
  PrintTo(std::get<0>(c).cond, std::get<1>(c), os);
}
const TrailerRow kTrailerRows[] = {
    {0b000, "A", "A", "", "A", "A"}, {0b010, "", "A", "", "A", ""},    {0b100, "B", "AB", "", "", "B"},
    {0b110, "", "AB", "", "", ""},   {0b001, "A", "A", "A", "A", "A"}, {0b011, "B", "AB", "B", "", "B"},
    {0b101, "", "AB", "B", "", ""},  {0b111, "", "AB", "", "", ""},
};

class TrailerAccess : public ::testing::TestWithParam<std::tuple<TrailerRow, char>> {};

TEST_P(TrailerAccess, TrailerPartsReadAndWriteAsTheTableSays) {
  const auto [row, key] = GetParam();
  const bool key_b_readable = row.key_b_r[0] != '\0';
  const std::uint8_t auth = key == 'A' ? kAuthA : kAuthB;
  const std::uint8_t *k = key == 'A' ? kKeyA : kKeyB;
  const char who_key = key;  // clang 14 cannot capture a structured binding in a lambda
  auto allowed = [&](const char *who) { return std::strchr(who, who_key) != nullptr; };
  const std::string cfg = "1k:uid=11223344," + trailer7(0b000, row.cond);
  Card c(cfg);
  const Bytes stored = c.block(7);
  ASSERT_TRUE(c.open(auth, 7, k));
  const AirReply rd = c.r.command(0x30, 7);
  if (key == 'B' && key_b_readable) {
    EXPECT_TRUE(is_nak(rd, 4)) << "a readable key B opens nothing";
    return;
  }
  ASSERT_EQ(rd.bits, 144u);
  const Bytes got = reply_bytes(rd);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), Bytes(6, 0)) << "key A never reads";
  EXPECT_EQ(Bytes(got.begin() + 6, got.begin() + 10),
            allowed(row.acc_r) ? Bytes(stored.begin() + 6, stored.begin() + 10) : Bytes(4, 0));
  // A part the key may not read comes back as zeros inside a normal reply; the READ as a whole is
  // not refused.
  EXPECT_EQ(Bytes(got.begin() + 10, got.begin() + 16),
            allowed(row.key_b_r) ? Bytes(stored.begin() + 10, stored.end()) : Bytes(6, 0));

  // Write new keys and the transport access bits (valid): each part changes only if allowed.
  const bool any = allowed(row.key_a_w) || allowed(row.acc_w) || allowed(row.key_b_w);
  const AirReply w = c.r.command(0xA0, 7);
  // The command is acknowledged when the key may write at least one part; the parts it may not
  // write keep their old bytes once the data arrives.
  ASSERT_EQ(is_ack(w), any);
  if (!any) return;
  // Under condition 001 the stored access bits are already FF 07 80, so the user byte, 42 against
  // 69, is what shows that this part was written.
  Bytes nt = {1, 2, 3, 4, 5, 6, 0xFF, 0x07, 0x80, 0x42, 9, 8, 7, 6, 5, 4};
  ASSERT_TRUE(is_ack(c.r.data(nt)));
  const Bytes after = c.block(7);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 6),
            Bytes((allowed(row.key_a_w) ? nt : stored).begin(), (allowed(row.key_a_w) ? nt : stored).begin() + 6));
  EXPECT_EQ(Bytes(after.begin() + 6, after.begin() + 10),
            Bytes((allowed(row.acc_w) ? nt : stored).begin() + 6, (allowed(row.acc_w) ? nt : stored).begin() + 10));
  EXPECT_EQ(Bytes(after.begin() + 10, after.end()),
            Bytes((allowed(row.key_b_w) ? nt : stored).begin() + 10, (allowed(row.key_b_w) ? nt : stored).end()));
}

INSTANTIATE_TEST_SUITE_P(Table, TrailerAccess,
                         ::testing::Combine(::testing::ValuesIn(kTrailerRows), ::testing::Values('A', 'B')),
                         ReadableName());

TEST(Classic, ReadableKeyBAuthenticatesButOpensNothing) {
  for (int cond : {0b000, 0b010, 0b001}) {
    Card c("1k:uid=11223344," + trailer7(0b000, cond));
    ASSERT_TRUE(c.open(kAuthB, 4, kKeyB)) << cond;
    EXPECT_TRUE(is_nak(c.r.command(0x30, 4), 4)) << cond;
  }
}

TEST(Classic, AccessBitsWithBrokenInvertedCopyBlockTheSector) {
  // FF 07 80 with byte 6 changed: the inverted copy of C1/C2 no longer matches.
  Card c("1k:uid=11223344,block.7=FFFFFFFFFFFFFE078069FFFFFFFFFFFF");
  // Authentication still works, as the keys are intact. Byte 7 says C1 = 0, so the low nibble of
  // byte 6 would have to be F, but it is E, and even a READ is refused.
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  EXPECT_TRUE(is_nak(c.r.command(0x30, 4), 4));
}

TEST(Classic, WritingInconsistentAccessBitsIsRefused) {
  Card c("1k:uid=11223344");
  const Bytes before = c.block(7);
  ASSERT_TRUE(c.open(kAuthA, 7, kTransportKey));
  ASSERT_TRUE(is_ack(c.r.command(0xA0, 7)));
  // The command part is acknowledged because the trailer is writable; the conflict shows only in
  // the data, where byte 7 gives C1 = F and byte 6 gives ~C1 = F as well.
  EXPECT_TRUE(is_nak(c.r.data({0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x69, 0, 0, 0, 0, 0, 0}), 4));
  EXPECT_EQ(c.block(7), before);
}

TEST(Classic, WrongKeyGetsNoAnswerAndCardGoesIdle) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.r.activate(kUid));
  EXPECT_FALSE(c.r.auth(kAuthA, 4, kKeyA, kUid));  // nT comes, aT does not
  EXPECT_FALSE(c.r.command(0x30, 4).answered);
  // REQA wakes an idle card but not a halted one, which tells the two states apart; WUPA would be
  // answered in both.
  EXPECT_TRUE(c.r.reqa().answered);  // IDLE, not HALT
}

TEST(Classic, WrongKeyAfterWakeupFromHaltReturnsToHalt) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.r.activate(kUid));
  c.r.hlta();
  ASSERT_TRUE(c.r.activate(kUid));  // WUPA: READY*, ACTIVE*
  EXPECT_FALSE(c.r.auth(kAuthA, 4, kKeyA, kUid));
  // Silence to REQA and an answer to WUPA together mean HALT: the card falls back to the state it
  // was woken from.
  EXPECT_FALSE(c.r.reqa().answered);
  EXPECT_TRUE(c.r.wupa().answered);
}

TEST(Classic, PlainFrameWhileAuthenticatedIsGarbage) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  c.r.drop_session();  // the reader cleared MFCrypto1On, the card did not
  // The card deciphers the plain bytes into nonsense, so it stays silent rather than sending a
  // NAK, and drops to IDLE.
  EXPECT_FALSE(c.r.command(0x30, 4).answered);
  EXPECT_FALSE(c.r.command(0x30, 4).answered);  // IDLE now: ignored
  EXPECT_TRUE(c.r.reqa().answered);
}

TEST(Classic, MemoryCommandBeforeAuthenticationGetsNak) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.r.activate(kUid));
  const AirReply n = c.r.command(0x30, 4);
  EXPECT_TRUE(is_nak(n, 4));
  EXPECT_EQ(n.session, 0u);
  EXPECT_TRUE(c.r.reqa().answered);  // after a NAK the card is IDLE
}

TEST(Classic, RefusalsAnswerNakAndDropTheAuthentication) {
  struct Case {
    const char *cfg;
    std::uint8_t code, block;
  } cases[] = {
      {"1k:uid=11223344", 0xA0, 0},  // manufacturer block is read-only
      {"1k:uid=11223344", 0x30, 8},  // other sector than authenticated
      {"1k:uid=11223344", 0xC1, 4},  // not a value block
      {"1k:uid=11223344", 0xB0, 4},  // TRANSFER with an empty transfer buffer
      {"1k:uid=11223344", 0xC0, 7},  // value command on the trailer
  };
  for (const auto &k : cases) {
    Card c(k.cfg);
    ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
    const AirReply n = c.r.command(k.code, k.block);
    EXPECT_TRUE(is_nak(n, 4)) << std::hex << int(k.code) << " " << int(k.block);
    EXPECT_EQ(n.session, c.r.session()) << "NAK goes out enciphered";
    EXPECT_FALSE(c.r.command(0x30, 4).answered) << "authentication must be gone";
  }
}

TEST(Classic, CrcErrorInACommandAnswersNak5) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  // The frame is sent in the current session, so the card deciphers it correctly and only the CRC
  // is wrong: code 5, where a refused access gives 4.
  EXPECT_TRUE(is_nak(c.r.send(frame({0x30, 0x04, 0x00, 0x00}, 0, c.r.session())), 5));
}

TEST(Classic, AuthenticationOutsideTheCardGetsNak) {
  Card c("mini:uid=11223344");
  ASSERT_TRUE(c.r.activate(kUid));
  // The mini has 5 sectors of 4 blocks, 0 to 19, so 20 is the first block outside.
  EXPECT_TRUE(is_nak(c.r.command(kAuthA, 20), 4));
}

TEST(Classic, WriteTakesTwoPartsAndABadCrcKeepsTheBlock) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  ASSERT_TRUE(is_ack(c.r.command(0xA0, 6)));
  const Bytes d = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_TRUE(is_ack(c.r.data(d)));
  EXPECT_EQ(c.block(6), d);
  EXPECT_EQ(reply_bytes(c.r.command(0x30, 6)), with_crc(d));
  ASSERT_TRUE(is_ack(c.r.command(0xA0, 5)));
  Bytes bad = with_crc(Bytes(16, 0xEE));
  bad[16] ^= 1;
  EXPECT_TRUE(is_nak(c.r.send(frame(bad, 0, c.r.session())), 5));
  EXPECT_EQ(c.block(5), Bytes(16, 0));
}

TEST(Classic, ValueOperationsGoThroughTheTransferBuffer) {
  Card c("1k:uid=11223344,block.4=" + hex(value_block(100, 4)) + ",block.5=" + hex(value_block(0, 0x55)));
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  // Each step is three frames: command, operand, TRANSFER. The steps build on each other: 100 + 20
  // = 120 and 120 - 200 = -80 in block 4, -80 restored into block 5, and -80 + 1 = -79 into block
  // 6.
  struct Step {
    std::uint8_t code, block;
    std::int32_t operand;
    std::uint8_t target;
    std::int32_t expect;
    std::uint8_t adr;
  } steps[] = {
      {0xC1, 4, 20, 4, 120, 4},        // increment
      {0xC0, 4, 200, 4, -80, 4},       // decrement below zero
      {0xC2, 4, 12345, 5, -80, 0x55},  // restore (operand ignored), transfer elsewhere: its address stays
      {0xC1, 5, 1, 6, -79, 0x00},      // into a block that held no value: address bytes unchanged (zero)
  };
  for (const auto &s : steps) {
    ASSERT_TRUE(is_ack(c.r.command(s.code, s.block)));
    const std::uint32_t u = std::uint32_t(s.operand);
    EXPECT_FALSE(
        c.r.data({std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16), std::uint8_t(u >> 24)}).answered)
        << "the operand is not acknowledged";
    ASSERT_TRUE(is_ack(c.r.command(0xB0, s.target)));
    Bytes want = value_block(s.expect, s.adr);
    // value_block would put 00 FF 00 FF at the end; block 6 was all zeros and a transfer leaves
    // those four bytes alone.
    if (s.target == 6) std::fill(want.begin() + 12, want.end(), 0);
    EXPECT_EQ(c.block(s.target), want) << "step " << std::hex << int(s.code);
  }
}

TEST(Classic, ValueCommandOnBrokenValueBlockGetsNak) {
  Bytes v = value_block(5, 4);
  v[5] ^= 0x01;  // ~value no longer the inverse
  Card c("1k:uid=11223344,block.4=" + hex(v));
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  EXPECT_TRUE(is_nak(c.r.command(0xC0, 4), 4));
}

TEST(Classic, SevenByteUidAuthenticatesWithItsLastFourBytes) {
  const Bytes uid = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  Card c("1k:uid=04112233445566");
  ASSERT_TRUE(c.r.activate(uid));
  EXPECT_TRUE(c.r.auth(kAuthA, 4, kTransportKey, {0x33, 0x44, 0x55, 0x66}));
  // The card may still hold its cipher state, so a first activation can fail and only send it to
  // IDLE; the second one then finds it ready to be selected.
  ASSERT_TRUE(c.r.activate(uid) || c.r.activate(uid));
  EXPECT_FALSE(c.r.auth(kAuthA, 4, kTransportKey, {0x04, 0x11, 0x22, 0x33}));
}

TEST(Classic, Large4kSectorUsesGroupsOfFiveBlocks) {
  // Sector 32 = blocks 128-143; group 0 (128-132) read/write, group 1 (133-137) never.
  const int cond[4] = {0b000, 0b111, 0b000, 0b001};
  Bytes t(6, 0xFF);
  const Bytes a = access_bytes(cond);
  t.insert(t.end(), a.begin(), a.end());
  t.push_back(0x69);
  t.insert(t.end(), 6, 0xFF);
  Card c("4k:uid=11223344,block.143=" + hex(t));
  ASSERT_TRUE(c.open(kAuthA, 130, kTransportKey));
  // Groups come from (block - 128) / 5: block 132 gives 0 and block 133 gives 1, so these two lie
  // on either side of the border. One authentication covers the whole 16-block sector.
  EXPECT_EQ(c.r.command(0x30, 132).bits, 144u);
  EXPECT_TRUE(is_nak(c.r.command(0x30, 133), 4));
}

TEST(Classic, HaltWhileAuthenticatedMustBeEnciphered) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  EXPECT_FALSE(c.r.hlta().answered);  // enciphered HLTA: HALT
  EXPECT_FALSE(c.r.reqa().answered);
  EXPECT_TRUE(c.r.wupa().answered);
}

TEST(Classic, NestedAuthenticationSwitchesSector) {
  Card c("1k:uid=11223344");
  ASSERT_TRUE(c.open(kAuthA, 4, kTransportKey));
  // The second authentication runs while the first is still active. Block 8 is in sector 2, which
  // the sector 1 authentication alone could not read.
  ASSERT_TRUE(c.r.auth(kAuthA, 8, kTransportKey, kUid));
  EXPECT_EQ(c.r.command(0x30, 8).bits, 144u);
}

}  // namespace
}  // namespace sim::test

// MIFARE Classic through the emulated chip's registers: the Gen1a backdoor
// (7-bit 40h, 43h, then READ/WRITE of any block in plain, block 0 included)
// against a genuine card that ignores it, and value blocks (INCREMENT,
// DECREMENT, RESTORE, TRANSFER) with the card's own checks after MFAuthent.
#include <string>

#include "case_names.h"
#include "chip_reader.h"

namespace sim::test {
namespace {

// Drives an emulated Classic 1K card through a chip-level reader and compares what comes back over
// the air with the card's memory. Each test builds a Classic from a settings string, activates it,
// opens the backdoor or authenticates, then sends raw commands. Block contents are then taken
// straight from the field, so stored bytes can be checked even where the card would hide or refuse
// them. The value-block cases are table driven, with value_block and le32 composing expected
// contents and operands independently of the card.
const Bytes kUid = {0x11, 0x22, 0x33, 0x44};

// One card and its reader. The field is declared before chip because chip's initializer uses it
// and members are built in declaration order.
struct Classic {
  CardField field;
  ChipReader chip{field};
  explicit Classic(const std::string &cfg) {
    CardConfig c;
    std::string error;
    // EXPECT rather than ASSERT, since a fatal assertion returns and cannot stand in a
    // constructor; after a parse error the failure is recorded and construction goes on.
    EXPECT_TRUE(parse_card_config(cfg, c, error)) << cfg << ": " << error;
    field.set_present(field.add(c), true, 0);
  }
  // Copies 16 bytes from memory without asking the card, so neither authentication nor access bits
  // apply: block 7 is bytes 112 to 127, key A included.
  Bytes block(std::size_t n) const {
    return Bytes(field.memory(0).begin() + long(n * 16), field.memory(0).begin() + long(n * 16 + 16));
  }
  // HLTA, then the backdoor: true if both steps answer the 4-bit ACK.
  bool open_backdoor() {
    chip.hlta();
    // The second argument is the length in bits. 40h must go out as a 7-bit short frame, and
    // neither backdoor step carries a CRC_A.
    const ChipReader::Rx a = chip.transceive({0x40}, 7);
    if (!(a.answered && a.fifo.size() == 1 && a.last_bits == 4 && a.fifo[0] == 0x0A)) return false;
    const ChipReader::Rx b = chip.transceive({0x43}, 8);
    return b.answered && b.fifo.size() == 1 && b.last_bits == 4 && b.fifo[0] == 0x0A;
  }
};

// A 4-bit answer occupies one FIFO byte with last_bits at 4. The size test comes first, so an
// empty FIFO is never indexed.
bool acked(const ChipReader::Rx &rx) {
  return rx.answered && rx.fifo.size() == 1 && rx.last_bits == 4 && rx.fifo[0] == 0x0A;
}

// Byte 4 is the BCC, the XOR of the four UID bytes: DE ^ AD ^ BE ^ EF = 22h. Without it the card
// could not be selected under the new UID.
const Bytes kNewBlock0 = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE ^ 0xAD ^ 0xBE ^ 0xEF, 0x08, 0x04, 0x00, 0x62, 0x63, 0x64, 0x65,
                          0x66, 0x67, 0x68, 0x69};

TEST(Gen1a, BackdoorReadsTrailersWithKeysAndWritesBlock0) {
  Classic c("1k:uid=11223344,magic=gen1a,key-a.1=A0A1A2A3A4A5");
  ASSERT_TRUE(c.chip.activate(kUid));
  ASSERT_TRUE(c.open_backdoor());
  // Block 7 is the trailer of sector 1, the sector whose key A the settings changed. No
  // authentication precedes this READ.
  const ChipReader::Rx t = c.chip.command({0x30, 0x07});
  EXPECT_EQ(t.fifo, with_crc(c.block(7))) << "the trailer as stored, key A included";
  EXPECT_EQ(Bytes(t.fifo.begin(), t.fifo.begin() + 6), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  // WRITE takes two frames, each with its own ACK: the block address, then 16 data bytes plus
  // CRC_A, which makes 18 bytes or 144 bits.
  ASSERT_TRUE(acked(c.chip.command({0xA0, 0x00})));
  ASSERT_TRUE(acked(c.chip.transceive(with_crc(kNewBlock0), 144)));
  EXPECT_EQ(c.block(0), kNewBlock0);
  // Woken again, the card answers with the UID block 0 now holds.
  c.chip.hlta();
  EXPECT_FALSE(c.chip.activate(kUid));
  c.chip.hlta();
  EXPECT_TRUE(c.chip.activate({0xDE, 0xAD, 0xBE, 0xEF}));
  // Block 8 lies in sector 2, whose key A the settings left alone. The UID goes into the Crypto1
  // set-up, so authentication works only if card and reader use the same one.
  EXPECT_TRUE(c.chip.auth(0x60, 8, kTransportKey, {0xDE, 0xAD, 0xBE, 0xEF})) << "authenticates with the new UID";
}

TEST(Gen1a, WrongBccWrittenToBlock0SpoilsTheAnticollision) {
  Classic c("1k:uid=11223344,magic=gen1a");
  ASSERT_TRUE(c.chip.activate(kUid));
  ASSERT_TRUE(c.open_backdoor());
  Bytes bad = kNewBlock0;
  // Turns the BCC from 22h into DDh and leaves the UID bytes as they are.
  bad[4] ^= 0xFF;
  ASSERT_TRUE(acked(c.chip.command({0xA0, 0x00})));
  ASSERT_TRUE(acked(c.chip.transceive(with_crc(bad), 144)));
  c.chip.hlta();
  ASSERT_TRUE(c.chip.wupa().answered);
  // The anticollision frame is sent by hand, two bytes without CRC, because the raw answer shows
  // the BCC byte.
  const ChipReader::Rx uid = c.chip.transceive({0x93, 0x20}, 16);
  EXPECT_EQ(uid.fifo, (Bytes{0xDE, 0xAD, 0xBE, 0xEF, bad[4]})) << "the stored BCC, not the right one";
}

TEST(Gen1a, GenuineCardIgnoresTheBackdoorAndKeepsBlock0) {
  Classic c("1k:uid=11223344");
  ASSERT_TRUE(c.chip.activate(kUid));
  c.chip.hlta();
  EXPECT_FALSE(c.chip.transceive({0x40}, 7).answered);
  EXPECT_FALSE(c.chip.transceive({0x43}, 8).answered);
  // The card is activated afresh after the unanswered frames, so the refusal below comes from a
  // properly authenticated card.
  ASSERT_TRUE(c.chip.activate(kUid));
  ASSERT_TRUE(c.chip.auth(0x60, 0, kTransportKey, kUid));
  const ChipReader::Rx n = c.chip.command({0xA0, 0x00});
  // Accepts whichever NAK code comes back. The refusal already falls on the address frame, so no
  // data is sent.
  EXPECT_TRUE(n.answered && n.fifo.size() == 1 && n.last_bits == 4 && n.fifo[0] != 0x0A)
      << "block 0 refused with a NAK";
}

TEST(Gen1a, BackdoorNeedsBothStepsAndEndsWithHlta) {
  Classic c("1k:uid=11223344,magic=gen1a");
  ASSERT_TRUE(c.chip.activate(kUid));
  c.chip.hlta();
  ASSERT_TRUE(acked(c.chip.transceive({0x40}, 7)));
  EXPECT_FALSE(c.chip.command({0x30, 0x00}).answered) << "READ before 43h is not the backdoor";
  // The stray READ may have left the card in a state where one activation fails, so a second is
  // allowed; || skips it when the first succeeds.
  ASSERT_TRUE(c.chip.activate(kUid) || c.chip.activate(kUid));
  ASSERT_TRUE(c.open_backdoor());
  // 16 data bytes and 2 of CRC_A.
  EXPECT_EQ(c.chip.command({0x30, 0x00}).fifo.size(), 18u);
  c.chip.hlta();
  EXPECT_FALSE(c.chip.command({0x30, 0x00}).answered) << "HLTA closed it";
}

TEST(Gen1a, WipeLeavesTransportTrailersAndBlock0) {
  Classic c("1k:uid=11223344,magic=gen1a,block.4=00112233445566778899AABBCCDDEEFF,key-a=A0A1A2A3A4A5");
  // Taken before the wipe, because the settings give only the UID and the rest of block 0 is
  // composed by the card.
  const Bytes block0 = c.block(0);
  ASSERT_TRUE(c.chip.activate(kUid));
  c.chip.hlta();
  ASSERT_TRUE(acked(c.chip.transceive({0x40}, 7)));
  // 41h in place of 43h as the second step erases the card instead of opening it.
  ASSERT_TRUE(acked(c.chip.transceive({0x41}, 8)));
  EXPECT_EQ(c.block(0), block0);
  EXPECT_EQ(c.block(4), Bytes(16, 0));
  EXPECT_EQ(c.block(7),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---- Value blocks ----

Bytes value_block(std::int32_t v, std::uint8_t adr) {
  // The conversion is modulo 2^32, so negative values become two's complement: -150 gives
  // FFFFFF6Ah, stored as 6A FF FF FF.
  const std::uint32_t u = std::uint32_t(v);
  Bytes b(16);
  for (int i = 0; i < 4; ++i) {
    // The value is stored three times, low byte first, with the middle copy inverted: 100 gives 64
    // 00 00 00, 9B FF FF FF, 64 00 00 00. Address 5 then follows as 05 FA 05 FA.
    b[std::size_t(i)] = b[std::size_t(8 + i)] = std::uint8_t(u >> (8 * i));
    b[std::size_t(4 + i)] = std::uint8_t(~b[std::size_t(i)]);
  }
  b[12] = b[14] = adr;
  b[13] = b[15] = std::uint8_t(~adr);
  return b;
}

std::string hex(const Bytes &b) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  for (auto x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

// The operand travels low byte first, as in the block itself: 250 is FA 00 00 00.
Bytes le32(std::int32_t v) {
  const std::uint32_t u = std::uint32_t(v);
  return {std::uint8_t(u), std::uint8_t(u >> 8), std::uint8_t(u >> 16), std::uint8_t(u >> 24)};
}

struct ValueCase {
  const char *name;
  Bytes block5;       // content of block 5 before
  std::uint8_t code;  // C0h, C1h, C2h
  std::int32_t operand;
  bool first_ack;      // part 1 acknowledged
  Bytes block6_after;  // TRANSFER into block 6 (value block at address 6 before); empty: no transfer
  // GoogleTest finds this through argument-dependent lookup and prints the case name instead of
  // the raw bytes of the struct.
  friend void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }
};

class ValueBlocks : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueBlocks, ArithmeticAndTheCardsOwnChecks) {
  const ValueCase &c = GetParam();
  Classic card("1k:uid=11223344,block.5=" + hex(c.block5) + ",block.6=" + hex(value_block(0, 6)));
  ASSERT_TRUE(card.chip.activate(kUid));
  // Blocks 5 and 6 share sector 1, so one authentication covers both source and target.
  ASSERT_TRUE(card.chip.auth(0x60, 5, kTransportKey, kUid));
  const ChipReader::Rx first = card.chip.command({c.code, 0x05});
  ASSERT_EQ(acked(first), c.first_ack);
  if (!c.first_ack) {
    EXPECT_TRUE(first.answered && first.fifo.size() == 1 && first.last_bits == 4) << "a 4-bit NAK";
    // A refused first part must leave the source untouched, and the case ends here because there
    // is no buffer to transfer.
    EXPECT_EQ(card.block(5), c.block5);
    return;
  }
  EXPECT_FALSE(card.chip.command(le32(c.operand)).answered) << "part 2 is not answered";
  ASSERT_TRUE(acked(card.chip.command({0xB0, 0x06})));
  // The expected block carries address 6 even where the source had 5 or 11h: TRANSFER brings the
  // value across but not the source's address byte.
  EXPECT_EQ(card.block(6), c.block6_after);
  EXPECT_EQ(card.block(5), c.block5) << "the source block changes only by TRANSFER";
}

// Flips one bit so that a single redundancy check fails: at 5 the inverted value, at 9 the second
// copy, at 13 an inverted address byte.
Bytes broken(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ValueBlocks,
    ::testing::Values(ValueCase{"increment", value_block(100, 5), 0xC1, 20, true, value_block(120, 6)},
                      ValueCase{"decrement_below_zero", value_block(100, 5), 0xC0, 250, true, value_block(-150, 6)},
                      ValueCase{"restore_ignores_its_operand", value_block(1234567, 0x11), 0xC2, 99, true,
                                value_block(1234567, 6)},
                      ValueCase{"increment_wraps_at_32_bits", value_block(0x7FFFFFFF, 5), 0xC1, 1, true,
                                value_block(std::int32_t(0x80000000u), 6)},
                      ValueCase{"inverted_value_broken", broken(value_block(100, 5), 5), 0xC1, 1, false, {}},
                      ValueCase{"second_value_copy_broken", broken(value_block(100, 5), 9), 0xC0, 1, false, {}},
                      ValueCase{"address_bytes_broken", broken(value_block(100, 5), 13), 0xC2, 0, false, {}},
                      ValueCase{"a_data_block_is_no_value", Bytes(16, 0x42), 0xC1, 1, false, {}}),
    ReadableName());

TEST(ValueBlocks, TransferWithoutAValueAndIntoATrailerIsRefused) {
  Classic c("1k:uid=11223344,block.5=" + hex(value_block(7, 5)));
  ASSERT_TRUE(c.chip.activate(kUid));
  ASSERT_TRUE(c.chip.auth(0x60, 5, kTransportKey, kUid));
  const ChipReader::Rx n = c.chip.command({0xB0, 0x06});
  EXPECT_TRUE(n.answered && n.fifo.size() == 1 && n.fifo[0] == 0x04) << "empty transfer buffer: NAK 4h";
  // A NAK ends the active state, so the card is selected and authenticated again before the next
  // command.
  ASSERT_TRUE(c.chip.activate(kUid));
  ASSERT_TRUE(c.chip.auth(0x60, 5, kTransportKey, kUid));
  ASSERT_TRUE(acked(c.chip.command({0xC2, 0x05})));
  c.chip.command(le32(0));
  // Block 7 is the sector's trailer. RESTORE has filled the buffer by now, so only the target can
  // be the reason for the refusal.
  const ChipReader::Rx t = c.chip.command({0xB0, 0x07});
  EXPECT_TRUE(t.answered && t.fifo.size() == 1 && t.fifo[0] == 0x00) << "trailer refused, buffer valid: NAK 0h";
}

TEST(ValueBlocks, AccessConditionsDecideWhoMayIncrement) {
  // Blocks 4-6 with C1C2C3 110 (value block: increment with key B only),
  // trailer 011 (key B not readable): 08 77 8F.
  const std::string trailer = "block.7=A0A1A2A3A4A508778F69B0B1B2B3B4B5";
  const std::uint8_t ka[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, kb[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  // In 08 77 8F, C1 is the high nibble of the second byte (7), C2 that of the third inverted
  // low-to-high (F), and C3 the high nibble of the third (8). Bits 0 to 2 give 110 for the data
  // blocks, bit 3 gives 011 for the trailer.
  const std::string cfg = "1k:uid=11223344," + trailer + ",block.5=" + hex(value_block(10, 5));
  {
    Classic c(cfg);
    ASSERT_TRUE(c.chip.activate(kUid));
    ASSERT_TRUE(c.chip.auth(0x60, 5, ka, kUid));
    EXPECT_FALSE(acked(c.chip.command({0xC1, 0x05}))) << "key A may not increment";
    ASSERT_TRUE(c.chip.activate(kUid));
    ASSERT_TRUE(c.chip.auth(0x60, 5, ka, kUid));
    // Only the first part is sent: its ACK already shows the permission, and without TRANSFER
    // block 5 stays at 10.
    EXPECT_TRUE(acked(c.chip.command({0xC0, 0x05}))) << "key A may decrement";
  }
  // A fresh card from the same settings, so nothing from the key A session carries over.
  Classic c(cfg);
  ASSERT_TRUE(c.chip.activate(kUid));
  ASSERT_TRUE(c.chip.auth(0x61, 5, kb, kUid));
  ASSERT_TRUE(acked(c.chip.command({0xC1, 0x05})));
  c.chip.command(le32(5));
  // Source and target are the same block here: 10 + 5 is written back as 15.
  ASSERT_TRUE(acked(c.chip.command({0xB0, 0x05})));
  EXPECT_EQ(c.block(5), value_block(15, 5));
}

}  // namespace
}  // namespace sim::test

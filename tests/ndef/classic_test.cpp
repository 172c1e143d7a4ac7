// MIFARE Classic as an NDEF tag: MAD CRC vectors, MAD parsing and its
// refusals, sectors and blocks, trailers, write and format plans replayed
// on a card image.
#include <gtest/gtest.h>

#include <map>

#include "bytes.h"
#include "case_names.h"
#include "ndef_classic.h"

namespace {

using ndef::Bytes;
namespace mc = ndef::classic;

// Lays out a directory as it is stored: byte 0 is left zero for the CRC, byte 1 is the info byte,
// then come two bytes a sector, application first. 15 sectors give 32 bytes (two blocks), 23 give
// 48 (three blocks).
Bytes mad_bytes(std::uint8_t info, int sectors, mc::Aid aid) {
  Bytes b{0x00, info};
  for (int i = 0; i < sectors; ++i) {
    b.push_back(aid.application);
    b.push_back(aid.cluster);
  }
  return b;
}

TEST(MadCrc, WorkedVectors) {
  // AN10787's example directory (block 1 then block 2, CRC 89h in byte 0).
  const Bytes an10787 =
      B("89 01 01 08 01 08 01 08 00 00 00 00 00 00 04 00 03 10 03 10 02 10 02 10 00 00 00 00 00 00 11 30");
  // The CRC covers the info byte and all entries but not its own byte 0, hence the view from byte
  // 1.
  EXPECT_EQ(mc::mad_crc(ndef::ByteView(an10787).subspan(1)), 0x89);
  // An NDEF card: info 01, fifteen times 03 E1.
  EXPECT_EQ(mc::mad_crc(ndef::ByteView(mad_bytes(0x01, 15, mc::aid_ndef)).subspan(1)), 0x14);
  // Only sector 1 NDEF.
  Bytes one = mad_bytes(0x01, 15, mc::aid_free);
  // Sector s has its entry at bytes 2s and 2s + 1, so sector 1 is at 2 and 3.
  one[2] = 0x03;
  one[3] = 0xE1;
  EXPECT_EQ(mc::mad_crc(ndef::ByteView(one).subspan(1)), 0xC0);
  // MAD2 of a 4K: info 01, twenty-three times 03 E1.
  EXPECT_EQ(mc::mad_crc(ndef::ByteView(mad_bytes(0x01, 23, mc::aid_ndef)).subspan(1)), 0xE8);
}

TEST(Mad, NdefDirectoryEncodesAsTheFormattingSteps) {
  // The encoder fills in the CRC itself; 14h and, for the second directory, E8h are the values
  // worked out in the CRC test above.
  const auto mad1 = mc::encode_mad1(mc::ndef_mad(mc::CardSize::classic_1k));
  EXPECT_EQ(ndef::to_hex(mad1),
            "140103e103e103e103e103e103e103e1"
            "03e103e103e103e103e103e103e103e1");
  const auto mad2 = mc::encode_mad2(mc::ndef_mad(mc::CardSize::classic_4k));
  EXPECT_EQ(mad2[0], 0xE8);
  EXPECT_EQ(mad2[1], 0x01);
}

TEST(Mad, ParsesAn10787ExampleWithItsApplications) {
  const Bytes an10787 =
      B("89 01 01 08 01 08 01 08 00 00 00 00 00 00 04 00 03 10 03 10 02 10 02 10 00 00 00 00 00 00 11 30");
  // The list is indexed by sector number, not by position among the entries: aids[7] comes from
  // bytes 14 and 15 (04 00), aids[15] from bytes 30 and 31 (11 30). No entry is 03 E1, so the list
  // of NDEF sectors is empty.
  const mc::Mad mad = mc::parse_mad(an10787, {}, mc::CardSize::classic_1k);
  EXPECT_EQ(mad.info, 0x01);
  EXPECT_EQ(mad.aids[1], (mc::Aid{0x01, 0x08}));
  EXPECT_EQ(mad.aids[7], mc::aid_card_holder);
  EXPECT_EQ(mad.aids[15], (mc::Aid{0x11, 0x30}));
  EXPECT_TRUE(mc::ndef_sectors(mad).empty());
}

TEST(Mad, NdefSectorsOfFormattedCards) {
  const auto mad1k = mc::encode_mad1(mc::ndef_mad(mc::CardSize::classic_1k));
  const auto s1k = mc::ndef_sectors(mc::parse_mad(mad1k, {}, mc::CardSize::classic_1k));
  ASSERT_EQ(s1k.size(), 15u);
  EXPECT_EQ(s1k.front(), 1);
  EXPECT_EQ(s1k.back(), 15);
  const mc::Mad m4 = mc::ndef_mad(mc::CardSize::classic_4k);
  const auto a = mc::encode_mad1(m4);
  const auto b = mc::encode_mad2(m4);
  // Both directories go in together. Index i of the result is sector i + 1 up to index 14 and
  // sector i + 2 from index 15 on, so the last index, 37, is sector 39.
  const mc::Mad parsed = mc::parse_mad(a, b, mc::CardSize::classic_4k);
  const auto s4k = mc::ndef_sectors(parsed);
  ASSERT_EQ(s4k.size(), 38u);  // 1..15 and 17..39: sector 16 lies inside the run
  EXPECT_EQ(s4k[14], 15);
  EXPECT_EQ(s4k[15], 17);
  EXPECT_EQ(s4k.back(), 39);
}

TEST(Mad, NdefSectorsStopAtTheFirstGap) {
  // Built by hand with entries only, without info byte or CRC. The run may start later than sector
  // 1, and sector 9 is dropped because sector 6 ends the run.
  mc::Mad mad;
  mad.aids.assign(16, mc::aid_free);
  for (int s : {3, 4, 5, 9}) mad.aids[static_cast<std::size_t>(s)] = mc::aid_ndef;
  EXPECT_EQ(mc::ndef_sectors(mad), (std::vector<int>{3, 4, 5}));
}

// One directory to refuse. The offset is the byte's address on the card, not in the array: block 1
// starts at 16 and block 64 at 64 * 16 = 1024, so the info bytes are at 17 and 1025.
struct BadMad {
  const char *name;
  Bytes mad1;
  Bytes mad2;
  mc::CardSize size;
  const char *field;
  std::size_t offset;
};

// Seals a directory after its info byte was chosen. Without a matching CRC the rows about info
// bytes would be refused for the CRC instead. The input must not be empty.
Bytes with_crc(Bytes b) {
  b[0] = mc::mad_crc(ndef::ByteView(b).subspan(1));
  return b;
}

std::vector<BadMad> bad_mads() {
  const Bytes good1 = with_crc(mad_bytes(0x01, 15, mc::aid_ndef));
  const Bytes good2 = with_crc(mad_bytes(0x01, 23, mc::aid_ndef));
  Bytes flipped = good1;
  // One bit of sector 2's entry (bytes 4 and 5) changes while the CRC stays as it was.
  flipped[5] ^= 0x01;
  Bytes bad2 = good2;
  // Here the entries are intact and the stored CRC itself is wrong.
  bad2[0] ^= 0xFF;
  // The info byte names a sector: 10h is 16, past a 1K's last sector 15 and, on a 4K, the sector
  // of the second directory. 28h is 40, one past a 4K's last sector 39, and 3Fh is 63.
  return {
      {"mad1_crc", flipped, {}, mc::CardSize::classic_1k, "MAD1 CRC", 16},
      {"blank_sector_0", Bytes(32, 0), {}, mc::CardSize::classic_1k, "MAD1 CRC", 16},  // 31 zeros give CEh
      {"mad1_info_beyond_1k",
       with_crc(mad_bytes(0x10, 15, mc::aid_ndef)),
       {},
       mc::CardSize::classic_1k,
       "MAD1 info byte",
       17},
      {"mad1_info_beyond_4k",
       with_crc(mad_bytes(0x28, 15, mc::aid_ndef)),
       {},
       mc::CardSize::classic_4k,
       "MAD1 info byte",
       17},
      {"mad1_info_names_mad2_sector",
       with_crc(mad_bytes(0x10, 15, mc::aid_ndef)),
       {},
       mc::CardSize::classic_4k,
       "MAD1 info byte",
       17},
      {"mad2_crc", good1, bad2, mc::CardSize::classic_4k, "MAD2 CRC", 1024},
      {"mad2_info_beyond_4k", good1, with_crc(mad_bytes(0x3f, 23, mc::aid_ndef)), mc::CardSize::classic_4k,
       "MAD2 info byte", 1025},
  };
}

class MalformedMad : public testing::TestWithParam<BadMad> {};

TEST_P(MalformedMad, IsRefusedAtItsAddress) {
  const BadMad &c = GetParam();
  try {
    mc::parse_mad(c.mad1, c.mad2, c.size);
    // A directory that is accepted throws nothing, so without this line the test would pass
    // without checking anything.
    FAIL() << "accepted";
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::malformed) << e.what();
    EXPECT_EQ(e.field(), c.field) << e.what();
    EXPECT_EQ(e.offset(), c.offset) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedMad, testing::ValuesIn(bad_mads()), ReadableName());

TEST(Mad, CrcErrorSaysBothValues) {
  try {
    // A zeroed directory does not pass as a valid one, because the CRC of 31 zero bytes is not
    // zero.
    mc::parse_mad(Bytes(32, 0), {}, mc::CardSize::classic_1k);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_STREQ(e.what(), "MAD1 CRC at byte 16: is 00h, the directory's bytes give CEh");
  }
}

TEST(Mad, Mad2OnA1kIsRefused) {
  // Both directories carry correct CRCs, so the card size is the only ground for the refusal: a 1K
  // ends at sector 15 and has no sector 16.
  const Bytes good1 = with_crc(mad_bytes(0x01, 15, mc::aid_ndef));
  EXPECT_THROW(mc::parse_mad(good1, with_crc(mad_bytes(0x01, 23, mc::aid_ndef)), mc::CardSize::classic_1k),
               ndef::Error);
}

TEST(Mad, VersionFromTheGeneralPurposeByte) {
  EXPECT_EQ(mc::mad_version(mc::gpb_mad1), 1);
  EXPECT_EQ(mc::mad_version(mc::gpb_mad2), 2);
  EXPECT_EQ(mc::mad_version(mc::transport_gpb), 0);  // 69h: DA clear
  EXPECT_TRUE(mc::ndef_sector_writable(mc::gpb_ndef_read_write));
  EXPECT_FALSE(mc::ndef_sector_writable(mc::gpb_ndef_read_only));
}

TEST(Blocks, SectorsAndTheirDataBlocks) {
  // Sector 1 is blocks 4 to 7 and sector 2 is 8 to 11; the trailers 7 and 11 are left out.
  EXPECT_EQ(mc::data_blocks(std::vector<int>{1, 2}), (std::vector<std::uint8_t>{4, 5, 6, 8, 9, 10}));
  // Sector 32 is the first with 16 blocks. It starts at 32 * 4 = 128, its 15 data blocks end at
  // 142 and the trailer is 143.
  const auto big = mc::data_blocks(std::vector<int>{32});
  ASSERT_EQ(big.size(), 15u);
  EXPECT_EQ(big.front(), 128);
  EXPECT_EQ(big.back(), 142);
  EXPECT_EQ(mc::trailer_block(39), 255);
  // From block 128 on a sector has 16 blocks: 32 + (255 - 128) / 16 = 39. Below that it is a plain
  // division, 67 / 4 = 16.
  EXPECT_EQ(mc::sector_of(255), 39);
  EXPECT_EQ(mc::sector_of(67), 16);
}

// The inversion rule of the access bytes: a trailer that breaks it blocks
// its sector for ever, so every constant written here must satisfy it.
bool access_bytes_valid(const mc::AccessBytes &a) {
  // Each group of four bits is stored once plain and once inverted. For 7F 07 88: F is the inverse
  // of 0, 7 is the inverse of the last 8, and the second byte's 7 is the inverse of the other 8.
  // The bytes widen to int before the complement, so the mask is needed to drop the high bits.
  return (a[0] & 0x0F) == (~a[1] >> 4 & 0x0F) && (a[0] >> 4) == (~a[2] & 0x0F) && (a[1] & 0x0F) == (~a[2] >> 4 & 0x0F);
}

TEST(Trailers, ContentsOfAWritableNdefCard) {
  const mc::Key secret{1, 2, 3, 4, 5, 6};
  // A trailer is six bytes of key A, three access bytes, the general purpose byte and six bytes of
  // key B. The secret is key B here; key A stays the public one.
  EXPECT_EQ(ndef::to_hex(mc::ndef_trailer(secret)), "d392b19d565abcd638562c8eb4374871");
  // The second argument asks for a read-only sector: other access bytes, and 43h in place of 40h.
  EXPECT_EQ(ndef::to_hex(mc::ndef_trailer(secret, true)), "d34d37f339b008075cf07df34979128b");
  EXPECT_EQ(ndef::to_hex(mc::mad_trailer(secret)), "a073b5a3bbb50088b4dbb77a56c37e2c");
  for (const auto &a : {mc::transport_access, mc::mad_access, mc::ndef_access, mc::ndef_read_only_access})
    EXPECT_TRUE(access_bytes_valid(a)) << ndef::to_hex(a);
  // 0Fh has 0 in its upper half, where the inverse of 88h's lower half would be 7.
  EXPECT_FALSE(access_bytes_valid({0x0F, 0x00, 0x88}));
  // Key A is given as zeros, the way a card returns it when the trailer is read.
  EXPECT_TRUE(mc::is_transport_trailer(B("00 00 00 00 00 00 ff 07 80 69 ff ff ff ff ff ff")));
  // Sharing key B is not enough: key A and the access bytes differ as well.
  EXPECT_FALSE(mc::is_transport_trailer(mc::ndef_trailer(mc::transport_key)));
}

// ---- plans replayed on a card ----------------------------------------------

using Card = std::map<std::uint8_t, mc::Block>;

// A card as delivered: zeroed data and the transport trailer in each sector. The trailer is stored
// after the zero fill so that the fill cannot wipe it.
Card transport_card(mc::CardSize size) {
  Card card;
  for (int s = 0; s < static_cast<int>(mc::sector_count(size)); ++s) {
    for (std::size_t b = 0; b < mc::block_count(s); ++b) card[static_cast<std::uint8_t>(mc::first_block(s) + b)] = {};
    card[mc::trailer_block(s)] =
        mc::trailer(mc::transport_key, mc::transport_access, mc::transport_gpb, mc::transport_key);
  }
  return card;
}

// Carries out the first count writes, which lets a test stop partway. count must not exceed the
// plan's size, and the keys are ignored: the map accepts a write whatever its key.
void apply(Card &card, const std::vector<mc::BlockWrite> &plan, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) card[plan[i].block] = plan[i].data;
}

// Joins the sectors' data blocks into one byte stream without the trailers. A block that the card
// does not hold throws.
Bytes stream_of(const Card &card, const std::vector<int> &sectors) {
  Bytes s;
  for (std::uint8_t b : mc::data_blocks(sectors)) s.insert(s.end(), card.at(b).begin(), card.at(b).end());
  return s;
}

// Turns each outcome into a string that can be compared: no message, an empty message, the
// message's bytes in hex, or the refusal's text. A damaged card therefore shows up as a value and
// does not end the test.
std::string reads_as(const Card &card, const std::vector<int> &sectors) {
  try {
    const auto m = ndef::read_message(stream_of(card, sectors), 0, ndef::Dialect::classic);
    if (!m) return "none";
    if (m->empty()) return "empty";
    return ndef::to_hex(ndef::encode_message(*m));
  } catch (const ndef::Error &e) {
    return std::string("refused: ") + e.what();
  }
}

const Bytes uri_message = B("d1 01 0c 55 04 65 78 61 6d 70 6c 65 2e 63 6f 6d");

TEST(ClassicWrite, UriInSectorOneAsTheWorkedBlocks) {
  const std::vector<int> sectors{1, 2};
  // The 16-byte message takes 19 bytes with 03, its length and the closing FE. Block 4 holds the
  // first two and 14 bytes of the message, block 5 the last two and FE. The third write repeats
  // block 4 with length 10h, so a reader sees no message until the rest is in place.
  const auto plan = mc::plan_write(uri_message, sectors);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].block, 4);
  EXPECT_EQ(ndef::to_hex(plan[0].data), "0300d1010c55046578616d706c652e63");  // length 0 first
  EXPECT_EQ(plan[1].block, 5);
  EXPECT_EQ(ndef::to_hex(plan[1].data), "6f6dfe00000000000000000000000000");
  EXPECT_EQ(ndef::to_hex(plan[2].data), "0310d1010c55046578616d706c652e63");  // the real length last
  for (const auto &w : plan) EXPECT_EQ(w.key, mc::ndef_key_a);
}

TEST(ClassicWrite, MessageSpansSectorsAndSkipsTrailers) {
  // 120 letters make a record of 127 bytes and a stream of 130. That needs nine blocks, all the
  // data blocks of three sectors, so the write has to step over trailers 7 and 11.
  const Bytes message = ndef::encode_message({ndef::make_text(std::string(120, 'z'), "en")});
  const std::vector<int> sectors{1, 2, 3};
  const auto plan = mc::plan_write(message, sectors);
  for (const auto &w : plan) {
    EXPECT_NE(w.block, 7);
    EXPECT_NE(w.block, 11);
  }
  Card card = transport_card(mc::CardSize::classic_1k);
  apply(card, plan, plan.size());
  EXPECT_EQ(reads_as(card, sectors), ndef::to_hex(message));
}

TEST(ClassicWrite, TooLargeIsRefusedBeforeAnything) {
  const std::vector<int> one{1};                       // 48 bytes of stream
  EXPECT_NO_THROW(mc::plan_write(Bytes(46, 0), one));  // 03 2E + 46 bytes, no room for FE
  // 47 bytes and the two in front of them make 49, one more than the sector's 48.
  try {
    mc::plan_write(Bytes(47, 0), one);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::too_large);
    EXPECT_STREQ(e.what(), "the message is 47 bytes, the card's NDEF sectors have room for 46");
  }
  // An empty sector list leaves no room at all and is refused too.
  EXPECT_THROW(mc::plan_write(uri_message, std::vector<int>{}), ndef::Error);
}

TEST(ClassicWrite, InterruptedAfterEveryBlockReadsOldOrEmpty) {
  const std::vector<int> sectors{1, 2, 3, 4, 5};
  Card card = transport_card(mc::CardSize::classic_1k);
  const auto first = mc::plan_write(uri_message, sectors);
  apply(card, first, first.size());
  const std::string old = reads_as(card, sectors);
  const Bytes message = ndef::encode_message({ndef::make_text(std::string(200, 'n'), "en")});
  const auto plan = mc::plan_write(message, sectors);
  // k = 0 is the untouched card and must read as the old message; the largest k lacks only the
  // final write. Each round starts from a fresh copy of the card, so the prefixes do not build on
  // each other.
  for (std::size_t k = 0; k < plan.size(); ++k) {
    Card partial = card;
    apply(partial, plan, k);
    const std::string now = reads_as(partial, sectors);
    EXPECT_TRUE(now == old || now == "empty") << "after " << k << " writes: " << now;
  }
  apply(card, plan, plan.size());
  EXPECT_EQ(reads_as(card, sectors), ndef::to_hex(message));
}

TEST(ClassicFormat, TransportCardBecomesAnEmptyNdefTag) {
  Card card = transport_card(mc::CardSize::classic_1k);
  const auto plan = mc::plan_format(mc::CardSize::classic_1k);
  apply(card, plan, plan.size());
  // The directory is in blocks 1 and 2 of sector 0, 32 bytes together.
  Bytes mad(card.at(1).begin(), card.at(1).end());
  mad.insert(mad.end(), card.at(2).begin(), card.at(2).end());
  const mc::Mad parsed = mc::parse_mad(mad, {}, mc::CardSize::classic_1k);  // the CRC holds
  EXPECT_EQ(mad[0], 0x14);
  const auto sectors = mc::ndef_sectors(parsed);
  EXPECT_EQ(sectors.size(), 15u);
  EXPECT_EQ(reads_as(card, sectors), "empty");
  // Six hex digits are three bytes: an NDEF entry of length 0 and the terminator.
  EXPECT_EQ(ndef::to_hex(card.at(4)).substr(0, 6), "0300fe");
  EXPECT_EQ(card.at(3), mc::mad_trailer(mc::default_key_b));
  for (int s = 1; s < 16; ++s) EXPECT_EQ(card.at(mc::trailer_block(s)), mc::ndef_trailer(mc::default_key_b)) << s;
  // Order: the directory and sector 0's trailer come last, every write
  // under the transport key, each sector's trailer after its data blocks.
  ASSERT_GE(plan.size(), 3u);
  // A run cut off before these writes leaves sector 0 zeroed, and a zeroed directory fails its
  // CRC. The card is thus not taken for an NDEF tag too early.
  EXPECT_EQ(plan[plan.size() - 3].block, 1);
  EXPECT_EQ(plan[plan.size() - 2].block, 2);
  EXPECT_EQ(plan.back().block, 3);
  // A trailer replaces the sector's keys, so a later write there under the transport key would
  // fail. A sector not seen yet reads as false from the map.
  std::map<int, bool> trailer_done;
  for (const auto &w : plan) {
    EXPECT_EQ(w.key, mc::transport_key);
    const int s = mc::sector_of(w.block);
    EXPECT_FALSE(trailer_done[s]) << "block " << int(w.block) << " written after its sector's trailer";
    if (w.block == mc::trailer_block(s)) trailer_done[s] = true;
  }
}

TEST(ClassicFormat, FourKGetsMad2AndBigSectors) {
  Card card = transport_card(mc::CardSize::classic_4k);
  const auto plan = mc::plan_format(mc::CardSize::classic_4k);
  apply(card, plan, plan.size());
  Bytes mad1(card.at(1).begin(), card.at(1).end());
  mad1.insert(mad1.end(), card.at(2).begin(), card.at(2).end());
  Bytes mad2;
  // The second directory fills the three data blocks of sector 16, 48 bytes.
  for (std::uint8_t b : {64, 65, 66}) mad2.insert(mad2.end(), card.at(b).begin(), card.at(b).end());
  const auto sectors = mc::ndef_sectors(mc::parse_mad(mad1, mad2, mc::CardSize::classic_4k));
  EXPECT_EQ(sectors.size(), 38u);
  EXPECT_EQ(card.at(mc::trailer_block(39)), mc::ndef_trailer(mc::default_key_b));
  // Byte 9 of a trailer is the general purpose byte, behind six key bytes and three access bytes.
  EXPECT_EQ(card.at(3)[9], mc::gpb_mad2);
  EXPECT_EQ(reads_as(card, sectors), "empty");
  // The 4K holds a long message across the MAD2 sector and the big sectors.
  const Bytes message = ndef::encode_message({ndef::make_text(std::string(3000, 'k'), "en")});
  const auto w = mc::plan_write(message, sectors);
  apply(card, w, w.size());
  EXPECT_EQ(reads_as(card, sectors), ndef::to_hex(message));
  for (const auto &b : w) EXPECT_NE(mc::sector_of(b.block), 16);
}

}  // namespace

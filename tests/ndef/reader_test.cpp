// Reading a tag's message over read functions, on memory images: as few
// reads as the message needs, refusals before reading on, a tag that stops
// answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "bytes.h"
#include "ndef_reader.h"

namespace {

using ndef::Bytes;
namespace t2 = ndef::type2;
namespace mc = ndef::classic;

// A type of its own, so that a test can tell the tag's failure from an error that the library
// raises.
struct Gone : std::runtime_error {
  Gone() : std::runtime_error("the tag left") {}
};

// A Type 2 tag's memory from page 0; READ returns four pages (rolling over
// at the end as NTAG21x does), and the tag leaves after `answers` READs.
struct Tag {
  Bytes memory;
  std::size_t answers = 1000;
  // Counts the attempts, including the one that fails.
  std::size_t reads = 0;
  t2::ReadPages reader() {
    // The lambda keeps a pointer to this Tag, so the Tag must outlive the reader and stay where it
    // is.
    return [this](std::uint8_t page) {
      if (reads++ >= answers) throw Gone();
      std::array<std::uint8_t, 16> out{};
      // Page 3 gives bytes 12 to 27, which is the capability container and the first 12 bytes of
      // the data area.
      for (std::size_t i = 0; i < 16; ++i) out[i] = memory[(page * 4u + i) % memory.size()];
      return out;
    };
  }
};

// Builds the image: 16 bytes for pages 0 to 3, the user memory and 20 more bytes behind it, all
// zero at first. The container goes to page 3 (byte 12) and the data area to page 4 (byte 16).
Tag ntag(std::size_t user, std::string_view cc, const Bytes &area) {
  Tag t;
  t.memory.assign(16 + user + 20, 0);
  const Bytes c = B(cc);
  std::copy(c.begin(), c.end(), t.memory.begin() + 12);
  std::copy(area.begin(), area.end(), t.memory.begin() + 16);
  return t;
}

const Bytes uri_message = B("d1 01 0c 55 04 65 78 61 6d 70 6c 65 2e 63 6f 6d");

TEST(Type2Reader, ShortMessageTakesTwoReads) {
  // The container's third byte counts the area in units of 8: 6Dh is 109, so 872 bytes, which fits
  // in the chip's 888.
  Tag tag = ntag(888, "e1 10 6d 00", t2::build_area(uri_message, 872));
  const t2::Content c = t2::read_tag(tag.reader(), 888);
  ASSERT_TRUE(c.message.has_value());
  EXPECT_EQ(ndef::decode_uri(c.message->at(0)), "https://example.com");
  EXPECT_EQ(c.reads, 2u);  // pages 3-6 and 7-10 hold CC, 03 10 and the 16 bytes
  EXPECT_EQ(tag.reads, 2u);
}

TEST(Type2Reader, LongMessageReadsOnUntilItIsInAndWholeAreaReadsAll) {
  const Bytes message = ndef::encode_message({ndef::make_text(std::string(300, 'w'), "en")});
  Tag tag = ntag(504, "e1 10 3e 00", t2::build_area(message, 496));
  const t2::Content c = t2::read_tag(tag.reader(), 504);
  ASSERT_TRUE(c.message.has_value());
  EXPECT_EQ(ndef::encode_message(*c.message), message);
  // The message is 310 bytes, with 4 in front for 03, FF and a two-byte length. The first read
  // brings 12 of them, and the other 302 take 19 reads of 16, rounded up: 20 in total.
  EXPECT_EQ(c.reads, 1 + (4 + message.size() - 12 + 15) / 16);
  // The last argument asks for the whole area even after the message is complete: 484 bytes beyond
  // the first 12, so 31 more reads.
  const t2::Content all = t2::read_tag(tag.reader(), 504, true);
  EXPECT_EQ(all.area.size(), 496u);
  EXPECT_EQ(all.reads, 1 + (496 - 12 + 15) / 16);
}

TEST(Type2Reader, EmptyAndUnformattedTags) {
  // A lock control entry comes before the empty NDEF entry and has to be skipped. All eight bytes
  // arrive with the first read, so no second one is needed.
  Tag factory = ntag(144, "e1 10 12 00", B("01 03 a0 0c 34 03 00 fe"));
  const t2::Content c = t2::read_tag(factory.reader(), 144);
  ASSERT_TRUE(c.message.has_value());
  EXPECT_TRUE(c.message->empty());
  EXPECT_EQ(c.reads, 1u);
  // A container of zeros lacks the E1h mark of an NDEF tag.
  Tag blank = ntag(48, "00 00 00 00", {});
  try {
    t2::read_tag(blank.reader(), 48);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::not_formatted);
  }
}

TEST(Type2Reader, ContainerClaimingMoreThanTheChipStopsAfterOneRead) {
  Tag tag = ntag(144, "e1 10 6d 00", B("03 ff 03 60"));  // an NTAG216's CC on an NTAG213
  try {
    t2::read_tag(tag.reader(), 144);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.field(), "CC2 data area size");
    EXPECT_EQ(e.offset(), 14u);
  }
  // 6Dh claims 872 bytes and the chip has 144. The refusal must come from the container alone,
  // before the 864-byte length behind it leads to more reads.
  EXPECT_EQ(tag.reads, 1u);
}

TEST(Type2Reader, LengthPastTheAreaIsRefusedAtTheEnd) {
  Tag tag = ntag(48, "e1 10 06 00", B("03 40"));  // 64 bytes claimed in a 48-byte area
  try {
    t2::read_tag(tag.reader(), 48);
    FAIL();
  } catch (const ndef::Error &e) {
    // The length byte is the second of the area, at 16 + 1 = 17.
    EXPECT_EQ(e.field(), "NDEF TLV length");
    EXPECT_EQ(e.offset(), 17u);
  }
  EXPECT_EQ(tag.reads, 1u + 3u);  // 12 bytes, then 16, 16, 16 (cut to 48)
}

TEST(Type2Reader, TagLeavingMidReadIsTheCallersError) {
  const Bytes message = ndef::encode_message({ndef::make_text(std::string(200, 'g'), "en")});
  Tag tag = ntag(504, "e1 10 3e 00", t2::build_area(message, 496));
  // The message needs 14 reads. The fourth throws, and that exception has to reach the caller
  // unchanged.
  tag.answers = 3;
  EXPECT_THROW(t2::read_tag(tag.reader(), 504), Gone);
}

// A MIFARE Classic card as blocks, each sector with its key A: a read with
// another key fails as an authentication would.
struct Card {
  std::map<std::uint8_t, mc::Block> blocks;
  std::size_t reads = 0;
  mc::ReadBlock reader() {
    // Reads are counted after the key check, so a refused key leaves the count as it was. The
    // lambda refers to this Card, which must outlive it.
    return [this](std::uint8_t block, const mc::Key &key) {
      const mc::Block &trailer = blocks.at(mc::trailer_block(mc::sector_of(block)));
      if (!std::equal(key.begin(), key.end(), trailer.begin())) throw std::runtime_error("authentication failed");
      ++reads;
      return blocks.at(block);
    };
  }
};

// Builds a formatted card with a message by running the library's own plans on a transport card.
// The keys in the plans are ignored.
Card formatted(mc::CardSize size, const Bytes &message) {
  Card card;
  for (int s = 0; s < static_cast<int>(mc::sector_count(size)); ++s) {
    for (std::size_t b = 0; b < mc::block_count(s); ++b)
      card.blocks[static_cast<std::uint8_t>(mc::first_block(s) + b)] = {};
    card.blocks[mc::trailer_block(s)] =
        mc::trailer(mc::transport_key, mc::transport_access, mc::transport_gpb, mc::transport_key);
  }
  // Formatting comes first: its plan writes an empty entry into the first data blocks and would
  // wipe a message already there.
  for (const auto &w : mc::plan_format(size)) card.blocks[w.block] = w.data;
  const mc::Mad mad = mc::ndef_mad(size);
  const auto sectors = mc::ndef_sectors(mad);
  for (const auto &w : mc::plan_write(message, sectors)) card.blocks[w.block] = w.data;
  return card;
}

TEST(ClassicReader, UriInTheFirstSector) {
  Card card = formatted(mc::CardSize::classic_1k, uri_message);
  const mc::Content c = mc::read_card(card.reader(), mc::CardSize::classic_1k);
  ASSERT_TRUE(c.message.has_value());
  EXPECT_EQ(ndef::decode_uri(c.message->at(0)), "https://example.com");
  EXPECT_EQ(c.sectors.size(), 15u);
  EXPECT_TRUE(c.writable);
  // The message would fit in blocks 4 and 5, yet block 6 is counted too: the sector is read as a
  // whole.
  EXPECT_EQ(c.reads, 3u + 1u + 3u);  // MAD blocks and trailer, NDEF trailer, sector 1
}

TEST(ClassicReader, FourKMessageAcrossTheMad2Sector) {
  // 900 letters need 914 bytes with the headers. Sectors 1 to 15 hold 720, so the remainder starts
  // in sector 17.
  const Bytes message = ndef::encode_message({ndef::make_text(std::string(900, 'm'), "en")});
  Card card = formatted(mc::CardSize::classic_4k, message);
  const mc::Content c = mc::read_card(card.reader(), mc::CardSize::classic_4k);
  ASSERT_TRUE(c.message.has_value());
  EXPECT_EQ(ndef::encode_message(*c.message), message);
  EXPECT_EQ(c.sectors.size(), 38u);
  EXPECT_EQ(c.mad_gpb, mc::gpb_mad2);
}

TEST(ClassicReader, TransportCardFailsAuthenticationInTheCaller) {
  Card card;
  for (int s = 0; s < 16; ++s) {
    for (std::size_t b = 0; b < 4; ++b) card.blocks[static_cast<std::uint8_t>(s * 4 + b)] = {};
    card.blocks[mc::trailer_block(s)] =
        mc::trailer(mc::transport_key, mc::transport_access, mc::transport_gpb, mc::transport_key);
  }
  EXPECT_THROW(mc::read_card(card.reader(), mc::CardSize::classic_1k), std::runtime_error);
  // The failure comes at the first key, before a single block was handed out.
  EXPECT_EQ(card.reads, 0u);
}

TEST(ClassicReader, DirectoryWithoutNdefSectorsIsNotFormatted) {
  Card card = formatted(mc::CardSize::classic_1k, uri_message);
  mc::Mad mad = mc::ndef_mad(mc::CardSize::classic_1k);
  // Only the directory changes; the data and the trailers still look like NDEF. Encoding it again
  // gives a correct CRC, so the card is refused as not formatted and not as malformed.
  std::fill(mad.aids.begin(), mad.aids.end(), mc::aid_free);
  const auto bytes = mc::encode_mad1(mad);
  std::copy_n(bytes.begin(), 16, card.blocks[1].begin());
  std::copy_n(bytes.begin() + 16, 16, card.blocks[2].begin());
  try {
    mc::read_card(card.reader(), mc::CardSize::classic_1k);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::not_formatted);
  }
}

}  // namespace

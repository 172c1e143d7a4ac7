// The NDEF-formatted tags of tests/data/ndef: each loads as its kind and reads
// back through the emulated card as composed (README.md in that folder), the
// MAD CRC and the TLV lengths recomputed here.
#include <string>

#include "case_names.h"
#include "reader.h"

namespace sim::test {
namespace {

// Loads card images from files, reads them back through the Reader and parses the bytes as NDEF.
// Loaded builds the field, the reader and the UID from one settings string; ndef_message then
// extracts the message from the TLV stream, while records_length and mad_crc recompute lengths and
// checksum from the content, so a badly composed image is noticed. The Type 2 tags are read in one
// go after activation, but the Classic cards need a new activation and authentication for each
// sector. The path prefix CARD_NDEF_DIR has to be defined as a string by the build.
std::string fixture(const char *name) { return std::string(CARD_NDEF_DIR) + "/" + name; }

struct Loaded {
  CardField field;
  Reader r{field};
  Bytes uid;
  explicit Loaded(const std::string &cfg) {
    CardConfig c;
    std::string error;
    EXPECT_TRUE(parse_card_config(cfg, c, error)) << cfg << ": " << error;
    // The UID comes from the parsed settings, so tests can activate a dump without repeating its
    // UID.
    uid = c.uid;
    field.set_present(field.add(c), true, 0);
    // No chip model sits in between to switch the antenna on, so the field is powered here; the
    // cards would otherwise have no RF.
    field.set_rf(true, 0);
  }
  Bytes read(std::uint8_t at) {
    const AirReply a = r.command(0x30, at);
    // A good READ answer is 144 bits, 16 data bytes and CRC_A. A 4-bit NAK or silence gives an
    // empty result, which callers notice by its size.
    if (a.bits != 144) return {};
    const Bytes b = reply_bytes(a);
    return Bytes(b.begin(), b.begin() + 16);
  }
};

// The TLV stream from its start: the value of the first NDEF TLV, checked to
// end before a Terminator TLV; empty if the stream is not so.
Bytes ndef_message(const Bytes &s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t t = s[i];
    // A NULL TLV is a single byte without a length, so only one byte is skipped.
    if (t == 0x00) {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return {};
    const std::size_t len = s[i + 1];
    if (t == 0x03) {
      // The index after the value must exist and hold FEh. For 03 10 at the start the value is
      // bytes 2 to 17 and the terminator must be byte 18.
      if (i + 2 + len >= s.size() || s[i + 2 + len] != 0xFE) return {};
      return Bytes(s.begin() + long(i + 2), s.begin() + long(i + 2 + len));
    }
    if (t == 0xFE) return {};
    // Skips type, length and value: a Lock Control TLV beginning 01 03 takes five bytes.
    i += 2 + len;  // Lock Control, Memory Control, proprietary
  }
  return {};
}

// The records' total length from their headers (short records, no ID), which
// must be the message's.
std::size_t records_length(const Bytes &m) {
  std::size_t i = 0;
  while (i + 3 <= m.size()) {
    const std::uint8_t h = m[i];
    // Bit 10h marks a short record with a one-byte payload length, 08h an ID field. The sum below
    // holds only for short records without an ID, so others give 0.
    if (!(h & 0x10) || (h & 0x08)) return 0;
    // Three header bytes, the type and the payload: D1 01 0C gives 3 + 1 + 12 = 16.
    i += 3 + m[i + 1] + m[i + 2];
    // 40h marks the last record. Bytes left over behind it make the result smaller than the
    // message, and the caller's comparison fails.
    if (h & 0x40) return i;
  }
  return 0;
}

std::uint8_t mad_crc(const Bytes &b) {  // CRC-8, polynomial 1Dh, preset C7h, MSB first
  std::uint8_t crc = 0xC7;
  for (std::uint8_t x : b) {
    crc ^= x;
    // The cast drops the bit shifted out: C7h has its top bit set, so 18Eh ^ 1Dh = 193h becomes
    // 93h.
    for (int k = 0; k < 8; ++k) crc = std::uint8_t(crc & 0x80 ? (crc << 1) ^ 0x1D : crc << 1);
  }
  return crc;
}

Bytes uri_example() {
  Bytes m = {0xD1, 0x01, 0x0C, 0x55, 0x04};
  for (char ch : std::string("example.com")) m.push_back(std::uint8_t(ch));
  return m;
}

struct Type2Fixture {
  const char *name;
  friend void PrintTo(const Type2Fixture &c, std::ostream *os) { *os << c.name; }
  const char *kind, *file;
  Bytes message;  // the NDEF message the tag holds
};

class NdefType2 : public ::testing::TestWithParam<Type2Fixture> {};

TEST_P(NdefType2, HoldsItsMessageBehindTheCapabilityContainer) {
  const Type2Fixture &c = GetParam();
  Loaded t(std::string(c.kind) + ":dump=" + fixture(c.file));
  ASSERT_TRUE(t.r.activate(t.uid));
  const Bytes p0 = t.read(0);
  ASSERT_EQ(p0.size(), 16u);
  EXPECT_EQ(p0[12], 0xE1) << "CC: NDEF magic";
  EXPECT_EQ(p0[13], 0x10) << "CC: mapping 1.0";
  EXPECT_EQ(p0[15], 0x00) << "CC: free read and write";
  Bytes stream;
  // Each READ returns four pages, hence the step. Pages 4 to 43 give 160 bytes, enough for the
  // longest message here, 115 bytes, with its TLV framing.
  for (std::uint8_t page = 4; page < 4 + 4 * 10; page += 4) {
    const Bytes b = t.read(page);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  const Bytes m = ndef_message(stream);
  EXPECT_EQ(m, c.message);
  EXPECT_EQ(records_length(m), m.size()) << "record lengths add up to the TLV length";
  // The CC gives the size in units of 8 bytes: 12h means 144.
  EXPECT_LE(m.size() + 4, std::size_t(p0[14]) * 8) << "fits the data area the CC declares";
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, NdefType2,
    ::testing::Values(Type2Fixture{"ntag215_uri",
                                   "ntag215",
                                   "ntag215-uri-example.json",
                                   {0xD1, 0x01, 0x0C, 0x55, 0x04, 0x65, 0x78, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x2E, 0x63,
                                    0x6F, 0x6D}},
                      Type2Fixture{"ntag213_text",
                                   "ntag213",
                                   "ntag213-text-hello.json",
                                   {0xD1, 0x01, 0x08, 0x54, 0x02, 0x65, 0x6E, 0x68, 0x65, 0x6C, 0x6C, 0x6F}},
                      Type2Fixture{"home_assistant", "ntag215", "ntag215-home-assistant.json",
                                   [] {
                                     // Two records: 3Bh = 59 payload bytes are the prefix code and
                                     // 58 characters. The second has a type of 0Fh = 15
                                     // characters, "android.com:pkg", and a payload of 22h = 34.
                                     // Together they take 63 + 52 = 115 bytes.
                                     Bytes m = {0x91, 0x01, 0x3B, 0x55, 0x02};
                                     for (char ch :
                                          std::string("home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7"))
                                       m.push_back(std::uint8_t(ch));
                                     for (std::uint8_t b : {0x54, 0x0F, 0x22}) m.push_back(b);
                                     for (char ch : std::string("android.com:pkgio.homeassistant.companion.android"))
                                       m.push_back(std::uint8_t(ch));
                                     return m;
                                   }()}),
    ReadableName());

TEST(NdefType2, PublishedUidsCarryTheirSignatures) {
  Loaded t("ntag215:dump=" + fixture("ntag215-uri-example.json"));
  // The UID is spelled out instead of taken from t.uid, so the test also pins the one stored in
  // the dump.
  ASSERT_TRUE(t.r.activate({0x04, 0xAB, 0x87, 0xF2, 0xCA, 0x11, 0x90}));
  const AirReply s = t.r.command(0x3C, 0x00);
  // 32 signature bytes and CRC_A.
  ASSERT_EQ(s.bits, 34u * 8);
  const Bytes sig = reply_bytes(s);
  EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 4), (Bytes{0x67, 0xB1, 0x75, 0x0B}));
  EXPECT_EQ(Bytes(sig.begin() + 28, sig.begin() + 32), (Bytes{0x73, 0x50, 0xFA, 0x90}));
}

const std::uint8_t kMadKey[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const std::uint8_t kNdefKey[6] = {0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};

TEST(NdefClassic, MadWithValidCrcAndTheMessageUnderThePublicKeys) {
  Loaded c("1k:dump=" + fixture("classic-1k-ndef-uri.json"));
  ASSERT_TRUE(c.r.activate(c.uid));
  ASSERT_TRUE(c.r.auth(0x60, 3, kMadKey, c.uid)) << "MAD sector opens with the public MAD key";
  const Bytes b1 = c.read(1), b2 = c.read(2), t0 = c.read(3);
  ASSERT_EQ(b1.size(), 16u);
  // The checksum covers everything after itself: 15 bytes of block 1 and all 16 of block 2.
  Bytes covered(b1.begin() + 1, b1.end());
  covered.insert(covered.end(), b2.begin(), b2.end());
  EXPECT_EQ(b1[0], mad_crc(covered)) << "MAD CRC";
  EXPECT_EQ(b1[0], 0x14);
  for (std::size_t s = 1; s < 16; ++s) {
    // Two bytes per sector: sector 7 is at 14, the end of block 1, and sector 8 at 16, which is
    // byte 0 of block 2.
    const std::size_t at = 2 * s;  // AID of sector s in blocks 1-2 from byte 2 of block 1
    const Bytes &blk = at < 16 ? b1 : b2;
    EXPECT_EQ(blk[at % 16], 0x03) << "sector " << s;
    EXPECT_EQ(blk[at % 16 + 1], 0xE1) << "sector " << s;
  }
  // Bytes 6 to 9 are the access bits and the general purpose byte, which lie between the two keys.
  EXPECT_EQ(Bytes(t0.begin() + 6, t0.begin() + 10), (Bytes{0x78, 0x77, 0x88, 0xC1}));
  c.r.hlta();  // enciphered: the card halts, WUPA wakes it
  ASSERT_TRUE(c.r.activate(c.uid));
  ASSERT_TRUE(c.r.auth(0x60, 4, kNdefKey, c.uid)) << "NDEF sector opens with the public NDEF key";
  Bytes stream = c.read(4);
  const Bytes b5 = c.read(5), t1 = c.read(7);
  // The 16-byte message with type, length and terminator needs at least 19 bytes, so it runs over
  // into block 5.
  stream.insert(stream.end(), b5.begin(), b5.end());
  EXPECT_EQ(ndef_message(stream), uri_example());
  EXPECT_EQ(Bytes(t1.begin() + 6, t1.begin() + 10), (Bytes{0x7F, 0x07, 0x88, 0x40}));
  c.r.hlta();
  ASSERT_TRUE(c.r.activate(c.uid));
  EXPECT_FALSE(c.r.auth(0x60, 4, kTransportKey, c.uid)) << "FF..FF no longer opens it";
}

TEST(NdefClassic, TransportCardOpensWithTheDefaultKey) {
  Loaded c("1k:dump=" + fixture("classic-1k-transport.json"));
  EXPECT_EQ(c.uid, (Bytes{0x5A, 0x6B, 0x7C, 0x8D}));
  for (std::uint8_t sector = 0; sector < 16; ++sector) {
    // HLTA goes out under the previous sector's session; activate then clears the session and
    // starts the next sector in plain.
    c.r.hlta();
    ASSERT_TRUE(c.r.activate(c.uid));
    ASSERT_TRUE(c.r.auth(0x60, std::uint8_t(4 * sector + 3), kTransportKey, c.uid)) << "sector " << int(sector);
    // Key A reads as zeros although it is FF..FF, while key B is visible under these access bits.
    EXPECT_EQ(c.read(std::uint8_t(4 * sector + 3)),
              (Bytes{0, 0, 0, 0, 0, 0, 0xFF, 0x07, 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  }
}

}  // namespace
}  // namespace sim::test

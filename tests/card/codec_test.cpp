// The card library's codecs without a card: access bits, value blocks, key
// lists, dump images, and the originality check against NXP's published
// UID/signature pairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access.h"
#include "case_names.h"
#include "dumpfmt.h"
#include "hex.h"
#include "keys.h"
#include "signature.h"
#include "value.h"

namespace {

using namespace cardops;

// The argument must be well-formed hex, because the parse result is dereferenced without a check.
std::vector<std::uint8_t> bytes(const char *h) { return *parse_hex(h); }

// ---- access bits ----

// Every C1C2C3 of every block group, the other groups held at each value in
// turn: encode, check the inverted nibbles, decode back.
TEST(AccessBits, EveryCombinationOfEveryGroupRoundTrips) {
  for (unsigned group = 0; group < 4; ++group) {
    for (Condition c = 0; c < 8; ++c) {
      for (Condition others = 0; others < 8; ++others) {
        // The three groups not under test share one condition, so a bit that encode_access leaks
        // from one group into another shows up in the decoded result. When c equals others, all
        // four groups are the same.
        AccessBits bits{{others, others, others, others}};
        bits.group[group] = c;
        const auto b = encode_access(bits);
        // Each nibble is stored once plain and once inverted in another byte. For FF 07 80 the
        // pairs are F against 0, F against 0 and 7 against 8. The mask is needed because ~ works
        // on a promoted int and sets the bits above the nibble.
        EXPECT_EQ((b[0] & 0x0F), (~(b[1] >> 4)) & 0x0F);
        EXPECT_EQ((b[0] >> 4), (~b[2]) & 0x0F);
        EXPECT_EQ((b[1] & 0x0F), (~(b[2] >> 4)) & 0x0F);
        const auto back = decode_access(b);
        ASSERT_TRUE(back) << "group " << group << " c " << int(c);
        EXPECT_EQ(*back, bits) << "group " << group << " c " << condition_text(c);
      }
    }
  }
}

// The data sheet's own examples (facts: FF 07 80 transport, 7F 07 88, 78 77
// 88, 08 77 8F).
struct Known {
  const char *name;
  const char *bytes;
  // Index 3 is the sector trailer and 0 to 2 are the data groups. A condition is the number C1C2C3
  // with C1 as the highest bit, so 011 is 3 and 110 is 6.
  AccessBits bits;
};
class AccessKnown : public testing::TestWithParam<Known> {};
TEST_P(AccessKnown, DecodesAsTheDataSheetSays) {
  const auto b = bytes(GetParam().bytes);
  const std::array<std::uint8_t, 3> a{b[0], b[1], b[2]};
  const auto got = decode_access(a);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, GetParam().bits);
  // Checking encode against the fixed bytes as well catches a bit layout that is wrong in the same
  // way in both directions, which a round trip would accept.
  EXPECT_EQ(encode_access(GetParam().bits), a);
}
// In each nibble, bit n belongs to group n. Tracing 78 77 88: the plain nibbles are C1 = 7, C2 = 8
// and C3 = 8. Groups 0 to 2 therefore read 100, which is 4, and group 3 reads 011, which is 3.
INSTANTIATE_TEST_SUITE_P(Examples, AccessKnown,
                         testing::Values(Known{"transport_FF0780", "ff0780", {{0, 0, 0, 1}}},
                                         Known{"keyB_trailer_7F0788", "7f0788", {{0, 0, 0, 3}}},
                                         Known{"data100_787788", "787788", {{4, 4, 4, 3}}},
                                         Known{"value110_08778F", "08778f", {{6, 6, 6, 3}}}),
                         ReadableName());

TEST(AccessBits, InconsistentCopiesDoNotDecode) {
  // The low nibble F of the first byte does match the 0 above it in the second, but its high
  // nibble 0 should be 7, the inverse of the last byte's low 8.
  const std::array<std::uint8_t, 3> bad{0x0F, 0x00, 0x88};  // facts: invalid
  EXPECT_FALSE(decode_access(bad));
  // Any single flipped bit of a valid set breaks the inversion check.
  const auto good = encode_access(transport_access());
  for (unsigned bit = 0; bit < 24; ++bit) {
    auto b = good;
    // Bit 13, for example, is byte 1 with mask 0x20. Every nibble belongs to exactly one inverted
    // pair, so one flip cannot be balanced by another copy.
    b[bit / 8] = static_cast<std::uint8_t>(b[bit / 8] ^ (1u << (bit % 8)));
    EXPECT_FALSE(decode_access(b)) << "bit " << bit;
  }
}

// Trailer conditions whose access bits nobody may write again: 000, 010,
// 100, 110, 111 -- whatever the data groups hold.  001, 011 and 101 keep a key.
TEST(AccessBits, EveryTrailerThatLocksTheAccessBitsIsReported) {
  for (Condition t = 0; t < 8; ++t) {
    for (Condition d = 0; d < 8; ++d) {
      const auto lost = permanent_losses(AccessBits{{d, d, d, t}});
      const bool locks = t != 1 && t != 3 && t != 5;
      // Under trailers 1, 3 and 5 the list must stay empty even for data condition 7, which denies
      // all access to the data: the access bits can still be rewritten, so that state is not
      // permanent.
      EXPECT_EQ(!lost.empty(), locks) << "trailer " << condition_text(t) << " data " << condition_text(d);
      if (locks) {
        // Just the first entry is searched, so permanent_losses has to put the access bits ahead
        // of any other loss it reports.
        EXPECT_NE(lost.front().find("access bits"), std::string::npos);
      }
    }
  }
}

TEST(AccessBits, KeyBReadableMakesBRightsUnusable) {
  EXPECT_TRUE(key_b_readable(0));
  EXPECT_TRUE(key_b_readable(1));
  EXPECT_TRUE(key_b_readable(2));
  EXPECT_FALSE(key_b_readable(3));
  // A readable key B cannot authenticate for access, so effective strips it from the right: both
  // shrinks to key A, and key B alone leaves nobody.
  EXPECT_EQ(effective(Right::both, 1), Right::key_a);
  EXPECT_EQ(effective(Right::key_b, 1), Right::never);
  EXPECT_EQ(effective(Right::key_b, 3), Right::key_b);
  // Data 110 (value block) under trailer 011: write and increment with B.
  EXPECT_EQ(data_rights(6).write, Right::key_b);
  // Decrement stays open to key A while write needs key B, so a holder of key A can spend from the
  // value but not set it.
  EXPECT_EQ(data_rights(6).decrement, Right::both);
  EXPECT_EQ(trailer_rights(3).access_write, Right::key_b);
}

// ---- value blocks ----

TEST(ValueBlock, EncodesTheDataSheetsExamples) {
  // 1234567 is 0x0012D687, stored low byte first as 87 d6 12 00, then inverted as 78 29 ed ff,
  // then plain again. The address 0x11 follows as 11 ee 11 ee.
  EXPECT_EQ(hex(encode_value({1234567, 0x11})), "87d612007829edff87d6120011ee11ee");
  EXPECT_EQ(hex(encode_value({100, 4})), "640000009bffffff6400000004fb04fb");
  const auto neg = encode_value({-5, 9});
  const auto back = decode_value(neg);
  ASSERT_TRUE(std::holds_alternative<ValueBlock>(back));
  EXPECT_EQ(std::get<ValueBlock>(back).value, -5);
  EXPECT_EQ(std::get<ValueBlock>(back).address, 9);
}

struct Corrupt {
  const char *name;
  std::size_t byte;
  // A part of the error text, not the whole, so the wording around the byte range may change.
  const char *says;
};
class ValueCorrupt : public testing::TestWithParam<Corrupt> {};
TEST_P(ValueCorrupt, NamesTheCheckThatFails) {
  auto b = encode_value({1234567, 0x11});
  b[GetParam().byte] ^= 0x01;
  const auto got = decode_value(b);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_NE(std::get<std::string>(got).find(GetParam().says), std::string::npos) << std::get<std::string>(got);
}
// Flipping byte 0 makes the value disagree with both the inverse and the second copy. The expected
// "bytes 4-7" fixes the order: the inverse is compared first.
INSTANTIATE_TEST_SUITE_P(Bytes, ValueCorrupt,
                         testing::Values(Corrupt{"inverted_value", 5, "bytes 4-7"},
                                         Corrupt{"second_copy", 9, "bytes 8-11"},
                                         Corrupt{"value_itself", 0, "bytes 4-7"},
                                         Corrupt{"inverted_address", 13, "byte 13"},
                                         Corrupt{"address_copy", 14, "bytes 14-15"}),
                         ReadableName());

// ---- keys ----

TEST(KeyList, CommentsBlankLinesAndOrder) {
  const auto keys = parse_key_list("# site keys\n\nA0A1A2A3A4A5  # door\r\nffffffffffff\n   \nB0B1B2B3B4B5");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].second, 3u);
  EXPECT_EQ(hex(keys[1].first), "ffffffffffff");
  EXPECT_EQ(keys[2].second, 6u);
  const KeyPlan plan = KeyPlan::list(keys, "--keys");
  ASSERT_EQ(plan.candidates().size(), 6u);
  EXPECT_EQ(plan.candidates()[0].type, KeyType::a);
  EXPECT_EQ(plan.candidates()[3].type, KeyType::b);
  EXPECT_EQ(plan.candidates()[4].source, "--keys line 4");
}

TEST(KeyList, ABadLineIsNamedWithoutItsText) {
  try {
    (void)parse_key_list("FFFFFFFFFFFF\nA0A1A2A3A4\n");
    FAIL() << "no error";
  } catch (const std::invalid_argument &e) {
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos);
    // Five bytes of a six-byte key would give most of it away, so the message may name the line
    // but not quote it.
    EXPECT_EQ(std::string(e.what()).find("A0A1A2A3A4"), std::string::npos);
  }
}

// ---- dump images ----

CardImage classic_image() {
  CardImage img;
  img.classic = true;
  img.kind = "mifare-classic-mini";
  img.uid = bytes("1d357ae9");
  img.atqa = {0x04, 0x00};
  img.sak = 0x09;
  // Five sectors of four 16-byte blocks, 320 bytes in all.
  img.memory.resize(20 * 16);
  // The pattern repeats after 256 bytes, so neighbouring blocks differ and a swapped or shifted
  // block fails the comparison.
  for (std::size_t i = 0; i < img.memory.size(); ++i) img.memory[i] = static_cast<std::uint8_t>(i * 7);
  for (unsigned s = 0; s < 5; ++s) {
    const auto t = bytes("a0a1a2a3a4a5ff078069b0b1b2b3b4b5");
    // The trailer is the last block of its sector: for s = 4 that is block 19, at byte 304. This
    // must come after the fill, which would otherwise overwrite it, and its keys must agree with
    // img.keys.
    std::copy(t.begin(), t.end(), img.memory.begin() + (s * 4 + 3) * 16);
    img.keys[s] = {Key{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, Key{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}};
  }
  return img;
}

class DumpFormats : public testing::TestWithParam<const char *> {};
TEST_P(DumpFormats, RenderThenParseGivesTheSameMemory) {
  const CardImage img = classic_image();
  // parse_image is not told the format and has to recognise it from the content.
  const CardImage back = parse_image(render(img, *parse_format(GetParam())));
  EXPECT_TRUE(back.classic);
  EXPECT_EQ(back.memory, img.memory);
  EXPECT_EQ(back.keys.at(3).a, img.keys.at(3).a);
  EXPECT_EQ(back.keys.at(3).b, img.keys.at(3).b);
  CardImage tag;
  tag.classic = false;
  // 45 pages of 4 bytes make 180 bytes, a page-based tag with no keys or UID filled in.
  tag.memory.resize(45 * 4, 0x5A);
  const CardImage tag_back = parse_image(render(tag, *parse_format(GetParam())));
  EXPECT_FALSE(tag_back.classic);
  EXPECT_EQ(tag_back.memory, tag.memory);
}
// Each string must be a name parse_format accepts, as its result is dereferenced unchecked.
INSTANTIATE_TEST_SUITE_P(Formats, DumpFormats, testing::Values("raw", "eml", "json"), ReadableName());

TEST(DumpFormats, JsonCarriesTheCardAsTheEmulatorReadsIt) {
  const auto j = nlohmann::json::parse(render(classic_image(), DumpFormat::json));
  EXPECT_EQ(j["Card"]["Type"], "mifare-classic-mini");
  EXPECT_EQ(j["Card"]["UID"], "1D357AE9");
  EXPECT_EQ(j["Card"]["ATQA"], "0400");
  EXPECT_EQ(j["Card"]["SAK"], "09");
  EXPECT_EQ(j["blocks"].size(), 20u);
  EXPECT_EQ(j["SectorKeys"]["4"]["KeyA"], "A0A1A2A3A4A5");
}

TEST(DumpFormats, SizesOfNoCardAreRefused) {
  // 1000 bytes are 62.5 blocks. The next inputs have a second line of 2 bytes, a JSON block of 1
  // byte, and nothing at all.
  EXPECT_THROW(parse_image(std::string(1000, '\x01')), std::invalid_argument);
  EXPECT_THROW(parse_image("00112233445566778899AABBCCDDEEFF\n0011\n"), std::invalid_argument);
  EXPECT_THROW(parse_image("{\"blocks\": {\"0\": \"00\"}}"), std::invalid_argument);
  EXPECT_THROW(parse_image(""), std::invalid_argument);
}

// ---- originality signature (facts: the published UID/signature pairs) ----

struct Pair {
  const char *name;
  const char *uid;
  const char *signature;
};
class Originality : public testing::TestWithParam<Pair> {};
TEST_P(Originality, PublishedPairVerifiesAndAFlippedByteDoesNot) {
  const auto uid = bytes(GetParam().uid);
  auto sig = bytes(GetParam().signature);
  // The lambda below builds a span of exactly 32 bytes from a bare pointer, so the length has to
  // be settled first.
  ASSERT_EQ(sig.size(), 32u);
  auto check = [&](const std::vector<std::uint8_t> &u, const std::vector<std::uint8_t> &s) {
    return verify_originality(u, std::span<const std::uint8_t, 32>(s.data(), 32), ntag21x_public_key());
  };
  EXPECT_TRUE(check(uid, sig));
  // These are the first and last bytes of the signature's two 16-byte halves, so damage to either
  // number must be noticed.
  for (std::size_t i : {std::size_t(0), std::size_t(15), std::size_t(16), std::size_t(31)}) {
    auto s = sig;
    s[i] ^= 0x01;
    EXPECT_FALSE(check(uid, s)) << "signature byte " << i;
  }
  for (std::size_t i = 0; i < uid.size(); ++i) {
    auto u = uid;
    u[i] ^= 0x80;
    EXPECT_FALSE(check(u, sig)) << "UID byte " << i;
  }
}
// A new pair needs 64 hex digits of signature and must verify under the key from
// ntag21x_public_key.
INSTANTIATE_TEST_SUITE_P(
    Published, Originality,
    testing::Values(
        Pair{"04AB87F2CA1190", "04AB87F2CA1190", "67B1750BCCEB1174F9A33BF20E0226551A6366939B31F949848C3C087350FA90"},
        Pair{"046D48B2973C81", "046D48B2973C81", "1BA06985BC35E5D6E35F942159BE6B9AC9FAC2A42844DF9FAD9EEB579652928D"},
        Pair{"04F437C2993C80", "04F437C2993C80", "4D5D1005FE28968B2B9A44288253D7D9E8833F3CE9C81C2144E1240EB822749F"},
        Pair{"04D3C2A2993C80", "04D3C2A2993C80", "54BA0D35D2ACC919914BC7BA73C4C75CFEFEDD416574D2D2482E4F8CA3293127"}),
    ReadableName());

}  // namespace

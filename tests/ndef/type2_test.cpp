// Type 2 tags: the capability container against the chip, the TLV area, and
// write plans (their order, size limits, and every interrupted prefix).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "bytes.h"
#include "case_names.h"
#include "ndef_tlv.h"
#include "ndef_type2.h"

namespace {

using ndef::Bytes;
using ndef::Message;
namespace t2 = ndef::type2;

t2::Page P(std::string_view hex) {
  const Bytes b = B(hex);
  t2::Page p{};
  std::copy_n(b.begin(), 4, p.begin());
  return p;
}

const Bytes uri_message = B("d1 01 0c 55 04 65 78 61 6d 70 6c 65 2e 63 6f 6d");

// Factory areas: NTAG213 with its Lock Control TLV, NTAG215 without.
Bytes ntag213_factory() {
  Bytes a(144, 0);
  const Bytes head = B("01 03 a0 0c 34 03 00 fe");
  std::copy(head.begin(), head.end(), a.begin());
  return a;
}
Bytes ntag215_factory() {
  Bytes a(496, 0);
  a[0] = 0x03;
  a[1] = 0x00;
  a[2] = 0xfe;
  return a;
}

t2::CapabilityContainer cc_of(std::size_t area_bytes) {
  return t2::CapabilityContainer{0xE1, 0x10, static_cast<std::uint8_t>(area_bytes / 8), 0x00};
}

// The tag after the first `count` writes of a plan.
Bytes apply(Bytes area, const std::vector<t2::PageWrite> &plan, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (plan[i].page - t2::first_data_page) * t2::page_size;
    std::copy(plan[i].data.begin(), plan[i].data.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return area;
}

// What a reader makes of an area: "none" (no NDEF TLV), "empty", or the
// hex of the message; a refused area reads "refused".
std::string reads_as(const Bytes &area) {
  try {
    const ndef::TlvArea a = ndef::parse_tlv_area(area, t2::data_area_address);
    if (!a.ndef) return "none";
    if (a.message.empty()) return "empty";
    ndef::parse_message(a.message);
    return ndef::to_hex(a.message);
  } catch (const ndef::Error &e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(CapabilityContainer, FactoryContainersAgainstTheirChips) {
  const auto cc = t2::parse_cc(P("e1 10 12 00"), 144);
  EXPECT_EQ(cc.data_area_size(), 144u);
  EXPECT_TRUE(cc.writable());
  // NTAG216 declares 872 of its 888 bytes.
  EXPECT_EQ(t2::parse_cc(P("e1 10 6d 00"), 888).data_area_size(), 872u);
  EXPECT_FALSE(t2::parse_cc(P("e1 10 12 0f"), 144).writable());
}

struct BadCc {
  const char *name;
  const char *page;
  std::size_t memory;
  ndef::ErrorKind kind;
  const char *field;
  std::size_t offset;
};

class BadCapabilityContainer : public testing::TestWithParam<BadCc> {};

TEST_P(BadCapabilityContainer, IsRefusedNamingTheByte) {
  const BadCc &c = GetParam();
  try {
    t2::parse_cc(P(c.page), c.memory);
    FAIL() << "accepted";
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    EXPECT_EQ(e.field(), c.field) << e.what();
    EXPECT_EQ(e.offset(), c.offset) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCapabilityContainer,
    testing::Values(
        BadCc{"no_magic", "00 00 00 00", 144, ndef::ErrorKind::not_formatted, "CC0 magic", 12},
        BadCc{"version_2", "e1 20 12 00", 144, ndef::ErrorKind::unsupported, "CC1 version", 13},
        BadCc{"no_data_area", "e1 10 00 00", 144, ndef::ErrorKind::malformed, "CC2 data area size", 14},
        BadCc{"larger_than_ntag213", "e1 10 13 00", 144, ndef::ErrorKind::malformed, "CC2 data area size", 14},
        BadCc{"ntag215_size_on_ultralight", "e1 10 3e 00", 48, ndef::ErrorKind::malformed, "CC2 data area size", 14},
        BadCc{"read_protected", "e1 10 12 80", 144, ndef::ErrorKind::unsupported, "CC3 read access", 15}),
    ReadableName());

TEST(CapabilityContainer, MadeForABlankTag) {
  EXPECT_EQ(t2::make_cc(48), P("e1 10 06 00"));
  EXPECT_EQ(t2::make_cc(128), P("e1 10 10 00"));
}

TEST(Geometry, FromGetVersion) {
  const auto v = [](std::string_view hex) {
    const Bytes b = B(hex);
    std::array<std::uint8_t, 8> a{};
    std::copy_n(b.begin(), 8, a.begin());
    return t2::geometry_from_version(a);
  };
  ASSERT_TRUE(v("00 04 04 02 01 00 0f 03"));
  EXPECT_EQ(v("00 04 04 02 01 00 0f 03")->product, "NTAG213");
  EXPECT_EQ(v("00 04 04 02 01 00 0f 03")->user_memory, 144u);
  EXPECT_EQ(v("00 04 04 02 01 00 11 03")->user_memory, 504u);
  EXPECT_EQ(v("00 04 04 02 01 00 13 03")->user_memory, 888u);
  EXPECT_EQ(v("00 04 03 01 01 00 0b 03")->user_memory, 48u);
  EXPECT_EQ(v("00 04 03 01 01 00 0e 03")->user_memory, 128u);
  EXPECT_FALSE(v("00 05 04 02 01 00 0f 03"));  // not NXP
  EXPECT_FALSE(v("00 04 04 02 01 00 20 03"));
}

TEST(LockBits, StaticAndDynamicLockedPages) {
  const auto g = *t2::geometry_from_version(std::array<std::uint8_t, 8>{0, 4, 4, 2, 1, 0, 0x0f, 3});
  // Lock byte 0 F8h: L-CC and pages 4..7; lock byte 1 01h: page 8.
  EXPECT_EQ(t2::locked_pages(g, P("04 48 f8 01")), (std::vector<std::uint8_t>{3, 4, 5, 6, 7, 8}));
  // NTAG213 dynamic lock 03 00 00: pages 16..19 (two pages a bit).
  EXPECT_EQ(t2::locked_pages(g, P("04 48 00 00"), P("03 00 00 00")), (std::vector<std::uint8_t>{16, 17, 18, 19}));
  EXPECT_TRUE(t2::locked_pages(g, P("04 48 00 00"), P("00 00 3f 00")).empty());  // block-locking bits only
}

// ---- the TLV area -----------------------------------------------------------

TEST(TlvArea, WorkedImagesReadTheirUri) {
  const Bytes ultralight = B("03 10 d1 01 | 0c 55 04 65 | 78 61 6d 70 | 6c 65 2e 63 | 6f 6d fe 00");
  const Bytes ntag213 = B("01 03 a0 0c | 34 03 10 d1 | 01 0c 55 04 | 65 78 61 6d | 70 6c 65 2e | 63 6f 6d fe");
  for (const Bytes &area : {ultralight, ntag213}) {
    const auto m = ndef::read_message(area, t2::data_area_address);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(ndef::decode_uri((*m)[0]), "https://example.com");
  }
}

TEST(TlvArea, Ntag213LockControlIsReadAndLiesOutsideTheArea) {
  const ndef::TlvArea a = ndef::parse_tlv_area(ntag213_factory(), t2::data_area_address);
  ASSERT_EQ(a.locks.size(), 1u);
  EXPECT_EQ(a.locks[0].address, 0x28u * 4);  // page 28h
  EXPECT_EQ(a.locks[0].lock_bits, 12u);
  EXPECT_EQ(a.locks[0].bytes_per_bit, 8u);
  EXPECT_TRUE(a.skipped.empty());
  ASSERT_TRUE(a.ndef.has_value());
  EXPECT_TRUE(a.message.empty());
  EXPECT_EQ(reads_as(ntag213_factory()), "empty");
}

TEST(TlvArea, ReservedBytesInsideTheAreaAreSkipped) {
  // Memory Control: 4 reserved bytes at address 1×16 + 12 = 28 (page 7);
  // the NDEF value runs around them.
  Bytes area(48, 0);
  const Bytes head = cat(B("02 03 1c 04 04 03 10"), uri_message);
  std::size_t j = 0;
  for (std::size_t i = 0; j < head.size(); ++i) {
    if (i >= 12 && i < 16) {
      area[i] = 0xEE;
      continue;
    }
    area[i] = head[j++];
  }
  const ndef::TlvArea a = ndef::parse_tlv_area(area, t2::data_area_address);
  ASSERT_EQ(a.skipped.size(), 1u);
  EXPECT_EQ(a.message, uri_message);
}

TEST(TlvArea, ZerosAreNullTlvsAndNoMessage) {
  EXPECT_EQ(reads_as(Bytes(144, 0)), "none");
  EXPECT_FALSE(ndef::read_message(Bytes(144, 0), 16).has_value());
}

struct BadTlv {
  const char *name;
  Bytes area;
  ndef::Dialect dialect;
  const char *field;
  std::size_t offset;
};

Bytes many_controls() {
  Bytes a;
  for (int i = 0; i < 17; ++i) {
    const Bytes c = B("02 03 f0 01 04");  // 1 reserved byte at 240: outside a 96-byte area
    a.insert(a.end(), c.begin(), c.end());
  }
  a.resize(96, 0);
  return a;
}

std::vector<BadTlv> bad_tlvs() {
  using D = ndef::Dialect;
  return {
      {"ndef_length_past_area", cat(B("03 20"), Bytes(14, 0)), D::type2, "NDEF TLV length", 17},
      {"long_length_past_area", cat(B("03 ff 01 00"), Bytes(12, 0)), D::type2, "NDEF TLV length", 17},
      {"long_length_cut", B("00 03 ff 01"), D::type2, "NDEF TLV length", 18},
      {"length_missing", B("00 00 00 03"), D::type2, "NDEF TLV length", 20},
      {"reserved_long_length", cat(B("03 ff ff ff"), Bytes(12, 0)), D::type2, "NDEF TLV length", 17},
      {"lock_control_length_4", cat(B("01 04 a0 0c 34 00"), Bytes(10, 0)), D::type2, "Lock Control TLV length", 17},
      {"memory_control_past_area", B("00 00 02 03 00"), D::type2, "Memory Control TLV length", 19},
      {"unknown_type", cat(B("00 05 01 00"), Bytes(12, 0)), D::type2, "TLV type", 17},
      {"ff_type", cat(B("ff 00"), Bytes(14, 0)), D::type2, "TLV type", 16},
      {"proprietary_past_area", cat(B("fd 10"), Bytes(14, 0)), D::type2, "Proprietary TLV length", 17},
      {"seventeen_control_tlvs", many_controls(), D::type2, "Memory Control TLV", 16 + 16 * 5},
      {"lock_control_on_classic", cat(B("01 03 a0 0c 34 03 00 fe"), Bytes(8, 0)), D::classic, "TLV type", 0},
      {"classic_length_past_stream", cat(B("00 00 03 40"), Bytes(44, 0)), D::classic, "NDEF TLV length", 3},
  };
}

class MalformedTlv : public testing::TestWithParam<BadTlv> {};

TEST_P(MalformedTlv, IsRefusedAtItsAddress) {
  const BadTlv &c = GetParam();
  const std::size_t base = c.dialect == ndef::Dialect::type2 ? t2::data_area_address : 0;
  try {
    ndef::parse_tlv_area(c.area, base, c.dialect);
    FAIL() << "accepted";
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::malformed) << e.what();
    EXPECT_EQ(e.field(), c.field) << e.what();
    EXPECT_EQ(e.offset(), c.offset) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedTlv, testing::ValuesIn(bad_tlvs()), ReadableName());

TEST(TlvArea, MessageInsideABadTlvIsRefusedWithItsAddress) {
  // NDEF TLV at 16, value at 18: the record's payload length runs past it.
  try {
    ndef::read_message(cat(B("03 05 d1 01 05 55 04 fe"), Bytes(8, 0)), t2::data_area_address);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.field(), "payload");
    EXPECT_EQ(e.offset(), 22u);
  }
}

// ---- write plans ------------------------------------------------------------

TEST(WritePlan, Ntag213KeepsItsLockControlAndWritesTheWorkedImage) {
  const auto plan = t2::plan_write(ntag213_factory(), cc_of(144), uri_message);
  const std::vector<t2::PageWrite> expected = {
      {5, P("34 03 00 d1")},  // T and length 0 first: the tag reads as empty
      {6, P("01 0c 55 04")}, {7, P("65 78 61 6d")}, {8, P("70 6c 65 2e")},
      {9, P("63 6f 6d fe")}, {5, P("34 03 10 d1")},  // the real length last
  };
  EXPECT_EQ(plan, expected);
}

TEST(WritePlan, Ntag215FromPageFour) {
  const auto plan = t2::plan_write(ntag215_factory(), cc_of(496), uri_message);
  ASSERT_EQ(plan.size(), 6u);
  EXPECT_EQ(plan.front(), (t2::PageWrite{4, P("03 00 d1 01")}));
  EXPECT_EQ(plan[4], (t2::PageWrite{8, P("6f 6d fe 00")}));
  EXPECT_EQ(plan.back(), (t2::PageWrite{4, P("03 10 d1 01")}));
}

TEST(WritePlan, LongLengthIsWrittenLastToo) {
  const Bytes message = ndef::encode_message({ndef::make_text(std::string(290, 'x'), "en")});
  ASSERT_GT(message.size(), 254u);
  const auto plan = t2::plan_write(ntag215_factory(), cc_of(496), message);
  // First: 03 and a 1-byte length 0 (the 3-byte length's other bytes follow
  // in the same page already, unread while the first is 0).
  EXPECT_EQ(plan.front().page, 4);
  EXPECT_EQ(plan.front().data[0], 0x03);
  EXPECT_EQ(plan.front().data[1], 0x00);
  EXPECT_EQ(plan.back(), (t2::PageWrite{4, t2::Page{0x03, 0xFF, static_cast<std::uint8_t>(message.size() >> 8),
                                                    static_cast<std::uint8_t>(message.size())}}));
  EXPECT_EQ(reads_as(apply(ntag215_factory(), plan, plan.size())), ndef::to_hex(message));
}

TEST(WritePlan, TooLargeIsRefusedAndTheLargestThatFitsIsPlanned) {
  const std::size_t room = t2::capacity(ntag213_factory(), cc_of(144));
  EXPECT_EQ(room, 144u - 5 - 2);  // Lock Control TLV, 03 and a 1-byte length
  EXPECT_NO_THROW(t2::plan_write(ntag213_factory(), cc_of(144), Bytes(room, 0)));
  try {
    t2::plan_write(ntag213_factory(), cc_of(144), Bytes(room + 1, 0));
    FAIL() << "a message one byte too large was planned";
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::too_large);
    EXPECT_STREQ(e.what(), "the message is 138 bytes, this tag's NDEF area has room for 137");
  }
  // 504-byte NTAG215 area from the CC: 496 − 4 with the 3-byte length.
  EXPECT_EQ(t2::capacity(ntag215_factory(), cc_of(496)), 492u);
  EXPECT_THROW(t2::plan_write(ntag215_factory(), cc_of(496), Bytes(493, 0)), ndef::Error);
}

TEST(WritePlan, ReadOnlyTagsAreRefused) {
  auto ro = cc_of(144);
  ro.access = 0x0F;
  try {
    t2::plan_write(ntag213_factory(), ro, uri_message);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::read_only);
    EXPECT_EQ(e.offset(), 15u);
  }
  const std::uint8_t locked[] = {7};
  try {
    t2::plan_write(ntag213_factory(), cc_of(144), uri_message, locked);
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::read_only);
    EXPECT_EQ(e.field(), "lock bits");
    EXPECT_EQ(e.offset(), 28u);
  }
  const std::uint8_t elsewhere[] = {30};
  EXPECT_NO_THROW(t2::plan_write(ntag213_factory(), cc_of(144), uri_message, elsewhere));
}

TEST(WritePlan, GarbageAreaIsRefusedUnlessWrittenFresh) {
  Bytes garbage(144, 0x55);
  EXPECT_THROW(t2::plan_write(garbage, cc_of(144), uri_message), ndef::Error);
  const auto plan = t2::plan_write(garbage, cc_of(144), uri_message, {}, t2::Layout::fresh);
  EXPECT_EQ(reads_as(apply(garbage, plan, plan.size())), ndef::to_hex(uri_message));
}

TEST(Area, BuiltAreaIsTheWorkedImage) {
  const Bytes area = t2::build_area(uri_message, 48);
  EXPECT_EQ(ndef::to_hex(ndef::ByteView(area).first(20)), "0310d1010c55046578616d706c652e636f6dfe00");
  EXPECT_EQ(area.size(), 48u);
  EXPECT_EQ(reads_as(area), ndef::to_hex(uri_message));
  EXPECT_EQ(t2::build_area(Bytes(46, 0), 48).size(), 48u);  // 03 2E + 46: no room for FE, still fits
  EXPECT_THROW(t2::build_area(Bytes(47, 0), 48), ndef::Error);
  // Around the switch to the 3-byte length: 257 bytes still take 254 in the
  // short form, 259 take 255 in the long one.
  EXPECT_NO_THROW(t2::build_area(Bytes(254, 0), 257));
  EXPECT_THROW(t2::build_area(Bytes(255, 0), 258), ndef::Error);
  EXPECT_EQ(t2::build_area(Bytes(255, 0), 259)[1], 0xFF);
}

TEST(Format, BlankUltralightGetsItsAreaThenItsCc) {
  const auto plan = t2::plan_format(P("00 00 00 00"), 48);
  const std::vector<t2::PageWrite> expected = {{4, P("03 00 fe 00")}, {3, P("e1 10 06 00")}};
  EXPECT_EQ(plan, expected);
  // An NTAG's factory CC stays; only the area is reset.
  EXPECT_EQ(t2::plan_format(P("e1 10 12 00"), 144), (std::vector<t2::PageWrite>{{4, P("03 00 fe 00")}}));
  try {
    t2::plan_format(P("e1 10 12 0f"), 144);  // read-only CC: bits cannot be cleared
    FAIL();
  } catch (const ndef::Error &e) {
    EXPECT_EQ(e.kind(), ndef::ErrorKind::unsupported);
    EXPECT_EQ(e.offset(), 12u);
  }
}

TEST(WritePlan, UnchangedMessageWritesNothing) {
  const auto first = t2::plan_write(ntag215_factory(), cc_of(496), uri_message);
  const Bytes written = apply(ntag215_factory(), first, first.size());
  EXPECT_TRUE(t2::plan_write(written, cc_of(496), uri_message).empty());
}

// Each case: a tag's area before, and a message to write.  Every prefix of
// the plan (the tag taken away after write K) must read as the old message,
// as empty (or no NDEF TLV where the old tag had none), and the whole plan
// as the new message.
struct Interrupted {
  const char *name;
  Bytes before;
  Bytes message;
};

Bytes written(Bytes area, const Bytes &message) {
  const auto plan = t2::plan_write(area, cc_of(area.size()), message);
  return apply(area, plan, plan.size());
}

Bytes long_message(std::size_t text_bytes) {
  return ndef::encode_message({ndef::make_text(std::string(text_bytes, 'q'), "en")});
}

std::vector<Interrupted> interrupted_cases() {
  Bytes proprietary_first(144, 0);  // FD 01 AA then FE at byte 3: T must move to page 5
  const Bytes head = B("fd 01 aa fe");
  std::copy(head.begin(), head.end(), proprietary_first.begin());
  Bytes reserved_inside(48, 0);  // Memory Control: page 7 reserved
  const Bytes mc = B("02 03 1c 04 04 fe");
  std::copy(mc.begin(), mc.end(), reserved_inside.begin());
  // Lock Control: 225 lock bits (29 bytes) at address 1×16 + 10 = 26, right
  // after the terminator at byte 25: T moves past them with two NULLs, the
  // one at the terminator written last (found by fuzz_ndef).
  Bytes lock_after_terminator(144, 0);
  const Bytes lc = B("01 03 1a e1 14 00 00 00 00 fe");
  std::copy(lc.begin(), lc.end(), lock_after_terminator.begin());
  for (std::size_t i = 10; i < 48; ++i) lock_after_terminator[i] = 0x91;  // old bytes behind the terminator
  const Bytes two_records =
      ndef::encode_message({ndef::make_uri("https://www.home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7"),
                            ndef::make_android_app("io.homeassistant.companion.android")});
  return {
      {"ntag213_factory_to_uri", ntag213_factory(), uri_message},
      {"ntag215_factory_to_uri", ntag215_factory(), uri_message},
      {"uri_to_long_text", written(ntag215_factory(), uri_message), long_message(300)},
      {"long_text_to_uri", written(ntag215_factory(), long_message(300)), uri_message},
      {"long_text_to_longer_text", written(ntag215_factory(), long_message(280)), long_message(400)},
      {"uri_to_home_assistant_tag", written(ntag213_factory(), uri_message), two_records},
      {"uri_erased", written(ntag213_factory(), uri_message), Bytes{}},
      {"blank_zeros", Bytes(144, 0), uri_message},
      {"proprietary_then_terminator_at_page_end", proprietary_first, uri_message},
      {"lock_area_right_after_the_terminator", lock_after_terminator, uri_message},
      {"reserved_area_inside", reserved_inside, ndef::encode_message({ndef::make_text("a text over page 7", "en")})},
  };
}

class InterruptedWrite : public testing::TestWithParam<Interrupted> {};

TEST_P(InterruptedWrite, ReadsAsOldOrEmptyAfterEveryPageAndNewAtTheEnd) {
  const Interrupted &c = GetParam();
  const auto plan = t2::plan_write(c.before, cc_of(c.before.size()), c.message);
  ASSERT_FALSE(plan.empty());
  const std::string old = reads_as(c.before);
  const std::string wanted = c.message.empty() ? "empty" : ndef::to_hex(c.message);
  ASSERT_EQ(old.rfind("refused", 0), std::string::npos) << old;
  for (std::size_t k = 0; k < plan.size(); ++k) {
    const std::string now = reads_as(apply(c.before, plan, k));
    EXPECT_TRUE(now == old || now == "empty" || now == "none")
        << "after " << k << " of " << plan.size() << " writes the tag reads " << now;
  }
  EXPECT_EQ(reads_as(apply(c.before, plan, plan.size())), wanted);
  // The length is the last thing written, and the first write makes it 0.
  const std::size_t last_page = plan.back().page;
  EXPECT_EQ(plan.front().page, last_page);
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptedWrite, testing::ValuesIn(interrupted_cases()), ReadableName());

}  // namespace

// Event lines and UID forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event.h"

using namespace rc522d;

namespace {
// The bytes are picked for the edge cases: 0A needs its leading zero, 00 must not vanish, and
// reading the bytes backwards gives a clearly different number.
const std::vector<std::uint8_t> uid4 = {0x0A, 0x1B, 0x00, 0xFF};
const std::vector<std::uint8_t> uid7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Ten bytes are 80 bits, more than a 64-bit integer holds, so the decimal form cannot go through
// one.
const std::vector<std::uint8_t> uid10 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct UidCase {
  const char *name;
  std::vector<std::uint8_t> uid;
  UidFormat format;
  const char *text;
};
void PrintTo(const UidCase &c, std::ostream *os) { *os << c.name; }
class UidForms : public testing::TestWithParam<UidCase> {};
TEST_P(UidForms, Text) { EXPECT_EQ(format_uid(GetParam().uid, GetParam().format), GetParam().text); }
// The decimal form takes the first byte as the highest, decimal_le the last one. For uid4,
// 0x0A1B00FF is 169541887, and the reversed 0xFF001B0A is 4278197002.
INSTANTIATE_TEST_SUITE_P(
    Table, UidForms,
    testing::Values(UidCase{"Lower4", uid4, UidFormat::lower, "0a1b00ff"},
                    UidCase{"Upper4", uid4, UidFormat::upper, "0A1B00FF"},
                    UidCase{"Dash7", uid7, UidFormat::upper_dash, "04-11-22-33-44-55-66"},
                    UidCase{"Colon4", uid4, UidFormat::upper_colon, "0A:1B:00:FF"},
                    UidCase{"Decimal4", uid4, UidFormat::decimal, "169541887"},                     // 0x0A1B00FF
                    UidCase{"DecimalLe4", uid4, UidFormat::decimal_le, "4278197002"},               // 0xFF001B0A
                    UidCase{"Decimal7", uid7, UidFormat::decimal, "1144738493519206"},              // 0x04112233445566
                    UidCase{"Decimal10", uid10, UidFormat::decimal, "1208925819614629174706175"}),  // 2^80-1
    [](const auto &info) { return std::string(info.param.name); });

// The common starting point of most tests below, which change a field or two of their copy. Its
// values are repeated in the expected texts, so a change here must be made there as well.
Event sample_left() {
  Event e;
  e.kind = EventKind::left;
  e.reader = "door";
  e.seq = 7;
  e.time = Clock::time_point(std::chrono::milliseconds(1766390462345));  // 2025-12-22T08:01:02.345Z
  e.card = Card{uid7, 0x0044, 0x08, "MIFARE Classic 1K"};
  e.present = Millis(2300);
  return e;
}
}  // namespace

// Compares the whole line, so the order of the fields and the padding are fixed too: the ATQA has
// four hex digits ("0044") and the SAK two ("08").
TEST(EventJson, LeftCarriesEveryField) {
  EXPECT_EQ(to_json(sample_left()),
            R"({"time":"2025-12-22T08:01:02.345Z","reader":"door","seq":7,"event":"left","uid":"04112233445566",)"
            R"("uid_size":7,"atqa":"0044","sak":"08","type":"MIFARE Classic 1K","present_ms":2300})");
}

TEST(EventJson, ReaderLostHasDetailAndNoCard) {
  // No card is set in this event, and the "uid" key must then be missing, not empty.
  Event e;
  e.kind = EventKind::reader_lost;
  e.reader = "r";
  e.seq = 1;
  e.detail = "VersionReg reads 00h";
  e.losses = 1;
  auto j = nlohmann::json::parse(to_json(e));
  EXPECT_EQ(j["event"], "reader-lost");
  EXPECT_EQ(j["detail"], "VersionReg reads 00h");
  EXPECT_FALSE(j.contains("uid"));
}

TEST(EventJson, UidTextAndDelayedForMqtt) {
  Event e = sample_left();
  e.delayed = true;
  // Naming a UID format adds "uid_text" in that form; "uid" stays plain lower-case hex, so readers
  // of the line can rely on it whatever the setting.
  auto j = nlohmann::json::parse(to_json(e, UidFormat::upper_colon));
  EXPECT_EQ(j["uid_text"], "04:11:22:33:44:55:66");
  EXPECT_EQ(j["uid"], "04112233445566");
  EXPECT_EQ(j["delayed"], true);
}

TEST(EventJson, RoundTripThroughTheSpoolForm) {
  Event e = sample_left();
  e.delayed = true;
  auto back = event_from_json(to_json(e));
  ASSERT_TRUE(back);
  // Events are compared by writing them out again: if the two texts match, no field that to_json
  // writes was lost or changed on the way.
  EXPECT_EQ(to_json(*back), to_json(e));
  // Valid JSON without the needed fields and text that is no JSON both give an empty result, not
  // an exception.
  EXPECT_FALSE(event_from_json("{\"reader\":\"x\"}"));
  EXPECT_FALSE(event_from_json("not json"));
}

TEST(HookArguments, PlaceholdersAndBraces) {
  Event e = sample_left();
  EXPECT_EQ(expand_placeholders("{uid}", e, "/dev/x"), "04112233445566");
  EXPECT_EQ(expand_placeholders("{reader}:{event}:{seq}:{present_ms}ms", e, "/dev/x"), "door:left:7:2300ms");
  // Doubled braces stand for literal ones, and the result is not expanded a second time: "{{uid}}"
  // ends as "{uid}", not as the UID.
  EXPECT_EQ(expand_placeholders("{{uid}} {uid_dash}", e, "/dev/x"), "{uid} 04-11-22-33-44-55-66");
  // The device path is not a field of the event, which is why it is passed separately here and to
  // event_environment.
  EXPECT_EQ(expand_placeholders("{device} {atqa}/{sak} {uid_size}", e, "/dev/x"), "/dev/x 0044/08 7");
}

TEST(HookEnvironment, CarriesTheEvent) {
  auto env = event_environment(sample_left(), "/dev/spidev0.0");
  // Looks for the complete NAME=value entry, so a wrong value fails just like a missing variable.
  auto has = [&](const std::string &entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("RC522D_UID=04112233445566"));
  EXPECT_TRUE(has("RC522D_UID_COLON=04:11:22:33:44:55:66"));
  EXPECT_TRUE(has("RC522D_EVENT=left"));
  EXPECT_TRUE(has("RC522D_READER=door"));
  EXPECT_TRUE(has("RC522D_DEVICE=/dev/spidev0.0"));
  EXPECT_TRUE(has("RC522D_TIME=2025-12-22T08:01:02.345Z"));
}

namespace {
// Turns the sample into an arrival, which has no time of presence yet. The text "null" gives a set
// ndef holding a JSON null, which is not the same as an ndef that is not set. The ordered JSON
// type keeps the keys as written, so texts can be compared later.
Event arrival_with(const char *ndef) {
  Event e = sample_left();
  e.kind = EventKind::arrived;
  e.present.reset();
  e.ndef = nlohmann::ordered_json::parse(ndef);
  return e;
}
const char *ha_tag = R"({"records":[{"tnf":1,"type":"U","uri":"https://www.home-assistant.io/tag/5f0ba733-172f-430d"},)"
                     R"({"tnf":4,"type":"android.com:pkg","package":"io.homeassistant.companion.android"}]})";
}  // namespace

TEST(EventJson, NdefIsCarriedAndSurvivesTheSpool) {
  Event e = arrival_with(R"({"records":[{"tnf":1,"type":"T","lang":"en","text":"hi"}]})");
  auto j = nlohmann::json::parse(to_json(e));
  EXPECT_EQ(j["ndef"]["records"][0]["text"], "hi");
  auto back = event_from_json(to_json(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_json(*back), to_json(e));
  // No message: "ndef":null, kept as null (not dropped) through the spool.
  Event none = arrival_with("null");
  EXPECT_NE(to_json(none).find(R"("ndef":null)"), std::string::npos);
  auto none_back = event_from_json(to_json(none));
  // Two levels are checked: that the line could be read back, and that its ndef is set. Only then
  // may the null inside be looked at.
  ASSERT_TRUE(none_back && none_back->ndef);
  EXPECT_TRUE(none_back->ndef->is_null());
  // A reader without ndef = true: no "ndef" at all.
  EXPECT_EQ(to_json(sample_left()).find("ndef"), std::string::npos);
}

struct TagIdCase {
  const char *name;
  const char *ndef;
  const char *tag_id;  // nullptr: not a Home Assistant tag
};
void PrintTo(const TagIdCase &c, std::ostream *os) { *os << c.name; }
class HomeAssistantTagId : public testing::TestWithParam<TagIdCase> {};
// Without a usable tag address the scan falls back to the UID in the format passed in, so "tag_id"
// is filled in either case.
TEST_P(HomeAssistantTagId, FromTheFirstUriRecord) {
  Event e = arrival_with(GetParam().ndef);
  auto id = home_assistant_tag_id(e);
  auto scan = nlohmann::json::parse(tag_scan_json(e, UidFormat::upper_colon));
  if (GetParam().tag_id) {
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, GetParam().tag_id);
    EXPECT_EQ(scan["tag_id"], GetParam().tag_id);
  } else {
    // The streamed *id is evaluated only if the expectation fails, that is, when there is an id to
    // show.
    EXPECT_FALSE(id) << *id;
    EXPECT_EQ(scan["tag_id"], "04:11:22:33:44:55:66");  // the UID, as uid_text
  }
  EXPECT_EQ(scan["uid"], "04112233445566");
}
INSTANTIATE_TEST_SUITE_P(
    Table, HomeAssistantTagId,
    testing::Values(
        TagIdCase{"CompanionAppTag", ha_tag, "5f0ba733-172f-430d"},
        TagIdCase{"OtherUri", R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com/tag/x"}]})", nullptr},
        TagIdCase{"NoIdAfterThePrefix",
                  R"({"records":[{"tnf":1,"type":"U","uri":"https://www.home-assistant.io/tag/"}]})", nullptr},
        TagIdCase{"IdWithAQueryOrPath",
                  R"({"records":[{"tnf":1,"type":"U","uri":"https://www.home-assistant.io/tag/a/b?c"}]})", nullptr},
        TagIdCase{"IdWithATilde", R"({"records":[{"tnf":1,"type":"U","uri":"https://www.home-assistant.io/tag/a~b"}]})",
                  nullptr},
        TagIdCase{"IdWithAControlCharacter",
                  R"({"records":[{"tnf":1,"type":"U","uri":"https://www.home-assistant.io/tag/a\u001b[2J"}]})",
                  nullptr},
        TagIdCase{"OnlyTheFirstUriRecordCounts",
                  R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"},)"
                  R"({"tnf":1,"type":"U","uri":"https://www.home-assistant.io/tag/abc"}]})",
                  nullptr},
        TagIdCase{"TextRecordIsNoUri",
                  R"({"records":[{"tnf":1,"type":"T","lang":"en","text":"https://www.home-assistant.io/tag/abc"}]})",
                  nullptr},
        TagIdCase{"NoMessage", "null", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HookArguments, NdefPlaceholdersAndEnvironment) {
  Event e = arrival_with(R"({"records":[{"tnf":1,"type":"T","lang":"en","text":"hello"},)"
                         R"({"tnf":1,"type":"Sp","uri":"https://example.com/poster","titles":[]},)"
                         R"({"tnf":1,"type":"U","uri":"https://example.com/second"}]})");
  // Each placeholder takes the first record that has such a value. The smart poster ("Sp") counts
  // as a URI record and comes before the "U" record, so its address wins.
  EXPECT_EQ(expand_placeholders("{ndef_uri}|{ndef_text}", e, "/dev/x"), "https://example.com/poster|hello");
  auto env = event_environment(e, "/dev/x");
  auto has = [&](const std::string &entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("RC522D_NDEF_URI=https://example.com/poster"));
  EXPECT_TRUE(has("RC522D_NDEF_TEXT=hello"));
  // Only the start of the entry is compared. It also shows that the JSON is written without spaces
  // and with the keys in their original order.
  EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string &s) {
    return s.rfind("RC522D_NDEF_JSON={\"records\":[{\"tnf\":1,\"type\":\"T\"", 0) == 0;
  }));
  // Without a message the placeholders are empty and there is no JSON entry.
  Event none = arrival_with("null");
  EXPECT_EQ(expand_placeholders("[{ndef_uri}][{ndef_text}]", none, "/dev/x"), "[][]");
  // Uses sample_left, where ndef is not set at all, while the placeholders above were tried with a
  // JSON null.
  auto env2 = event_environment(sample_left(), "/dev/x");
  EXPECT_TRUE(std::none_of(env2.begin(), env2.end(),
                           [](const std::string &s) { return s.rfind("RC522D_NDEF_JSON=", 0) == 0; }));
}

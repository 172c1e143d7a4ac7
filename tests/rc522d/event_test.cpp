// Event lines and UID forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event.h"

using namespace rc522d;

namespace {
const std::vector<std::uint8_t> uid4 = {0x0A, 0x1B, 0x00, 0xFF};
const std::vector<std::uint8_t> uid7 = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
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
INSTANTIATE_TEST_SUITE_P(
    Table, UidForms,
    testing::Values(UidCase{"Lower4", uid4, UidFormat::lower, "0a1b00ff"},
                    UidCase{"Upper4", uid4, UidFormat::upper, "0A1B00FF"},
                    UidCase{"Dash7", uid7, UidFormat::upper_dash, "04-11-22-33-44-55-66"},
                    UidCase{"Colon4", uid4, UidFormat::upper_colon, "0A:1B:00:FF"},
                    UidCase{"Decimal4", uid4, UidFormat::decimal, "169541887"},          // 0x0A1B00FF
                    UidCase{"DecimalLe4", uid4, UidFormat::decimal_le, "4278197002"},    // 0xFF001B0A
                    UidCase{"Decimal7", uid7, UidFormat::decimal, "1144738493519206"},  // 0x04112233445566
                    UidCase{"Decimal10", uid10, UidFormat::decimal, "1208925819614629174706175"}),  // 2^80-1
    [](const auto &info) { return std::string(info.param.name); });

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

TEST(EventJson, LeftCarriesEveryField) {
  EXPECT_EQ(to_json(sample_left()),
            R"({"time":"2025-12-22T08:01:02.345Z","reader":"door","seq":7,"event":"left","uid":"04112233445566",)"
            R"("uid_size":7,"atqa":"0044","sak":"08","type":"MIFARE Classic 1K","present_ms":2300})");
}

TEST(EventJson, ReaderLostHasDetailAndNoCard) {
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
  EXPECT_EQ(to_json(*back), to_json(e));
  EXPECT_FALSE(event_from_json("{\"reader\":\"x\"}"));
  EXPECT_FALSE(event_from_json("not json"));
}

TEST(HookArguments, PlaceholdersAndBraces) {
  Event e = sample_left();
  EXPECT_EQ(expand_placeholders("{uid}", e, "/dev/x"), "04112233445566");
  EXPECT_EQ(expand_placeholders("{reader}:{event}:{seq}:{present_ms}ms", e, "/dev/x"), "door:left:7:2300ms");
  EXPECT_EQ(expand_placeholders("{{uid}} {uid_dash}", e, "/dev/x"), "{uid} 04-11-22-33-44-55-66");
  EXPECT_EQ(expand_placeholders("{device} {atqa}/{sak} {uid_size}", e, "/dev/x"), "/dev/x 0044/08 7");
}

TEST(HookEnvironment, CarriesTheEvent) {
  auto env = event_environment(sample_left(), "/dev/spidev0.0");
  auto has = [&](const std::string &entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("RC522D_UID=04112233445566"));
  EXPECT_TRUE(has("RC522D_UID_COLON=04:11:22:33:44:55:66"));
  EXPECT_TRUE(has("RC522D_EVENT=left"));
  EXPECT_TRUE(has("RC522D_READER=door"));
  EXPECT_TRUE(has("RC522D_DEVICE=/dev/spidev0.0"));
  EXPECT_TRUE(has("RC522D_TIME=2025-12-22T08:01:02.345Z"));
}

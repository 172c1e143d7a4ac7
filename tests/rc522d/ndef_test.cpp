// rc522d with `ndef = true` on the emulator: an arriving tag's NDEF message
// in its "arrived" event (Type 2 and MIFARE Classic fixtures of
// tests/data/ndef), "ndef":null with the reason in the log for a card without
// NDEF, with a malformed TLV or taken away mid-read, the idle poll unchanged,
// and a Home Assistant tag published to the tag scanner under its own ID
// (a real mosquitto on loopback).  --sim=COMMAND ('|'-separated) and
// --daemon=PATH as in scenario_test.cpp; NDEF_DATA names tests/data/ndef.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "broker.h"
#include "process.h"
#include "scratch_dir.h"
#include "split.h"

namespace {

std::string sim_command, daemon_program;
using nlohmann::json;

std::string data(const std::string &name) { return std::string(NDEF_DATA) + "/" + name + ".json"; }

// One rc522d run on the emulator: the reader "desk" with `reader_toml`, the
// statements, `extra_toml` after the reader; standard output and error.
Finished run(const std::vector<std::string> &statements, int duration_ms, const std::string &reader_toml,
             const std::string &extra_toml = "", const std::string &trace = "") {
  const ScratchDir dir("rc522d-ndef");
  const std::string cfg = dir.file("rc522d.toml");
  std::ofstream(cfg) << "[[reader]]\nname = \"desk\"\n" << reader_toml << extra_toml;
  std::vector<std::string> argv = split(sim_command, '|');
  for (const auto &line : statements) argv.insert(argv.end(), {"--line", line});
  if (!trace.empty()) argv.insert(argv.end(), {"--trace", trace});
  argv.insert(argv.end(), {"--duration", std::to_string(duration_ms), "--", daemon_program, "--config", cfg});
  return run_to_end(argv, std::chrono::seconds(60));
}

std::vector<json> events(const Finished &f, const std::string &kind) {
  std::vector<json> out;
  for (const auto &line : f.lines) {
    auto j = json::parse(line);
    if (j["event"] == kind) out.push_back(j);
  }
  return out;
}

struct Arrival {
  const char *name;
  std::string card;      // a scenario "card A ..." statement
  const char *reader;    // reader settings
  const char *ndef;      // the expected "ndef" value as JSON; nullptr: no "ndef" key
  const char *log = "";  // what the log must say
};
void PrintTo(const Arrival &a, std::ostream *os) { *os << a.name; }

class NdefArrival : public testing::TestWithParam<Arrival> {};

TEST_P(NdefArrival, EventCarriesTheMessage) {
  ASSERT_FALSE(sim_command.empty() || daemon_program.empty()) << "--sim=COMMAND and --daemon=PATH are needed";
  const Arrival &a = GetParam();
  Finished f = run({a.card, "A enters at 1000 ms"}, 2500, a.reader);
  ASSERT_EQ(f.status, 0) << f.err;
  auto arrived = events(f, "arrived");
  ASSERT_EQ(arrived.size(), 1u) << f.err;
  if (!a.ndef) {
    EXPECT_FALSE(arrived[0].contains("ndef")) << arrived[0];
  } else {
    ASSERT_TRUE(arrived[0].contains("ndef")) << arrived[0];
    EXPECT_EQ(arrived[0]["ndef"], json::parse(a.ndef)) << f.err;
  }
  EXPECT_NE(f.err.find(a.log), std::string::npos) << f.err;
}

const std::string ntag215_uri = "card A dump " + data("ntag215-uri-example");
const char *ndef_on = "ndef = true\n";

INSTANTIATE_TEST_SUITE_P(
    Cards, NdefArrival,
    testing::Values(
        Arrival{"Ntag215Uri", ntag215_uri, ndef_on,
                R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"}]})"},
        Arrival{"Ntag213TextAfterALockControlTlv", "card A dump " + data("ntag213-text-hello"), ndef_on,
                R"({"records":[{"tnf":1,"type":"T","lang":"en","text":"hello"}]})"},
        Arrival{"HomeAssistantTag", "card A dump " + data("ntag215-home-assistant"), ndef_on,
                R"({"records":[{"tnf":1,"type":"U",)"
                R"("uri":"https://www.home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7"},
                               {"tnf":4,"type":"android.com:pkg","package":"io.homeassistant.companion.android"}]})"},
        Arrival{"ClassicWithMad", "card A dump " + data("classic-1k-ndef-uri"), ndef_on,
                R"({"records":[{"tnf":1,"type":"U","uri":"https://example.com"}]})"},
        Arrival{"ClassicInTransportState", "card A dump " + data("classic-1k-transport"), ndef_on, "null",
                "5a6b7c8d: no NDEF message: sector 0 does not open with the public MAD key"},
        Arrival{"FormattedTagWithAnEmptyMessage", "card A ntag213:uid=04112233445566,page.3=E1101200,page.4=0300FE00",
                ndef_on, R"({"records":[]})"},
        Arrival{"TagWithoutCapabilityContainer", "card A ntag213:uid=04112233445566,page.3=00000000", ndef_on, "null",
                "04112233445566: no NDEF message: CC0 magic at byte 12: is 00h, not E1h"},
        // The CC claims 2040 bytes: the geometry is GET_VERSION's (144 bytes).
        Arrival{
            "CapabilityContainerClaimingMoreThanTheChip", "card A ntag213:uid=04112233445566,page.3=E110FF00", ndef_on,
            "null",
            "04112233445566: no NDEF message: CC2 data area size at byte 14: declares 2040 bytes, the chip has 144"},
        // An unknown TLV type (05h) where the first TLV starts.
        Arrival{"MalformedTlv", "card A ntag213:uid=04112233445566,page.3=E1101200,page.4=05030000", ndef_on, "null",
                "04112233445566: no NDEF message: TLV type at byte 16: unknown TLV type 05h"},
        // A record whose payload length runs past the NDEF TLV.
        Arrival{"MalformedMessage", "card A ntag213:uid=04112233445566,page.3=E1101200,page.4=0304D101,page.5=FF55FE00",
                ndef_on, "null", "04112233445566: no NDEF message: payload at byte 22: needs 255 bytes"},
        Arrival{"OffByDefault", ntag215_uri, "", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The number of register accesses before the first air frame matching `frame`.
std::size_t accesses_before(const std::string &trace, const std::string &frame) {
  std::stringstream in(trace);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PCD -> " + frame, 0) == 0) return n;
    if (line.rfind("R ", 0) == 0 || line.rfind("W ", 0) == 0) ++n;
  }
  return 0;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Ndef, TagPulledMidReadArrivesOnceWithNdefNull) {
  ASSERT_FALSE(sim_command.empty() || daemon_program.empty());
  const std::string card = "card A dump " + data("ntag215-home-assistant");
  // Where the fourth READ of the message goes out, in a run where the tag stays.
  const ScratchDir dir("rc522d-ndef");
  const std::string trace = dir.file("rc522d.trace");
  Finished whole = run({card, "A enters at 1000 ms"}, 1300, ndef_on, "", trace);
  ASSERT_EQ(whole.status, 0) << whole.err;
  std::size_t at = accesses_before(slurp(trace), "READ block 15");
  ASSERT_GT(at, 10u) << "no READ of page 15 in the trace";
  Finished f = run({card, "A enters at 1000 ms", "A leaves at access " + std::to_string(at - 4)}, 2500, ndef_on);
  ASSERT_EQ(f.status, 0) << f.err;
  auto arrived = events(f, "arrived");
  ASSERT_EQ(arrived.size(), 1u) << f.err;
  EXPECT_TRUE(arrived[0]["ndef"].is_null()) << arrived[0];
  EXPECT_NE(f.err.find("046d48b2973c81: no NDEF message: READ of page 15 was not answered"), std::string::npos)
      << f.err;
  // ... and leaves as any card does.
  auto left = events(f, "left");
  ASSERT_EQ(left.size(), 1u) << f.err;
  EXPECT_EQ(left[0]["uid"], "046d48b2973c81");
}

TEST(Ndef, IdlePollIsTheSameWithNdefOn) {
  ASSERT_FALSE(sim_command.empty() || daemon_program.empty());
  auto idle = [](const char *reader) {
    const ScratchDir dir("rc522d-ndef-idle");
    const std::string path = dir.file("rc522d.trace");
    Finished f = run({}, 5000, reader, "", path);
    EXPECT_EQ(f.status, 0) << f.err;
    std::string trace = slurp(path);
    std::size_t polls = 0, accesses = 0;
    std::stringstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("PCD -> WUPA", 0) == 0) ++polls;
      if (polls && (line.rfind("R ", 0) == 0 || line.rfind("W ", 0) == 0)) ++accesses;
    }
    return std::pair{polls, accesses};
  };
  auto off = idle("");
  auto on = idle(ndef_on);
  ASSERT_GE(off.first, 40u);
  EXPECT_EQ(on, off) << "polls and register accesses from the first poll on";
}

TEST(Ndef, HomeAssistantTagIsScannedUnderItsTagId) {
  ASSERT_FALSE(sim_command.empty() || daemon_program.empty());
  if (!testbroker::Broker::available()) GTEST_SKIP() << "mosquitto is not installed (Debian package mosquitto)";
  testbroker::Broker broker;
  testbroker::Subscriber tags(broker.port(), "rc522d/+/tag");
  std::string mqtt = "[mqtt]\nhost = \"127.0.0.1\"\nport = " + std::to_string(broker.port()) +
                     "\nclient_id = \"rc522d-ndef-test\"\n[mqtt.homeassistant]\nenabled = true\n";
  // The Home Assistant tag, then a tag with another URI: one tag ID each.
  Finished f = run({"card H dump " + data("ntag215-home-assistant"), ntag215_uri, "H enters at 1000 ms",
                    "H leaves at 1500 ms", "A enters at 2500 ms"},
                   4000, ndef_on, mqtt);
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_TRUE(tags.wait_for([](const auto &m) { return m.size() >= 2; })) << f.err;
  auto got = tags.on("rc522d/desk/tag");
  ASSERT_EQ(got.size(), 2u);
  auto ha = json::parse(got[0].payload), other = json::parse(got[1].payload);
  EXPECT_EQ(ha["tag_id"], "5f0ba733-172f-430d-a7f8-e4ad940c88d7") << got[0].payload;
  EXPECT_EQ(ha["uid"], "046d48b2973c81");
  EXPECT_EQ(other["tag_id"], "04ab87f2ca1190") << got[1].payload;
}

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--sim=", 0) == 0) sim_command = a.substr(6);
    if (a.rfind("--daemon=", 0) == 0) daemon_program = a.substr(9);
  }
  return RUN_ALL_TESTS();
}

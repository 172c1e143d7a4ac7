// rc522-card ndef on the emulated desk: the NDEF tags of tests/data/ndef read
// over spi, i2c and chardev; write, read, format and erase on every tag kind;
// a message too large and a format of a card with unknown keys refused with
// nothing written; a write interrupted by taking the tag away reads as the
// old message or as empty, never as garbage.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_names.h"
#include "ndef.h"
#include "ndef_classic.h"
#include "ndef_file.h"
#include "ndef_json.h"
#include "ndef_reader.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // keeps the order rc522-card prints
using Args = std::vector<std::string>;

std::string g_sim, g_card;

class Folder {
 public:
  std::string file(const std::string &name) const { return dir_.file(name); }
  // A fixture of tests/data/ndef copied here (the emulator writes the card back).
  std::string fixture(const std::string &name) const {
    fs::copy_file(fs::path(NDEF_FIXTURE_DIR) / name, dir_.file(name));
    return file(name);
  }

 private:
  ScratchDir dir_{"rc522-card-ndef-test"};
};

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult card(const Args &sim, const Args &args, const std::string &bus = "spi") {
  Args argv = {g_sim};
  argv.insert(argv.end(), sim.begin(), sim.end());
  argv.push_back("--");
  argv.push_back(g_card);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--bus");
  argv.push_back(bus);
  return run(argv);
}

json parsed(const RunResult &r) {
  EXPECT_TRUE(json::accept(r.out)) << "stdout: " << r.out << "\nstderr: " << r.err;
  return json::accept(r.out) ? json::parse(r.out) : json::object();
}

// What a card file (the emulator's dump) holds as NDEF, read with the
// library: "none", "empty", the message's hex, or "refused: ...".
std::string card_file_reads_as(const std::string &path) {
  const json dump = json::parse(slurp(path));
  std::map<unsigned, ndef::Bytes> units;
  const bool pages = dump.contains("pages");
  for (const auto &[k, v] : dump.at(pages ? "pages" : "blocks").items())
    units[static_cast<unsigned>(std::stoul(k))] = ndef::parse_hex(v.get<std::string>());
  try {
    std::optional<ndef::Message> m;
    if (pages) {
      m = ndef::type2::read_tag(
              [&](std::uint8_t page) {
                std::array<std::uint8_t, 16> out{};
                for (unsigned i = 0; i < 4; ++i)
                  if (units.count(page + i)) std::copy_n(units[page + i].begin(), 4, out.begin() + 4 * i);
                return out;
              },
              (units.size() == 135  ? 504
               : units.size() == 45 ? 144
                                    : 888))
              .message;
    } else {
      m = ndef::classic::read_card(
              [&](std::uint8_t block, const ndef::classic::Key &) {
                ndef::classic::Block out{};
                std::copy_n(units.at(block).begin(), 16, out.begin());
                return out;
              },
              units.size() == 64 ? ndef::classic::CardSize::classic_1k : ndef::classic::CardSize::classic_4k)
              .message;
    }
    if (!m) return "none";
    if (m->empty()) return "empty";
    return ndef::to_hex(ndef::encode_message(*m));
  } catch (const ndef::Error &e) {
    return std::string("refused: ") + e.what();
  }
}

// ---- the fixtures, over every bus ----

struct Fixture {
  std::string name;
  std::string file;
  std::string records;  // the JSON of "records"
};

using FixtureParam = std::tuple<std::string, Fixture>;
class NdefRead : public testing::TestWithParam<FixtureParam> {};

TEST_P(NdefRead, JsonShowsTheRecords) {
  const auto &[bus, f] = GetParam();
  Folder dir;
  const RunResult r = card({"--card-file", dir.fixture(f.file)}, {"--json", "ndef", "read"}, bus);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["records"].dump(), f.records);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, NdefRead,
    testing::Combine(
        testing::Values("spi", "i2c", "chardev"),
        testing::Values(
            Fixture{"ntag215_uri", "ntag215-uri-example.json", R"([{"tnf":1,"type":"U","uri":"https://example.com"}])"},
            Fixture{"ntag213_text", "ntag213-text-hello.json", R"([{"tnf":1,"type":"T","lang":"en","text":"hello"}])"},
            Fixture{"home_assistant", "ntag215-home-assistant.json",
                    R"([{"tnf":1,"type":"U",)"
                    R"("uri":"https://www.home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7"},)"
                    R"({"tnf":4,"type":"android.com:pkg","package":"io.homeassistant.companion.android"}])"},
            Fixture{"classic_1k_uri", "classic-1k-ndef-uri.json",
                    R"([{"tnf":1,"type":"U","uri":"https://example.com"}])"})),
    [](const testing::TestParamInfo<FixtureParam> &i) {
      return std::get<1>(i.param).name + "_" + std::get<0>(i.param);
    });

TEST(NdefRead, RawMessageToAFile) {
  Folder dir;
  const RunResult r =
      card({"--card-file", dir.fixture("ntag215-uri-example.json")}, {"ndef", "read", "-o", dir.file("m.ndef")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1: URI https://example.com\n");
  EXPECT_EQ(ndef::to_hex(ndef::read_file(dir.file("m.ndef"))), "d1010c55046578616d706c652e636f6d");
}

// The raw message is the NDEF TLV's value as the tag stores it, also where
// the records read do not encode back to the same bytes: a record of the
// reserved TNF 7 (kept on reading, never written) and a chunked record
// (joined on reading).
struct StoredCase {
  std::string name;
  std::string pages;    // the card's pages from 4 on (--card ntag213:page.N=...)
  std::string raw;      // what -o writes
  std::string records;  // the JSON of "records"
};
class NdefReadStored : public testing::TestWithParam<StoredCase> {};

TEST_P(NdefReadStored, RawFileHoldsTheStoredBytes) {
  const StoredCase &c = GetParam();
  Folder dir;
  std::string desc = "ntag213";
  for (std::size_t i = 0; i * 8 < c.pages.size(); ++i)
    desc += (i == 0 ? ":page." : ",page.") + std::to_string(4 + i) + "=" + c.pages.substr(i * 8, 8);
  const RunResult r = card({"--card", desc}, {"--json", "ndef", "read", "-o", dir.file("m.ndef")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["records"].dump(), c.records);
  EXPECT_EQ(ndef::to_hex(ndef::read_file(dir.file("m.ndef"))), c.raw);
}

INSTANTIATE_TEST_SUITE_P(Stored, NdefReadStored,
                         testing::Values(StoredCase{"reserved_tnf", "0304d7000141fe00", "d7000141",
                                                    R"([{"tnf":7,"type":"","payload":"41"}])"},
                                         StoredCase{"chunked_text", "030cb101035402656e5600026869fe00",
                                                    "b101035402656e5600026869",
                                                    R"([{"tnf":1,"type":"T","lang":"en","text":"hi"}])"}),
                         ReadableName());

// ---- write, read, format, erase on every tag kind ----

struct Kind {
  std::string name;
  std::string card;  // --card description
  bool format;       // needs ndef format first (a blank CC or a transport-state Classic)
};

class NdefWrite : public testing::TestWithParam<Kind> {};

// The card file f of kind k, ready for NDEF: formatted where the kind needs
// it, else read once (which writes the file).  Status 0 both ways.
int ready_for_ndef(const Kind &k, const std::string &f) {
  return card({"--card", k.card, "--card-file", f}, {"ndef", k.format ? "format" : "read"}).status;
}

TEST_P(NdefWrite, WriteAddReadEraseRoundTrip) {
  const Kind &k = GetParam();
  Folder dir;
  const std::string f = dir.file("card.json");
  const Args sim = {"--card", k.card, "--card-file", f};
  const Args again = {"--card-file", f};
  if (k.format) {
    const RunResult fmt = card(sim, {"ndef", "format"});
    ASSERT_EQ(fmt.status, 0) << fmt.err;
  } else {
    ASSERT_EQ(card(sim, {"ndef", "read"}).status, 0);
  }
  ASSERT_EQ(card_file_reads_as(f), "empty");
  const RunResult w = card(again, {"--json", "ndef", "write", "--uri", "https://example.com/" + k.name});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(parsed(w)["verified"], true);
  const RunResult add = card(again, {"ndef", "write", "--text", "grüße", "--lang", "de", "--add"});
  ASSERT_EQ(add.status, 0) << add.err;
  const RunResult r = card(again, {"--json", "ndef", "read"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["records"].dump(), R"([{"tnf":1,"type":"U","uri":"https://example.com/)" + k.name +
                                             R"("},{"tnf":1,"type":"T","lang":"de","text":"grüße"}])");
  const RunResult e = card(again, {"ndef", "erase"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(card_file_reads_as(f), "empty");
}

TEST_P(NdefWrite, WifiAndRawFileRecords) {
  const Kind &k = GetParam();
  Folder dir;
  const std::string f = dir.file("card.json");
  ASSERT_EQ(ready_for_ndef(k, f), 0);
  const RunResult wifi = card({"--card-file", f}, {"ndef", "write", "--wifi", "Home", "--key", "secretpass"});
  if (k.name == "ultralight") {  // 46 bytes of room, the record has 79
    EXPECT_EQ(wifi.status, 1);
    EXPECT_NE(wifi.err.find("room for 46"), std::string::npos) << wifi.err;
    EXPECT_EQ(card_file_reads_as(f), "empty");
    return;
  }
  ASSERT_EQ(wifi.status, 0) << wifi.err;
  const RunResult r = card({"--card-file", f}, {"--json", "ndef", "read", "-o", dir.file("w.ndef")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["records"][0]["ssid"], "Home");
  EXPECT_EQ(parsed(r)["records"][0]["auth"], "wpa2-personal");
  // The message goes back from its raw file.
  ASSERT_EQ(card({"--card-file", f}, {"ndef", "erase"}).status, 0);
  ASSERT_EQ(card({"--card-file", f}, {"ndef", "write", "--file", dir.file("w.ndef")}).status, 0);
  EXPECT_EQ(card_file_reads_as(f), ndef::to_hex(ndef::read_file(dir.file("w.ndef"))));
}

// An NDEF TLV whose length runs past the area: read refuses it and points
// at erase, which writes an empty message over it.
TEST_P(NdefWrite, EraseWritesOverDataThatDoesNotParse) {
  const Kind &k = GetParam();
  Folder dir;
  const std::string f = dir.file("card.json");
  ASSERT_EQ(ready_for_ndef(k, f), 0);
  json dump = json::parse(slurp(f));
  const bool pages = dump.contains("pages");
  dump[pages ? "pages" : "blocks"]["4"] = pages ? "03FFFFFF" : "03FFFFFF000000000000000000000000";
  std::ofstream(f) << dump.dump();
  ASSERT_EQ(card_file_reads_as(f).rfind("refused: ", 0), 0u) << card_file_reads_as(f);
  const RunResult read = card({"--card-file", f}, {"ndef", "read"});
  EXPECT_EQ(read.status, 1);
  EXPECT_NE(read.err.find("ndef erase"), std::string::npos) << read.err;
  const RunResult erase = card({"--card-file", f}, {"ndef", "erase"});
  ASSERT_EQ(erase.status, 0) << erase.err;
  EXPECT_EQ(card_file_reads_as(f), "empty");
}

INSTANTIATE_TEST_SUITE_P(Kinds, NdefWrite,
                         testing::Values(Kind{"ntag213", "ntag213:uid=04F437C2993C80", false},
                                         Kind{"ntag215", "ntag215:uid=04AB87F2CA1190", false},
                                         Kind{"ntag216", "ntag216:uid=04112233445566", false},
                                         Kind{"ultralight", "mifare-ultralight:uid=04112233445566", true},
                                         Kind{"classic1k", "mifare-classic-1k:uid=A1B2C3D4", true},
                                         Kind{"classic4k", "mifare-classic-4k:uid=A1B2C3D4", true}),
                         [](const testing::TestParamInfo<Kind> &i) { return i.param.name; });

TEST(NdefRefusals, TooLargeMessageWritesNothing) {
  Folder dir;
  const std::string f = dir.fixture("ntag213-text-hello.json");
  const std::string before = slurp(f);
  const RunResult r = card({"--card-file", f}, {"--json", "ndef", "write", "--text", std::string(200, 'x')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parsed(r)["error"]["kind"], "refused");
  EXPECT_NE(r.err.find("room for 137"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(f), before);
}

TEST(NdefRefusals, FormatOfACardWithUnknownKeysWritesNothing) {
  Folder dir;
  const std::string f = dir.fixture("classic-1k-ndef-uri.json");
  const std::string before = slurp(f);
  const RunResult r = card({"--card-file", f}, {"--json", "ndef", "format"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(parsed(r)["error"]["kind"], "refused");
  EXPECT_EQ(slurp(f), before);
}

TEST(NdefRefusals, UsageErrorsExitTwo) {
  Folder dir;
  const std::string f = dir.fixture("ntag215-uri-example.json");
  EXPECT_EQ(card({"--card-file", f}, {"ndef", "write"}).status, 2);
  EXPECT_EQ(card({"--card-file", f}, {"ndef", "write", "--uri", "x", "--text", "y"}).status, 2);
  EXPECT_EQ(card({"--card-file", f}, {"ndef", "write", "--wifi", "Home"}).status, 2);  // no --key
  EXPECT_EQ(card({"--card-file", f}, {"ndef", "write", "--file", dir.file("missing.ndef")}).status, 2);
}

TEST(NdefFormat, FormattedClassicHasAValidMad) {
  Folder dir;
  const std::string f = dir.file("c.json");
  ASSERT_EQ(card({"--card", "mifare-classic-1k:uid=0A1B2C3D", "--card-file", f}, {"ndef", "format"}).status, 0);
  const json dump = json::parse(slurp(f));
  ndef::Bytes mad = ndef::parse_hex(dump["blocks"]["1"].get<std::string>());
  const ndef::Bytes b2 = ndef::parse_hex(dump["blocks"]["2"].get<std::string>());
  mad.insert(mad.end(), b2.begin(), b2.end());
  const auto parsed_mad = ndef::classic::parse_mad(mad, {}, ndef::classic::CardSize::classic_1k);  // CRC checked
  EXPECT_EQ(mad[0], 0x14);
  EXPECT_EQ(ndef::classic::ndef_sectors(parsed_mad).size(), 15u);
  EXPECT_EQ(dump["blocks"]["3"], "A0A1A2A3A4A5787788C1FFFFFFFFFFFF");
  EXPECT_EQ(dump["blocks"]["7"], "D3F7D3F7D3F77F078840FFFFFFFFFFFF");
}

// ---- interrupted writes ----

// The tag taken away just before register access N of `ndef write`: the card
// file then reads as the old message or as empty (or, late enough, the new
// one), never as anything else.
struct Interrupt {
  std::string name;
  std::string fixture;
  std::string card;  // the scenario's card description (card-file= is added)
  Args write;
};

class NdefInterrupted : public testing::TestWithParam<Interrupt> {};

TEST_P(NdefInterrupted, ReadsAsOldOrEmptyWhereverTheTagLeaves) {
  const Interrupt &c = GetParam();
  Folder dir;
  const std::string reference = dir.fixture(c.fixture);
  const std::string old = card_file_reads_as(reference);
  // The whole write, once, gives the new message.
  fs::copy_file(reference, dir.file("whole.json"));
  Args args = {"ndef", "write"};
  args.insert(args.end(), c.write.begin(), c.write.end());
  ASSERT_EQ(card({"--card-file", dir.file("whole.json")}, args).status, 0);
  const std::string wanted = card_file_reads_as(dir.file("whole.json"));
  ASSERT_NE(wanted, old);
  std::set<std::string> seen;
  // About 2,000 register accesses for a write of a few dozen pages (measured
  // with --trace); every 40th access covers each page write several times.
  for (int access = 200; access <= 2400; access += 40) {
    const std::string f = dir.file("t" + std::to_string(access) + ".json");
    fs::copy_file(reference, f);
    {
      std::ofstream sc(dir.file("desk.txt"), std::ios::trunc);
      sc << "card A " << c.card << ",card-file=" << f << "\nA leaves at access " << access << "\n";
    }
    const RunResult r = card({"--scenario", dir.file("desk.txt")}, args);
    const std::string now = card_file_reads_as(f);
    EXPECT_TRUE(now == old || now == "empty" || now == wanted)
        << "tag taken away at access " << access << " (exit " << r.status << "): reads as " << now;
    seen.insert(now == old ? "old" : now == wanted ? "new" : now);
  }
  // The sweep met the write at work: both ends and the empty middle.
  EXPECT_TRUE(seen.count("old")) << testing::PrintToString(seen);
  EXPECT_TRUE(seen.count("empty")) << testing::PrintToString(seen);
  EXPECT_TRUE(seen.count("new")) << testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, NdefInterrupted,
    testing::Values(Interrupt{"ntag215_uri_to_text",
                              "ntag215-uri-example.json",
                              "ntag215:uid=04AB87F2CA1190",
                              {"--text", std::string(100, 'q')}},
                    Interrupt{"ntag213_text_to_uri",
                              "ntag213-text-hello.json",
                              "ntag213:uid=04F437C2993C80",
                              {"--uri", "https://www.home-assistant.io/tag/5f0ba733-172f-430d-a7f8-e4ad940c88d7"}},
                    Interrupt{"classic_1k_uri_to_text",
                              "classic-1k-ndef-uri.json",
                              "mifare-classic-1k:uid=A1B2C3D4",
                              {"--text", std::string(120, 'c')}}),
    [](const testing::TestParamInfo<Interrupt> &i) { return i.param.name; });

}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sim=", 0) == 0) g_sim = a.substr(6);
    if (a.rfind("--card=", 0) == 0) g_card = a.substr(7);
    set_emulator_option(a);
  }
  if (!GTEST_FLAG_GET(list_tests) && (g_sim.empty() || g_card.empty())) {
    std::fprintf(stderr, "card_ndef_test: needs --sim=PATH --card=PATH\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}

// rc522-doctor on the emulated desk: one table of bench situations and the
// findings the doctor must report, its JSON read back, its exit statuses, the
// sector key kept out of its output, and the chip it leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_names.h"
#include "rfid_config.h"
#include "process.h"
#include "scratch_dir.h"

#include <sys/stat.h>

namespace {

// main fills these from --sim=, --doctor= and --client= before any test runs. They are paths of
// the programs to start, not their output, so code that runs earlier, such as static initialisers,
// would see them empty.
std::string g_sim, g_doctor, g_client;

using json = nlohmann::json;
using Args = std::vector<std::string>;

// Builds one command line: emulator, its desk options, "--", then the doctor and its own options.
// With {"--no-chip"} and {"--bus", "spi"} it runs sim --no-chip -- doctor --bus spi. The "--" is
// what separates the two option lists, so the order of the pushes matters.
RunResult doctor(const Args &sim_args, const Args &doctor_args) {
  Args argv = {g_sim};
  argv.insert(argv.end(), sim_args.begin(), sim_args.end());
  argv.push_back("--");
  argv.push_back(g_doctor);
  argv.insert(argv.end(), doctor_args.begin(), doctor_args.end());
  return run(argv);
}

// Takes doctor_args by value because it appends --json to its own copy. Output that is not valid
// JSON is recorded as a test failure together with both streams, and an empty object is returned
// instead of letting json::parse throw. The exit status is handed out only when the caller passes
// a pointer.
json doctor_json(const Args &sim_args, Args doctor_args, int *status = nullptr) {
  doctor_args.push_back("--json");
  const RunResult r = doctor(sim_args, doctor_args);
  if (status) *status = r.status;
  EXPECT_TRUE(json::accept(r.out)) << r.out << r.err;
  return json::accept(r.out) ? json::parse(r.out) : json::object();
}

// Finds a check by its name and returns a reference into the report, so the report must be a
// variable that outlives the result; passing a temporary would leave the reference dangling.
const json &check(const json &report, const std::string &name) {
  // Static, so that the reference returned for an absent check still refers to a live object after
  // the function ends.
  static const json missing = json::object();
  for (const auto &c : report["checks"])
    if (c["check"] == name) return c;
  ADD_FAILURE() << "no check " << name << " in " << report.dump(2);
  return missing;
}

// A substring expected in one field of one check.
struct Says {
  // check picks the entry of the report, field the key inside that entry, and text must occur
  // somewhere in the string under that key.
  std::string check, field, text;
};

// One desk, one set of doctor options and what must come out. results and says are partial: a
// check that is not listed there is not compared, and says may name the same field several times
// to ask for several substrings.
struct Bench {
  std::string name;
  Args sim;                                    // the desk
  Args args;                                   // the doctor's options
  int status;                                  // exit status
  std::map<std::string, std::string> results;  // check -> ok, warn, FAIL, skip
  std::vector<Says> says;
};

// Taken from the build's configuration, so the expected message follows the device path the build
// was made with instead of repeating it here.
std::string spi_node() { return RFID_SPI_DEVICE; }

// Rows whose results hold a FAIL expect status 1; rows with only ok and warn expect 0, so a
// warning alone does not fail the run. Rows without --bus leave the choice to the doctor, which is
// why some of them expect "nothing written". In DataLinesSwapped the two lowest bits change
// places: 55h ends in 01 and reads back as 56h, ending in 10, while AAh becomes A9h. The last row
// lets the bus fail from access 40, late enough for the chip check to pass and the self test to
// meet the error.
const Bench kBenches[] = {
    {"NodeMissing",
     {"--missing", "spi"},
     {"--bus", "spi"},
     1,
     {{"node", "FAIL"}, {"bus", "skip"}, {"field", "skip"}},
     {{"node", "seen", spi_node() + ": open: No such file or directory"}, {"node", "next", "dtparam=spi=on"}}},
    {"NoNodeOnAnyBus",
     {"--missing", "spi", "--missing", "i2c", "--missing", "chardev"},
     {},
     1,
     {{"node", "FAIL"}, {"chip", "skip"}},
     {{"node", "seen", "no reader node opens"}}},
    {"NodeDenied",
     {"--denied", "spi"},
     {"--bus", "spi"},
     1,
     {{"node", "FAIL"}, {"bus", "skip"}},
     {{"node", "seen", "Permission denied"}, {"node", "next", "usermod -aG"}}},
    {"NoChipNamedBus",
     {"--no-chip"},
     {"--bus", "spi"},
     1,
     {{"node", "ok"}, {"bus", "ok"}, {"chip", "FAIL"}, {"selftest", "skip"}},
     {{"selftest", "seen", "no MFRC522 of a version this doctor knows answered (see chip)"},
      {"chip", "seen", "VersionReg reads 00h 3 times: no chip answers"},
      {"chip", "seen", "the data line is stuck at 0"},
      {"chip", "next", "MISO"}}},
    {"VersionFFProbedWritesNothing",
     {"--chip-version", "0xFF"},
     {},
     1,
     {{"chip", "FAIL"}, {"selftest", "skip"}},
     {{"chip", "seen", "VersionReg reads FFh"}, {"chip", "seen", "bus not named: nothing written"}}},
    {"DataLineStuckHigh",
     {"--line", "chip data-line stuck-high"},
     {"--bus", "spi"},
     1,
     {{"chip", "FAIL"}, {"selftest", "skip"}},
     {{"chip", "seen", "VersionReg reads FFh"}, {"chip", "seen", "the data line is stuck at 1"}}},
    {"DataLineStuckLowProbed",
     {"--line", "chip data-line stuck-low"},
     {},
     1,
     {{"chip", "FAIL"}},
     {{"chip", "seen", "VersionReg reads 00h"}, {"chip", "seen", "bus not named: nothing written"}}},
    {"DataLinesSwapped",
     {"--line", "chip data-lines swapped"},
     {},
     1,
     {{"chip", "FAIL"}, {"selftest", "skip"}},
     {{"chip", "seen", "wrote 55h, read 56h, wrote AAh, read A9h: data bits swapped"},
      {"chip", "next", "MOSI and MISO"}}},
    {"I2cNack",
     {"--line", "i2c address 0x29"},
     {"--bus", "i2c"},
     1,
     {{"node", "ok"}, {"bus", "FAIL"}, {"chip", "skip"}},
     {{"bus", "seen", "no acknowledge at address 0x28"}, {"bus", "next", "i2cdetect -y"}, {"bus", "next", "pull-ups"}}},
    {"I2cOtherAddress",
     {"--line", "i2c address 0x29"},
     {"--bus", "i2c", "--address", "0x29"},
     0,
     {{"bus", "ok"}, {"chip", "ok"}, {"selftest", "ok"}, {"field", "warn"}},
     {{"bus", "seen", "0x29"}}},
    {"CloneVersion",
     {"--chip-version", "0x88", "--card", "1k:uid=0A1B00FF"},
     {},
     0,
     {{"chip", "warn"}, {"selftest", "warn"}, {"field", "ok"}},
     {{"chip", "seen", "FM17522"}, {"selftest", "seen", "self test differs: clone or damaged chip"}}},
    {"CounterfeitVersion",
     {"--chip-version", "0x12"},
     {},
     0,
     {{"chip", "warn"}, {"selftest", "warn"}},
     {{"chip", "next", "replace the module"}}},
    {"GenuineVersion1",
     {"--chip-version", "0x91"},
     {},
     0,
     {{"chip", "ok"}, {"selftest", "ok"}},
     {{"selftest", "seen", "reference of MFRC522 version 1.0"}}},
    {"HealthyChipWithoutCard",
     {},
     {},
     0,
     {{"node", "ok"}, {"bus", "ok"}, {"chip", "ok"}, {"selftest", "ok"}, {"field", "warn"}},
     {{"field", "seen", "no card answered"}, {"field", "next", "13.56 MHz"}}},
    {"Classic1KFourByteUid",
     {"--card", "1k:uid=0A1B00FF"},
     {},
     0,
     {{"field", "ok"}},
     {{"field", "seen", "UID 0a1b00ff (4 bytes, cascade level 1, BCC ok), ATQA 0004h, SAK 08h: MIFARE Classic 1K"}}},
    {"Classic1KSevenByteUid",
     {"--card", "1k:uid=04112233445566"},
     {},
     0,
     {{"field", "ok"}},
     {{"field", "seen", "UID 04112233445566 (7 bytes, cascade levels 1-2, BCC ok), ATQA 0044h, SAK 08h"}}},
    {"Classic4KTenByteUid",
     {"--card", "4k:uid=04112233445566778899"},
     {},
     0,
     {{"field", "ok"}},
     {{"field", "seen", "UID 04112233445566778899 (10 bytes, cascade levels 1-3"},
      {"field", "seen", "MIFARE Classic 4K"}}},
    {"ClassicMini",
     {"--card", "mini:uid=01020304"},
     {},
     0,
     {{"field", "ok"}},
     {{"field", "seen", "SAK 09h: MIFARE Classic Mini"}}},
    {"UltralightFamily",
     {"--card", "1k:uid=04112233445566,sak=00,atqa=4400"},
     {},
     0,
     {{"field", "ok"}},
     {{"field", "seen", "SAK 00h: MIFARE Ultralight / NTAG family"}}},
    {"Iso14443_4",
     {"--card", "1k:uid=04112233445566,sak=20,atqa=4403"},
     {},
     0,
     {{"field", "ok"}},
     {{"field", "seen", "SAK 20h: ISO/IEC 14443-4 card"}}},
    {"TwoCards",
     {"--card", "1k:uid=0A1B00FF", "--card", "4k:uid=04112233445566"},
     {},
     0,
     {{"field", "ok"}},
     {{"field", "seen", "2 cards, each selected and halted"}}},
    {"SevenByteCardOverI2c",
     {"--missing", "spi", "--card", "1k:uid=04112233445566"},
     {},
     0,
     {{"bus", "ok"}, {"field", "ok"}},
     {{"bus", "seen", "I2C address 0x28 set and acknowledged"}, {"field", "seen", "UID 04112233445566"}}},
    {"CardOverChardev",
     {"--card", "1k:uid=0A1B00FF"},
     {"--bus", "chardev"},
     0,
     {{"bus", "ok"}, {"field", "ok"}},
     {{"field", "seen", "UID 0a1b00ff"}}},
    {"ReadBlock",
     {"--card", "1k:uid=0A1B00FF,block.4=48656C6C6F0000000000000000000000"},
     {"--read-block", "4"},
     0,
     {{"field", "ok"}, {"read", "ok"}},
     {{"read", "seen", "block 4 with key A (the build's): 48 65 6C 6C 6F 00"}}},
    {"ReadBlockWrongKey",
     {"--card", "1k:uid=0A1B00FF"},
     {"--read-block", "4", "--key-a", "A0A1A2A3A4A5"},
     1,
     {{"field", "ok"}, {"read", "FAIL"}},
     {{"read", "seen", "the card refused key A"}, {"read", "next", "--key-a"}}},
    {"BusFailsDuringTheChecks",
     {"--line", "bus fails from access 40"},
     {"--bus", "spi"},
     1,
     {{"chip", "ok"}, {"selftest", "FAIL"}, {"field", "skip"}},
     {{"selftest", "seen", "SPI_IOC_MESSAGE: Input/output error"}}},
};

class BenchTable : public testing::TestWithParam<Bench> {};

// Runs the doctor once per row and judges the exit status, the report's own verdict, the listed
// results and the listed substrings from that single run.
TEST_P(BenchTable, ReportsTheExpectedFindings) {
  const Bench &b = GetParam();
  // Starts at a value no row expects, so a status that was never filled in cannot pass for
  // success.
  int status = -1;
  const json report = doctor_json(b.sim, b.args, &status);
  EXPECT_EQ(status, b.status) << report.dump(2);
  // The JSON verdict and the exit status must agree: failed is true exactly for the rows that
  // expect status 1.
  EXPECT_EQ(report["failed"], b.status == 1);
  for (const auto &[name, result] : b.results) EXPECT_EQ(check(report, name)["status"], result) << name;
  for (const auto &s : b.says) {
    // value() falls back to an empty string when the check has no such field, so the search below
    // then fails with the check and field named instead of throwing.
    const std::string text = check(report, s.check).value(s.field, "");
    EXPECT_NE(text.find(s.text), std::string::npos) << s.check << "." << s.field << ": " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Desk, BenchTable, testing::ValuesIn(kBenches), ReadableName());

// Pins the field names and value types that scripts rely on. No bus is named here, so the doctor
// has to find the reader itself, and the report must say both that it probed and which bus it
// settled on.
TEST(DoctorJson, CarriesTheCardsAndChipForScripts) {
  const json report = doctor_json({"--card", "1k:uid=04112233445566", "--card", "1k:uid=0A1B00FF"}, {});
  EXPECT_EQ(report["program"], "rc522-doctor");
  EXPECT_EQ(report["bus"], "spi");
  EXPECT_EQ(report["probed"], true);
  // The version is a JSON number, whereas the UID and SAK further down are strings of hexadecimal
  // digits without a prefix.
  EXPECT_EQ(check(report, "chip")["data"]["version_reg"], 0x92);
  const json &cards = check(report, "field")["data"]["cards"];
  // An assertion that stops the test, because the checks below compare the list against exactly
  // these two cards.
  ASSERT_EQ(cards.size(), 2u);
  std::vector<std::string> uids;
  for (const auto &c : cards) {
    uids.push_back(c["uid"]);
    EXPECT_EQ(c["sak"], "08");
    EXPECT_EQ(c["type"], "mifare-classic-1k");
  }
  // Sorting removes any dependence on the order in which the cards were found. As text, "0411..."
  // comes before "0a1b..." because '4' sorts before 'a'.
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"04112233445566", "0a1b00ff"}));
  // uid_size counts bytes while the UID is written with two digits per byte: 14 digits give 7, and
  // 8 digits give 4.
  for (const auto &c : cards) EXPECT_EQ(c["uid_size"], c["uid"].get<std::string>().size() / 2);
}

// The key travels in the FIFO writes of the authentication; neither the
// verbose lines nor the JSON may show it.
TEST(DoctorKey, NeverPrintedInVerboseOrJson) {
  // The emulated card is given the same key A as the doctor's command line, and block 4 holds
  // known bytes, so the read can succeed and the authentication really puts the key on the bus.
  const Args sim = {"--card", "1k:uid=0A1B00FF,key-a=3C4D5E6F7A8B,block.4=48656C6C6F0000000000000000000000"};
  const Args args = {"--verbose", "--read-block", "4", "--key-a", "3C4D5E6F7A8B"};
  const RunResult text = doctor(sim, args);
  ASSERT_EQ(text.status, 0) << text.out;
  // Without a successful read the searches for the key below could pass merely because the key was
  // never used.
  EXPECT_NE(text.out.find("48 65 6C 6C 6F"), std::string::npos) << text.out;  // the read worked
  Args json_args = args;
  json_args.push_back("--json");
  const RunResult js = doctor(sim, json_args);
  for (const std::string &out : {text.out, js.out}) {
    std::size_t masked = 0;
    // Each hit moves the search on by one character, so every masked FIFO write is counted once
    // and the loop ends when find returns npos.
    for (std::size_t at = 0; (at = out.find("FIFODataReg 0x**", at)) != std::string::npos; ++at) ++masked;
    // A key has six bytes, hence six masked writes. A smaller count means a key byte was not
    // masked or not logged, a larger one that other FIFO data was hidden too.
    EXPECT_EQ(masked, 6u);
    // The key goes into the FIFO one byte per access, so a leak could appear as six separate lines
    // that a search for the whole key would miss.
    for (const char *byte : {"0x3C", "0x4D", "0x5E", "0x6F", "0x7A", "0x8B"})
      EXPECT_EQ(out.find(std::string("FIFODataReg ") + byte), std::string::npos) << byte;
    // Covers the key printed in one piece, for instance as an echo of the option, in upper and in
    // lower case.
    EXPECT_EQ(out.find("3C4D5E6F7A8B"), std::string::npos);
    EXPECT_EQ(out.find("3c4d5e6f7a8b"), std::string::npos);
  }
}

// Checks the order of the register trace: the self test is switched on, later switched off, and a
// chip reset comes after both, so the next program does not inherit self-test state.
TEST(DoctorVerbose, ShowsEveryAccessAndEndsWithTheChipReset) {
  const RunResult r = doctor({}, {"--verbose"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("| R 0x37 VersionReg -> 0x92"), std::string::npos) << r.out;
  // The first write that turns the self test on is compared with the last write of 0x40 and the
  // last reset. Taking the last ones with rfind matters, because earlier resets in the trace would
  // say nothing about the state left at the end.
  const auto self_test_on = r.out.find("| W 0x36 AutoTestReg 0x09");
  const auto self_test_off = r.out.rfind("| W 0x36 AutoTestReg 0x40");
  const auto last_reset = r.out.rfind("| W 0x01 CommandReg 0x0F");
  ASSERT_NE(self_test_on, std::string::npos);
  ASSERT_NE(self_test_off, std::string::npos);
  ASSERT_NE(last_reset, std::string::npos);
  EXPECT_LT(self_test_on, self_test_off);
  EXPECT_LT(self_test_off, last_reset);
  // After the last reset nothing but the looks at CommandReg until it is ready.
  std::istringstream tail(r.out.substr(last_reset));
  std::string line;
  // The substring begins with the reset's own line; this read drops it so that the loop judges
  // only what follows.
  std::getline(tail, line);
  // Stops at the first line without the "| " trace marker, so report text printed after the
  // accesses is not mistaken for one.
  while (std::getline(tail, line) && line.find("| ") != std::string::npos)
    EXPECT_NE(line.find("R 0x01 CommandReg"), std::string::npos) << line;
}

// On buses nobody named, a device without a known version gets nothing but
// VersionReg reads: another chip may sit there.
TEST(DoctorProbe, WritesNothingToADeviceWithoutAKnownVersion) {
  // Four ways to have no known version: no chip at all, a register reading FFh, an unlisted
  // version 0x47, and a data line held low.
  const Args desks[] = {
      {"--no-chip"}, {"--chip-version", "0xFF"}, {"--chip-version", "0x47"}, {"--line", "chip data-line stuck-low"}};
  for (const Args &desk : desks) {
    const json report = doctor_json(desk, {"--verbose"});
    // Accesses made while looking for the reader are reported apart from those of the single
    // checks. Both lists are merged below, since a write in either one would break the rule.
    ASSERT_TRUE(report.contains("probe_accesses")) << report.dump(2);
    std::vector<std::string> lines = report["probe_accesses"];
    for (const auto &c : report["checks"])
      for (const auto &a : c["accesses"]) lines.push_back(a);
    // With no lines at all the loop below would pass without having checked anything.
    ASSERT_FALSE(lines.empty());
    for (const auto &line : lines)
      EXPECT_NE(line.find("R 0x37 VersionReg"), std::string::npos) << testing::PrintToString(desk) << ": " << line;
    EXPECT_EQ(check(report, "chip")["status"], "FAIL") << testing::PrintToString(desk);
  }
}

// A command line the doctor must reject, and a substring its error output must contain.
struct Usage {
  Args args;
  const char *says;
};

// A FIFO, a socket or a folder named as the device is refused before it is
// opened: a read of a FIFO would wait for a writer for ever.
TEST(DoctorNode, AFifoOrAFolderIsRefusedWithoutWaiting) {
  const ScratchDir dir("doctor-node");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each path is paired with the words the refusal must use for it. The scratch directory itself
  // serves as the folder case.
  for (const auto &[path, what] :
       {std::pair{fifo, std::string("a FIFO")}, std::pair{dir.path(), std::string("a directory")}}) {
    // Started directly and not under the emulator, since the paths are real ones in the file
    // system. Naming chardev gives --device a bus to belong to; without one the usage check would
    // reject the option first.
    const RunResult r = run({g_doctor, "--bus", "chardev", "--device", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL node     " + path + " is " + what + ", not a device node"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("skip bus"), std::string::npos) << r.out;
  }
}

TEST(DoctorUsage, BadUsageIsStatusTwoWithAMessage) {
  // Several rows sit just past a limit: 0x80 is one above the largest 7-bit I2C address, and block
  // 256 one above what a single byte can hold. Others are valid options in a wrong combination,
  // such as a key without --read-block, both keys at once, or --address on SPI.
  const Usage cases[] = {{{"--bus", "usb"}, "--bus"},
                         {{"--address", "0x80", "--bus", "i2c"}, "--address 0x80"},
                         {{"--address", "0x29", "--bus", "spi"}, "--address applies to --bus i2c only"},
                         {{"--speed", "0"}, "--speed 0"},
                         {{"--key-a", "A0A1A2A3A4A5"}, "--read-block"},
                         {{"--read-block", "4", "--key-a", "A0A1"}, "--key-a: expected 12 hexadecimal digits"},
                         {{"--read-block", "4", "--key-a", "A0A1A2A3A4A5", "--key-b", "A0A1A2A3A4A5"}, "--key"},
                         {{"--read-block", "256"}, "--read-block"},
                         {{"--device", "/dev/rfid0"}, "add --bus"},
                         {{"--frobnicate"}, "frobnicate"}};
  for (const auto &c : cases) {
    const RunResult r = doctor({}, c.args);
    // Status 2 keeps a wrong command line apart from status 1, which stands for a failed check.
    // The message is looked for on standard error.
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args) << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << testing::PrintToString(c.args) << ": " << r.err;
  }
}

TEST(DoctorUsage, HelpAndVersionSucceed) {
  const RunResult help = doctor({}, {"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *option : {"--bus", "--device", "--address", "--speed", "--verbose", "--json", "--read-block",
                             "--key-a", "--key-b", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  // The description above the usage line is wrapped for a terminal.
  std::istringstream lines(help.out);
  int above_usage = 0;
  // rfind with position 0 is a prefix test, so the loop ends at the line that starts with
  // "Usage:". The counter rises only after a line has been checked, so it holds the number of
  // lines before that one.
  for (std::string line; std::getline(lines, line) && line.rfind("Usage:", 0) != 0; ++above_usage)
    EXPECT_LE(line.size(), 79u) << line;
  EXPECT_GE(above_usage, 2) << help.out;
  const RunResult version = doctor({}, {"--version"});
  EXPECT_EQ(version.status, 0);
  // Only the program name and the space after it are pinned, so a new version number does not
  // break the test.
  EXPECT_EQ(version.out.rfind("rc522-doctor ", 0), 0u) << version.out;
}

// The programs' start-up and a poll cycle right after the doctor, in the
// same process and on the same emulated chip, read the card.
TEST(DoctorChipState, TheNextProgramRunReadsACard) {
  const RunResult r =
      run({g_sim, "--card", "1k:uid=0A1B00FF,block.4=48656C6C6F0000000000000000000000", "--", g_client});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("doctor: passed\n"), std::string::npos) << r.out;
  // Cuts away everything the doctor printed, so the driver calls and the card's text searched for
  // below must come from the poll cycle that ran afterwards.
  const auto after = r.out.find("doctor: passed\n");
  const std::string program = r.out.substr(after);
  // The five lines must follow one another without a gap, each call reporting 0; an extra line or
  // a failed call in between breaks the match.
  EXPECT_NE(program.find("---PcdRequest:0\n---PcdAnticoll:0\n---PcdSelect:0\n---PcdAuthState:0\n---PcdRead:0\n"),
            std::string::npos)
      << program;
  // The first five bytes of block 4, 48 65 6C 6C 6F, are "Hello" in ASCII.
  EXPECT_NE(program.find(":Hello\n"), std::string::npos) << program;
}

}  // namespace

int main(int argc, char **argv) {
  // Runs first because it removes GoogleTest's own flags from argv; the loop below then sees what
  // is left.
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Stores the text after a matching prefix and leaves the target alone otherwise: "--sim=/x"
    // sets g_sim to "/x". Each argument can therefore be offered to all of the calls in turn.
    auto take = [&](const char *prefix, std::string &out) {
      if (a.rfind(prefix, 0) == 0) out = a.substr(std::char_traits<char>::length(prefix));
    };
    take("--sim=", g_sim);
    take("--doctor=", g_doctor);
    take("--client=", g_client);
    set_emulator_option(a);
  }
  // Listing the tests starts none of the programs, so it has to work without their paths.
  if (!GTEST_FLAG_GET(list_tests) && (g_sim.empty() || g_doctor.empty() || g_client.empty())) {
    std::fprintf(stderr, "doctor_test: needs --sim=PATH --doctor=PATH --client=PATH\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}

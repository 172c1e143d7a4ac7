// rc522d on the emulator (rc522-sim, virtual time): one table of desk
// scenarios and the event lines each must give.  --sim=COMMAND is the
// rc522-sim command ('|'-separated, with its qemu in cross builds),
// --daemon=PATH the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "process.h"
#include "scratch_dir.h"
#include "split.h"

namespace {

std::string sim_command, daemon_program;

struct Scenario {
  const char *name;
  std::vector<std::string> statements;  // rc522-sim scenario lines
  int duration_ms;
  const char *events;  // "event uid" per line, ';'-separated; reader events as "reader-lost"
  const char *reader_toml = "";
  int health_ms = 1000;  // the service's health_interval_ms
};
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class Scenarios : public testing::TestWithParam<Scenario> {
 protected:
  // In the test's own folder: CTest runs the scenarios in parallel.
  std::string config_file(const std::string &extra, int health_ms) const {
    std::string path = dir_.file("rc522d.toml");
    std::ofstream(path) << "[service]\nhealth_interval_ms = " << health_ms << "\n[[reader]]\nname = \"desk\"\n"
                        << extra;
    return path;
  }
  ScratchDir dir_{"rc522d-scenario"};
};

TEST_P(Scenarios, EventLines) {
  ASSERT_FALSE(sim_command.empty() || daemon_program.empty()) << "--sim=COMMAND and --daemon=PATH are needed";
  const std::string &daemon = daemon_program;
  const Scenario &s = GetParam();
  std::vector<std::string> argv = split(sim_command, '|');
  for (const auto &line : s.statements) argv.insert(argv.end(), {"--line", line});
  argv.insert(argv.end(), {"--duration", std::to_string(s.duration_ms), "--", daemon, "--config",
                           config_file(s.reader_toml, s.health_ms)});
  Finished f = run_to_end(argv, std::chrono::seconds(60));
  ASSERT_EQ(f.status, 0) << f.err;
  std::string got;
  std::uint64_t seq = 0;
  for (const auto &line : f.lines) {
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["seq"].get<std::uint64_t>(), ++seq) << line;
    EXPECT_EQ(j["reader"], "desk");
    got += (got.empty() ? "" : ";") + j["event"].get<std::string>();
    if (j.contains("uid")) {
      got += " " + j["uid"].get<std::string>();
      EXPECT_EQ(j["uid"].get<std::string>().size(), 2 * j["uid_size"].get<std::size_t>()) << line;
    }
  }
  EXPECT_EQ(got, s.events) << f.err;
}

const char *A = "card A mifare-classic-1k:uid=0A1B00FF";
const char *B = "card B mifare-classic-1k:uid=0A1B0FFF";

INSTANTIATE_TEST_SUITE_P(
    Table, Scenarios,
    testing::Values(
        Scenario{"RestingCard", {A}, 5000, "arrived 0a1b00ff"},
        Scenario{"TwoCards", {A, B}, 3000, "arrived 0a1b00ff;arrived 0a1b0fff"},
        Scenario{"SevenByteUid", {"card C mifare-classic-1k:uid=04112233445566"}, 2000, "arrived 04112233445566"},
        Scenario{
            "TenByteUid", {"card D mifare-classic-1k:uid=04112233445566778899"}, 2000, "arrived 04112233445566778899"},
        Scenario{"UltralightAndClassic",
                 {A, "card U ultralight:uid=04A1B2C3D4E5F6"},
                 2000,
                 "arrived 04a1b2c3d4e5f6;arrived 0a1b00ff"},
        Scenario{"CardEntersAndLeaves",
                 {A, "A enters at 500 ms", "A leaves at 2000 ms"},
                 4000,
                 "arrived 0a1b00ff;left 0a1b00ff"},
        Scenario{"CardLeavesBetweenPolls", {A, "A leaves at 1050 ms"}, 3000, "arrived 0a1b00ff;left 0a1b00ff"},
        Scenario{"FlickeringCardDoesNotFlap",
                 {A, "A leaves at 1010 ms", "A enters at 1090 ms", "A leaves at 2010 ms", "A enters at 2090 ms"},
                 4000,
                 "arrived 0a1b00ff"},
        Scenario{"SecondCardJoins", {A, B, "B enters at 1500 ms"}, 3000, "arrived 0a1b00ff;arrived 0a1b0fff"},
        Scenario{"ChipUnpluggedAndBack",
                 {A, "chip unplugged at 1000 ms", "chip back at 2500 ms"},
                 5000,
                 "arrived 0a1b00ff;reader-lost;reader-back"},
        Scenario{"ChipResetsItself", {A, "chip resets at 1500 ms"}, 4000, "arrived 0a1b00ff;reader-lost;reader-back"},
        Scenario{"NoChip", {"chip none"}, 2000, "reader-lost"},
        Scenario{"CardOverI2c", {A, "A leaves at 1500 ms"}, 3000, "arrived 0a1b00ff;left 0a1b00ff", "bus = \"i2c\"\n"},
        Scenario{"CardOverTheCharacterDevice",
                 {A, "A leaves at 1500 ms"},
                 3000,
                 "arrived 0a1b00ff;left 0a1b00ff",
                 "bus = \"chardev\"\n"},
        Scenario{"I2cChipUnpluggedAndBack",
                 {A, "chip unplugged at 1000 ms", "chip back at 2500 ms"},
                 5000,
                 "arrived 0a1b00ff;reader-lost;reader-back",
                 "bus = \"i2c\"\n"},
        Scenario{"CryptoUnitStuckOnNeedsSoftReset",
                 {A, "chip crypto stuck-on at 1500 ms"},
                 4000,
                 "arrived 0a1b00ff;reader-lost;reader-back"},
        Scenario{"CryptoStuckUntilPowerOnStaysLost",
                 {A, "chip crypto stuck-on at 1500 ms until power-on"},
                 5000,
                 "arrived 0a1b00ff;reader-lost"},
        Scenario{"CryptoStuckEndsWithAPowerOnReset",
                 {A, "chip crypto stuck-on at 1500 ms until power-on", "chip resets at 3000 ms"},
                 5000,
                 "arrived 0a1b00ff;reader-lost;reader-back"},
        // A chip that stops behaving is noticed by the next poll, not by the
        // health check (5 s away here): after a power-on reset its timer
        // does not run and its antenna is off, so the WUPA ends without
        // TimerIRq; unplugged, SPI reads 00h.  The card comes later and
        // leaves before any health check.
        Scenario{"ResetChipNoticedByThePoll",
                 {A, "chip resets at 1000 ms", "A enters at 3000 ms", "A leaves at 5000 ms"},
                 6500,
                 "reader-lost;reader-back;arrived 0a1b00ff;left 0a1b00ff",
                 "",
                 5000},
        Scenario{"ResetChipNoticedByThePollOverI2c",
                 {A, "chip resets at 1000 ms", "A enters at 1500 ms", "A leaves at 3000 ms"},
                 4000,
                 "reader-lost;reader-back;arrived 0a1b00ff;left 0a1b00ff",
                 "bus = \"i2c\"\n",
                 5000},
        Scenario{"ResetChipNoticedByThePollOverTheCharacterDevice",
                 {A, "chip resets at 1000 ms", "A enters at 1500 ms", "A leaves at 3000 ms"},
                 4000,
                 "reader-lost;reader-back;arrived 0a1b00ff;left 0a1b00ff",
                 "bus = \"chardev\"\n",
                 5000},
        Scenario{"UnpluggedChipReadingZerosNoticedByThePoll",
                 {A, "chip unplugged at 1000 ms", "chip back at 1200 ms", "A enters at 2500 ms", "A leaves at 3500 ms"},
                 4500,
                 "reader-lost;reader-back;arrived 0a1b00ff;left 0a1b00ff",
                 "",
                 5000},
        Scenario{"CardTakenWhileChipAway",
                 {A, "chip unplugged at 1000 ms", "A leaves at 1500 ms", "chip back at 2500 ms"},
                 5000,
                 "arrived 0a1b00ff;reader-lost;reader-back;left 0a1b00ff"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A run of rc522d with the given reader settings, traced.
std::string traced_run(const std::string &reader_toml, int duration_ms) {
  const ScratchDir dir("rc522d-traced");
  const std::string cfg = dir.file("rc522d.toml"), trace = dir.file("rc522d.trace");
  std::ofstream(cfg) << "[[reader]]\nname = \"desk\"\n" << reader_toml;
  std::vector<std::string> argv = split(sim_command, '|');
  argv.insert(argv.end(),
              {"--trace", trace, "--duration", std::to_string(duration_ms), "--", daemon_program, "--config", cfg});
  Finished f = run_to_end(argv, std::chrono::seconds(60));
  EXPECT_EQ(f.status, 0) << f.err;
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ChipSetup, ReceiverGainIsWrittenToRFCfgReg) {
  std::string trace = traced_run("rx_gain_db = 48\n", 500);
  // RxGain 111b (48 dB) in bits 6-4, the reserved low nibble at its reset value 1000b.
  EXPECT_NE(trace.find("W RFCfgReg 0x78"), std::string::npos);
  EXPECT_EQ(trace.find("W RFCfgReg 0x48"), std::string::npos);
}

TEST(ChipSetup, IdlePollCostsFiveAccessesAndTheHealthChecksEightEach) {
  // 20 s without a card: four health checks spread over 200 polls.
  std::string trace = traced_run("", 20000);
  std::size_t polls = 0, accesses = 0, before_first_poll = 0, checks = 0;
  std::stringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PCD -> WUPA", 0) == 0 && polls++ == 0) before_first_poll = accesses;
    if (line.rfind("R ", 0) == 0 || line.rfind("W ", 0) == 0) ++accesses;
    if (polls > 0 && line.rfind("R VersionReg", 0) == 0) ++checks;
  }
  ASSERT_GE(polls, 190u);
  EXPECT_GE(checks, 3u);
  EXPECT_LE(checks, 4u);
  // An idle WUPA is 5 accesses (Transceive written over the one that timed
  // out, the WUPA byte, the flag clear, StartSend, the look at ComIrqReg);
  // every 5 s (50 polls) the health check reads 8
  // registers (VersionReg, the six of the set-up, Status2Reg) along with a
  // poll's look.
  EXPECT_LE(double(accesses - before_first_poll) / double(polls), 5.0 + 8.0 / 50.0);
  EXPECT_GE(double(accesses - before_first_poll) / double(polls), 5.0);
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

// The poll loop and the launcher loop over a scripted driver: which steps run,
// the lines they print, the arguments they pass and the command they run.
#include <gtest/gtest.h>

#include <stdio_ext.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher_loop.h"
#include "poll_loop.h"
#include "rfid_config.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// What the scripted card and chip answer in one cycle.
struct Script {
  // A fresh script has no card: the request fails while the later steps would succeed, so a test
  // brings in a card by changing `request` alone.
  std::uint8_t request = STATUS_ERR, anticoll = STATUS_OK, select = STATUS_OK, auth = STATUS_OK, read = STATUS_OK;
  // The launcher prints these bytes as text, so the default shows as the single character \x04 and
  // the zero ends it.
  std::uint8_t atqa[2] = {0x04, 0x00};
  std::uint8_t serial[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // The eleven bytes not listed are zero, which ends the printed text after "hello".
  std::uint8_t block[16] = {'h', 'e', 'l', 'l', 'o'};
  std::uint8_t version = 0x92;
};

// Shared by the driver functions below and the tests. A test changes it before a cycle, and the
// driver functions read it during the cycle.
Script script;
std::vector<std::string> calls;
std::vector<std::string> commands;        // every command handed to system()
std::vector<std::size_t> pending_at_run;  // unwritten stdout bytes when system() was called
unsigned sleeps = 0;
// SetUp leaves this alone, so its values mean something only after a cycle that got as far as the
// step in question.
struct {
  std::uint8_t request_code, auth_mode, auth_block, read_block;
  std::vector<std::uint8_t> key;
} args;

}  // namespace

// ---- the driver, scripted ----
std::uint8_t PcdRequest(std::uint8_t req_code, std::uint8_t *pTagType) {
  calls.push_back("request");
  args.request_code = req_code;
  // The output is written on success only. After a failed request the caller's buffer keeps its
  // earlier content, which the test of the last card's type depends on.
  if (script.request == STATUS_OK) std::memcpy(pTagType, script.atqa, 2);
  return script.request;
}
std::uint8_t PcdAnticoll(std::uint8_t *pSnr) {
  calls.push_back("anticoll");
  if (script.anticoll == STATUS_OK) std::memcpy(pSnr, script.serial, 4);
  return script.anticoll;
}
std::uint8_t PcdSelect(std::uint8_t *) {
  calls.push_back("select");
  return script.select;
}
std::uint8_t PcdAuthState(std::uint8_t auth_mode, std::uint8_t addr, std::uint8_t *pKey, std::uint8_t *) {
  calls.push_back("auth");
  args.auth_mode = auth_mode;
  args.auth_block = addr;
  // Copies the six key bytes during the call, so the later comparison does not depend on the
  // caller's buffer.
  args.key.assign(pKey, pKey + 6);
  return script.auth;
}
std::uint8_t PcdRead(std::uint8_t addr, std::uint8_t *pData) {
  calls.push_back("read");
  args.read_block = addr;
  if (script.read == STATUS_OK) std::memcpy(pData, script.block, 16);
  return script.read;
}
std::uint8_t ReadRawRC(std::uint8_t reg) {
  // Reads of other registers are logged too, so an unexpected one would upset the call counts.
  calls.push_back(reg == VersionReg ? "version" : "reg");
  return script.version;
}
// Not logged, so a reset or antenna call does not count as a step.
std::uint8_t PcdReset() { return STATUS_OK; }
void PcdAntennaOn() {}

// Takes the place of sleep() through the linker's --wrap option: the seconds are added up and no
// time passes. Returning 0 reports a full sleep.
extern "C" unsigned __wrap_sleep(unsigned seconds) {
  sleeps += seconds;
  return 0;
}
extern "C" int __wrap_system(const char *command) {
  // Must be measured here, while the command would be starting: text still in the buffer now would
  // come out after the command's own output.
  pending_at_run.push_back(__fpending(stdout));
  commands.emplace_back(command);
  return 0;
}

namespace {

class Loops : public testing::Test {
 protected:
  void SetUp() override {
    // Tests with a table of cases also call SetUp themselves, so each row starts from the defaults
    // and empty logs.
    script = Script{};
    calls.clear();
    commands.clear();
    pending_at_run.clear();
    sleeps = 0;
  }
  // `values` belongs to the caller, so a test can inspect it after the cycle or carry it into
  // another one.
  static std::string poll_once(PollValues &values) {
    CaptureStdout();
    poll_cycle(values);
    return GetCapturedStdout();
  }
  static std::string launch_once(LauncherValues &values) {
    CaptureStdout();
    launcher_cycle(values);
    return GetCapturedStdout();
  }
};

const std::string PREFIX = RFID_LAUNCHER_PREFIX;

TEST_F(Loops, PollCycleStopsAtTheFirstFailingStepThenPrintsTheVersionAndSleeps) {
  const struct {
    const char *name;
    // The lambdas capture nothing, as `script` is a global, and so convert to plain function
    // pointers.
    void (*fail)(std::uint8_t);
    std::uint8_t status;
    const char *lines;
    std::size_t calls;
  } cases[] = {
      {"request", [](std::uint8_t s) { script.request = s; }, STATUS_ERR, "---PcdRequest:fe\n", 1},
      {"anticoll fe", [](std::uint8_t s) { script.anticoll = s; }, STATUS_ERR, "---PcdRequest:0\n---PcdAnticoll:fe\n",
       2},
      {"anticoll ff", [](std::uint8_t s) { script.anticoll = s; }, STATUS_NOTAG, "---PcdRequest:0\n---PcdAnticoll:ff\n",
       2},
      {"select", [](std::uint8_t s) { script.select = s; }, STATUS_ERR,
       "---PcdRequest:0\n---PcdAnticoll:0\n---PcdSelect:fe\n", 3},
      {"auth", [](std::uint8_t s) { script.auth = s; }, STATUS_ERR,
       "---PcdRequest:0\n---PcdAnticoll:0\n---PcdSelect:0\n---PcdAuthState:fe\n", 4},
      {"read", [](std::uint8_t s) { script.read = s; }, STATUS_ERR,
       "---PcdRequest:0\n---PcdAnticoll:0\n---PcdSelect:0\n---PcdAuthState:0\n---PcdRead:fe\n", 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Has to come before `fail`, because the "request" row sets this same field back to an error.
    script.request = STATUS_OK;
    c.fail(c.status);
    PollValues values = poll_values();
    EXPECT_EQ(poll_once(values), std::string(c.lines) + "Version:92\n");
    // The extra call is the version read that ends the cycle: a failing select makes three step
    // calls and four in all.
    EXPECT_EQ(calls.size(), c.calls + 1);
    EXPECT_EQ(calls.back(), "version");
    // The version read that follows must not replace the status of the failed step.
    EXPECT_EQ(values.status, c.status);
    EXPECT_EQ(sleeps, 1u);
  }
}

TEST_F(Loops, PollCycleWithACardPassesTheBuildSettingsAndPrintsTheBlock) {
  script.request = STATUS_OK;
  PollValues values = poll_values();
  EXPECT_EQ(poll_once(values),
            "---PcdRequest:0\n---PcdAnticoll:0\n---PcdSelect:0\n---PcdAuthState:0\n---PcdRead:0\n"
            "==write ok!!!!!!!!!!!!!!!!!!!!:hello\nVersion:92\n");
  EXPECT_EQ(args.request_code, RFID_REQUEST_CODE);
  EXPECT_EQ(args.auth_mode, RFID_AUTH_MODE);
  // Sectors are counted in groups of four blocks. Authentication names the group's last block and
  // the read its first, so sector 1 would give 7 and 4.
  EXPECT_EQ(args.auth_block, RFID_SECTOR * 4 + 3);
  EXPECT_EQ(args.read_block, RFID_SECTOR * 4);
  EXPECT_EQ(args.key, std::vector<std::uint8_t>(RFID_KEY, RFID_KEY + 6));
  EXPECT_EQ(sleeps, 1u);
}

TEST_F(Loops, BlockLineShowsTheBytesUpToTheFirstZeroAndNeverMoreThanSixteen) {
  const struct {
    const char *name;
    std::uint8_t block[16];
    std::string text;
  } cases[] = {
      {"all zero", {}, ""},
      {"third byte zero", {'a', 'b', 0, 'c', 'd'}, "ab"},
      {"no zero", {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'}, "0123456789ABCDEF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    script.request = STATUS_OK;
    std::memcpy(script.block, c.block, 16);
    // Bytes right after the block in memory that must never be printed.
    struct {
      PollValues values;
      // A char array needs no padding before it, so the X bytes begin exactly where `values` ends.
      char tail[8];
    } memory{poll_values(), {'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}};
    const std::string out = poll_once(memory.values);
    // The line end straight after the text makes the search fail if even one extra byte is
    // printed.
    EXPECT_NE(out.find("==write ok!!!!!!!!!!!!!!!!!!!!:" + c.text + "\nVersion:92\n"), std::string::npos) << out;
  }
}

// Each byte is written separately with no padding: 0A 1B 00 FF becomes "a", "1b", "0", "ff". A
// zero byte still gives one digit, hence "0000" for four of them.
TEST_F(Loops, CommandIsThePrefixAndTheSerialBytesInHexWithoutLeadingZeros) {
  const struct {
    std::uint8_t serial[4];
    const char *digits;
  } cases[] = {
      {{0x0A, 0x1B, 0x00, 0xFF}, "a1b0ff"},   {{0x01, 0x23, 0x45, 0x67}, "1234567"},
      {{0x12, 0x03, 0x45, 0x67}, "1234567"},  {{0x00, 0x00, 0x00, 0x00}, "0000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "ffffffff"},
  };
  for (const auto &c : cases) {
    char command[RFID_CMD_BUFFER_SIZE] = {};
    launcher_build_command(command, c.serial);
    EXPECT_EQ(std::string(command), PREFIX + c.digits);
  }
}

TEST_F(Loops, LauncherRunsTheCommandForACardAtOnceAndEmptiesTheBuffer) {
  script.request = STATUS_OK;
  // Four FF bytes give the longest text, eight digits, so anything left behind would show in the
  // shorter command that follows.
  script.serial[0] = 0xFF, script.serial[1] = 0xFF, script.serial[2] = 0xFF, script.serial[3] = 0xFF;
  LauncherValues values;
  const std::string cmd = PREFIX + "ffffffff";
  EXPECT_EQ(launch_once(values),
            "---PcdRequest:0\n---PcdRequest type:\x04\n---PcdAnticoll:0\n---PcdAnticoll snr end:" + cmd + "\n");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], cmd);
  EXPECT_EQ(pending_at_run[0], 0u) << "stdout not flushed before the command ran";
  // A cycle that runs a command neither sleeps nor reads the version.
  EXPECT_EQ(sleeps, 0u);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "version"), 0);
  for (char ch : values.command) ASSERT_EQ(ch, 0);

  // A shorter serial next: nothing of the earlier command remains.
  script.serial[0] = 0x01, script.serial[1] = 0x02, script.serial[2] = 0x03, script.serial[3] = 0x04;
  launch_once(values);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1], PREFIX + "1234");
}

TEST_F(Loops, LauncherWithoutACardPrintsTheTypeOfTheLastCardAndTheVersionAndSleeps) {
  LauncherValues values;
  // Nothing has been stored in the new `values` and the failed request writes nothing, so the type
  // is empty.
  EXPECT_EQ(launch_once(values), "---PcdRequest:fe\n---PcdRequest type:\nVersion:92\n");
  EXPECT_EQ(sleeps, 1u);

  script.request = STATUS_OK;
  script.atqa[0] = 'D', script.atqa[1] = 'E';
  // The output is not needed here. This cycle stores "DE" in `values` and runs the one command
  // counted at the end.
  launch_once(values);
  script.request = STATUS_ERR;
  EXPECT_EQ(launch_once(values), "---PcdRequest:fe\n---PcdRequest type:DE\nVersion:92\n");
  EXPECT_EQ(commands.size(), 1u);
}

TEST_F(Loops, LauncherRunsNothingWhenTheAnticollisionFails) {
  script.request = STATUS_OK;
  for (std::uint8_t status : {STATUS_ERR, STATUS_NOTAG}) {
    // New values for each pass, while the logs run on through both: two failed cycles of one
    // second give the total of 2 below.
    LauncherValues values;
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "---PcdRequest:0\n---PcdRequest type:\x04\n---PcdAnticoll:%x\nVersion:92\n",
                  static_cast<unsigned>(status));
    script.anticoll = status;
    EXPECT_EQ(launch_once(values), expected);
  }
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(sleeps, 2u);
}

}  // namespace

// The five installed programs, unmodified, under the installed rc522-sim: one
// table of desk scenarios, each run over every program it applies to, with
// the exact output expected.  rfid_dev_poll's per-access trace lines are
// taken out before comparing (the other lines, and the failure texts that
// run into them, stay).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "case_names.h"
#include "rfid_config.h"
#include "process.h"

namespace {

std::string g_bin, g_data, g_client, g_work;

enum Prog { SpiPoll, I2cPoll, I2cLite, DevPoll, Launcher };
constexpr Prog kAll[] = {SpiPoll, I2cPoll, I2cLite, DevPoll, Launcher};
const char *const kNames[] = {"rfid_spi_poll", "rfid_i2c_poll", "rfid_i2c_poll_lite", "rfid_dev_poll", "rfid_launcher"};
bool spi(Prog p) { return p == SpiPoll || p == Launcher; }
bool i2c(Prog p) { return p == I2cPoll || p == I2cLite; }
bool probes(Prog p) { return p == SpiPoll || p == I2cPoll || p == Launcher; }

std::string fmt(const char *f, unsigned a, unsigned b = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// CommandReg read right after SoftReset: the emulated reset is instant, so
// the register already shows its reset value 0x20 (RcvOff).
constexpr unsigned kCommandAfterReset = 0x20;
constexpr unsigned kSerialSpeedReset = 0xEB;

// What a program prints before its loop when the chip answers.
std::string startup(Prog p, unsigned version = 0x92) {
  std::string s;
  if (spi(p)) {
    s += fmt("spi mode: 0x%x\n", RFID_SPI_MODE) + fmt("bits per word: %u\n", RFID_SPI_BITS) +
         fmt("max speed: %u Hz (%u KHz)\n", RFID_SPI_SPEED_HZ, RFID_SPI_SPEED_HZ / 1000);
  }
  if (probes(p)) s += fmt("addr:0x1f, value=0x%x\n", kSerialSpeedReset) + fmt("addr:0x37, value=0x%x\n", version);
  const unsigned written[] = {0x0F, 0x3D, 0x1E, 0x00, 0x8D, 0x3E, 0x40};
  for (unsigned w : written)
    s += fmt(p == I2cPoll ? "write:%x---------read:%x\n" : "write:%u---------read:%u\n", w,
             w == 0x0F ? kCommandAfterReset : w);
  return s;
}

// ---- poll loop cycles
std::string version_line(unsigned v = 0x92) { return fmt("Version:%x\n", v); }
std::string no_card(unsigned v = 0x92) { return "---PcdRequest:fe\n" + version_line(v); }
std::string full_read(const std::string &text) {
  return "---PcdRequest:0\n---PcdAnticoll:0\n---PcdSelect:0\n---PcdAuthState:0\n---PcdRead:0\n"
         "==write ok!!!!!!!!!!!!!!!!!!!!:" +
         text + "\n" + version_line();
}
std::string anticoll_fails(const char *status) {
  return std::string("---PcdRequest:0\n---PcdAnticoll:") + status + "\n" + version_line();
}
std::string auth_fails() {
  return "---PcdRequest:0\n---PcdAnticoll:0\n---PcdSelect:0\n---PcdAuthState:fe\n" + version_line();
}

// ---- launcher cycles
std::string l_no_card(const std::string &type, unsigned v = 0x92) {
  return "---PcdRequest:fe\n---PcdRequest type:" + type + "\n" + version_line(v);
}
std::string l_run(const std::string &type, const std::string &serial) {
  return "---PcdRequest:0\n---PcdRequest type:" + type +
         "\n---PcdAnticoll:0\n---PcdAnticoll snr end:" + RFID_LAUNCHER_PREFIX + serial + "\n";
}
std::string l_anticoll_fails(const std::string &type, const char *status) {
  return "---PcdRequest:0\n---PcdRequest type:" + type + "\n---PcdAnticoll:" + status + "\n" + version_line();
}

// ---- a bus on which every access fails: the transports' own texts, one per
// register access in the order the driver makes them.
struct FailTexts {
  std::string r, w;
  unsigned fallback;  // what a failed read yields
};
FailTexts fail_texts(Prog p) {
  if (spi(p)) return {"ReadRawRC SPI_IOC_MESSAGE send fail", "WriteRawRC SPI_IOC_MESSAGE send fail", 0};
  if (i2c(p)) return {"Unable to send data\ni2c_read err \n", "Unable to send data\ni2c_write err \n", 0xFE};
  return {"read error \n", "", 0};  // the character device's write failure is silent
}
std::string accesses(const std::string &pattern, const FailTexts &t) {
  std::string s;
  for (char c : pattern) s += c == 'R' ? t.r : t.w;
  return s;
}
std::string dead_bus_run(Prog p) {
  const FailTexts t = fail_texts(p);
  std::string s;
  if (probes(p))
    s += t.r + fmt("addr:0x1f, value=0x%x\n", t.fallback) + t.r + fmt("addr:0x37, value=0x%x\n", t.fallback);
  const unsigned written[] = {0x0F, 0x3D, 0x1E, 0x00, 0x8D, 0x3E, 0x40};
  for (unsigned w : written)
    s += t.w + t.r + fmt(p == I2cPoll ? "write:%x---------read:%x\n" : "write:%u---------read:%u\n", w, t.fallback);
  // PcdAntennaOn: a read, and a read-modify-write when both driver bits read 0.
  s += accesses((t.fallback & 3) == 0 ? "RRW" : "R", t);
  // PcdRequest: Status2Reg, BitFramingReg, TxControlReg, then the engine.
  // The accesses in groups, one group per register step.
  // clang-format off
  std::string req = "RW" "W" "RW" "W" "RW" "W" "RW" "W" "W" "RW";
  if (t.fallback == 0)
    req += std::string(200, 'R') + "RW";  // no flag ever: the 200 reads run out
  else
    req += "R" "RW" "R";  // 0xFE shows RxIRq at once; ErrorReg 0xFE has error bits
  req += "RW" "W";
  // clang-format on
  s += accesses(req, t) + "---PcdRequest:fe\n" + t.r + version_line(t.fallback);
  return s;
}

// ---- cards
std::string hex(const std::uint8_t *b, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += fmt("%02X", b[i]);
  return s;
}
const unsigned kReadBlock = RFID_SECTOR * 4u;
// A 1K card with the programs' key on their sector and the given block text.
std::string card(const std::string &uid, const std::string &block_hex = "", bool wrong_key = false) {
  std::uint8_t key[6];
  for (int i = 0; i < 6; ++i) key[i] = std::uint8_t(RFID_KEY[i] ^ (wrong_key ? 0x5A : 0));
  std::string s = "mifare-classic-1k:uid=" + uid + fmt(",key-a.%u=", RFID_SECTOR) + hex(key, 6);
  if (RFID_AUTH_MODE == 0x61) s = "mifare-classic-1k:uid=" + uid + fmt(",key-b.%u=", RFID_SECTOR) + hex(key, 6);
  if (!block_hex.empty()) s += fmt(",block.%u=", kReadBlock) + block_hex;
  return s;
}

struct Expect {
  std::string out;
  int status = 0;
};
using ExpectFn = std::function<std::optional<Expect>(Prog)>;

struct Case {
  const char *name;
  std::vector<std::string> args;  // rc522-sim options
  int cycles;
  ExpectFn expect;                         // nullopt: the case does not apply to the program (not run)
  std::vector<std::string> sudo_log = {};  // launcher: the commands sudo is run with, in order
  bool failing_script = false;
};

std::string repeat(int n, const std::string &s) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

const std::string kSudoArgs = std::string(RFID_LAUNCHER_PREFIX).substr(5);  // after "sudo "

std::vector<Case> cases() {
  std::vector<Case> t;
  t.push_back({"no_card", {}, 2, [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + repeat(2, l_no_card(""))};
                 return Expect{startup(p) + repeat(2, no_card())};
               }});
  t.push_back({"clone_version_byte", {"--chip-version", "0x88"}, 1, [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p, 0x88) + l_no_card("", 0x88)};
                 return Expect{startup(p, 0x88) + no_card(0x88)};
               }});
  t.push_back({"devices_absent",
               {"--missing", "spi", "--missing", "i2c", "--missing", "chardev"},
               1,
               [](Prog p) -> std::optional<Expect> {
                 switch (p) {
                   case Launcher: return Expect{"spi_init:Failed to open the bus.", 255};
                   case I2cPoll: return Expect{"Unable to open i2c control file\n", 255};
                   case I2cLite: return Expect{"Unable to open i2c control file\n" + dead_bus_run(p)};
                   default: return Expect{"spi_init:Failed to open the bus." + dead_bus_run(p)};
                 }
               }});
  t.push_back({"device_not_permitted", {"--denied", "spi", "--denied", "i2c"}, 1, [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{"spi_init:Failed to open the bus.", 255};
                 if (p == I2cPoll) return Expect{"Unable to open i2c control file\n", 255};
                 return std::nullopt;
               }});
  t.push_back({"i2c_chip_at_another_address", {"--line", "i2c address 0x29"}, 1, [](Prog p) -> std::optional<Expect> {
                 if (!i2c(p)) return std::nullopt;
                 return Expect{dead_bus_run(p)};
               }});
  t.push_back({"second_access_fails", {"--line", "bus fails at access 2"}, 1, [](Prog p) -> std::optional<Expect> {
                 // The probe's VersionReg read, or PcdReset's first read-back.
                 const FailTexts f = fail_texts(p);
                 std::string s = startup(p);
                 if (probes(p)) {
                   const std::string line = fmt("addr:0x37, value=0x%x\n", 0x92);
                   s.replace(s.find(line), line.size(), f.r + fmt("addr:0x37, value=0x%x\n", f.fallback));
                 } else {
                   const std::string line = fmt("write:15---------read:%u\n", kCommandAfterReset);
                   s.replace(s.find(line), line.size(), f.r + fmt("write:15---------read:%u\n", f.fallback));
                 }
                 return Expect{s + (p == Launcher ? l_no_card("") : no_card())};
               }});
  t.push_back({"full_read_text_ends_at_zero_byte",
               {"--card", card("0A1B00FF", "41420043444546474849505152535455")},
               1,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + l_run("\x04", "a1b0ff")};
                 return Expect{startup(p) + full_read("AB")};
               },
               {kSudoArgs + "a1b0ff"}});
  t.push_back({"full_read_block_without_zero_byte",
               {"--card", card("11223344", "30313233343536373839616263646566")},
               1,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return std::nullopt;
                 return Expect{startup(p) + full_read("0123456789abcdef")};
               }});
  t.push_back({"full_read_block_all_zero", {"--card", card("11223344")}, 1, [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return std::nullopt;
                 return Expect{startup(p) + full_read("")};
               }});
  // ISO/IEC 14443-3: a card left ACTIVE (poll loop) or READY (launcher) takes
  // the next WUPA as an unexpected frame and falls back to IDLE without an
  // answer; the WUPA after that wakes it again.
  t.push_back({"card_resting_answers_every_other_cycle",
               {"--card", card("01020304", "48656C6C6F0000000000000000000000")},
               4,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + repeat(2, l_run("\x04", "1234") + l_no_card("\x04"))};
                 return Expect{startup(p) + repeat(2, full_read("Hello") + no_card())};
               },
               {kSudoArgs + "1234", kSudoArgs + "1234"}});
  t.push_back({"launcher_failing_script_goes_on",
               {"--card", card("01020304")},
               3,
               [](Prog p) -> std::optional<Expect> {
                 if (p != Launcher) return std::nullopt;
                 return Expect{startup(p) + l_run("\x04", "1234") + l_no_card("\x04") + l_run("\x04", "1234")};
               },
               {kSudoArgs + "1234", kSudoArgs + "1234"},
               true});
  t.push_back({"wrong_key", {"--card", card("11223344", "", true)}, 2, [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return std::nullopt;
                 return Expect{startup(p) + repeat(2, auth_fails())};
               }});
  t.push_back({"wrong_bcc",
               {"--line", "card A " + card("11223344") + " with wrong-bcc"},
               2,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + l_anticoll_fails("\x04", "fe") + l_no_card("\x04")};
                 return Expect{startup(p) + anticoll_fails("fe") + no_card()};
               }});
  t.push_back({"two_cards_collide",
               {"--card", card("11223344"), "--card", card("55667788")},
               2,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + l_anticoll_fails("\x04", "fe") + l_no_card("\x04")};
                 return Expect{startup(p) + anticoll_fails("fe") + no_card()};
               }});
  // The chip flags ParityErr on every answer: the request already fails.
  t.push_back({"card_answers_with_parity_errors",
               {"--line", "card A " + card("11223344") + " with parity-error"},
               2,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + repeat(2, l_no_card(""))};
                 return Expect{startup(p) + repeat(2, no_card())};
               }});
  // No CRC is checked on the way in (RxCRCEn 0, and PcdRead takes any 144
  // bits): a card sending wrong CRC_A bytes is still read.
  t.push_back({"card_answers_with_crc_errors",
               {"--card", card("11223344", "") + ",crc-error"},
               1,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return std::nullopt;
                 return Expect{startup(p) + full_read("")};
               }});
  // Answers WUPA, ANTICOLLISION and SELECT, then never again.
  t.push_back({"card_goes_silent_after_three_frames",
               {"--line", "card A " + card("11223344") + " with silent-after 3"},
               2,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return std::nullopt;
                 return Expect{startup(p) + auth_fails() + no_card()};
               }});
  t.push_back(
      {"spi_config_request_fails", {"--line", "spi config fails at request 4"}, 1, [](Prog p) -> std::optional<Expect> {
         if (p == Launcher) return Expect{"can't get bits per word", 255};
         if (p != SpiPoll) return std::nullopt;
         const std::string s = startup(p);
         return Expect{"can't get bits per word" + s.substr(s.find("addr:0x1f")) + no_card()};
       }});
  // Register access 25 comes before every program's first WUPA (its 31st
  // access or later): the card is gone before it is asked.
  t.push_back({"card_leaves_at_an_access",
               {"--line", "card A " + card("11223344"), "--line", "A leaves at access 25"},
               2,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + repeat(2, l_no_card(""))};
                 return Expect{startup(p) + repeat(2, no_card())};
               }});
  // Nothing on the bus: SPI and the character device read 0x00, I2C gets no acknowledge.
  t.push_back({"no_chip", {"--no-chip"}, 1, [](Prog p) -> std::optional<Expect> {
                 if (i2c(p)) return Expect{dead_bus_run(p)};
                 std::string s = startup(p, 0);
                 s = std::regex_replace(s, std::regex("read:[0-9]+\n"), "read:0\n");
                 s = std::regex_replace(s, std::regex("value=0xeb"), "value=0x0");
                 return Expect{s + (p == Launcher ? l_no_card("", 0) : no_card(0))};
               }});
  // Slower accesses: the 200 status reads outlast the 15.5 ms timer on every bus.
  t.push_back({"slow_bus_lets_the_timer_win",
               {"--line", "cost spi 100", "--line", "cost chardev 100", "--line", "card A " + card("11223344"),
                "--line", "A leaves at cycle 1 after frame 1"},
               1,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + l_anticoll_fails("\x04", "ff")};
                 return Expect{startup(p) + anticoll_fails("ff")};
               }});
  // Taken away right after answering WUPA: the anticollision gets no answer.
  // The 200 status reads outlast the chip's 15.5 ms timer on I2C (ff), not
  // on SPI or the character device (fe).
  t.push_back({"card_leaves_mid_cycle",
               {"--line", "card A " + card("11223344"), "--line", "A leaves at cycle 1 after frame 1"},
               2,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + l_anticoll_fails("\x04", "fe") + l_no_card("\x04")};
                 return Expect{startup(p) + anticoll_fails(i2c(p) ? "ff" : "fe") + no_card()};
               }});
  t.push_back({"card_enters_at_cycle_2",
               {"--line", "card A " + card("11223344"), "--line", "A enters at cycle 2"},
               2,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + l_no_card("") + l_run("\x04", "11223344")};
                 return Expect{startup(p) + no_card() + full_read("")};
               },
               {kSudoArgs + "11223344"}});
  // Cascade level 1 only: the serial is the cascade tag and three UID bytes;
  // the card, still READY for level 2, ignores the authentication.
  t.push_back({"seven_byte_uid",
               {"--card", card("04112233445566")},
               1,
               [](Prog p) -> std::optional<Expect> {
                 if (p == Launcher) return Expect{startup(p) + l_run("D", "8841122")};
                 return Expect{startup(p) + auth_fails()};
               },
               {kSudoArgs + "8841122"}});
  t.push_back({"published_mini_dump",
               {"--dump", "@data/mini-blank.json"},
               1,
               [](Prog p) -> std::optional<Expect> {
                 if (RFID_KEY[0] != 0xFF || RFID_SECTOR > 4) return std::nullopt;  // the dump's factory keys
                 if (p == Launcher) return Expect{startup(p) + l_run("\x04", "1d357ae9")};
                 return Expect{startup(p) + full_read("")};
               },
               {kSudoArgs + "1d357ae9"}});
  return t;
}

// Per test: tests run in parallel, and a script being rewritten cannot be run.
std::string standin_dir(const std::string &test) {
  const std::string dir = g_work + "/" + test;
  mkdir(g_work.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/sudo") << "#!/bin/sh\n"
                                  "# Stand-in for sudo: records its arguments.\n"
                                  "printf '%s\\n' \"$*\" >> \"$E2E_SUDO_LOG\"\n"
                                  "exit \"${E2E_SUDO_EXIT:-0}\"\n";
  chmod((dir + "/sudo").c_str(), 0755);
  return dir;
}

std::string strip_dev_trace(const std::string &out) {
  static const std::regex line("i2c_(read|write)----addr:0x[0-9a-f]+, value=0x[0-9a-f]+\n");
  return std::regex_replace(out, line, "");
}

std::vector<std::string> lines_of(const std::string &path) {
  std::vector<std::string> v;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

struct Param {
  std::size_t index;
  Prog prog;
};
void PrintTo(const Param &p, std::ostream *os) { *os << cases()[p.index].name << " on " << kNames[p.prog]; }

class Desk : public ::testing::TestWithParam<Param> {};

TEST_P(Desk, ProgramPrintsExactly) {
  const Case c = cases()[GetParam().index];
  const Prog p = GetParam().prog;
  const std::optional<Expect> want = c.expect(p);
  ASSERT_TRUE(want.has_value());
  std::vector<std::string> argv = {g_bin + "/rc522-sim"};
  for (std::string a : c.args) argv.push_back(a.rfind("@data/", 0) == 0 ? g_data + a.substr(5) : a);
  argv.insert(argv.end(), {"--cycles", std::to_string(c.cycles), "--", g_bin + "/" + kNames[p]});
  const std::string log = g_work + "/" + c.name + "." + kNames[p] + ".log";
  std::remove(log.c_str());
  const char *path = std::getenv("PATH");
  const RunResult r =
      run(argv, {"PATH=" + standin_dir(std::string(c.name) + "." + kNames[p]) + ":" + (path ? path : "/usr/bin:/bin"),
                 "E2E_SUDO_LOG=" + log, std::string("E2E_SUDO_EXIT=") + (c.failing_script ? "1" : "0")});
  EXPECT_EQ(r.status, want->status) << r.err;
  EXPECT_EQ(p == DevPoll ? strip_dev_trace(r.out) : r.out, want->out);
  if (p == Launcher) {
    EXPECT_EQ(lines_of(log), c.sudo_log);
  }
}

std::vector<Param> all_params() {
  std::vector<Param> v;
  const std::size_t n = cases().size();
  const std::vector<Case> all = cases();
  for (std::size_t i = 0; i < n; ++i)
    for (Prog p : kAll)
      if (all[i].expect(p)) v.push_back({i, p});  // only the programs the case applies to
  return v;
}

INSTANTIATE_TEST_SUITE_P(E2e, Desk, ::testing::ValuesIn(all_params()), [](const ::testing::TestParamInfo<Param> &info) {
  return std::string(cases()[info.param.index].name) + "__" + kNames[info.param.prog];
});

// --launcher-log: the launcher's command goes to rc522-sim's stand-in for
// sudo, which records it, and never to the sudo found on PATH before it
// (here a recording one of the test's, in the place of the real sudo).
TEST(LauncherLog, RecordsTheCommandAndNeverReachesSudoOnPath) {
  const std::string dir = standin_dir("launcher_log");
  const std::string other = dir + "/path-sudo.log", log = dir + "/launcher.log";
  std::remove(other.c_str());
  const char *path = std::getenv("PATH");
  const RunResult r = run({g_bin + "/rc522-sim", "--dump", g_data + "/mini-blank.json", "--cycles", "1",
                           "--launcher-log", log, "--", g_bin + "/rfid_launcher"},
                          {"PATH=" + dir + ":" + (path ? path : "/usr/bin:/bin"), "E2E_SUDO_LOG=" + other});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(log), std::vector<std::string>{"sudo " + kSudoArgs + "1d357ae9"});
  EXPECT_EQ(access(other.c_str(), F_OK), -1) << "the sudo on PATH was run";
}

// rfid_dev_poll's trace lines themselves: the first register accesses of PcdReset.
TEST(DevPollTrace, ShowsEveryAccessWithItsValue) {
  const RunResult r = run({g_bin + "/rc522-sim", "--cycles", "1", "--", g_bin + "/rfid_dev_poll"});
  const std::string want =
      "i2c_write----addr:0x1, value=0xf\ni2c_read----addr:0x1, value=0x20\nwrite:15---------read:32\n"
      "i2c_write----addr:0x11, value=0x3d\ni2c_read----addr:0x11, value=0x3d\nwrite:61---------read:61\n";
  EXPECT_EQ(r.out.substr(0, want.size()), want);
}

// The authentication frame's twelve FIFO lines, in order and with the real
// bytes: key A code, the sector trailer, the build's key and the card's serial.
TEST(DevPollTrace, ShowsTheAuthenticationFrameWithTheSectorKey) {
  const RunResult r =
      run({g_bin + "/rc522-sim", "--card", "1k:uid=11223344", "--cycles", "1", "--", g_bin + "/rfid_dev_poll"});
  const unsigned frame[12] = {RFID_AUTH_MODE, RFID_SECTOR * 4u + 3u, RFID_KEY[0], RFID_KEY[1], RFID_KEY[2], RFID_KEY[3],
                              RFID_KEY[4],    RFID_KEY[5],           0x11,        0x22,        0x33,        0x44};
  std::string want;
  char line[64];
  for (unsigned b : frame) {
    std::snprintf(line, sizeof line, "i2c_write----addr:0x9, value=0x%x\n", b);
    want += line;
  }
  want += "i2c_write----addr:0x1, value=0xe\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("---PcdAuthState:0\n"), std::string::npos);
}

// ---- the device interfaces themselves, through a client making the calls
// the programs do not (rfid_config's paths; the chip model answers).
struct DeviceCase {
  const char *name;
  std::vector<std::string> sim;  // rc522-sim options
  std::vector<std::string> ops;  // e2e_sim_client operations
  std::string out;
};

class Devices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(Devices, AnswerAsTheKernelAndTheChipDo) {
  std::vector<std::string> argv = {g_bin + "/rc522-sim"};
  argv.insert(argv.end(), GetParam().sim.begin(), GetParam().sim.end());
  argv.insert(argv.end(), {"--", g_client});
  argv.insert(argv.end(), GetParam().ops.begin(), GetParam().ops.end());
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
}

const std::string kSpi = RFID_SPI_DEVICE, kI2c = RFID_I2C_DEVICE, kDev = RFID_CHARDEV;
const std::string kAddr = std::to_string(RFID_I2C_ADDRESS), kOtherAddr = std::to_string(RFID_I2C_ADDRESS ^ 1);

INSTANTIATE_TEST_SUITE_P(
    E2e, Devices,
    ::testing::Values(
        // spidev configuration: stored and read back; what the controller cannot do is EINVAL.
        DeviceCase{"spi_config_read_back",
                   {},
                   {"open", kSpi, "spi-wr-mode", "3", "spi-rd-mode", "spi-wr-bits", "0", "spi-rd-bits", "spi-wr-speed",
                    "1000", "spi-rd-speed"},
                   "0\n0\n3\n0\n8\n0\n1000\n"},
        DeviceCase{"spi_config_invalid",
                   {},
                   {"open", kSpi, "spi-wr-mode", "0x08", "spi-wr-bits", "33", "spi-wr-speed", "0", "spi-rd-mode",
                    "spi-rd-speed"},
                   "0\n-1 EINVAL\n-1 EINVAL\n-1 EINVAL\n0\n1000000\n"},
        DeviceCase{"spi_config_fault",
                   {"--line", "spi config fails at request 2"},
                   {"open", kSpi, "spi-wr-mode", "0", "spi-rd-mode", "spi-rd-mode"},
                   "0\n0\n-1 EIO\n0\n"},
        // Address byte: VersionReg read 0xEE; FIFO written and read back in multi-byte frames.
        DeviceCase{
            "spi_frames",
            {},
            {"open", kSpi, "spi-xfer", "EE00", "spi-xfer", "12AABBCC", "spi-xfer", "9400", "spi-xfer", "92929200"},
            "0\n0092\n00000000\n0003\n00AABBCC\n"},
        DeviceCase{"spi_access_fault",
                   {"--line", "bus fails at access 2"},
                   {"open", kSpi, "spi-xfer", "EE00", "spi-xfer", "EE00", "spi-xfer", "EE00"},
                   "0\n0092\n-1 EIO\n0092\n"},
        // i2c-dev: only the chip's address answers; NACK errno as chosen.
        DeviceCase{"i2c_rdwr",
                   {},
                   {"open", kI2c, "i2c-rdwr", kAddr, "0x37", "i2c-write", kAddr, "0x09", "0x5A", "i2c-rdwr", kAddr,
                    "0x0A", "i2c-rdwr", kOtherAddr, "0x37", "i2c-funcs"},
                   "0\n2 92\n1\n2 01\n-1 ENXIO\nI2C\n"},
        DeviceCase{"i2c_nack_eremoteio",
                   {"--line", "i2c nack eremoteio"},
                   {"open", kI2c, "i2c-rdwr", kOtherAddr, "0x37"},
                   "0\n-1 EREMOTEIO\n"},
        DeviceCase{"i2c_slave_then_read_write",
                   {},
                   {"open", kI2c, "i2c-slave", "0x80", "i2c-slave", kAddr, "write", "37", "read", "1", "0"},
                   "0\n-1 EINVAL\n0\n1\n1 92\n"},
        // Character device: read {reg, x} returns 0 with the value in byte 1; write returns 2.
        DeviceCase{"chardev_contract",
                   {},
                   {"open", kDev, "read", "2", "0x37", "write", "0940", "read", "2", "0x0A", "read", "3", "0x37",
                    "read", "2", "0x40"},
                   "0\n0 92\n2\n0 01\n-1 EINVAL\n-1 EINVAL\n"},
        DeviceCase{"chardev_read_fault",
                   {"--line", "bus fails at access 1"},
                   {"open", kDev, "read", "2", "0x37"},
                   "0\n-1 EIO\n"},
        // Open: missing / not permitted nodes; paths not emulated pass through.
        DeviceCase{"open_faults_and_pass_through",
                   {"--missing", "spi", "--denied", "i2c"},
                   {"open", kSpi, "open", kI2c, "open", "/dev/null", "write", "00", "open", "/nonexistent-node"},
                   "-1 ENOENT\n-1 EACCES\n0\n1\n-1 ENOENT\n"},
        // Another node emulated in place of the built-in one.
        DeviceCase{"device_path_override",
                   {"--spi-device", "/dev/rc522-sim-test-spidev"},
                   {"open", "/dev/rc522-sim-test-spidev", "spi-xfer", "EE00"},
                   "0\n0092\n"},
        // The preload stays out of the commands the program starts.
        DeviceCase{"child_runs_without_preload", {}, {"child-env"}, "no LD_PRELOAD no RC522_SIM\n0\n"},
        // A cycle ends at every pause of a second or more; the program then ends with status 0.
        DeviceCase{
            "cycles_end_at_one_second_pauses",
            {"--cycles", "2"},
            {"print", "a", "pause", "999999", "pause", "1000000", "print", "b", "pause", "1000000", "print", "c"},
            "a\n0\n0\nb\n"}),
    [](const ::testing::TestParamInfo<DeviceCase> &info) { return std::string(info.param.name); });

// The trace names registers and values, and carries the cards' air frames.
TEST(Trace, DecodesRegisterAccesses) {
  mkdir(g_work.c_str(), 0755);
  const std::string trace = g_work + "/trace.txt";
  const RunResult r = run({g_bin + "/rc522-sim", "--card", card("11223344"), "--trace", trace, "--cycles", "1", "--",
                           g_bin + "/rfid_spi_poll"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(trace);
  auto has = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("W CommandReg 0x0F"));
  EXPECT_TRUE(has("R VersionReg -> 0x92"));
  EXPECT_TRUE(has("W ComIEnReg 0xF7"));
  EXPECT_TRUE(has("PCD -> WUPA"));  // the cards' frame lines
  EXPECT_TRUE(has("PICC <- ATQA 04 00"));
  EXPECT_TRUE(has("== stop after cycle 1"));
}

// chip random: no model, but the same seed gives the same run.
TEST(RandomChip, SameSeedSameRun) {
  auto once = [](const char *seed) {
    return run({g_bin + "/rc522-sim", "--random-chip", seed, "--cycles", "3", "--", g_bin + "/rfid_i2c_poll"});
  };
  const RunResult a = once("42"), b = once("42"), c = once("43");
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out, c.out);
}

// A scenario file: dump paths relative to the file, events by cycle.
TEST(ScenarioFile, ReadsLikeTheDesk) {
  mkdir(g_work.c_str(), 0755);
  const std::string dir = g_work + "/desk";
  mkdir(dir.c_str(), 0755);
  {
    std::ifstream in(g_data + "/mini-blank.eml");
    std::ofstream(dir + "/mini.eml") << in.rdbuf();
  }
  std::ofstream(dir + "/desk.txt") << "# the Mini is put down in cycle 2 and taken away in cycle 3\n"
                                      "card mini dump mini.eml\n"
                                      "mini enters at cycle 2\n"
                                      "mini leaves at cycle 3\n";
  const RunResult r =
      run({g_bin + "/rc522-sim", "--scenario", dir + "/desk.txt", "--cycles", "3", "--", g_bin + "/rfid_launcher"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(startup(Launcher).size()), l_no_card("") + l_run("\x04", "1d357ae9") + l_no_card("\x04"));
}

// ---- rc522-sim's own bad input: a message naming the problem, status 2, nothing run.
struct BadInput {
  const char *name;
  std::vector<std::string> args;
  const char *message;  // part of the message on standard error
};

class SimBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(SimBadInput, ExitsWithStatus2BeforeRunning) {
  std::vector<std::string> argv = {g_bin + "/rc522-sim"};
  for (const std::string &a : GetParam().args) argv.push_back(a == "@prog" ? g_bin + "/rfid_spi_poll" : a);
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");  // the program did not start
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    E2e, SimBadInput,
    ::testing::Values(
        BadInput{"unknown_option", {"--colour", "--", "@prog"}, "unknown option \"--colour\""},
        BadInput{"unknown_card_type", {"--card", "desfire:uid=11223344", "--", "@prog"}, "unknown card type 'desfire'"},
        BadInput{"malformed_uid", {"--card", "mifare-classic-1k:uid=11223", "--", "@prog"}, "uid '11223'"},
        BadInput{"missing_dump", {"--dump", "/nonexistent/card.eml", "--", "@prog"}, "/nonexistent/card.eml"},
        BadInput{"missing_scenario", {"--scenario", "/nonexistent/desk.txt", "--", "@prog"}, "/nonexistent/desk.txt"},
        BadInput{"bad_statement",
                 {"--line", "card A 1k", "--line", "A leaves at cycle zero", "--", "@prog"},
                 "bad cycle \"zero\""},
        BadInput{"event_for_unknown_card", {"--line", "B enters at cycle 2", "--", "@prog"}, "\"B\" is neither"},
        BadInput{"bad_cycles", {"--cycles", "-1", "--", "@prog"}, "bad cycle count \"-1\""},
        BadInput{"no_program", {"--card", "1k"}, "no program given"},
        BadInput{"program_not_found", {"--", "rfid_no_such_program"}, "\"rfid_no_such_program\" not found"}),
    [](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

TEST(SimHelp, DocumentsEveryOption) {
  const RunResult r = run({g_bin + "/rc522-sim", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char *o : {"--card",
                        "--dump",
                        "--scenario",
                        "--line",
                        "--chip-version",
                        "--random-chip",
                        "--no-chip",
                        "--missing",
                        "--denied",
                        "--cycles",
                        "--trace",
                        "--spi-device",
                        "--i2c-device",
                        "--chardev",
                        "--preload",
                        "--qemu-root",
                        "bus fails at access",
                        "spi config fails",
                        "i2c nack",
                        "cost "})
    EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

TEST(SimBadInput, MalformedDumpNamesTheFile) {
  mkdir(g_work.c_str(), 0755);
  const std::string dump = g_work + "/broken.eml";
  std::ofstream(dump) << "00112233\nnot hex at all\n";
  const RunResult r = run({g_bin + "/rc522-sim", "--dump", dump, "--", g_bin + "/rfid_spi_poll"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("broken.eml"), std::string::npos) << r.err;
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto take = [&](const char *key, std::string &to) {
      if (a.rfind(key, 0) == 0) to = a.substr(std::strlen(key));
    };
    take("--bin=", g_bin);
    take("--data=", g_data);
    take("--work=", g_work);
    take("--client=", g_client);
    set_emulator_option(a);
  }
  return RUN_ALL_TESTS();
}

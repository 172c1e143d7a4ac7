// rc522-sim's own interface: --version, a help text that lists every card
// kind, card setting and scenario statement of the parsers' own lists, errors
// that name their context once, --trace to standard output and the warning
// about a trace without an end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cards.h"
#include "process.h"
#include "scenario.h"

// Runs the simulator as a child process and compares its exit status, standard output and standard
// error with the expected text. The three strings hold the simulator's path, a client program's
// path and a scratch directory, and must be set before a test runs. Behind "--" the simulator gets
// the client with its "print" commands, so the client's words in the output show whether it was
// started. Refusals expect status 2 and an empty standard output; accepted runs expect status 0.
// Tests that need the scratch directory create it themselves, so they can run alone or in any
// order.
extern std::string g_sim, g_client, g_work;

namespace {

TEST(SimCli, VersionNamesTheProgramAndItsVersion) {
  const RunResult r = run({g_sim, "--version"});
  EXPECT_EQ(r.status, 0);
  // The version macro has to be a string literal: it is joined to its neighbours at compile time.
  EXPECT_EQ(r.out, "rc522-sim " RC522_SIM_VERSION "\n");
}

// The expected entries come from the lists themselves, so an entry added there without a line in
// the help text fails here.
TEST(SimCli, HelpListsEveryCardKindSettingAndStatement) {
  const RunResult r = run({g_sim, "--help"});
  EXPECT_EQ(r.status, 0);
  // Two spaces in front and one behind pin the whole name: "ultralight-ev1" is not found inside
  // "ultralight-ev1-128".
  for (const sim::CardKind &k : sim::card_kinds())
    EXPECT_NE(r.out.find("  " + std::string(k.name) + " "), std::string::npos) << k.name;
  for (const sim::CardSetting &s : sim::card_settings())
    EXPECT_NE(r.out.find("  " + std::string(s.syntax) + " "), std::string::npos) << s.syntax;
  // No space is asked for behind a statement, since its syntax may end the line.
  for (const sim::StatementForm &f : sim::scenario_statements())
    EXPECT_NE(r.out.find("  " + std::string(f.syntax)), std::string::npos) << f.syntax;
  for (const char *o : {"--duration MS", "--real-time", "--trace FILE", "--version"})
    EXPECT_NE(r.out.find(o), std::string::npos) << o;
}

// One refused command line. The arguments go in front of "--", and the message leaves out the
// "rc522-sim: " prefix. "@work" stands for the scratch directory, whose path is filled in only
// when the test runs.
struct BadOption {
  const char *name;
  std::vector<std::string> args;
  std::string message;  // the whole first line on standard error
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
  // object's raw bytes.
  friend void PrintTo(const BadOption &c, std::ostream *os) { *os << c.name; }
};

class SimCliBadInput : public ::testing::TestWithParam<BadOption> {};

// The client is told to print "ran", so an empty standard output shows that the bad option was
// refused before the client could speak.
TEST_P(SimCliBadInput, NamesItsContextOnce) {
  // The result is ignored because the directory may exist already. The row that passes a directory
  // as a dump needs it to be there.
  mkdir(g_work.c_str(), 0755);
  std::vector<std::string> argv = {g_sim};
  // Only an argument that is exactly "@work" is replaced; in the message below, its first
  // occurrence is replaced wherever it stands.
  for (const std::string &a : GetParam().args) argv.push_back(a == "@work" ? g_work : a);
  argv.insert(argv.end(), {"--", g_client, "print", "ran"});
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  std::string message = GetParam().message;
  if (const std::size_t at = message.find("@work"); at != std::string::npos) message.replace(at, 5, g_work);
  // Just the first line is compared, so further lines may follow it. Without a newline, find gives
  // npos and substr takes the whole text.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "rc522-sim: " + message);
  EXPECT_EQ(r.err.find("card1"), std::string::npos) << r.err;  // no internal names
}

// /dev/zero opens and reads without an end, so its rows expect a refusal by file type instead of a
// read. The lambda turns each row's name into the test's suffix, so names must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sim, SimCliBadInput,
    ::testing::Values(
        BadOption{"unknown_card_kind",
                  {"--card", "desfire"},
                  "--card \"desfire\": unknown card type 'desfire' (known: mifare-classic-mini, mifare-classic-1k, "
                  "mifare-classic-4k, mifare-ultralight, ultralight-ev1, ultralight-ev1-128, ntag213, ntag215, "
                  "ntag216)"},
        BadOption{"dump_missing",
                  {"--dump", "/nonexistent/a.eml"},
                  "--dump: cannot open dump '/nonexistent/a.eml': No such file or directory"},
        BadOption{"dump_is_a_directory",
                  {"--dump", "@work"},
                  "--dump: dump '@work' is a directory; name a dump file (binary, .eml, MCT text or JSON)"},
        BadOption{"dump_not_a_regular_file",
                  {"--dump", "/dev/zero"},
                  "--dump: cannot open dump '/dev/zero': not a regular file"},
        BadOption{"dump_statement_not_a_regular_file",
                  {"--line", "card A dump /dev/zero"},
                  "--line \"card A dump /dev/zero\": cannot open dump '/dev/zero': not a regular file"},
        BadOption{"scenario_not_a_regular_file",
                  {"--scenario", "/dev/zero"},
                  "cannot read scenario file \"/dev/zero\": not a regular file"},
        BadOption{"bad_statement",
                  {"--line", "chip resets at 5"},
                  "--line \"chip resets at 5\": expected \"ms\" after the time 5"},
        BadOption{"twice_defined",
                  {"--line", "card A 1k", "--line", "card A 4k"},
                  "--line \"card A 4k\": card \"A\" is defined twice"},
        BadOption{"bad_duration",
                  {"--duration", "soon"},
                  "--duration \"soon\": bad duration in milliseconds \"soon\": expected a number from 1 to 2147483647"},
        BadOption{"missing_value", {"--cycles"}, "option --cycles needs a value"},
        BadOption{"value_for_a_flag", {"--no-chip=1"}, "option --no-chip takes no value"},
        BadOption{"scenario_twice", {"--scenario", "a", "--scenario", "b"}, "option --scenario can be given once"},
        BadOption{"bad_bus", {"--missing", "usb"}, "--missing: bad bus \"usb\": use spi, i2c or chardev"}),
    [](const ::testing::TestParamInfo<BadOption> &info) { return std::string(info.param.name); });

// A recording without a single register access has nothing to hold a program to.
TEST(SimCli, EmptyRecordingIsRefused) {
  mkdir(g_work.c_str(), 0755);
  const std::string file = g_work + "/empty.rec";
  // Opening and closing the stream at once leaves a file of zero bytes, so the refusal is about
  // the content and not about a missing file.
  std::ofstream(file).close();
  const RunResult r = run({g_sim, "--replay", file, "--", g_client, "print", "ran"});
  std::remove(file.c_str());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "rc522-sim: --replay: recording \"" + file + "\" holds no register access");
}

// "--trace -": the trace and the program's lines on standard output, in order.
TEST(SimCli, TraceToStandardOutput) {
  // Three client commands in one run: the register read of "versions" has to land between the two
  // printed words.
  const RunResult r = run({g_sim, "--trace", "-", "--", g_client, "print", "before", "versions", "print", "after"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t before = r.out.find("before\n"), read = r.out.find("R VersionReg -> 0x92\n"),
                    after = r.out.find("after\n");
  // npos is the largest value, so "before < read" would hold even if the read were missing. This
  // check must come first.
  ASSERT_NE(read, std::string::npos) << r.out;
  EXPECT_LT(before, read);
  EXPECT_LT(read, after);
  // For the same reason a missing "after" would pass the comparison above it.
  EXPECT_NE(after, std::string::npos);
}

// A trace of a run without an end grows until the program is stopped: said once.
TEST(SimCli, TraceWithoutAnEndWarns) {
  mkdir(g_work.c_str(), 0755);
  const std::string trace = g_work + "/trace.txt";
  // The whole of standard error is compared with this, so a second warning or any other line fails
  // the test.
  const std::string warning =
      "rc522-sim: warning: --trace without --cycles or --duration: the trace grows until the program is stopped\n";
  const RunResult endless = run({g_sim, "--trace", trace, "--", g_client, "print", "x"});
  EXPECT_EQ(endless.status, 0);
  EXPECT_EQ(endless.err, warning);
  for (const char *end : {"--cycles", "--duration"}) {
    // Either bound alone, here with the value 5, must silence the warning.
    const RunResult bounded = run({g_sim, "--trace", trace, end, "5", "--", g_client, "print", "x"});
    EXPECT_EQ(bounded.status, 0) << end;
    EXPECT_EQ(bounded.err, "") << end;
  }
}

}  // namespace

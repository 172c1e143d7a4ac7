// rc522-sim --card-file: the card written in one run is the card read in the
// next (pages, password state, failed authentications, NFC counter), the file
// is the emulator's JSON dump and is replaced whole, and bad uses are refused
// before the program runs.
//
// 32-bit builds list the folder with 64-bit inode numbers: without them
// readdir fails (EOVERFLOW) on a file system with large inode numbers.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cards.h"
#include "process.h"

// Checks that a card survives between runs by launching the simulator with the reader program
// after "--" and comparing exit status, standard output and standard error. main must fill these
// three paths from the command line before the tests run, since the launches and the test folders
// are built from them. The fixture gives each test its own folder and starts it without a card
// file, so whatever a later run knows beyond its own options came through that file. The misuse
// cases use the same launcher but expect a refusal before the client prints anything.
std::string g_sim, g_client, g_work;

namespace {

// A folder of this test's own under the work folder, removed at the end.
class CardFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(g_work.c_str(), 0755);
    // A parameterized test's name holds a slash, as in IsRefusedBeforeTheProgramRuns/two_cards;
    // left in, it would name a subfolder that the single mkdir cannot create.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : name)
      if (c == '/') c = '-';
    dir_ = g_work + "/card-file-" + name;
    ::mkdir(dir_.c_str(), 0755);
    file_ = dir_ + "/tag.json";
    // A file left by an interrupted run would be taken as the stored card and win over --card, so
    // it goes first.
    std::remove(file_.c_str());
  }
  void TearDown() override {
    std::remove(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  // The order is simulator, its options, "--", client, client arguments; the separator keeps the
  // client's words apart from the simulator's options.
  RunResult sim(std::vector<std::string> options, std::vector<std::string> client) {
    std::vector<std::string> argv = {g_sim};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(g_client);
    argv.insert(argv.end(), client.begin(), client.end());
    return run(argv);
  }
  std::string dir_, file_;
};

const std::string kTag = "ntag215:uid=04AB87F2CA1190";

TEST_F(CardFile, WriteInOneRunReadInTheNext) {
  const RunResult w = sim({"--card", kTag, "--card-file", file_}, {"write", "0x10", "CAFEF00D"});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "ack\n");
  // The next run needs no --card: the file names the kind.
  const RunResult r = sim({"--card-file", file_}, {"read", "0x10"});
  ASSERT_EQ(r.status, 0) << r.err;
  // READ returns four pages, 32 digits: the eight written to page 10h, then 24 zeros from pages
  // 11h to 13h.
  EXPECT_EQ(r.out, "CAFEF00D" + std::string(24, '0') + "\n");
  // Given the same --card again, the file still wins over the description.
  const RunResult again = sim({"--card", kTag, "--card-file", file_}, {"read", "0x10"});
  EXPECT_EQ(again.out, r.out);
  // Without the file the card is new.
  const RunResult fresh = sim({"--card", kTag}, {"read", "0x10"});
  EXPECT_EQ(fresh.out, std::string(32, '0') + "\n");
}

TEST_F(CardFile, TheFileIsTheEmulatorsDumpWithEveryField) {
  // The password applies from auth0 on, so page 4 and the three after it can be read without it;
  // this READ moves the counter from 41 to 42.
  ASSERT_EQ(sim({"--card", kTag + ",password=11223344,pack=8081,auth0=10,access=11,counter=41", "--card-file", file_},
                {"read", "4"})
                .status,
            0);
  sim::CardConfig c;
  std::string error;
  ASSERT_TRUE(sim::load_dump(file_, c, error)) << error;
  EXPECT_EQ(c.type, sim::CardType::Ntag215);
  EXPECT_EQ(c.uid, (std::vector<std::uint8_t>{0x04, 0xAB, 0x87, 0xF2, 0xCA, 0x11, 0x90}));
  EXPECT_EQ(c.counters[2], 42u) << "NFC_CNT_EN: the READ counted";
  EXPECT_EQ(std::vector<std::uint8_t>(c.memory.begin() + 0x85 * 4, c.memory.begin() + 0x85 * 4 + 6),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x80, 0x81}));
  std::ifstream in(file_);
  std::stringstream text;
  text << in.rdbuf();
  for (const char *field : {"\"Type\": \"ntag215\"", "\"Password\": \"11223344\"", "\"PACK\": \"8081\"",
                            "\"Signature\": ", "\"Counters\": ", "\"AuthFailures\": 0", "\"134\": "})
    EXPECT_NE(text.str().find(field), std::string::npos) << field;
  std::vector<std::string> names;
  if (DIR *d = ::opendir(dir_.c_str())) {
    while (const dirent *e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{"tag.json"}) << "the temporary file was renamed over it";
}

TEST_F(CardFile, FailedPasswordsAndTheCounterAreKept) {
  const std::string tag = kTag + ",password=11223344,auth0=10,access=11";  // NFC_CNT_EN, AUTHLIM 1: 2 attempts
  // Only the first pass creates the card from the description; in the second the file wins, so its
  // failure count goes on from 1 to 2.
  for (int i = 0; i < 2; ++i) {
    const RunResult a = sim({"--card", tag, "--card-file", file_}, {"auth", "FFFFFFFF"});
    EXPECT_EQ(a.out, "no answer\n") << "attempt " << i + 1;
  }
  const RunResult locked = sim({"--card-file", file_}, {"auth", "11223344"});
  // The password is right this time, so the refusal comes from the stored count; the client prints
  // the 4-bit code as one byte, 04.
  EXPECT_EQ(locked.out, "04\n") << "NAK 4h: the limit was reached in earlier runs";
  ASSERT_EQ(sim({"--card-file", file_}, {"read", "4"}).status, 0);
  // READ_CNT sends the low byte first, so a count of 1 prints as 010000.
  EXPECT_EQ(sim({"--card-file", file_}, {"counter"}).out, "010000\n") << "one READ in four runs";
}

TEST_F(CardFile, AFileThatCannotBeWrittenEndsTheRunWithStatus2) {
  const std::string missing = dir_ + "/no-such-folder/tag.json";
  const RunResult r = sim({"--card", kTag, "--card-file", missing}, {"write", "0x10", "CAFEF00D"});
  EXPECT_EQ(r.out, "ack\n") << "the program ran";
  // The client itself ends with 0 after an ack, so the 2 is the simulator's own status for the
  // failed save.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "rc522-sim: cannot write card file '" + missing + "': No such file or directory\n");
}

struct Misuse {
  const char *name;
  std::vector<std::string> options;  // @file: the test's card file
  std::string message;               // first line on standard error, after "rc522-sim: "
  friend void PrintTo(const Misuse &m, std::ostream *os) { *os << m.name; }
};

// WithParamInterface adds only the parameter: CardFile already brings ::testing::Test, and
// TestWithParam would bring a second copy of it.
class CardFileMisuse : public CardFile, public ::testing::WithParamInterface<Misuse> {};

TEST_P(CardFileMisuse, IsRefusedBeforeTheProgramRuns) {
  std::vector<std::string> options;
  for (const std::string &o : GetParam().options) options.push_back(o == "@file" ? file_ : o);
  // The wrong-kind case needs an existing ntag215 file, so one extra run makes it; the other cases
  // rely on SetUp having left no file.
  if (GetParam().message.find("holds a ntag215") != std::string::npos) {
    ASSERT_EQ(sim({"--card", kTag, "--card-file", file_}, {"read", "4"}).status, 0);
  }
  const RunResult r = sim(options, {"read", "4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  std::string message = GetParam().message;
  // The path is known only at run time, so the table holds @file and its first occurrence is
  // replaced here.
  if (const std::size_t at = message.find("@file"); at != std::string::npos) message.replace(at, 5, file_);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "rc522-sim: " + message);
}

INSTANTIATE_TEST_SUITE_P(
    Uses, CardFileMisuse,
    ::testing::Values(
        Misuse{"no_file_and_no_card",
               {"--card-file", "@file"},
               "--card-file \"@file\": No such file or directory; give --card KIND to start the card"},
        Misuse{"two_cards",
               {"--card", "ntag213", "--card", "1k", "--card-file", "@file"},
               "--card-file goes with one --card (the card it keeps), not with several or with --dump"},
        Misuse{"another_kind_than_the_file",
               {"--card", "ntag213", "--card-file", "@file"},
               "--card \"ntag213\" with --card-file: card file '@file' holds a ntag215 card, not a ntag213; remove "
               "the file to start a new card"},
        Misuse{"comma_in_the_name",
               {"--card", "ntag213", "--card-file", "a,b.json"},
               "--card-file \"a,b.json\": a card file's name cannot hold a comma or a blank"}),
    [](const ::testing::TestParamInfo<Misuse> &i) { return std::string(i.param.name); });

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has taken out its own flags by now. Each remaining argument is tried against
  // the three prefixes, whose lengths are the substr offsets (6 for --sim=), and is also handed to
  // set_emulator_option.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--sim=", 0) == 0) g_sim = a.substr(6);
    if (a.rfind("--client=", 0) == 0) g_client = a.substr(9);
    if (a.rfind("--work=", 0) == 0) g_work = a.substr(7);
    set_emulator_option(a);
  }
  return RUN_ALL_TESTS();
}

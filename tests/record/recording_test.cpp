// The recording format, the replayer and the finishing of a recorded file.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "record_run.h"
#include "recording.h"
#include "replay.h"

namespace {

using rec::Access;
using rec::Bus;
using rec::Op;

// Fills the fields the cases vary. The I2C address is 0x28 on that bus and 0 on the other two,
// while number, time, redaction mark and return value keep the defaults of Access, so a test that
// needs them sets them afterwards.
Access make(Bus bus, Op op, std::uint8_t reg, std::uint8_t value, int error = 0) {
  Access a;
  a.bus = bus;
  a.i2c_address = bus == Bus::I2c ? 0x28 : 0;
  a.op = op;
  a.reg = reg;
  a.value = value;
  a.error = error;
  return a;
}

// Round trip: each access is formatted, parsed into a fresh Access and compared field by field, so
// a field that either side drops shows up as a difference.
TEST(Recording, ParsesWhatItFormats) {
  Access i2c = make(Bus::I2c, Op::Write, 0x01, 0x0F);
  // Unlike the 0x28 that make() gives, so the address has to travel through the text.
  i2c.i2c_address = 0x29;
  Access redacted = make(Bus::Spi, Op::Write, 0x09, 0);
  // The value has to be 0 here: a redacted line shows ** in place of the value, so the parser has
  // nothing to restore.
  redacted.redacted = true;
  Access ret = make(Bus::Chardev, Op::Read, 0x37, 0x92);
  ret.ret = 2;
  const Access cases[] = {
      make(Bus::Spi, Op::Read, 0x37, 0x92),         i2c,      make(Bus::Chardev, Op::Read, 0x04, 0, EIO),
      make(Bus::I2c, Op::Read, 0x3F, 0, EREMOTEIO), redacted, ret};
  long n = 0;
  // Takes a copy, because the exact-text check after the loop needs cases[0] still with number 0
  // and time 0.0.
  for (Access a : cases) {
    a.number = ++n;
    // Multiples of 1234.5 have at most one decimal (1234.5, 2469.0, 3703.5), which the one decimal
    // of the text holds exactly; a finer time would not come back equal.
    a.time_us = 1234.5 * double(n);
    const std::string text = rec::format_access(a);
    Access b;
    std::string error;
    ASSERT_TRUE(rec::parse_access_line(text, b, error)) << text << ": " << error;
    EXPECT_EQ(b.number, a.number) << text;
    EXPECT_DOUBLE_EQ(b.time_us, a.time_us) << text;
    EXPECT_EQ(b.bus, a.bus) << text;
    EXPECT_EQ(b.i2c_address, a.i2c_address) << text;
    EXPECT_EQ(b.op, a.op) << text;
    EXPECT_EQ(b.reg, a.reg) << text;
    EXPECT_EQ(b.value, a.value) << text;
    EXPECT_EQ(b.redacted, a.redacted) << text;
    EXPECT_EQ(b.error, a.error) << text;
    EXPECT_EQ(b.ret, a.ret) << text;
  }
  // Pins the column widths as well as the words. describe() gives the same columns without number
  // and time, and a failed access shows its errno name where the value would be.
  EXPECT_EQ(rec::format_access(cases[0]), "     0          0.0 spi      R 0x37 VersionReg      0x92");
  EXPECT_EQ(rec::describe(cases[2]), "chardev  R 0x04 ComIrqReg       fail EIO");
}

// Nearly every line is "1 0.0 spi R 0x37 VersionReg 0x92" with one thing wrong, so the message can
// be tied to that field. An i2c bus without its address is refused, and so is ** on a read, since
// only written values are redacted.
TEST(Recording, RejectsMalformedAccessLines) {
  const struct {
    const char *line;
    const char *error;
  } cases[] = {
      {"1 0.0 spi R 0x37 VersionReg", "needs number, time, bus"},
      {"x 0.0 spi R 0x37 VersionReg 0x92", "bad access number"},
      {"1 -3 spi R 0x37 VersionReg 0x92", "bad time"},
      {"1 2e15 spi R 0x37 VersionReg 0x92", "bad time"},
      {"1 0.0 usb R 0x37 VersionReg 0x92", "bad bus"},
      {"1 0.0 i2c R 0x37 VersionReg 0x92", "bad bus"},
      {"1 0.0 spi X 0x37 VersionReg 0x92", "expected R or W"},
      {"1 0.0 spi R 0x137 VersionReg 0x92", "bad register"},
      {"1 0.0 spi R 0x37 VersionReg 0x192", "bad value"},
      {"1 0.0 spi R 0x37 VersionReg fail EWHATEVER", "errno name"},
      {"1 0.0 spi R 0x37 VersionReg **", "only for a written value"},
      {"1 0.0 spi R 0x37 VersionReg 0x92 extra", "unexpected \"extra\""},
  };
  for (const auto &c : cases) {
    Access a;
    std::string error;
    EXPECT_FALSE(rec::parse_access_line(c.line, a, error)) << c.line;
    // Looks for a part of the message only, so the wording around it may change.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.line << " gave: " << error;
  }
}

// One recording with each kind of line: header fields, "=" events, accesses and the end line.
// Failed opens and failed accesses are kept in their lists with their errno, and 0 stands for
// success.
TEST(Recording, ReadsHeaderEventsAndEnd) {
  std::istringstream in(
      "# rc522-sim recording 1\n"
      "# program: rfid_i2c_poll\n"
      "# cycles: 3\n"
      "# setting: RFID_I2C_ADDRESS=0x28\n"
      "= 1.0 open spi /dev/spidev1.0 fail EACCES\n"
      "= 1.5 open i2c /dev/i2c-4 -> fd 3\n"
      "= 2.0 spi-config SPI_IOC_WR_MODE 0x0 -> ok\n"
      "= 2.1 spi-config SPI_IOC_RD_MODE 0x0 -> fail EIO\n"
      "     1  10.0 i2c:0x28 R 0x37 VersionReg 0x92\n"
      "     2  20.0 i2c:0x28 W 0x01 CommandReg fail ENXIO\n"
      "# end: killed by signal 2 (SIGINT)\n");
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::parse_recording(in, r, error)) << error;
  EXPECT_EQ(r.program, "rfid_i2c_poll");
  EXPECT_EQ(r.cycles, 3);
  EXPECT_EQ(r.settings, std::vector<std::string>{"RFID_I2C_ADDRESS=0x28"});
  ASSERT_EQ(r.opens.size(), 2u);
  EXPECT_EQ(r.opens[0].bus, Bus::Spi);
  EXPECT_EQ(r.opens[0].error, EACCES);
  EXPECT_EQ(r.opens[1].path, "/dev/i2c-4");
  EXPECT_EQ(r.opens[1].error, 0);
  // One entry for each spi-config line in file order, successes included, so the position tells
  // which call failed.
  EXPECT_EQ(r.spi_config_errors, (std::vector<int>{0, EIO}));
  ASSERT_EQ(r.accesses.size(), 2u);
  EXPECT_EQ(r.accesses[1].error, ENXIO);
  EXPECT_EQ(r.end, rec::End::Signal);
  // For End::Signal the code is the signal number, here 2 for SIGINT.
  EXPECT_EQ(r.end_code, 2);
}

TEST(Recording, RejectsAccessesOutOfOrderNamingTheLine) {
  std::istringstream in("# x\n1 0.0 spi R 0x37 VersionReg 0x92\n3 0.0 spi R 0x37 VersionReg 0x92\n");
  rec::Recording r;
  std::string error;
  EXPECT_FALSE(rec::parse_recording(in, r, error));
  EXPECT_EQ(error, "line 3: access 3 where access 2 was due");
}

// An authentication's FIFO bytes: command, block, key, UID.
std::vector<Access> fifo_run(std::uint8_t command, std::size_t length) {
  std::vector<Access> run;
  // Six key bytes at indexes 2 to 7, then four UID bytes, 12 in all for a full authentication, and
  // one byte to spare. length must not exceed these 13, as the loop does not check it.
  const std::uint8_t bytes[] = {command, 0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x0A, 0x1B, 0x00, 0xFF, 0x55};
  for (std::size_t i = 0; i < length; ++i) run.push_back(make(Bus::Spi, Op::Write, 0x09, bytes[i]));
  return run;
}

// The cases turn on the command byte (0x60 and 0x61 authenticate, 0x30 does not) and on the
// length: 8 bytes hold command, block and a whole key and are redacted even without a UID, while 7
// end one byte short of the key and are left alone.
TEST(Recording, RedactsExactlyTheKeyBytesOfAnAuthentication) {
  // failed: the index in the run of a write that failed (-1: none).
  const struct {
    std::uint8_t command;
    std::size_t length;
    int failed;
    bool redacted;
  } cases[] = {{0x60, 12, -1, true}, {0x61, 12, -1, true}, {0x30, 12, -1, false}, {0x60, 7, -1, false},
               {0x60, 8, -1, true},  {0x60, 12, 0, true},  {0x60, 12, 4, true},   {0x30, 4, 0, false}};
  for (const auto &c : cases) {
    std::vector<Access> all = {make(Bus::Spi, Op::Write, 0x0A, 0x80)};
    for (const Access &a : fifo_run(c.command, c.length)) all.push_back(a);
    // The run starts at all[1], after the FIFOLevelReg write, so failed = 4 marks all[5], the
    // third key byte. The other five must still be redacted.
    if (c.failed >= 0) all[1 + std::size_t(c.failed)].error = EIO;
    all.push_back(make(Bus::Spi, Op::Write, 0x01, 0x0E));
    const std::string what =
        std::to_string(c.command) + " x" + std::to_string(c.length) + " failed " + std::to_string(c.failed);
    // The count is of keys, not of bytes: six redacted writes give 1.
    EXPECT_EQ(rec::redact_keys(all), c.redacted ? 1 : 0) << what;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const bool key_byte = i >= 3 && i <= 8;  // after FIFOLevelReg, command and block
      const bool failed = all[i].error != 0;   // shows no value: nothing to redact
      EXPECT_EQ(all[i].redacted, c.redacted && key_byte && !failed) << what << ", access " << i;
      if (key_byte && c.redacted && !failed) {
        // The mark alone is not enough; the value itself must be wiped, or the key would stay in
        // memory and could be written out later.
        EXPECT_EQ(all[i].value, 0) << what << ": the key byte is kept";
      }
    }
  }
}

// Thrown by the stop handler that replayer() installs, so a test can catch the point where a
// replay stops and look at the message and exit status.
struct Stopped {
  std::string message;
  int status;
};

// Numbers the accesses from 1 and times them 100 us apart, so access 2 is due at 200 us. The tests
// lean on both: the messages name the numbers, and the clock checks use the times.
rec::Replayer replayer(std::vector<Access> accesses, rec::End end = rec::End::Unknown) {
  rec::Recording r;
  for (std::size_t i = 0; i < accesses.size(); ++i) accesses[i].number = long(i) + 1;
  for (std::size_t i = 0; i < accesses.size(); ++i) accesses[i].time_us = 100.0 * double(i + 1);
  r.accesses = std::move(accesses);
  r.end = end;
  return rec::Replayer(std::move(r), "t.rec", [](const std::string &m, int s) { throw Stopped{m, s}; });
}

TEST(Replayer, AnswersReadsFromTheRecordingAndFollowsItsTime) {
  rec::Replayer r = replayer({make(Bus::Spi, Op::Read, 0x37, 0x91), make(Bus::Spi, Op::Write, 0x01, 0x0F)});
  double now = 0;
  ASSERT_TRUE(r.begin(Bus::Spi, now));
  // begin() comes before each access, then read() or write() completes it. The clock moves from 0
  // to the recorded 100 us.
  EXPECT_EQ(r.read(0x37, now), 0x91);
  EXPECT_DOUBLE_EQ(now, 100.0);
  now = 500.0;  // the program slept past the recorded time of the next access
  ASSERT_TRUE(r.begin(Bus::Spi, now));
  r.write(0x01, 0x0F, now);
  // Access 2 was recorded at 200 us, but the program is already at 500 us, so the later of the two
  // times stands.
  EXPECT_DOUBLE_EQ(now, 500.0) << "the clock went back";
  EXPECT_NO_THROW(r.program_ends());
}

TEST(Replayer, FailsTheAccessesThatFailedInTheRecording) {
  rec::Replayer r = replayer({make(Bus::I2c, Op::Read, 0x37, 0, ENXIO), make(Bus::I2c, Op::Read, 0x37, 0x92)});
  double now = 0;
  // A false return uses up the failed access: no read() follows it, and the next begin() is
  // already at access 2.
  EXPECT_FALSE(r.begin(Bus::I2c, now));
  ASSERT_TRUE(r.begin(Bus::I2c, now));
  EXPECT_EQ(r.read(0x37, now), 0x92);
}

// Each case: what the program does, one step a character (r = read of reg,
// w = write of value), and the access at which the replay must stop.
TEST(Replayer, StopsAtTheFirstDifferenceWithBothSides) {
  // Shared by all cases; each one gets a new replayer on a copy, so every replay starts again at
  // access 1.
  const std::vector<Access> recorded = {make(Bus::Spi, Op::Read, 0x37, 0x92), make(Bus::Spi, Op::Write, 0x01, 0x0F),
                                        make(Bus::Spi, Op::Write, 0x2A, 0x8D)};
  struct Step {
    Bus bus;
    Op op;
    std::uint8_t reg, value;
  };
  // The first three cases differ at once. The last matches two accesses and then writes 0x8C where
  // 0x8D was recorded, so it must stop at access 3. For a wrong bus the message names only the
  // bus, since that is all begin() is told.
  const struct {
    const char *what;
    std::vector<Step> steps;
    long access;
    const char *expected, *got;
  } cases[] = {
      {"another register", {{Bus::Spi, Op::Read, 0x04, 0}}, 1, "R 0x37 VersionReg", "R 0x04 ComIrqReg"},
      {"a write for a read", {{Bus::Spi, Op::Write, 0x37, 0}}, 1, "R 0x37", "W 0x37"},
      {"another bus", {{Bus::I2c, Op::Read, 0x37, 0}}, 1, "spi      R 0x37", "an access on i2c"},
      {"another value",
       {{Bus::Spi, Op::Read, 0x37, 0}, {Bus::Spi, Op::Write, 0x01, 0x0F}, {Bus::Spi, Op::Write, 0x2A, 0x8C}},
       3,
       "W 0x2A TModeReg        0x8D",
       "W 0x2A TModeReg        0x8C"},
  };
  for (const auto &c : cases) {
    rec::Replayer r = replayer(recorded);
    double now = 0;
    try {
      for (const Step &s : c.steps) {
        if (!r.begin(s.bus, now)) FAIL() << c.what << ": a recorded success failed";
        if (s.op == Op::Read) r.read(s.reg, now);
        else r.write(s.reg, s.value, now);
      }
      ADD_FAILURE() << c.what << ": no divergence reported";
    } catch (const Stopped &st) {
      EXPECT_EQ(st.status, rec::kDivergenceStatus) << c.what;
      EXPECT_NE(st.message.find("diverges at access " + std::to_string(c.access) + ":"), std::string::npos)
          << c.what << ": " << st.message;
      const std::size_t exp = st.message.find("expected: "), got = st.message.find("got: ");
      // Both labels must be present before the message is cut at them, as substr() throws on npos.
      ASSERT_NE(exp, std::string::npos) << st.message;
      ASSERT_NE(got, std::string::npos) << st.message;
      // Searches only the text between the two labels, so a message with the sides swapped fails.
      EXPECT_NE(st.message.substr(exp, got - exp).find(c.expected), std::string::npos) << c.what << ": " << st.message;
      EXPECT_NE(st.message.substr(got).find(c.got), std::string::npos) << c.what << ": " << st.message;
    }
  }
}

TEST(Replayer, RedactedWritesMatchAnyValue) {
  Access key = make(Bus::Spi, Op::Write, 0x09, 0);
  key.redacted = true;
  rec::Replayer r = replayer({key});
  double now = 0;
  ASSERT_TRUE(r.begin(Bus::Spi, now));
  // The recorded value is 0 and the program writes 0xA5; the redaction mark turns off the value
  // comparison.
  EXPECT_NO_THROW(r.write(0x09, 0xA5, now));
}

// How the recording ended decides what an access beyond its end is.
TEST(Replayer, EndOfTheRecording) {
  // A recording cut off by a signal, or with no known end, simply runs out, and the replay stops
  // with status 0. One whose program exited by itself is complete, so a further access is a
  // divergence.
  const struct {
    rec::End end;
    int status;
    const char *message;
  } cases[] = {
      {rec::End::Signal, 0, "end of the recording t.rec after access 1"},
      {rec::End::Unknown, 0, "end of the recording t.rec after access 1"},
      {rec::End::Exit, rec::kDivergenceStatus, "expected: the program ends (exit status 0)"},
  };
  for (const auto &c : cases) {
    rec::Replayer r = replayer({make(Bus::Chardev, Op::Read, 0x37, 0x92)}, c.end);
    double now = 0;
    ASSERT_TRUE(r.begin(Bus::Chardev, now));
    r.read(0x37, now);
    try {
      // begin() alone must stop the replay, before any register is named.
      r.begin(Bus::Chardev, now);
      ADD_FAILURE() << "an access beyond the end went on";
    } catch (const Stopped &st) {
      EXPECT_EQ(st.status, c.status);
      EXPECT_NE(st.message.find(c.message), std::string::npos) << st.message;
    }
  }
}

// The opposite of running past the end: one of two recorded reads is made, so program_ends() must
// name access 2 as the first one left over.
TEST(Replayer, AProgramEndingEarlyDiverges) {
  rec::Replayer r = replayer({make(Bus::Spi, Op::Read, 0x37, 0x92), make(Bus::Spi, Op::Read, 0x37, 0x92)});
  double now = 0;
  ASSERT_TRUE(r.begin(Bus::Spi, now));
  r.read(0x37, now);
  try {
    r.program_ends();
    ADD_FAILURE() << "leftover accesses were not reported";
  } catch (const Stopped &st) {
    EXPECT_NE(st.message.find("diverges at access 2:"), std::string::npos) << st.message;
    EXPECT_NE(st.message.find("got:      the program ends"), std::string::npos) << st.message;
  }
}

TEST(RecordRun, FinishCutsTheUnusedMappingAndSaysHowTheProgramEnded) {
  const std::string body = "# h\n     1          5.0 spi      R 0x37 VersionReg      0x92\n";
  const struct {
    // A raw status as wait() gives it: the exit code sits in the second byte (255 << 8 is exit
    // status 255), and a plain low value is the signal that killed the program.
    int wait_status;
    const char *end;
  } cases[] = {{0 << 8, "# end: exit status 0\n"},
               {255 << 8, "# end: exit status 255\n"},
               {SIGINT, "# end: killed by signal 2 (SIGINT)\n"}};
  for (const auto &c : cases) {
    // Starts at -1 so that the 0 expected below proves finish_text() sets it even when it redacts
    // nothing.
    int keys = -1;
    // The 64 zero bytes stand for the part of the mapped file that was never written; they must be
    // gone before the end line is added.
    const std::string text = rec::finish_text(body + std::string(64, '\0'), c.wait_status, false, keys);
    EXPECT_EQ(text, body + c.end);
    EXPECT_EQ(keys, 0);
  }
  int keys = 0;
  EXPECT_EQ(rec::finish_text("# h\n     1   5.0 spi R 0x37 Vers", 0, false, keys),
            "# h\n     1   5.0 spi R 0x37 Vers\n# end: exit status 0\n")
      << "a line cut off by a kill ends before the end line";
}

// Covers both spellings, the key as the next argument and the key after "=". The option names stay
// visible, and so do the arguments that follow.
TEST(RecordRun, HeaderHidesKeyArgumentsWhenRedacting) {
  const std::vector<std::string> args = {"--read-block",         "4",     "--key-a", "A0A1A2A3A4A5",
                                         "--key-b=B0B1B2B3B4B5", "--json"};
  EXPECT_EQ(rec::shown_arguments(args, false), args);
  EXPECT_EQ(rec::shown_arguments(args, true),
            (std::vector<std::string>{"--read-block", "4", "--key-a", "**", "--key-b=**", "--json"}));
}

// Redacts in text form and parses the result again, which shows that a finished file is still a
// valid recording.
TEST(RecordRun, FinishRedactsTheKeyLinesOnly) {
  std::string text = "# h\n= 1.0 open spi /dev/spidev1.0 -> fd 3\n";
  std::vector<Access> run = fifo_run(0x60, 12);
  for (std::size_t i = 0; i < run.size(); ++i) {
    run[i].number = long(i) + 1;
    text += rec::format_access(run[i]) + "\n";
  }
  int keys = 0;
  const std::string out = rec::finish_text(text, 0, true, keys);
  EXPECT_EQ(keys, 1);
  std::istringstream in(out);
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::parse_recording(in, r, error)) << error;
  ASSERT_EQ(r.accesses.size(), 12u);
  // No FIFOLevelReg write comes first here, so the key bytes are accesses 2 to 7 counted from 0,
  // one lower than in the redact_keys() test.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(r.accesses[i].redacted, i >= 2 && i <= 7) << i;
  // 0xA0 occurs in this run only as the first key byte, so finding it anywhere in the text would
  // mean a leaked key.
  EXPECT_EQ(out.find("0xA0"), std::string::npos) << out;
  EXPECT_NE(out.find("= 1.0 open spi /dev/spidev1.0 -> fd 3\n"), std::string::npos);
}

}  // namespace

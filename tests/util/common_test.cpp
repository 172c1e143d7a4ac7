/*
 * Runs the text, byte and shell helpers over tables of cases and compares return values, written
 * bytes and printed text with fixed expectations. Output buffers are filled with a known byte
 * first, so comparing them beyond the expected result also catches stray writes. The PrintTo
 * overloads describe a case in readable form for GoogleTest. The mySystem tests go through
 * system_double, shared state that must be loaded before the call: it either hands out prepared
 * wait statuses or, with an empty queue, lets the command really run, and it counts the calls.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

#include "case_names.h"
#include "common.h"
#include "system_double.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Marks bytes that were not written. It is a plain char so that it compares equal to buffer
// elements whether char is signed or not.
constexpr char kFill = '\xEE';

// "bytes 01 02 03"
void PrintBytes(const char *what, const std::string &bytes, std::ostream *os) {
  *os << what << std::hex << std::setfill('0');
  // Going through unsigned char keeps 0xE9 as e9; a signed char would be widened to ffffffe9. The
  // width has to be set for each byte because the stream forgets it after one output.
  for (unsigned char b : bytes) *os << ' ' << std::setw(2) << static_cast<int>(b);
  *os << std::dec;
}
void PrintBytes(const char *what, const Bytes &bytes, std::ostream *os) {
  PrintBytes(what, std::string(bytes.begin(), bytes.end()), os);
}
// A text as it is, or its length and first bytes when it is long.
// Printable characters as they are, other bytes as \xHH (test names stay ASCII).
void PrintText(const std::string &text, std::ostream *os) {
  const auto quoted = [os](const std::string &s) {
    *os << '"';
    for (const char ch : s) {
      // The range test and the shifts need a value from 0 to 255; a negative char would give a
      // negative index into digits.
      const auto byte = static_cast<unsigned char>(ch);
      if (byte >= 0x20 && byte < 0x7F) {
        *os << ch;
      } else {
        // The high half of the byte picks the first digit and the low half the second, so 0xE9
        // comes out as \xE9.
        static constexpr char digits[] = "0123456789ABCDEF";
        *os << "\\x" << digits[byte >> 4] << digits[byte & 0x0F];
      }
    }
    *os << '"';
  };
  // Up to 12 bytes appear in full. The parse case of 402 digits shrinks to its length and its
  // first eight characters.
  if (text.size() <= 12) {
    quoted(text);
  } else {
    *os << text.size() << " bytes ";
    quoted(text.substr(0, 8));
  }
}

// ---- myStrcpy ----

struct StrcpyCase {
  const char *src;
  int start;
  int count;
  std::string expected;  // dst after the call, over 8 bytes (untouched bytes are 0xEE)
};

// GoogleTest finds PrintTo by the namespace of its argument, so each overload must stay in the
// same namespace as its case type. The source is printed only up to its first zero byte.
void PrintTo(const StrcpyCase &c, std::ostream *os) {
  *os << "src " << c.src << " from " << c.start << " count " << c.count;
}

class MyStrcpy : public ::testing::TestWithParam<StrcpyCase> {};

TEST_P(MyStrcpy, CopiesAndEndsWithAZeroByte) {
  const StrcpyCase &c = GetParam();
  char dst[8];
  std::memset(dst, kFill, sizeof dst);
  EXPECT_EQ(myStrcpy(dst, c.src, c.start, c.count), 1);
  // All eight bytes are compared, so a write behind the closing zero byte would be noticed.
  EXPECT_EQ(std::string(dst, sizeof dst), c.expected);
}

// Starting at 6, five bytes give "world", the zero byte lands at index 5 and two filler bytes
// remain. A count of 0 or less copies nothing but still writes the zero byte. The expected strings
// carry an explicit length of 8 because they contain zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MyStrcpy,
    ::testing::Values(StrcpyCase{"hello world", 6, 5, std::string("world\0\xEE\xEE", 8)},
                      StrcpyCase{"hello world", 0, 0, std::string("\0\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 8)},
                      StrcpyCase{"hello world", 3, -4, std::string("\0\xEE\xEE\xEE\xEE\xEE\xEE\xEE", 8)},
                      // the source is not searched for its zero byte: count alone decides
                      StrcpyCase{"ab\0cd", 1, 4, std::string("b\0cd\0\xEE\xEE\xEE", 8)}),
    ReadableName{});

TEST(MyStrcpyNull, ReturnsZeroAndWritesNothing) {
  char dst[4] = {kFill, kFill, kFill, kFill};
  EXPECT_EQ(myStrcpy(nullptr, "abc", 0, 2), 0);
  EXPECT_EQ(myStrcpy(dst, nullptr, 0, 2), 0);
  // Neither call may write, not even the closing zero byte.
  EXPECT_EQ(std::string(dst, 4), std::string(4, kFill));
}

// ---- myUint8cpy ----

struct Uint8cpyCase {
  // A position in the destination; copying begins at the source's first byte regardless.
  int start;
  int count;
  std::string dst;      // afterwards
  std::string printed;  // on stdout
};

void PrintTo(const Uint8cpyCase &c, std::ostream *os) { *os << "start " << c.start << " count " << c.count; }

class MyUint8cpy : public ::testing::TestWithParam<Uint8cpyCase> {};

TEST_P(MyUint8cpy, CopiesAtThePositionAndPrintsTheRest) {
  const Uint8cpyCase &c = GetParam();
  std::uint8_t dst[8];
  std::memset(dst, 'X', sizeof dst);
  const std::uint8_t src[] = "abcdef";
  testing::internal::CaptureStdout();
  EXPECT_EQ(myUint8cpy(dst, src, c.start, c.count), 1);
  // Printed are the source bytes from count up to the zero byte, then one space. With start 2 and
  // count 3, "abc" goes to positions 2 to 4 and "def " is printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(dst), sizeof dst), c.dst);
}

// Count 6 uses up the source, so only the space is printed. A negative count behaves like 0:
// nothing is copied and the full source is printed.
INSTANTIATE_TEST_SUITE_P(Cases, MyUint8cpy,
                         ::testing::Values(Uint8cpyCase{2, 3, "XXabcXXX", "def "}, Uint8cpyCase{0, 6, "abcdefXX", " "},
                                           Uint8cpyCase{4, 0, "XXXXXXXX", "abcdef "},
                                           Uint8cpyCase{4, -2, "XXXXXXXX", "abcdef "}),
                         ReadableName{});

TEST(MyUint8cpyNull, ReturnsZeroWritesAndPrintsNothing) {
  std::uint8_t dst[2] = {1, 2};
  const std::uint8_t src[] = "ab";
  testing::internal::CaptureStdout();
  EXPECT_EQ(myUint8cpy(nullptr, src, 0, 1), 0);
  EXPECT_EQ(myUint8cpy(dst, nullptr, 0, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(dst[0], 1);
}

// ---- getUint8BCC ----

struct BccCase {
  Bytes data;
  int from;
  // Exclusive: 0 to 3 covers three bytes.
  int to;
  std::uint8_t bcc;
};

void PrintTo(const BccCase &c, std::ostream *os) {
  PrintBytes("bytes", c.data, os);
  *os << " from " << c.from << " to " << c.to;
}

class GetUint8BCC : public ::testing::TestWithParam<BccCase> {};

TEST_P(GetUint8BCC, XorsTheRange) {
  const BccCase &c = GetParam();
  EXPECT_EQ(getUint8BCC(c.data.data(), c.from, c.to), c.bcc);
}

// Traced for the second case: 0x11 ^ 0x22 is 0x33, the next byte brings it to 0x00, and 0x44
// remains. From 1 to 3 takes only 0x0F and 0xF0, giving 0xFF. An empty or reversed range gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, GetUint8BCC,
                         ::testing::Values(BccCase{{0x01, 0x02, 0x03}, 0, 3, 0x00},
                                           BccCase{{0x11, 0x22, 0x33, 0x44}, 0, 4, 0x44},
                                           BccCase{{0xFF, 0x0F, 0xF0, 0xAA}, 1, 3, 0xFF},
                                           BccCase{{0x80, 0x01}, 0, 2, 0x81}, BccCase{{0x12}, 1, 1, 0x00},
                                           BccCase{{0x12, 0x34}, 2, 0, 0x00}),
                         ReadableName{});

// ---- padding_string ----

struct PadCase {
  int from;
  // Exclusive, so 2 to 5 fills positions 2, 3 and 4.
  int to;
  std::string expected;
};

void PrintTo(const PadCase &c, std::ostream *os) { *os << "from " << c.from << " to " << c.to; }

class PaddingString : public ::testing::TestWithParam<PadCase> {};

TEST_P(PaddingString, FillsExactlyTheRange) {
  std::uint8_t buf[8];
  std::memset(buf, '.', sizeof buf);
  EXPECT_EQ(padding_string(buf, GetParam().from, GetParam().to, '#'), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), sizeof buf), GetParam().expected);
}

// Equal or reversed bounds fill nothing, and the call still returns 1.
INSTANTIATE_TEST_SUITE_P(Cases, PaddingString,
                         ::testing::Values(PadCase{2, 5, "..###..."}, PadCase{0, 8, "########"},
                                           PadCase{3, 3, "........"}, PadCase{5, 2, "........"}),
                         ReadableName{});

TEST(PaddingStringNull, ReturnsZero) { EXPECT_EQ(padding_string(nullptr, 0, 4, 0), 0); }

// ---- ascll2int ----

struct ParseCase {
  std::string text;
  int start;
  // Inclusive, unlike the upper bounds of getUint8BCC and padding_string: 1 to 3 in "x250y" reads
  // three digits, and 2 to 2 reads one.
  int end;
  int value;
};

void PrintTo(const ParseCase &c, std::ostream *os) {
  PrintText(c.text, os);
  *os << " from " << c.start << " to " << c.end;
}

class Ascll2int : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Ascll2int, ParsesDigitsMostSignificantFirst) {
  const ParseCase &c = GetParam();
  EXPECT_EQ(ascll2int(c.text.c_str(), c.start, c.end), c.value);
}

// No character is rejected; each counts as its byte value minus 48. So "12a" is 100 + 20 + 49 =
// 169 and "-5" is -3 * 10 + 5 = -25. The '/' counts as -1, which ten further digits push below the
// int range. A reversed range gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, Ascll2int,
                         ::testing::Values(ParseCase{"x250y", 1, 3, 250}, ParseCase{"x250y", 2, 2, 5},
                                           ParseCase{"x250y", 3, 1, 0}, ParseCase{"000123", 0, 5, 123},
                                           ParseCase{"2147483647", 0, 9, INT_MAX},
                                           ParseCase{"-5", 0, 1, -25},    // '-' counts as 45 - 48 = -3
                                           ParseCase{"12a", 0, 2, 169},   // 'a' counts as 49
                                           ParseCase{"\xE9", 0, 0, 185},  // bytes are unsigned: 233 - 48
                                           // outside the int range: saturated
                                           ParseCase{"2147483648", 0, 9, INT_MAX},
                                           ParseCase{"99999999999999999999", 0, 19, INT_MAX},
                                           ParseCase{"/0000000000", 0, 10, INT_MIN},
                                           // leading zeros beyond the range of double: still the value of the digits
                                           ParseCase{std::string(400, '0') + "42", 0, 401, 42},
                                           ParseCase{"9" + std::string(400, '0'), 0, 400, INT_MAX}),
                         ReadableName{});

TEST(Ascll2intNull, ReturnsMinusOne) { EXPECT_EQ(ascll2int(nullptr, 0, 3), -1); }

// ---- mySplit ----

constexpr int kRows = 4;

// The output block for mySplit: rows of SPLIT_ROW_SIZE bytes, one behind the other. Everything
// starts as filler, so unused rows and row tails can be checked. A case may not yield more than
// kRows fields.
struct Rows {
  std::vector<char> buf = std::vector<char>(SPLIT_ROW_SIZE * kRows, kFill);
  char *data() { return buf.data(); }
  // Reads up to the first zero byte, so the row must have been written, and a field that holds a
  // zero byte appears shortened.
  std::string row(int n) const { return std::string(&buf[static_cast<std::size_t>(n) * SPLIT_ROW_SIZE]); }
  // Checks row n from offset from to its end. With the default of 0 the complete row must still be
  // filler.
  bool untouched(int n, int from = 0) const {
    for (int i = n * SPLIT_ROW_SIZE + from; i < (n + 1) * SPLIT_ROW_SIZE; ++i)
      if (buf[static_cast<std::size_t>(i)] != kFill) return false;
    return true;
  }
};

struct SplitCase {
  std::string src;
  int len;
  std::vector<std::string> rows;
};

void PrintTo(const SplitCase &c, std::ostream *os) {
  PrintText(c.src, os);
  *os << " len " << c.len;
}

class MySplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(MySplit, OneRowPerField) {
  const SplitCase &c = GetParam();
  Rows rows;
  const int n = mySplit(rows.data(), c.src.data(), ',', c.len);
  // This has to stop the test on a mismatch, because n is the bound for indexing c.rows below.
  ASSERT_EQ(n, static_cast<int>(c.rows.size()));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(rows.row(i), c.rows[static_cast<std::size_t>(i)]) << "row " << i;
  }
  // The rows behind the last field must not even be cleared.
  for (int i = n; i < kRows; ++i) EXPECT_TRUE(rows.untouched(i)) << "row " << i;
}

// The row count is one more than the separators within len. So "a,b," ends with an empty row and
// an empty source gives one empty row. With len 3, "a,b,c" stops after the b. A negative len acts
// like 0.
INSTANTIATE_TEST_SUITE_P(Cases, MySplit,
                         ::testing::Values(SplitCase{"a,b,,c", 6, {"a", "b", "", "c"}},
                                           SplitCase{"a,b,", 4, {"a", "b", ""}}, SplitCase{"", 0, {""}},
                                           SplitCase{"abc", 3, {"abc"}}, SplitCase{",", 1, {"", ""}},
                                           SplitCase{"a,b,c", 3, {"a", "b"}},  // len alone sets the end
                                           SplitCase{"abc", -1, {""}}),
                         ReadableName{});

TEST(MySplitZeroByte, FieldsMayHoldZeroBytes) {
  Rows rows;
  // The array has no closing zero byte, so reading must stop after the five bytes given as len.
  const char src[] = {'a', '\0', 'b', ',', 'c'};
  EXPECT_EQ(mySplit(rows.data(), src, ',', 5), 2);
  // Compares raw bytes, since row() would stop at the zero byte inside the field. The fourth byte
  // is the one that ends the row.
  EXPECT_EQ(std::string(rows.data(), 4), std::string("a\0b\0", 4));
  EXPECT_EQ(rows.row(1), "c");
}

struct LongFieldCase {
  int field_len;
  // How many bytes of the field remain in the row, without the closing zero byte.
  int kept;
};

void PrintTo(const LongFieldCase &c, std::ostream *os) { *os << "field of " << c.field_len << " bytes"; }

class MySplitLongField : public ::testing::TestWithParam<LongFieldCase> {};

TEST_P(MySplitLongField, KeepsAtMost511BytesAndNeverWritesPastTheRow) {
  Rows rows;
  const std::string src = std::string(static_cast<std::size_t>(GetParam().field_len), 'x') + ",y";
  EXPECT_EQ(mySplit(rows.data(), src.data(), ',', static_cast<int>(src.size())), 2);
  EXPECT_EQ(rows.row(0), std::string(static_cast<std::size_t>(GetParam().kept), 'x'));
  // The cut part of the long field is skipped up to the separator; it must not spill into the
  // following row.
  EXPECT_EQ(rows.row(1), "y");
  // Row 1 uses two bytes, 'y' and its zero byte, so the filler must start at offset 2.
  EXPECT_TRUE(rows.untouched(1, 2));
  EXPECT_TRUE(rows.untouched(2));
}

// Lengths on both sides of the limit: 511 fits, 512 loses one byte, and 1500 would run over
// several times the kept length if it were not cut.
INSTANTIATE_TEST_SUITE_P(Cases, MySplitLongField,
                         ::testing::Values(LongFieldCase{510, 510}, LongFieldCase{511, 511}, LongFieldCase{512, 511},
                                           LongFieldCase{1500, 511}),
                         ReadableName{});

// Here the end of the source closes the field instead of a separator, and the same limit must
// hold.
TEST(MySplitLongField, LastFieldIsCutToo) {
  Rows rows;
  const std::string src = "a," + std::string(700, 'z');
  EXPECT_EQ(mySplit(rows.data(), src.data(), ',', static_cast<int>(src.size())), 2);
  EXPECT_EQ(rows.row(1), std::string(511, 'z'));
  EXPECT_TRUE(rows.untouched(2));
}

TEST(MySplitNull, ReturnsZeroAndWritesNothing) {
  Rows rows;
  EXPECT_EQ(mySplit(nullptr, "a,b", ',', 3), 0);
  EXPECT_EQ(mySplit(rows.data(), nullptr, ',', 3), 0);
  EXPECT_TRUE(rows.untouched(0));
}

// ---- mySystem ----

struct ShellCase {
  const char *cmd;
  int result;
  std::string printed;
};

void PrintTo(const ShellCase &c, std::ostream *os) { *os << c.cmd; }

class MySystemShell : public ::testing::TestWithParam<ShellCase> {};

TEST_P(MySystemShell, ReportsHowTheCommandEnded) {
  const ShellCase &c = GetParam();
  // With nothing queued the command reaches a real shell, and the call counter starts again.
  system_double::queue({});
  testing::internal::CaptureStdout();
  EXPECT_EQ(mySystem(c.cmd), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(system_double::calls(), 1);
}

// The result tells how the command ended, not whether it succeeded: "exit 3" still returns 1. In
// the kill cases $$ is the shell's own process id, so the shell itself dies from the signal and
// the result is 0.
INSTANTIATE_TEST_SUITE_P(
    RealShell, MySystemShell,
    ::testing::Values(ShellCase{"exit 3", 1, "cmd: exit 3\t normal termination, exit status = 3\n"},
                      ShellCase{"true", 1, "cmd: true\t normal termination, exit status = 0\n"},
                      ShellCase{"kill -9 $$", 0, "cmd: kill -9 $$\t abnormal termination,signal number =9\n"},
                      ShellCase{"kill -15 $$", 0, "cmd: kill -15 $$\t abnormal termination,signal number =15\n"}),
    ReadableName{});

TEST(MySystem, NullRunsNothingAndPrintsNothing) {
  system_double::queue({});
  testing::internal::CaptureStdout();
  EXPECT_EQ(mySystem(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A null command must not reach system(), where null has a meaning of its own: it asks whether a
  // shell exists.
  EXPECT_EQ(system_double::calls(), 0);
}

struct StatusCase {
  const char *name;
  // Handed out one per call; an entry may also carry the errno to set.
  std::vector<system_double::Result> statuses;
  int result;
  std::string printed;
  // How often the command is expected to be started, repeats included.
  int runs;
};

class MySystemStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(MySystemStatus, DecodesTheWaitStatus) {
  const StatusCase &c = GetParam();
  system_double::queue(c.statuses);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mySystem("job"), c.result);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
  EXPECT_EQ(system_double::calls(), c.runs);
}

// A zero low byte means an exit with the code in the high byte: 0x7E00 is 126. Otherwise the low
// seven bits are the signal, so 0x0086 is signal 6 plus the core dump flag. A low byte of 0x7F
// means stopped, with 0x13 = 19 above it. 0xFFFF fits none of these and makes the command run
// again, three times at most; the fourth status would turn the result into a success if it were
// ever used.
INSTANTIATE_TEST_SUITE_P(
    Statuses, MySystemStatus,
    ::testing::Values(
        StatusCase{"CannotStart", {{-1, EAGAIN}}, 0, std::string("cmd: job\t error: ") + std::strerror(EAGAIN), 1},
        StatusCase{"ExitStatus126", {{0x7E00}}, 1, "cmd: job\t normal termination, exit status = 126\n", 1},
        StatusCase{"SignalWithCoreDump", {{0x0086}}, 0, "cmd: job\t abnormal termination,signal number =6\n", 1},
        StatusCase{"Signal126", {{0x007E}}, 0, "cmd: job\t abnormal termination,signal number =126\n", 1},
        StatusCase{"Stopped", {{0x137F}}, 0, "cmd: job\t process stopped, signal number =19\n", 1},
        StatusCase{
            "UnclassifiedThenExit", {{0xFFFF}, {0x0200}}, 1, "cmd: job\t normal termination, exit status = 2\n", 2},
        StatusCase{"UnclassifiedThreeTimes", {{0xFFFF}, {0xFFFF}, {0xFFFF}, {0}}, 0, "", 3}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- ascii2encode ----

struct EncodeCase {
  std::string src;
  std::string encoded;
};

void PrintTo(const EncodeCase &c, std::ostream *os) { PrintBytes("bytes", c.src, os); }

class Ascii2encode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Ascii2encode, PercentEncodesAllButLettersAndDigits) {
  const EncodeCase &c = GetParam();
  // exactly the documented room, then a guard
  std::vector<char> out(3 * c.src.size() + 1 + 1, kFill);
  // The source is passed as a zero-terminated string, so a case cannot contain a zero byte.
  ascii2encode(c.src.c_str(), out.data());
  EXPECT_EQ(std::string(out.data()), c.encoded);
  // Three characters per source byte plus the closing zero byte is all the room allowed; the guard
  // behind it must survive even when every byte is encoded.
  EXPECT_EQ(out.back(), kFill);
}

// Spaces are dropped, not encoded: "a b/c" becomes "ab%2Fc", and three spaces give an empty text.
// The percent sign is encoded as %25 like other punctuation. Hex digits are upper case, and bytes
// from 0x80 up give two digits as well.
INSTANTIATE_TEST_SUITE_P(Cases, Ascii2encode,
                         ::testing::Values(EncodeCase{"a b/c", "ab%2Fc"}, EncodeCase{"\xE9", "%E9"}, EncodeCase{"", ""},
                                           EncodeCase{"AZaz09", "AZaz09"}, EncodeCase{"   ", ""},
                                           EncodeCase{"%+~\x01\x7F\x80\xFF", "%25%2B%7E%01%7F%80%FF"}),
                         ReadableName{});

// ---- encryption ----

struct CryptCase {
  Bytes key;
  Bytes data;
  // The number of data bytes to change; data behind it must stay as it is.
  int len;
  Bytes expected;
};

class Encryption : public ::testing::TestWithParam<CryptCase> {};

TEST_P(Encryption, XorsEveryByteWithTheWholeKey) {
  const CryptCase &c = GetParam();
  Bytes data = c.data;
  // XORing a byte with each key byte in turn equals one XOR with the combined value of the key, so
  // every data byte changes by the same amount whatever its position.
  encryption(data.data(), c.key.data(), c.len);
  EXPECT_EQ(data, c.expected);
  encryption(data.data(), c.key.data(), c.len);
  EXPECT_EQ(data, c.data);  // applying it twice restores the data
}

// The first eight bytes combine to 0xFF, which the ninth cancels. The result is 0, so this key
// leaves the data unchanged.
const Bytes kZeroXorKey{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xFF, 0x00, 0x00, 0x00};
// A single nonzero byte in the middle shows that positions beyond the data length count too: 0xFF
// becomes 0xA5.
const Bytes kKey5A{0, 0, 0, 0, 0, 0x5A, 0, 0, 0, 0, 0, 0};
const Bytes kKeyMixed{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};  // xor 0xCC

void PrintTo(const CryptCase &c, std::ostream *os) {
  PrintBytes("data", c.data, os);
  *os << " len " << c.len;
}

// The third case has three bytes but len 2, so 0xF0 stays. A len of 0 or less changes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, Encryption,
                         ::testing::Values(CryptCase{kZeroXorKey, {0x12, 0x34}, 2, {0x12, 0x34}},
                                           CryptCase{kKey5A, {0x00, 0xFF, 0x5A}, 3, {0x5A, 0xA5, 0x00}},
                                           CryptCase{kKeyMixed, {0x00, 0xCC, 0xF0}, 2, {0xCC, 0x00, 0xF0}},
                                           CryptCase{kKeyMixed, {0x01}, 0, {0x01}},
                                           CryptCase{kKeyMixed, {0x01}, -5, {0x01}}),
                         ReadableName{});

}  // namespace

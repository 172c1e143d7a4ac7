// Decoded trace of one poll cycle: one line per reader frame and per answer.
#include <cstdio>
#include <string>
#include <vector>

#include "reader.h"
#include "trace.h"

namespace sim::test {
namespace {

// Records what the tracer prints while a scripted reader talks to a card, then compares the text
// line by line. The field is filled before trace_to switches output to a temporary file, so set-up
// leaves no lines, and output is switched off before the file is rewound and read. The trace
// target is shared state, not tied to a field, so it must be reset before the file is closed.
// Scenarios are plain function pointers, so the lambdas cannot capture; they get field and reader
// as arguments.
std::vector<std::string> traced(void (*scenario)(CardField &, Reader &), const char *cfg) {
  std::FILE *f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  CardField field;
  fill(field, {cfg});
  Reader r(field);
  trace_to(f);
  scenario(field, r);
  trace_to(nullptr);
  std::rewind(f);
  std::vector<std::string> lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string l(buf);
    // fgets keeps the newline, which the expected strings do not have.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  std::fclose(f);
  return lines;
}

TEST(Trace, PollCycleDecodesEveryFrame) {
  const auto lines = traced(
      [](CardField &, Reader &r) {
        r.wupa();
        r.anticoll(1);
        r.select(1, cascade({0x11, 0x22, 0x33, 0x44}, 1));
        // The overload without a key uses the transport key, which a card without key settings
        // accepts. This one call yields four lines, 6 to 9.
        r.auth(0x60, 7, {0x11, 0x22, 0x33, 0x44});
        r.command(0x30, 4);
        // Refused even with a valid session, so the plain WUPA that follows finds a card that is
        // no longer enciphered.
        r.command(0xA0, 0);
        r.wupa();
      },
      "1k:uid=11223344");
  // Two lines for each of six calls and four for the authentication.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "PCD -> WUPA");
  EXPECT_EQ(lines[1], "PICC <- ATQA 04 00");
  EXPECT_EQ(lines[2], "PCD -> ANTICOLL CL1");
  EXPECT_EQ(lines[3], "PICC <- UID 11 22 33 44 BCC 44");
  EXPECT_EQ(lines[4], "PCD -> SELECT CL1 11 22 33 44 BCC 44 CRC 51 9C");
  EXPECT_EQ(lines[5], "PICC <- SAK 08 CRC B6 DD");
  EXPECT_EQ(lines[6], "PCD -> AUTH-A block 7");
  // rfind with position 0 is a starts-with test. Only the prefix is compared, since the nonces and
  // what derives from them are not fixed here.
  EXPECT_EQ(lines[7].rfind("PICC <- NT ", 0), 0u) << lines[7];
  EXPECT_EQ(lines[8].rfind("PCD -> AUTH nR ", 0), 0u) << lines[8];
  EXPECT_NE(lines[8].find("(enciphered)"), std::string::npos);
  EXPECT_EQ(lines[9].rfind("PICC <- AT ", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10], "PCD -> READ block 4 CRC 26 EE (enciphered)");
  EXPECT_EQ(lines[11], "PICC <- DATA 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 CRC 37 49 (enciphered)");
  EXPECT_EQ(lines[12], "PCD -> WRITE block 0 CRC 5F B1 (enciphered)");
  EXPECT_EQ(lines[13], "PICC <- NAK 4 (enciphered)");
  EXPECT_EQ(lines[14], "PCD -> WUPA");  // the NAK left the card IDLE
  EXPECT_EQ(lines[15], "PICC <- ATQA 04 00");
}

TEST(Trace, CollisionsAndSilenceAreMarked) {
  const auto lines = traced(
      [](CardField &field, Reader &r) {
        CardConfig b;
        std::string error;
        parse_card_config("1k:uid=15223340", b, error);
        field.set_present(field.add(b), true, 0);
        r.wupa();
        r.anticoll(1);
        r.hlta();
      },
      "1k:uid=11223344");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "CARD 1k:uid=15223340 enters the field");
  // Bits go out lowest first, and 11h and 15h first differ at bit 2. The bytes shown are both
  // answers merged, a 1 winning: 11|15 = 15, 44|40 = 44. Both BCCs happen to be 44h.
  EXPECT_EQ(lines[4], "PICC <- UID 15 22 33 44 BCC 44 COLLISION at bit 2");
  EXPECT_EQ(lines[5], "PCD -> HLTA CRC 57 CD");
  EXPECT_EQ(lines[6], "PICC <- (no answer)");
}

TEST(Trace, Type2AndMagicCommandsAreNamed) {
  const auto lines = traced(
      [](CardField &, Reader &r) {
        r.activate({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
        r.send(frame(with_crc({0x60})));
        r.send(frame(with_crc({0x3A, 0x04, 0x07})));
        r.send(frame(with_crc({0xA2, 0x10, 0xCA, 0xFE, 0xF0, 0x0D})));
        r.send(frame(with_crc({0x39, 0x02})));
        r.send(frame(with_crc({0x1B, 0xFF, 0xFF, 0xFF, 0xFF})));
      },
      "ntag213");
  auto spaced = [](const Bytes &b) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char x[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
      std::snprintf(x, sizeof x, i ? " %02X" : "%02X", b[i]);
      out += x;
    }
    return out;
  };
  ASSERT_EQ(lines.size(), 6u + 10u);  // WUPA, SELECT CL1, SELECT CL2 and their answers first
  // The CRC_A values of the commands are the published vectors.
  EXPECT_EQ(lines[6], "PCD -> GET_VERSION CRC F8 32");
  EXPECT_EQ(lines[7],
            "PICC <- FRAME " + spaced(with_crc({0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x0F, 0x03})) + " (80 bits)");
  EXPECT_EQ(lines[8], "PCD -> FAST_READ pages 4-7 CRC 1F 43");
  const Bytes write = with_crc({0xA2, 0x10, 0xCA, 0xFE, 0xF0, 0x0D});
  // Page 10h is printed in decimal, and the CRC is cut from the end of the composed frame.
  EXPECT_EQ(lines[10], "PCD -> WRITE page 16 CA FE F0 0D CRC " + spaced(Bytes(write.end() - 2, write.end())));
  EXPECT_EQ(lines[11], "PICC <- ACK");
  EXPECT_EQ(lines[12], "PCD -> READ_CNT 02 CRC 08 5C");
  EXPECT_EQ(lines[14], "PCD -> PWD_AUTH FF FF FF FF CRC 63 00");
  // No PACK was set, so the tag answers 00 00; with CRC_A that is 32 bits.
  EXPECT_EQ(lines[15], "PICC <- FRAME " + spaced(with_crc({0x00, 0x00})) + " (32 bits)");
}

}  // namespace
}  // namespace sim::test

// Card descriptions and dump files: the published dumps load as they are; malformed
// input is refused with a message that names what is wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "case_names.h"
#include "scratch_dir.h"
#include "reader.h"

namespace sim::test {
namespace {

// Feeds card texts and dump files to the parser and the loader and checks the CardConfig that
// comes out, or the error message when the input is refused. Good input comes from the dumps in
// CARD_DUMPS_DIR, from card texts and from content that TempFile puts on disk; bad input sits in
// two case lists run by parameterised tests. Some tests go on past the config: they write it out
// and load it again, or put the card in a CardField and look at what the field then holds or
// answers. Comparisons of single blocks go through block(), which relies on the memory size having
// been asserted first.
std::string dump_path(const char *name) { return std::string(CARD_DUMPS_DIR) + "/" + name; }

// Bytes 0-3 are the UID and byte 4 is its BCC, the XOR of the four: 1D ^ 35 ^ 7A ^ E9 = BB. Byte 5
// is 89, while the SAK expected from the JSON dump is 09, so the two must not be taken for one
// another.
const Bytes kMiniBlock0 = {0x1D, 0x35, 0x7A, 0xE9, 0xBB, 0x89, 0x04, 0x00,
                           0xC8, 0x46, 0x00, 0x20, 0x00, 0x00, 0x00, 0x17};
// Layout of a sector trailer: key A (6 bytes), access bits FF 07 80, one free byte 69, key B (6
// bytes). Both keys are FF throughout.
const Bytes kTransportTrailer = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                 0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Copies 16 bytes from offset n * 16 without a range check, so a test must assert memory.size()
// before calling it. Block 19 of a Mini is bytes 304-319, the last ones of 320.
Bytes block(const CardConfig &s, std::size_t n) {
  return Bytes(s.memory.begin() + long(n * 16), s.memory.begin() + long(n * 16 + 16));
}

// A file in the test's temporary directory, removed at the end of the test.
class TempFile {
 public:
  // The process id keeps test processes running side by side apart, and the counter keeps the
  // files of one process apart.
  explicit TempFile(const std::string &content) {
    path_ = ::testing::TempDir() + "dump-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // loader finds the whole content. Binary mode keeps every byte as given, which the raw dumps
    // with NUL bytes need.
    std::ofstream(path_, std::ios::binary) << content;
  }
  // The result is ignored: a file that is already gone is no reason to fail a test.
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(Dumps, MiniJsonGivesUidAtqaSakAndBlocks) {
  CardConfig s;
  std::string error;
  ASSERT_TRUE(load_dump(dump_path("mini-blank.json"), s, error)) << error;
  EXPECT_EQ(s.uid, (Bytes{0x1D, 0x35, 0x7A, 0xE9}));
  EXPECT_EQ(s.atqa, 0x0400);  // "0400": 04 then 00 on the air
  EXPECT_EQ(s.sak, 0x09);
  ASSERT_EQ(s.memory.size(), 320u);
  EXPECT_EQ(block(s, 0), kMiniBlock0);
  // Block 19 is the trailer of sector 4, the last of the five sectors of four blocks: 4 * 4 + 3 =
  // 19.
  EXPECT_EQ(block(s, 19), kTransportTrailer);
}

TEST(Dumps, MiniEmlHoldsTheSameMemoryAsTheJson) {
  CardConfig json, eml;
  std::string error;
  ASSERT_TRUE(load_dump(dump_path("mini-blank.json"), json, error)) << error;
  ASSERT_TRUE(load_dump(dump_path("mini-blank.eml"), eml, error)) << error;
  EXPECT_EQ(eml.memory, json.memory);
  EXPECT_EQ(eml.uid, json.uid);  // from block 0: UID and matching BCC
  // -1 stands for "not given", which differs from a SAK of 00.
  EXPECT_EQ(eml.sak, -1);        // the .eml carries no SAK
}

TEST(Dumps, MctTextLoadsAllSixteenSectors) {
  CardConfig s;
  std::string error;
  ASSERT_TRUE(load_dump(dump_path("1k-example-mct.txt"), s, error)) << error;
  ASSERT_EQ(s.memory.size(), 1024u);
  EXPECT_EQ(block(s, 0), Bytes(16, 0));
  EXPECT_EQ(block(s, 3), kTransportTrailer);
  Bytes t15 = kTransportTrailer;
  // The trailer of sector 15 (block 15 * 4 + 3 = 63) differs from the others checked here only in
  // the free byte after the access bits. The change is made in a copy, so the shared constant
  // stays intact.
  t15[9] = 0xBC;
  EXPECT_EQ(block(s, 63), t15);
}

TEST(Dumps, CardFromTheMiniJsonAnswersWithTheDumpIdentity) {
  CardConfig cfg;
  std::string error;
  ASSERT_TRUE(parse_card_config("mifare-classic-mini:dump=" + dump_path("mini-blank.json"), cfg, error)) << error;
  CardField field;
  // add() returns the index of the card, but an added card stays silent until it is present and
  // the RF field is on, so both steps come before the first Reader command.
  field.set_present(field.add(cfg), true, 0);
  field.set_rf(true, 0);
  Reader r(field);
  // The config holds the ATQA as 0400 with the first byte sent in the high half, hence 04 and then
  // 00 in the answer.
  EXPECT_EQ(reply_bytes(r.wupa()), (Bytes{0x04, 0x00}));
  EXPECT_EQ(reply_bytes(r.anticoll(1)), (Bytes{0x1D, 0x35, 0x7A, 0xE9, 0xBB}));
  EXPECT_EQ(reply_bytes(r.select(1, {0x1D, 0x35, 0x7A, 0xE9, 0xBB})), with_crc({0x09}));
  // A MIFARE Classic card gives out a block only after authentication for its sector. The
  // assertion stops the test here, since the read below would have nothing to show without it.
  ASSERT_TRUE(r.auth(0x60, 0, {0x1D, 0x35, 0x7A, 0xE9}));
  EXPECT_EQ(reply_bytes(r.command(0x30, 0)), with_crc(kMiniBlock0));
}

// The sizes are those of a Mini, a 1K and a 4K: 20, 64 and 256 blocks of 16 bytes. Nearly all of
// the content is NUL bytes, so the loader must not treat the file as text that ends at the first
// one.
TEST(Dumps, RawBinaryOfEachSize) {
  for (std::size_t size : {320u, 1024u, 4096u}) {
    std::string bytes(size, '\0');
    bytes[0] = char(0xAB);
    bytes[4] = char(0xAB);  // 4-byte UID AB 00 00 00, BCC AB
    TempFile f(bytes);
    CardConfig s;
    std::string error;
    ASSERT_TRUE(load_dump(f.path(), s, error)) << error;
    EXPECT_EQ(s.memory.size(), size);
    EXPECT_EQ(s.uid, (Bytes{0xAB, 0, 0, 0}));
  }
}

// One refused file. The content is a std::string because the binary case holds NUL bytes, and
// "what" serves both as the printed value and, with other characters replaced, as the test name.
struct BadDump {
  const char *what;
  std::string content;
  const char *message;  // expected part of the error
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadDump.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const BadDump &c, std::ostream *os) { *os << c.what; }

std::string eml_lines(int n, const std::string &line = std::string(32, '0')) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line + "\n";
  return s;
}

class MalformedDump : public ::testing::TestWithParam<BadDump> {};

// The message must hold both the reason of the case and the path of the file. These are EXPECTs,
// so a wrong message is still reported when the return value is wrong too.
TEST_P(MalformedDump, IsRefusedWithAMessage) {
  TempFile f(GetParam().content);
  CardConfig s;
  std::string error;
  EXPECT_FALSE(load_dump(f.path(), s, error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
  EXPECT_NE(error.find(f.path()), std::string::npos) << "names the file: " << error;
}

// Most cases are valid but for one detail, so that the message can only be about that detail. The
// block count case has 63 lines, one short of a 1K, and the short sector has three blocks where
// sector 0 needs four.
INSTANTIATE_TEST_SUITE_P(
    Files, MalformedDump,
    ::testing::Values(
        BadDump{"empty", "", "the file is empty"},
        BadDump{"binary of a wrong size", std::string(1000, '\0'), "binary file of 1000 bytes"},
        BadDump{"eml short line", eml_lines(19) + "0011\n", "line 20: '0011' is not a block of 32 hexadecimal digits"},
        BadDump{"eml non-hex", eml_lines(63) + std::string(31, '0') + "G\n", "line 64:"},
        BadDump{"eml block count", eml_lines(63), "holds 63 blocks"},
        BadDump{"mct missing sector", "+Sector: 0\n" + eml_lines(4) + "+Sector: 2\n" + eml_lines(4), "sector"},
        BadDump{"mct short sector", "+Sector: 0\n" + eml_lines(3), "sector 0 (line 1) has 3 blocks, expected 4"},
        BadDump{"mct unread block", "+Sector: 0\n" + eml_lines(1, std::string(32, '-')), "block not read"},
        BadDump{"mct bad header", "+Sector: x\n", "is not a sector header"},
        BadDump{"json syntax", "{\"blocks\": {\"0\": \"00\"", "not valid JSON: line 1: "},
        BadDump{"json syntax on a later line", "{\n\"blocks\": {\n\"0\" \"00\"}}",
                "not valid JSON: line 3: syntax error while parsing object separator - unexpected string literal; "
                "expected ':'"},
        BadDump{"json number beyond a double", "{\n\"Created\": 1e999}", "not valid JSON: line 2: number overflow"},
        BadDump{"json without blocks", "{\"Card\": {}}", "without a \"blocks\" object"},
        BadDump{"json bad uid",
                "{\"Card\":{\"UID\":\"123\"},\"blocks\":{" +
                    [] {
                      // Twenty well-formed blocks make a complete Mini, which leaves the UID
                      // "123", an odd number of digits, as the only thing wrong.
                      std::string b;
                      for (int i = 0; i < 20; ++i)
                        b += (i ? "," : "") + ("\"" + std::to_string(i) + "\":\"" + std::string(32, '0') + "\"");
                      return b;
                    }() +
                    "}}",
                "Card.UID must be 4, 7 or 10 bytes"},
        BadDump{"json pages of no tag", "{\"pages\":{\"0\":\"00000000\"}}",
                "\"pages\" holds 1 pages; a Type 2 tag has 16, 20, 41, 45, 135 or 231"},
        BadDump{"json unknown type", "{\"Card\":{\"Type\":\"desfire\"},\"pages\":{}}", "Card.Type is not a card kind"},
        BadDump{"json type with blocks", "{\"Card\":{\"Type\":\"ntag213\"},\"blocks\":{}}",
                "Card.Type ntag213 keeps its memory in \"pages\""},
        BadDump{"json type of another size",
                "{\"Card\":{\"Type\":\"ntag213\"},\"pages\":" +
                    [] {
                      // Sixteen pages are a valid count for a Type 2 tag; they are wrong here only
                      // because Card.Type says ntag213, which has 45.
                      std::string b = "{";
                      for (int i = 0; i < 16; ++i) b += (i ? "," : "") + ("\"" + std::to_string(i) + "\":\"00000000\"");
                      return b + "}";
                    }() +
                    "}",
                "\"pages\" holds 16 pages; a ntag213 has 45"},
        BadDump{"json short page",
                "{\"pages\":" +
                    [] {
                      // The page count of 16 is valid, so the fault lies in page 5 alone, with two
                      // digits in place of eight.
                      std::string b = "{";
                      for (int i = 0; i < 16; ++i)
                        b +=
                            (i ? "," : "") + ("\"" + std::to_string(i) + "\":\"" + (i == 5 ? "00" : "00000000") + "\"");
                      return b + "}";
                    }() +
                    "}",
                "page \"5\" is not a string of 8 hexadecimal digits"},
        BadDump{"json counters",
                "{\"Counters\":[1,2],\"pages\":" +
                    [] {
                      // The pages are valid; the array has two counters where three are required.
                      // The upper limit in the message, 16777215, is 2^24 - 1, the largest value
                      // of three bytes.
                      std::string b = "{";
                      for (int i = 0; i < 16; ++i) b += (i ? "," : "") + ("\"" + std::to_string(i) + "\":\"00000000\"");
                      return b + "}";
                    }() +
                    "}",
                "\"Counters\" must be an array of 3 numbers 0-16777215"}),
    [](const ::testing::TestParamInfo<BadDump> &i) {
      // GoogleTest accepts only letters, digits and underscores in these names and wants them
      // unique, so two cases must still differ after the replacement. "eml non-hex" becomes
      // "eml_non_hex".
      std::string n = i.param.what;
      for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// What dump_json writes, load_dump reads back as the same card, every field
// the emulated cards keep included.
TEST(Dumps, EmulatorJsonRoundTripsEveryKind) {
  // Kept in a variable that lives to the end of the test, because the array below stores a pointer
  // to its characters. The signature is 64 digits, which is 32 bytes.
  const std::string ntag215 =
      "ntag215:uid=04AB87F2CA1190,password=11223344,pack=8081,auth0=10,access=93,counter=77,page.4=DEADBEEF,"
      "signature=67B1750BCCEB1174F9A33BF20E0226551A6366939B31F949848C3C087350FA90";
  const char *cards[] = {
      ntag215.c_str(),
      "ultralight-ev1:counter.0=1,counter.1=2,counter.2=3",
      "ultralight-ev1-128:page.36=01020300",
      "ntag213",
      "ntag216",
      "mifare-ultralight:page.7=01020304",
      "1k:uid=A1B2C3D4,magic=gen1a,key-b.3=B0B1B2B3B4B5",
      "4k:uid=04112233445566,block.200=00112233445566778899AABBCCDDEEFF",
      "mini:sak=19,atqa=4400",
  };
  for (const char *text : cards) {
    CardConfig c;
    std::string error;
    ASSERT_TRUE(parse_card_config(text, c, error)) << text << ": " << error;
    // Set directly in the config to a value other than zero, so that a dump which dropped the
    // field would show up below.
    c.auth_failures = 3;
    const TempFile f(dump_json(c));
    CardConfig back;
    ASSERT_TRUE(load_dump(f.path(), back, error)) << text << ": " << error;
    EXPECT_EQ(back.type, c.type) << text;
    EXPECT_EQ(back.uid, c.uid) << text;
    EXPECT_EQ(back.memory, c.memory) << text;
    // A negative value means that the config names no ATQA, and there is then nothing to hold the
    // loaded one against. For the mini with atqa=4400 the loaded value must be 4400 again.
    const std::uint16_t atqa = c.atqa >= 0 ? std::uint16_t(c.atqa) : std::uint16_t(back.atqa);
    EXPECT_EQ(back.atqa, atqa) << text;
    // The SAK is compared only where the config has one, as with sak=19 on the mini.
    if (c.sak >= 0) {
      EXPECT_EQ(back.sak, c.sak) << text;
    }
    EXPECT_EQ(back.magic, c.magic) << text;
    // Signature, counters and failed password attempts are compared for Type 2 tags only.
    if (is_type2(c.type)) {
      // A card without a signature comes back with 32 zero bytes, not with an empty field, so the
      // expected value is adapted.
      EXPECT_EQ(back.signature, c.signature.empty() ? Bytes(32, 0) : c.signature) << text;
      EXPECT_EQ(Bytes(back.counters, back.counters + 3), Bytes(c.counters, c.counters + 3)) << text;
      EXPECT_EQ(back.auth_failures, 3u) << text;
    }
  }
}

TEST(Dumps, JsonPasswordAndPackOverrideTheirPages) {
  // The pages are all zero, so the bytes checked at the end can only have come from the Password
  // and PACK fields.
  std::string pages = "{";
  for (int i = 0; i < 45; ++i) pages += (i ? "," : "") + ("\"" + std::to_string(i) + "\":\"00000000\"");
  const TempFile f("{\"Password\":\"11223344\",\"PACK\":\"8081\",\"pages\":" + pages + "}}");
  CardConfig c;
  std::string error;
  ASSERT_TRUE(load_dump(f.path(), c, error)) << error;
  EXPECT_EQ(c.type, CardType::Ntag213) << "the kind with 45 pages";
  // The range runs from page 2Bh (43) into page 2Ch (44): bytes 172 up to but not including 178.
  // The first four are the password, the last two the PACK.
  EXPECT_EQ(Bytes(c.memory.begin() + 0x2B * 4, c.memory.begin() + 0x2C * 4 + 2),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0x80, 0x81}));
}

// An .eml is only lines of blocks and names no kind, so its 320 bytes must decide it. The field's
// own memory is checked too, because the card has to be built from the loaded kind.
TEST(Dumps, DumpSetsTheKindOfTheCard) {
  CardConfig c;
  std::string error;
  ASSERT_TRUE(load_dump(dump_path("mini-blank.eml"), c, error)) << error;
  EXPECT_EQ(c.type, CardType::MifareMini);
  CardField field;
  field.set_present(field.add(c), true, 0);
  field.set_rf(true, 0);
  EXPECT_EQ(field.memory(0).size(), 320u) << "a Mini, not a factory 1K with the Mini's UID";
}

TEST(Dumps, MissingFileNamesPathAndReason) {
  CardConfig s;
  std::string error;
  EXPECT_FALSE(load_dump("no-such-dir/none.eml", s, error));
  // The whole message is compared, including the system's text for ENOENT.
  EXPECT_EQ(error, "cannot open dump 'no-such-dir/none.eml': No such file or directory");
}

// The card file is replaced by a rename: a FIFO (or a device node, or a
// folder) at its path stays what it is.
TEST(Dumps, CardFileIsNeverRenamedOverWhatIsNotARegularFile) {
  const ScratchDir dir("rc522-card-file");
  const std::string fifo = dir.file("fifo");
  // Opening a FIFO for writing waits for a reader, so the refusal has to come before any such
  // open, or the test would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CardConfig c;
  std::string error;
  ASSERT_TRUE(parse_card_config("1k", c, error)) << error;
  EXPECT_FALSE(write_dump_file(fifo, c, error));
  EXPECT_EQ(error, "cannot write card file '" + fifo + "': not a regular file");
  struct stat st {};
  // lstat looks at the path itself and does not follow a symbolic link, so it shows what really
  // stands there after the refused write.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  const std::string file = dir.file("card.json");
  EXPECT_TRUE(write_dump_file(file, c, error)) << error;
  // Both known entries are removed first, so the check for an empty folder fails on any temporary
  // file left behind by the refused or the successful write.
  EXPECT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(unlink(fifo.c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing else was left in the folder";
}

// One text sets many things at once, to show that they do not disturb each other. key-a.1 reaches
// sector 1 only, while key-b without a number reaches every sector checked here.
TEST(CardConfigs, SettingsEndUpInTheCard) {
  CardConfig s;
  std::string error;
  ASSERT_TRUE(
      parse_card_config("4k:uid=04112233445566,atqa=4200,sak=18,key-a.1=A0A1A2A3A4A5,key-b=B0B1B2B3B4B5,"
                        "block.4=00112233445566778899AABBCCDDEEFF,silent-after=7,crc-error,name=desk",
                        s, error))
      << error;
  EXPECT_EQ(s.type, CardType::Mifare4K);
  EXPECT_EQ(s.uid, (Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(s.atqa, 0x4200);
  EXPECT_EQ(s.sak, 0x18);
  EXPECT_EQ(s.faults.silent_after, 7);
  EXPECT_TRUE(s.faults.crc_error);
  EXPECT_FALSE(s.faults.wrong_bcc);
  EXPECT_EQ(s.name, "desk");
  ASSERT_EQ(s.memory.size(), 4096u);
  EXPECT_EQ(block(s, 4),
            (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  // Block 7 is the trailer of sector 1 (4 + 3). The two key settings replace its ends and leave
  // the access bits FF 07 80 and the byte 69 between them as they were.
  EXPECT_EQ(block(s, 7),
            (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF, 0x07, 0x80, 0x69, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
  // Each block is held in a variable because block() returns a new copy per call; begin() and
  // end() of two calls would belong to different objects. Block 255 is the last trailer of a 4K,
  // at the end of a sector of 16 blocks.
  const Bytes b3 = block(s, 3), b255 = block(s, 255), b0 = block(s, 0);
  EXPECT_EQ(Bytes(b3.begin(), b3.begin() + 6), Bytes(6, 0xFF));  // key A only in sector 1
  EXPECT_EQ(Bytes(b255.begin() + 10, b255.end()), (Bytes{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}));
  // Block 0 of a 7-byte UID: UID, SAK, ATQA.
  EXPECT_EQ(Bytes(b0.begin(), b0.begin() + 10), (Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x18, 0x42, 0x00}));
}

TEST(CardConfigs, TypeAliasesAndDefaults) {
  struct Case {
    const char *cfg;
    CardType type;
    std::size_t bytes;
  } cases[] = {{"mifare-classic-mini", CardType::MifareMini, 320}, {"mini", CardType::MifareMini, 320},
               {"mifare-classic-1k", CardType::Mifare1K, 1024},    {"1k", CardType::Mifare1K, 1024},
               {"classic-4k", CardType::Mifare4K, 4096},           {"mifare-4k", CardType::Mifare4K, 4096}};
  for (const auto &c : cases) {
    CardConfig s;
    std::string error;
    ASSERT_TRUE(parse_card_config(c.cfg, s, error)) << c.cfg << ": " << error;
    EXPECT_EQ(s.type, c.type) << c.cfg;
    EXPECT_EQ(s.memory.size(), c.bytes) << c.cfg;
    EXPECT_EQ(s.uid, (Bytes{0x11, 0x22, 0x33, 0x44})) << c.cfg;
  }
}

// The kinds and settings that --help shows are the ones the parser knows.
TEST(CardConfigs, EveryListedKindAndSettingParses) {
  // Both directions are checked: a listed setting must parse on each kind it applies to and be
  // refused with the exact message on the others.
  for (const CardKind &k : card_kinds()) {
    std::vector<std::string> names = {std::string(k.name)};
    // Splits the aliases at spaces. After the last word find() returns npos, which min() cuts to
    // the size, and p = q + 1 then ends the loop. With "a bc", q is 1 and then 4, and p = 5 stops
    // it; an empty list gives no pass at all.
    for (std::size_t p = 0, q; p < k.aliases.size(); p = q + 1) {
      q = std::min(k.aliases.find(' ', p), k.aliases.size());
      names.emplace_back(k.aliases.substr(p, q - p));
    }
    for (const std::string &name : names) {
      CardConfig c;
      std::string error;
      ASSERT_TRUE(parse_card_config(name, c, error)) << name << ": " << error;
      EXPECT_EQ(c.type, k.type) << name;
      EXPECT_EQ(c.memory.size(), card_memory_bytes(k.type)) << name;
    }
    for (const CardSetting &s : card_settings()) {
      if (s.example.empty()) continue;  // dump=FILE: the Dumps tests
      const bool applies = setting_applies(s, k.type);
      const std::string text = std::string(k.name) + ":" + std::string(s.example);
      CardConfig c;
      std::string error;
      EXPECT_EQ(parse_card_config(text, c, error), applies) << text << ": " << error;
      // The key is the part before '='. For a setting without a value find() returns npos, and
      // substr() then takes the whole example.
      const std::string key(s.example.substr(0, s.example.find('=')));
      if (!applies) {
        EXPECT_EQ(error, "'" + key + "' is not a setting of a " + std::string(k.name) + " card");
      }
    }
  }
  // The added newline lets the first line match like the others. The four spaces are the indent
  // passed to card_help, and the space after the name keeps it from matching a longer name with
  // the same start.
  const std::string help = "\n" + card_help(4);
  for (const CardKind &k : card_kinds()) EXPECT_NE(help.find("\n    " + std::string(k.name) + " "), std::string::npos);
  for (const CardSetting &s : card_settings())
    EXPECT_NE(help.find("\n    " + std::string(s.syntax) + " "), std::string::npos) << s.syntax;
  std::istringstream lines(card_help(2));
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(CardConfigs, DocumentationListsEveryKindAndSetting) {
  std::ifstream in(CARDS_DOC);
  ASSERT_TRUE(in) << CARDS_DOC;
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function.
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The word must stand between backticks, so a mention in running text or as part of a longer
  // name does not count.
  auto listed = [&](std::string_view word) { return doc.find("`" + std::string(word) + "`") != std::string::npos; };
  for (const CardKind &k : card_kinds()) {
    EXPECT_TRUE(listed(k.name)) << k.name;
    for (std::size_t p = 0, q; p < k.aliases.size(); p = q + 1) {
      q = std::min(k.aliases.find(' ', p), k.aliases.size());
      EXPECT_TRUE(listed(k.aliases.substr(p, q - p))) << k.aliases.substr(p, q - p);
    }
  }
  for (const CardSetting &s : card_settings()) EXPECT_TRUE(listed(s.syntax)) << s.syntax;
}

TEST(CardConfigs, UltralightSettingsAndDefaults) {
  CardConfig c;
  std::string error;
  ASSERT_TRUE(parse_card_config("ultralight:page.4=E1100600", c, error)) << error;
  EXPECT_EQ(c.uid, (Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // Pages are 4 bytes, so page 4 is bytes 16-19.
  EXPECT_EQ(Bytes(c.memory.begin() + 16, c.memory.begin() + 20), (Bytes{0xE1, 0x10, 0x06, 0x00}));
  EXPECT_FALSE(parse_card_config("ultralight:uid=11223344", c, error));
  EXPECT_EQ(error, "uid '11223344': a mifare-ultralight card has a 7-byte UID");
  // Sixteen pages are numbered 0-15, so page 16 is the first one refused.
  EXPECT_FALSE(parse_card_config("ultralight:page.16=00000000", c, error));
  EXPECT_EQ(error, "'page.16': page number must be 0-15");
}

// One refused card text. The message is the start of the expected error, so a case can stop before
// a list of known names that grows with each new kind or setting.
struct BadConfig {
  std::string cfg;
  std::string message;
};
// The card text, a dump's folder left out.
void PrintTo(const BadConfig &c, std::ostream *os) {
  std::string text = c.cfg;
  const std::string folder = std::string(CARD_DUMPS_DIR) + "/";
  if (const auto at = text.find(folder); at != std::string::npos) text.erase(at, folder.size());
  *os << text;
}

class MalformedConfig : public ::testing::TestWithParam<BadConfig> {};

TEST_P(MalformedConfig, NamesWhatIsWrong) {
  CardConfig s;
  std::string error;
  EXPECT_FALSE(parse_card_config(GetParam().cfg, s, error));
  // substr() cuts to the length there is, so an error shorter than expected fails the comparison
  // and does not throw.
  EXPECT_EQ(error.substr(0, GetParam().message.size()), GetParam().message) << error;
}

// Several values sit just past a limit: 1122334455 is whole bytes but five of them, block 64
// follows the last block of a 1K, and sector 5 follows the last sector of a Mini.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedConfig,
    ::testing::Values(BadConfig{"mifare-desfire:uid=11223344",
                                "unknown card type 'mifare-desfire' (known: mifare-classic-mini, "},
                      BadConfig{"1k:uid=123", "uid '123' must be 4, 7 or 10 bytes of hexadecimal"},
                      BadConfig{"1k:uid=1122334455", "uid '1122334455' must be 4, 7 or 10 bytes of hexadecimal"},
                      BadConfig{"1k:uid=88223344", "uid '88223344': a 4-byte UID cannot start with the cascade tag 88"},
                      BadConfig{"1k:atqa=04", "atqa '04' must be 2 bytes of hexadecimal as sent"},
                      BadConfig{"1k:sak=xyz", "sak 'xyz' must be 1 byte of hexadecimal"},
                      BadConfig{"1k:key-a=FFFF", "key-a 'FFFF' must be 6 bytes of hexadecimal"},
                      BadConfig{"mini:key-b.5=FFFFFFFFFFFF",
                                "'key-b.5': give key-a=KEY for all sectors or key-a.N=KEY for sector N (0-4)"},
                      BadConfig{"1k:block.64=" + std::string(32, '0'), "'block.64': block number must be 0-63"},
                      BadConfig{"1k:block.4=00", "block.4 '00' must be 16 bytes of hexadecimal"},
                      BadConfig{"1k:silent-after=-1", "silent-after '-1' must be a number of frames"},
                      BadConfig{"1k:wrong-bcc=1", "'wrong-bcc' takes no value"},
                      BadConfig{"1k:colour=red", "unknown card setting 'colour' (known: uid, "},
                      BadConfig{"1k:uid=11223344,", "empty setting in card '1k:uid=11223344,'"},
                      BadConfig{"1k:dump=" + dump_path("mini-blank.json"),
                                "dump '" + dump_path("mini-blank.json") + "' holds 320 bytes, but a 1k card has 1024"},
                      BadConfig{"1k:dump=no-such.eml", "cannot open dump 'no-such.eml': "}),
    ReadableName());

}  // namespace
}  // namespace sim::test

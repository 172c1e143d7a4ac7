// rc522-card on the emulated desk: a table per command family over emulated
// cards (card kind x command, wrong key, no card, card taken away), run over
// spi, i2c and chardev; every --json output parsed; exit statuses; dumps
// that rc522-sim loads again; restores; a value block's life; trailers that
// would lock a sector refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access.h"
#include "case_names.h"
#include "hex.h"
#include "process.h"
#include "scratch_dir.h"
#include "value.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;

// main fills both from --sim= and --card=, after InitGoogleTest has already registered the
// parameterized tests. So the case tables must not read them; card() and the usage test do so only
// while a test runs.
std::string g_sim, g_card;
// Passed as they stand to --bus and put into the test names. The Desk and DumpRestore suites spell
// out the same three names themselves, so a bus added here reaches only the Family tables.
const char *const kBuses[] = {"spi", "i2c", "chardev"};

// A per-test folder, removed at the end; file() may give a file its content.
class Folder {
 public:
  // Without content this only builds a path and creates nothing, which is what an output file of a
  // dump needs. An empty file therefore cannot be made this way. Family passes an empty name to
  // get the folder's own path for @DIR@.
  std::string file(const std::string &name, const std::string &content = {}) const {
    const std::string p = dir_.file(name);
    if (!content.empty()) std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  ScratchDir dir_{"rc522-card-test"};
};

// Replaces every occurrence, searching from the start of the text again after each replacement.
// The new text must therefore not contain the old one, and the old one must not be empty, or the
// loop would not end. When nothing matches, the text comes back unchanged and without a warning,
// so a case that damages a card image depends on its pattern really being there.
std::string with(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

// rc522-sim SIM... -- rc522-card --json ARGS... --bus BUS: the JSON option
// before the command, the bus after it (both places must work).
RunResult card(const std::string &bus, const Args &sim, const Args &args, bool as_json = true) {
  // What stands before "--" goes to the emulator, what follows is the command it starts. Each call
  // is a new emulator run with a newly made card, so nothing a command wrote is there for the next
  // call unless sim names a --card-file.
  Args argv = {g_sim};
  argv.insert(argv.end(), sim.begin(), sim.end());
  argv.push_back("--");
  argv.push_back(g_card);
  if (as_json) argv.push_back("--json");
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--bus");
  argv.push_back(bus);
  return run(argv);
}

// A function that returns a value cannot use ASSERT, so bad output is recorded as a failure and an
// empty object is returned in its place. Both streams are printed because a crash or a usage error
// usually explains itself on stderr.
json parsed(const RunResult &r) {
  EXPECT_TRUE(json::accept(r.out)) << "stdout: " << r.out << "\nstderr: " << r.err;
  return json::accept(r.out) ? json::parse(r.out) : json::object();
}

std::string block_hex(const cardops::Block &b) { return cardops::hex(b); }
// The block as hex text for the emulator's block.N option: the value low byte first, its inverse,
// the value again, then the address byte alternating with its inverse. For value 100 and address 5
// that is 64000000 9bffffff 64000000 05fa05fa.
std::string value_block(std::int32_t v, std::uint8_t addr) { return block_hex(cardops::encode_value({v, addr})); }
// A trailer: key A, the access bytes of these conditions, GPB 69h, key B.
std::string trailer(const char *key_a, cardops::AccessBits bits, const char *key_b) {
  // The sum must be 16 bytes: 6 for key A, 3 access bytes, 1 GPB, 6 for key B, so both keys have
  // to be 12 hex digits. In bits, entries 0 to 2 are the data groups and entry 3 the trailer, each
  // being C1C2C3 read as a number: {0, 0, 0, 3} is data 000 with trailer 011.
  return std::string(key_a) + cardops::hex(cardops::encode_access(bits)) + "69" + key_b;
}

// One case of a family: the desk, the command, the exit status and what the
// JSON must say (error cases: the error's kind and a phrase of its message).
struct Case {
  // Becomes part of the GoogleTest name, so it may hold letters, digits and underscores and must
  // be unique within its table.
  std::string name;
  // Options for the emulator, placed before "--". Here and in args, @DIR@ stands for the test's
  // own folder, which does not exist yet when the tables are built.
  Args sim;
  Args args;
  // 0 for success, 1 when the card or the tool refuses. With any value other than 0 the test also
  // demands some text on stderr.
  int status;
  // Runs after the status was compared, even when that comparison failed. It gets the parsed
  // stdout and the raw result, so that it can look at stderr as well.
  std::function<void(const json &, const RunResult &)> check;
};

// ASSERT leaves this helper only, not the test that called it, so the caller's later checks still
// run. It has to come first because reading a missing key from a const json object is undefined.
// The message is matched by a phrase, which leaves its wording free to change around it.
void error_is(const json &j, const std::string &kind, const std::string &phrase) {
  ASSERT_TRUE(j.contains("error")) << j.dump(2);
  EXPECT_EQ(j["error"]["kind"], kind) << j.dump(2);
  EXPECT_NE(j["error"]["message"].get<std::string>().find(phrase), std::string::npos) << j.dump(2);
}

using Param = std::tuple<std::string, Case>;
// One test body serves every table. Each INSTANTIATE line below binds a table to it under its own
// prefix, which gives names such as Info/Family.Command/Classic1k_spi.
class Family : public testing::TestWithParam<Param> {};

TEST_P(Family, Command) {
  const auto &[bus, c] = GetParam();
  Folder dir;
  dir.file("keys.txt", "# tried in order\n112233445566\n\nA0A1A2A3A4A5  # the door's key\n");
  Args sim, args;
  // The tables are filled in during static initialization, long before this folder is made, so its
  // path can only be put in now.
  for (const auto &a : c.sim) sim.push_back(with(a, "@DIR@", dir.file("")));
  for (const auto &a : c.args) args.push_back(with(a, "@DIR@", dir.file("")));
  const RunResult r = card(bus, sim, args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  const json j = parsed(r);
  // A failing command must report twice: the error object on stdout for programs, and a text on
  // stderr for people.
  if (c.status != 0) {
    EXPECT_FALSE(r.err.empty());
  }
  c.check(j, r);
}

// The bus is appended because each case runs once per bus, and GoogleTest rejects duplicate names
// within one instantiation.
std::string case_name(const testing::TestParamInfo<Param> &info) {
  return std::get<1>(info.param).name + "_" + std::get<0>(info.param);
}

// Crosses the three buses with the cases, so the 11 cases of kInfo become 33 tests. ValuesIn
// copies the vector, which lets a caller pass a temporary one.
auto family(const std::vector<Case> &cases) {
  return testing::Combine(testing::ValuesIn(std::vector<std::string>(std::begin(kBuses), std::end(kBuses))),
                          testing::ValuesIn(cases));
}

// One full 16-byte block: the 12 characters of "Hello, card!" and four zero bytes. It has to stay
// above the tables that use it, since globals of one file are initialized in the order they are
// written. The read command prints data in lower case like this, while dump files use upper case.
const std::string kHello = "48656c6c6f2c20636172642100000000";

// ---- info ----
const std::vector<Case> kInfo = {
    {"Classic1k",
     {"--card", "mifare-classic-1k:uid=0A1B2C3D"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["uid"], "0a1b2c3d");
       EXPECT_EQ(j["uid_size"], 4);
       EXPECT_EQ(j["atqa"], "0004");
       EXPECT_EQ(j["sak"], "08");
       EXPECT_EQ(j["type"], "MIFARE Classic 1K");
       EXPECT_EQ(j["blocks"], 64);
       // Blocks a user may fill: 64 less 16 sector trailers and the manufacturer block is 47,
       // times 16 bytes.
       EXPECT_EQ(j["user_bytes"], 752);
       EXPECT_FALSE(j.contains("magic"));
     }},
    {"Classic1kSevenByteUid",
     {"--card", "mifare-classic-1k:uid=04112233445566"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["uid"], "04112233445566");
       EXPECT_EQ(j["uid_size"], 7);
       // Differs from the 0004 of the four-byte card by bit 40h, which announces a UID of double
       // size, that is 7 bytes.
       EXPECT_EQ(j["atqa"], "0044");
     }},
    {"Mini",
     {"--card", "mifare-classic-mini"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["type"], "MIFARE Classic Mini");
       EXPECT_EQ(j["blocks"], 20);
       // The Mini has 5 sectors, each with one trailer, and one manufacturer block: 14 blocks of
       // 16 bytes, 224 in all.
       EXPECT_EQ(j["user_bytes"], (20 - 5 - 1) * 16);
     }},
    {"Classic4k",
     {"--card", "mifare-classic-4k"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["type"], "MIFARE Classic 4K");
       EXPECT_EQ(j["blocks"], 256);
       // The 4K card has 40 sectors, not 64: 32 of 4 blocks and 8 of 16 blocks. That leaves 215
       // user blocks, or 3440 bytes.
       EXPECT_EQ(j["user_bytes"], (256 - 40 - 1) * 16);
     }},
    {"Ultralight",
     {"--card", "mifare-ultralight"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["type"], "MIFARE Ultralight");
       EXPECT_EQ(j["pages"], 16);
       // Pages 4 to 15 are the user area, 12 pages of 4 bytes. The first four hold the UID, the
       // lock bytes and the capability container.
       EXPECT_EQ(j["user_bytes"], 48);
       EXPECT_FALSE(j.contains("blocks"));
     }},
    {"ProbeMagicGenuine",
     {"--card", "mifare-classic-1k"},
     {"info", "--probe-magic"},
     0,
     [](const json &j, const RunResult &) {
       // The field has three states: absent when no probe was asked for, null when the probe found
       // nothing, and a name such as gen1a when it did. Presence is asserted first because the
       // object is const.
       ASSERT_TRUE(j.contains("magic"));
       EXPECT_TRUE(j["magic"].is_null());
     }},
    {"NoCard",
     {},
     {"info"},
     1,
     [](const json &j, const RunResult &r) {
       error_is(j, "no_card", "no card answers");
       EXPECT_NE(r.err.find("--wait"), std::string::npos);
     }},
    {"WaitForACard",
     {"--line", "card A mifare-classic-1k", "--line", "A enters at 500 ms"},
     {"info", "--wait=2"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["uid"], "11223344"); }},
    {"WaitForever",
     {"--line", "card A mifare-classic-1k", "--line", "A enters at 3000 ms"},
     {"--wait", "info"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["uid"], "11223344"); }},
    {"WaitEndsWithoutCard",
     {"--line", "card A mifare-classic-1k", "--line", "A enters at 3000 ms"},
     {"info", "--wait=1"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "no_card", "no card answers"); }},
    {"NoCardWithoutWait",
     {"--line", "card A mifare-classic-1k", "--line", "A enters at 500 ms"},
     {"info"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "no_card", "no card answers"); }},
};
// The wait cases differ in when the card enters compared with the limit. A card at 500 ms is found
// with --wait=2 but missed without a wait. One at 3000 ms is missed with --wait=1 and found by a
// bare --wait, which has no limit. That bare form stands before the command, so the option is
// tried in both places.
INSTANTIATE_TEST_SUITE_P(Info, Family, family(kInfo), case_name);

// ---- read ----
const std::vector<Case> kRead = {
    {"BlockWithDefaultKey",
     {"--card", "mifare-classic-1k:block.4=" + kHello},
     {"read", "4"},
     0,
     [](const json &j, const RunResult &) {
       ASSERT_EQ(j["blocks"].size(), 1u);
       EXPECT_EQ(j["blocks"][0]["block"], 4);
       EXPECT_EQ(j["blocks"][0]["data"], kHello);
       EXPECT_EQ(j["blocks"][0]["key"]["type"], "A");
       // The source tells which key opened the block, so a user can see whether a built-in key or
       // one of their own was used.
       EXPECT_EQ(j["blocks"][0]["key"]["source"], "default key 1");
     }},
    {"AcrossSectorsWithTheirOwnDefaults",
     {"--card", "mifare-classic-1k:key-a.2=D3F7D3F7D3F7,block.8=" + kHello},
     {"read", "6", "3"},
     0,
     [](const json &j, const RunResult &) {
       // Blocks 6 and 7 lie in sector 1 and block 8 in sector 2, so one read has to authenticate
       // twice, with a different key each time. The size is asserted before the entries are
       // indexed.
       ASSERT_EQ(j["blocks"].size(), 3u);
       EXPECT_EQ(j["blocks"][0]["key"]["source"], "default key 1");
       EXPECT_EQ(j["blocks"][2]["block"], 8);
       EXPECT_EQ(j["blocks"][2]["data"], kHello);
       EXPECT_EQ(j["blocks"][2]["key"]["source"], "default key 3");
     }},
    {"KeyBOfAKeyBTrailer",
     {"--card",
      "mifare-classic-1k:block.7=" + trailer("a0a1a2a3a4a5", {{0, 0, 0, 3}}, "b0b1b2b3b4b5") + ",block.5=" + kHello},
     {"read", "5", "--key-b", "B0B1B2B3B4B5"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["blocks"][0]["data"], kHello);
       // With trailer condition 011 key B cannot be read back, and that is what makes it usable as
       // a key. Under the transport setting it would be readable and could not serve this way.
       EXPECT_EQ(j["blocks"][0]["key"]["type"], "B");
       EXPECT_EQ(j["blocks"][0]["key"]["source"], "--key-b");
     }},
    {"KeysFileNamesTheLineThatWorked",
     {"--card", "mifare-classic-1k:key-a.1=A0A1A2A3A4A5,key-b.1=A0A1A2A3A4A5"},
     {"read", "4", "--keys", "@DIR@/keys.txt"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["blocks"][0]["key"]["source"], "--keys line 4"); }},
    {"WrongKey",
     {"--card", "mifare-classic-1k"},
     {"read", "4", "--key-a", "112233445566"},
     1,
     [](const json &j, const RunResult &r) {
       // This card opens with a built-in key in the first read case, so the failure shows that
       // --key-a replaces the built-in list and does not add to it. The key must not turn up on
       // either stream, because output tends to end up in logs.
       error_is(j, "auth", "no key authenticated");
       EXPECT_EQ(r.out.find("112233445566"), std::string::npos);
       EXPECT_EQ(r.err.find("112233445566"), std::string::npos);
     }},
    {"DefaultsDoNotOpen",
     {"--card", "mifare-classic-1k:key-a.1=0102030405FF,key-b.1=0102030405FF"},
     {"read", "4"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "auth", "sector 1"); }},
    {"AccessForbidsTheRead",
     {"--card", "mifare-classic-1k:block.7=" + trailer("ffffffffffff", {{0, 7, 0, 1}}, "ffffffffffff")},
     {"read", "5"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "refused reading block 5"); }},
    {"BeyondTheCard",
     {"--card", "mifare-classic-mini"},
     {"read", "18", "4"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "beyond"); }},
    {"UltralightPages",
     {"--card", "mifare-ultralight:page.4=01020304,page.5=05060708"},
     {"read", "4", "2"},
     0,
     [](const json &j, const RunResult &) {
       // A tag without sectors answers with "pages" of 4 bytes where a Classic card answers with
       // "blocks" of 16, and its entries carry no key check here.
       ASSERT_EQ(j["pages"].size(), 2u);
       EXPECT_EQ(j["pages"][0]["page"], 4);
       EXPECT_EQ(j["pages"][0]["data"], "01020304");
       EXPECT_EQ(j["pages"][1]["data"], "05060708");
     }},
    {"UltralightUidPages",
     {"--card", "mifare-ultralight:uid=04112233445566"},
     {"read", "0", "2"},
     0,
     [](const json &j, const RunResult &) {
       // Page 0: SN0-SN2 and BCC0 = 88h ^ SN0 ^ SN1 ^ SN2.
       EXPECT_EQ(j["pages"][0]["data"],
                 cardops::hex(std::vector<std::uint8_t>{0x04, 0x11, 0x22, 0x88 ^ 0x04 ^ 0x11 ^ 0x22}));
       // The last four UID bytes. The first three share page 0 with their check byte, which works
       // out to BFh here: 88h ^ 04h ^ 11h ^ 22h.
       EXPECT_EQ(j["pages"][1]["data"], "33445566");
     }},
};
// The failing reads fail for different reasons, and the error kind keeps them apart. A key that
// does not open the sector is "auth". An opened sector whose data condition forbids the access (7,
// that is 111, for block 5) is "refused". So is a range past the end: 4 blocks from 18 reach block
// 21, while the Mini ends at 19.
INSTANTIATE_TEST_SUITE_P(Read, Family, family(kRead), case_name);

// ---- write ----
const std::string kData = "00112233445566778899aabbccddeeff";
// Each case starts from a new card, so only the JSON answer is judged here. Whether a write
// survives into a later command is tested by the Desk suite, which keeps the card in a file.
const std::vector<Case> kWrite = {
    {"DataBlockReadBack",
     {"--card", "mifare-classic-1k"},
     {"write", "5", kData},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["block"], 5);
       EXPECT_EQ(j["data"], kData);
       // States that the block was read back and compared. Under the transport setting key A may
       // do both, which is why the default key is enough here.
       EXPECT_EQ(j["verified"], true);
       EXPECT_EQ(j["key"]["type"], "A");
     }},
    {"WithKeyBWhereOnlyBMayWrite",
     {"--card", "mifare-classic-1k:block.7=" + trailer("a0a1a2a3a4a5", {{4, 4, 4, 3}}, "b0b1b2b3b4b5")},
     {"write", "6", kData, "--keys", "@DIR@/keys.txt"},
     1,
     // Data 100 lets key A read but only key B write; the list lacks key B.
     [](const json &j, const RunResult &) { error_is(j, "refused", "refused writing block 6"); }},
    {"Block0Refused",
     {"--card", "mifare-classic-1k"},
     {"write", "0", kData},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "manufacturer block"); }},
    {"TrailerRefused",
     {"--card", "mifare-classic-1k"},
     {"write", "11", kData},
     1,
     [](const json &j, const RunResult &r) {
       // Sector 2 covers blocks 8 to 11, so 11 is its trailer. A wrong trailer can lock a sector
       // for good, so write refuses it and names the access command, which checks the conditions,
       // as the way to go.
       error_is(j, "refused", "trailer of sector 2");
       EXPECT_NE(r.err.find("rc522-card access 2"), std::string::npos);
     }},
    {"WrongLength",
     {"--card", "mifare-classic-1k"},
     {"write", "5", "0011"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "16 bytes"); }},
    {"UltralightLockBytesRefused",
     {"--card", "mifare-ultralight"},
     {"write", "2", "00000f00"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "lock bytes"); }},
    {"UltralightCapabilityContainerRefused",
     {"--card", "mifare-ultralight"},
     {"write", "3", "e1100600"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "capability container"); }},
    {"UltralightUidRefusedEvenForced",
     {"--card", "mifare-ultralight"},
     {"write", "1", "00000000", "--force"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "refused the write"); }},
};
// The refusals cover what a stray write could not undo: the manufacturer block, trailers, lock
// bytes and the capability container. Page 1 holds UID bytes, and there the write must still end
// as "refused" when --force is given.
INSTANTIATE_TEST_SUITE_P(Write, Family, family(kWrite), case_name);

// ---- dump ----
const std::vector<Case> kDump = {
    {"JsonToStandardOutput",
     {"--card", "mifare-classic-mini:uid=1D357AE9,key-a.2=A0A1A2A3A4A5,block.9=" + kHello},
     {"dump", "--format", "json"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["read"], 20);
       EXPECT_TRUE(j["unread"].empty());
       // Without -o the dump itself is embedded in the answer as "image", in the same layout a
       // JSON dump file has. Block and sector numbers are object keys there, so they are looked up
       // as strings, and the hex is in upper case.
       const json &img = j["image"];
       EXPECT_EQ(img["Card"]["UID"], "1D357AE9");
       EXPECT_EQ(img["blocks"]["9"], "48656C6C6F2C20636172642100000000");
       EXPECT_EQ(img["SectorKeys"]["2"]["KeyA"], "A0A1A2A3A4A5");
       // Key A is never readable: the trailer carries the key that worked.
       EXPECT_EQ(img["blocks"]["11"].get<std::string>().substr(0, 12), "A0A1A2A3A4A5");
     }},
    {"UnreadableSectorAsZeros",
     {"--card", "mifare-classic-mini:key-a.3=0102030405FF,key-b.3=0102030405FF"},
     {"dump"},
     0,
     [](const json &j, const RunResult &r) {
       // A sector that no key opens does not fail the dump: the status stays 0 and its blocks are
       // listed. Sector 3 is blocks 12 to 15, so 16 of the 20 blocks remain as read. The list
       // matters because the zeros in the image look just like real data.
       EXPECT_EQ(j["unread"], json::array({12, 13, 14, 15}));
       EXPECT_EQ(j["read"], 16);
       EXPECT_NE(r.err.find("block 12 could not be read"), std::string::npos);
     }},
    {"CardTakenAwayWritesNothing",
     {"--line", "card A mifare-classic-1k", "--line", "A leaves at 200 ms"},
     {"dump", "-o", "@DIR@/half.eml"},
     1,
     [](const json &j, const RunResult &) {
       // The card leaves at 200 ms, while the dump is still running. Unlike a locked sector this
       // ends the command, because every later block would be missing too, and a half-filled file
       // could be mistaken for a complete dump.
       error_is(j, "card_gone", "were read");
       EXPECT_NE(j["error"]["message"].get<std::string>().find("no dump was written"), std::string::npos);
     }},
    {"UltralightEveryPage",
     {"--card", "mifare-ultralight:page.15=0a0b0c0d"},
     {"dump", "--format", "eml"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["pages"], 16);
       EXPECT_EQ(j["read"], 16);
       EXPECT_EQ(j["image"]["pages"]["15"], "0A0B0C0D");
     }},
};
INSTANTIATE_TEST_SUITE_P(Dump, Family, family(kDump), case_name);

// ---- value ----
const std::string kValue5 = "mifare-classic-1k:block.5=" + value_block(100, 5);
// Values are signed 32-bit numbers, so taking 250 from 100 gives -150 and not an error. "set"
// turns a plain block into a value block, while "inc" demands that the block already is a valid
// one.
const std::vector<Case> kValue = {
    {"Get",
     {"--card", kValue5},
     {"value", "get", "5"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["value"], 100);
       EXPECT_EQ(j["address"], 5);
     }},
    {"SetNegative",
     {"--card", "mifare-classic-1k"},
     {"value", "set", "6", "-42"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["value"], -42);
       // "set" was given no address, and the block's own number is stored as the address byte.
       EXPECT_EQ(j["address"], 6);
     }},
    {"Increment",
     {"--card", kValue5},
     {"value", "inc", "5", "7"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["value"], 107); }},
    {"Decrement",
     {"--card", kValue5},
     {"value", "dec", "5", "250"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["value"], -150); }},
    {"CopyWithinTheSector",
     {"--card", kValue5 + ",block.4=" + value_block(9, 4)},
     {"value", "copy", "5", "--to", "4"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["block"], 4);
       // Blocks 4 and 5 are both in sector 1. The copy goes through the card's internal register,
       // which does not outlast a new authentication, so source and target must share a sector.
       // Copying from 5 to 8 is refused for that reason.
       EXPECT_EQ(j["from"], 5);
       EXPECT_EQ(j["value"], 100);
       EXPECT_EQ(j["address"], 4);  // TRANSFER keeps the target's address byte
     }},
    {"CopyAcrossSectorsRefused",
     {"--card", kValue5},
     {"value", "copy", "5", "--to", "8"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "different sectors"); }},
    {"CorruptedBlockRefused",
     {"--card", "mifare-classic-1k:block.5=" + with(value_block(100, 5), "9bffffff", "9bfffeff")},
     {"value", "get", "5"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "bytes 4-7 are not the inverse"); }},
    {"IncrementOfAPlainBlockRefused",
     {"--card", "mifare-classic-1k:block.5=" + kHello},
     {"value", "inc", "5", "1"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "not a valid value block"); }},
    {"TrailerIsNoValueBlock",
     {"--card", "mifare-classic-1k"},
     {"value", "get", "7"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "sector trailer"); }},
    {"NotOnATag",
     {"--card", "mifare-ultralight"},
     {"value", "get", "5"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "unsupported", "no sectors"); }},
};
// The corrupted case starts from 64000000 9bffffff 64000000 and turns the middle word into
// 9bfffeff. That changes one bit of byte 6, so the value and its copy still agree and only the
// check of the inverse can catch it.
INSTANTIATE_TEST_SUITE_P(Value, Family, family(kValue), case_name);

// ---- access ----
std::vector<Case> access_cases() {
  using cardops::AccessBits;
  // Built by a function because the refusals at the end come from a loop; the cases before it are
  // written out by hand.
  std::vector<Case> cases = {
      {"ShowTransport",
       {"--card", "mifare-classic-1k"},
       {"access", "1"},
       0,
       [](const json &j, const RunResult &) {
         // The transport setting, data 000 and trailer 001. Collected over the four groups, C1 is
         // 0, C2 is 0 and C3 is 8. The first byte holds the inverses of C2 and C1 (FF), the second
         // C1 and the inverse of C3 (07), the third C3 and C2 (80).
         EXPECT_EQ(j["access_bytes"], "ff0780");
         EXPECT_EQ(j["gpb"], "69");
         EXPECT_EQ(j["valid"], true);
         ASSERT_EQ(j["blocks"].size(), 4u);
         EXPECT_EQ(j["blocks"][0]["bits"], "000");
         EXPECT_EQ(j["blocks"][0]["write"], "A");  // A|B, but key B is readable here
         EXPECT_EQ(j["blocks"][3]["bits"], "001");
         EXPECT_EQ(j["blocks"][3]["access_write"], "A");
         EXPECT_EQ(j["key_b_readable"], true);
       }},
      {"ShowValueConfiguration",
       {"--card", "mifare-classic-1k:block.7=" + trailer("ffffffffffff", {{6, 6, 6, 3}}, "b0b1b2b3b4b5")},
       {"access", "1"},
       0,
       [](const json &j, const RunResult &) {
         // Condition 110 suits a purse: either key may take value off, but only key B may add
         // some. The trailer condition 011 keeps key B unreadable, without which key B could not
         // be used at all.
         EXPECT_EQ(j["blocks"][1]["bits"], "110");
         EXPECT_EQ(j["blocks"][1]["increment"], "B");
         EXPECT_EQ(j["blocks"][1]["decrement"], "A|B");
         EXPECT_EQ(j["blocks"][3]["access_write"], "B");
         EXPECT_EQ(j["key_b_readable"], false);
       }},
      {"Show4kLargeSector",
       {"--card", "mifare-classic-4k"},
       {"access", "33"},
       0,
       [](const json &j, const RunResult &) {
         // Sectors 0 to 31 have 4 blocks each and end at block 127; from there on each has 16.
         // Sector 33 is the second large one, so it starts at 144 and its trailer is block 159.
         EXPECT_EQ(j["trailer_block"], 128 + 16 + 15);
         EXPECT_EQ(j["blocks"].size(), 16u);
       }},
      {"SetKeyBTrailer",
       {"--card", "mifare-classic-1k"},
       {"access", "1", "--set", "3=011", "--new-key-b", "B0B1B2B3B4B5"},
       0,
       [](const json &j, const RunResult &) {
         EXPECT_EQ(j["written"], true);
         // Only the trailer group was named in --set, so the data groups must keep their 000. The
         // result is 7f0788.
         EXPECT_EQ(j["access_bytes"], cardops::hex(cardops::encode_access(AccessBits{{0, 0, 0, 3}})));
         EXPECT_EQ(j["blocks"][3]["bits"], "011");
       }},
      {"SetDataGroupsAndTrailer",
       {"--card", "mifare-classic-1k"},
       {"access", "2", "--set", "0=110", "--set", "1=100", "--set", "3=011", "--new-key-b", "B0B1B2B3B4B5"},
       0,
       [](const json &j, const RunResult &) {
         // Groups 0, 1 and 3 come from the three --set options, 110 = 6, 100 = 4 and 011 = 3,
         // while group 2 was not named and stays 0. The access bytes are 6c3789.
         EXPECT_EQ(j["access_bytes"], cardops::hex(cardops::encode_access(AccessBits{{6, 4, 0, 3}})));
       }},
      {"PermanentAllowedWhenAsked",
       {"--card", "mifare-classic-1k"},
       {"access", "1", "--set", "3=110", "--permanent"},
       0,
       [](const json &j, const RunResult &) {
         // Trailer condition 110 is one of those the loop below expects to be refused. Here
         // --permanent confirms it, so the write goes through although the access bits can no
         // longer be changed afterwards.
         EXPECT_EQ(j["written"], true);
         EXPECT_EQ(j["blocks"][3]["bits"], "110");
       }},
      {"TransportAgainWithKeyB",
       {"--card", "mifare-classic-1k:block.7=" + trailer("a0a1a2a3a4a5", {{0, 0, 0, 3}}, "b0b1b2b3b4b5")},
       {"access", "1", "--transport", "--key-b", "B0B1B2B3B4B5"},
       0,
       [](const json &j, const RunResult &) {
         // Under trailer condition 011 only key B may write the trailer, so the way back to the
         // transport setting needs --key-b.
         EXPECT_EQ(j["written"], true);
         EXPECT_EQ(j["access_bytes"], "ff0780");
       }},
      {"KeyBUnknownRefused",
       {"--card", "mifare-classic-1k:block.7=" + trailer("ffffffffffff", {{0, 0, 0, 3}}, "b0b1b2b3b4b5")},
       {"access", "1", "--set", "0=100", "--key-a", "FFFFFFFFFFFF"},
       1,
       [](const json &j, const RunResult &) { error_is(j, "refused", "key B is not known"); }},
  };
  // Every trailer condition that freezes the access bits, with every data
  // condition: refused without --permanent, whatever the data groups are.
  for (cardops::Condition t : {0, 2, 4, 6, 7}) {
    // The two ends of the range, 000 with free access and 111 with none, each set for all three
    // data groups. With five trailer conditions that makes 10 cases, or 30 tests over the buses.
    for (cardops::Condition d : {0, 7}) {
      // The three-digit text serves twice, as part of the test name and as the value of --set, so
      // the name shows exactly what was asked for.
      const std::string tc = cardops::condition_text(t), dc = cardops::condition_text(d);
      cases.push_back({"RefusesTrailer" + tc + "Data" + dc,
                       {"--card", "mifare-classic-1k"},
                       {"access", "3", "--set", "3=" + tc, "--set", "0=" + dc, "--set", "1=" + dc, "--set", "2=" + dc},
                       1,
                       [](const json &j, const RunResult &r) {
                         error_is(j, "refused", "would take away for good");
                         EXPECT_NE(r.err.find("--permanent"), std::string::npos);
                       }});
    }
  }
  return cases;
}
// The table is a temporary here, which works because family() copies it into the generator.
INSTANTIATE_TEST_SUITE_P(Access, Family, family(access_cases()), case_name);

// ---- Type 2 tags: NTAG21x and Ultralight EV1 ----
const std::string kSigned =  // facts: a published UID/signature pair
    "ntag215:uid=04AB87F2CA1190,signature=67B1750BCCEB1174F9A33BF20E0226551A6366939B31F949848C3C087350FA90";
// The signature cases share kSigned and alter one byte of it by with(), once in the signature and
// once in the UID. Each must be enough to spoil the match, since the signature covers exactly that
// UID.
const std::vector<Case> kType2 = {
    {"Ntag213Info",
     {"--card", "ntag213"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["type"], "NTAG213");
       EXPECT_EQ(j["pages"], 45);
       // Four pages at the front and five at the end are not user memory: 45 - 9 = 36 pages of 4
       // bytes. The same nine pages explain the larger tags, (135 - 9) * 4 = 504 and (231 - 9) * 4
       // = 888.
       EXPECT_EQ(j["user_bytes"], 144);
       EXPECT_EQ(j["atqa"], "0044");
       EXPECT_EQ(j["sak"], "00");
       EXPECT_EQ(j["uid_size"], 7);
     }},
    {"Ntag215Info",
     {"--card", "ntag215"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["type"], "NTAG215");
       EXPECT_EQ(j["pages"], 135);
       EXPECT_EQ(j["user_bytes"], 504);
     }},
    {"Ntag216Info",
     {"--card", "ntag216"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["type"], "NTAG216");
       EXPECT_EQ(j["pages"], 231);
       EXPECT_EQ(j["user_bytes"], 888);
     }},
    {"UltralightEv1Info",
     {"--card", "ultralight-ev1"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["type"], "MIFARE Ultralight EV1");
       EXPECT_EQ(j["pages"], 20);
       // Four pages at the front and four at the end are taken off: 12 pages of 4 bytes. The
       // larger model has five at the end, so its 41 pages leave 32, or 128 bytes.
       EXPECT_EQ(j["user_bytes"], 48);
     }},
    {"UltralightEv1LargeInfo",
     {"--card", "ultralight-ev1-128"},
     {"info"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["pages"], 41);
       EXPECT_EQ(j["user_bytes"], 128);
     }},
    {"Gen1aFoundByTheProbe",
     {"--card", "mifare-classic-1k:magic=gen1a"},
     {"info", "--probe-magic"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["magic"], "gen1a");
       EXPECT_EQ(j["type"], "MIFARE Classic 1K");
     }},
    {"NtagIsNoMagic",
     {"--card", "ntag213"},
     {"info", "--probe-magic"},
     0,
     [](const json &j, const RunResult &) { EXPECT_TRUE(j["magic"].is_null()); }},
    {"NtagReadFactoryTlv",
     {"--card", "ntag213"},
     {"read", "3", "3"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["pages"][0]["data"], "e1101200");  // the capability container
       EXPECT_EQ(j["pages"][1]["data"], "0103a00c");
       EXPECT_EQ(j["pages"][2]["data"], "340300fe");
     }},
    {"NtagReadBeyondTheLastPage",
     {"--card", "ntag213"},
     {"read", "44", "2"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "beyond"); }},
    {"NtagWritePage",
     {"--card", "ntag216"},
     {"write", "200", "cafe0001"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["page"], 200);
       EXPECT_EQ(j["verified"], true);
     }},
    {"NtagDynamicLockRefused",
     {"--card", "ntag213"},
     {"write", "40", "ff0f0000"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "dynamic lock bytes"); }},
    {"NtagProtectedWriteRefused",
     {"--card", "ntag213:password=12345678,auth0=04"},
     {"write", "4", "01020304"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "refused", "refused the write"); }},
    {"NtagProtectedWriteWithPassword",
     {"--card", "ntag213:password=12345678,auth0=04"},
     {"write", "4", "01020304", "--password", "12345678"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["verified"], true); }},
    {"NtagDumpEveryPage",
     {"--card", kSigned},
     {"dump", "--format", "json"},
     0,
     [](const json &j, const RunResult &r) {
       EXPECT_EQ(j["read"], 135);
       EXPECT_EQ(j["image"]["Card"]["Type"], "ntag215");
       EXPECT_EQ(j["image"]["Card"]["Signature"], "67B1750BCCEB1174F9A33BF20E0226551A6366939B31F949848C3C087350FA90");
       EXPECT_EQ(j["image"]["pages"].size(), 135u);
       // The tag does not give out its password or PACK, it answers zeros for them. Their pages
       // still count as read, so the warning is what tells a user that the dump lacks the real
       // values.
       EXPECT_NE(r.err.find("password and PACK read as zeros"), std::string::npos);
     }},
    {"ReadProtectedPagesInDumpAreListed",
     {"--card", "ntag213:password=12345678,auth0=10,access=80"},
     {"dump"},
     0,
     [](const json &j, const RunResult &) {
       // auth0 is hexadecimal, so protection starts at page 16, and access=80 extends it to
       // reading. Pages 16 to 44 are listed as unread, 29 of them, and the dump still succeeds.
       EXPECT_EQ(j["unread"].size(), 45u - 16u);
       EXPECT_EQ(j["unread"][0], 16);
     }},
    {"SignatureOfAPublishedPair",
     {"--card", kSigned},
     {"ntag", "signature"},
     0,
     [](const json &j, const RunResult &) {
       EXPECT_EQ(j["original"], true);
       EXPECT_EQ(j["verdict"], "original NXP tag");
     }},
    {"SignatureWithAFlippedByte",
     {"--card", with(kSigned, "7350FA90", "7350FA91")},
     {"ntag", "signature"},
     0,
     [](const json &j, const RunResult &) {
       // A signature that does not match is an answer and not a failure, so the exit status stays
       // 0 and scripts have to look at "original".
       EXPECT_EQ(j["original"], false);
       EXPECT_EQ(j["verdict"], "not an original NXP tag");
     }},
    {"SignatureOfAnotherUid",
     {"--card", with(kSigned, "04AB87F2CA1190", "04AB87F2CA1191")},
     {"ntag", "signature"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["original"], false); }},
    {"SignatureOfAnEmulatedTag",
     {"--card", "ntag213"},
     {"ntag", "signature"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["original"], false); }},
    {"SignatureOfUltralightEv1HasNoVerdict",
     {"--card", "ultralight-ev1"},
     {"ntag", "signature"},
     0,
     [](const json &j, const RunResult &) {
       // Null means that no judgement is possible, which a caller must keep apart from false, the
       // result of a check that failed.
       EXPECT_TRUE(j["original"].is_null());
       EXPECT_NE(j["verdict"].get<std::string>().find("no NXP public key"), std::string::npos);
     }},
    {"NtagCounter",
     {"--card", "ntag213:counter=42"},
     {"ntag", "counter"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["counter"], 42); }},
    {"UltralightEv1Counters",
     {"--card", "ultralight-ev1:counter.1=5,counter.2=16777215"},
     {"ntag", "counter"},
     0,
     [](const json &j, const RunResult &) { EXPECT_EQ(j["counters"], json::parse("[0, 5, 16777215]")); }},
    {"AuthWrongPassword",
     {"--card", "ntag213:password=12345678"},
     {"ntag", "auth", "11111111"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "auth", "did not accept the password"); }},
    {"AuthGivesThePack",
     {"--card", "ntag213:password=12345678,pack=abcd"},
     {"ntag", "auth", "12345678"},
     0,
     [](const json &j, const RunResult &) {
       // A tag answers the right password with its two-byte PACK, which lets a reader check in
       // turn that it is talking to the expected tag.
       EXPECT_EQ(j["authenticated"], true);
       EXPECT_EQ(j["pack"], "abcd");
     }},
    {"NtagCommandsNotOnPlainUltralight",
     {"--card", "mifare-ultralight"},
     {"ntag", "counter"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "unsupported", "no password"); }},
    {"NtagCommandsNotOnClassic",
     {"--card", "mifare-classic-1k"},
     {"ntag", "signature"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "unsupported", "no password"); }},
    {"AccessNotOnATag",
     {"--card", "ntag215"},
     {"access", "1"},
     1,
     [](const json &j, const RunResult &) { error_is(j, "unsupported", "no sectors"); }},
};
INSTANTIATE_TEST_SUITE_P(Type2, Family, family(kType2), case_name);

// ---- cards that keep what a command wrote (rc522-sim --card-file) ----
class Desk : public testing::TestWithParam<std::string> {
 protected:
  // One command on the card kept in file (made from card when it does not exist yet).
  RunResult on(const std::string &file, const Args &args, const std::string &card = {}) {
    // The card lives in this file between calls, so a chain of commands acts on one card although
    // each call is an emulator run of its own. A login does not carry over that way; only the
    // card's content does.
    Args sim = {"--card-file", file};
    if (!card.empty()) sim.insert(sim.begin(), {"--card", card});
    return card_run(sim, args);
  }
  // Kept apart because the parameter named card hides the function of that name inside on().
  RunResult card_run(const Args &sim, const Args &args) { return ::card(GetParam(), sim, args); }
  // GoogleTest makes a new fixture for every test, so tests may use the same file names without
  // meeting each other's cards.
  Folder dir;
};

TEST_P(Desk, DumpRestoreDumpOnASecondCardIsIdentical) {
  const std::string first = dir.file("first.json"), second = dir.file("second.json");
  const std::string a = dir.file("a.json"), b = dir.file("b.json");
  const std::string card =
      "mifare-classic-1k:uid=04AABBCC,key-a.2=A0A1A2A3A4A5,key-b.2=B0B1B2B3B4B5,block.9=" + kHello +
      ",block.4=" + value_block(77, 4);
  ASSERT_EQ(on(first, {"dump", "-o", a}, card).status, 0);
  // The second card: same UID (block 0 cannot be written), transport keys.
  RunResult r = on(second, {"restore", a, "--trailers"}, "mifare-classic-1k:uid=04AABBCC");
  ASSERT_EQ(r.status, 0) << r.err;
  // All 64 blocks except block 0, so the 16 trailers with their keys are among them.
  EXPECT_EQ(parsed(r)["written"].size(), 63u);
  // No key option is given, so the built-in keys must open sector 2 with the keys the restore has
  // just written.
  ASSERT_EQ(on(second, {"dump", "-o", b}).status, 0);
  const json ja = json::parse(std::ifstream(a)), jb = json::parse(std::ifstream(b));
  // A sector that does not open would not change the exit status of a dump, so only this
  // comparison shows that the restore was complete. Block 0 can agree because both cards were made
  // with the same UID.
  EXPECT_EQ(ja["blocks"], jb["blocks"]);
  EXPECT_EQ(ja["SectorKeys"], jb["SectorKeys"]);
}

TEST_P(Desk, AValueBlocksLife) {
  const std::string f = dir.file("card.json");
  // Each call passes the card type, but it matters only for the first one; after that the file
  // exists and keeps the result of the earlier steps. The lines below therefore depend on their
  // order.
  auto value_of = [&](const Args &args) {
    const RunResult r = on(f, args, "mifare-classic-1k");
    EXPECT_EQ(r.status, 0) << r.err;
    return parsed(r)["value"];
  };
  EXPECT_EQ(value_of({"value", "set", "5", "1000"}), 1000);
  EXPECT_EQ(value_of({"value", "inc", "5", "234"}), 1234);
  EXPECT_EQ(value_of({"value", "dec", "5", "2000"}), -766);
  // Block 6 was never set up as a value block, and the copy makes it one. The two reads that
  // follow show that the target got -766 and the source kept it.
  EXPECT_EQ(value_of({"value", "copy", "5", "--to", "6"}), -766);
  EXPECT_EQ(value_of({"value", "get", "6"}), -766);
  EXPECT_EQ(value_of({"value", "get", "5"}), -766);
  // A plain write corrupts it; get then says which check failed.
  ASSERT_EQ(on(f, {"write", "6", kData}).status, 0);
  // This call leaves out the card type, so it can only be working on the stored card.
  const RunResult r = on(f, {"value", "get", "6"});
  EXPECT_EQ(r.status, 1);
  error_is(parsed(r), "refused", "not a valid value block");
}

TEST_P(Desk, AnNtagPasswordsLife) {
  const std::string f = dir.file("tag.json");
  // Written while the tag is still open, so that the later reads have known data to compare with.
  ASSERT_EQ(on(f, {"write", "4", "01020304"}, "ntag215").status, 0);
  RunResult r = on(f, {"ntag", "protect", "--password", "12345678", "--pack", "abcd", "--read-too"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No first page was given, so protection begins at page 4, the start of the user area.
  // --read-too is what makes the plain read below fail; without it only writes would need the
  // password.
  EXPECT_EQ(parsed(r)["protected_from"], 4);
  r = on(f, {"read", "4"});
  EXPECT_EQ(r.status, 1);
  error_is(parsed(r), "refused", "refused the read");
  r = on(f, {"ntag", "auth", "12345678"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["pack"], "abcd");
  r = on(f, {"read", "4", "--password", "12345678"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["pages"][0]["data"], "01020304");
  // A wrong password ends as "auth", while no password at all ended as "refused" above, so a
  // caller can tell the two apart.
  r = on(f, {"read", "4", "--password", "87654321"});
  EXPECT_EQ(r.status, 1);
  error_is(parsed(r), "auth", "password");
  ASSERT_EQ(on(f, {"ntag", "unprotect", "--password", "12345678"}).status, 0);
  r = on(f, {"read", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["pages"][0]["data"], "01020304");
  // The delivery password again.
  EXPECT_EQ(on(f, {"ntag", "auth", "FFFFFFFF"}).status, 0);
}

TEST_P(Desk, AccessSetThenTheNewKeysOpenTheSector) {
  const std::string f = dir.file("card.json");
  ASSERT_EQ(
      on(f, {"access", "1", "--set", "3=011", "--set", "1=100", "--new-key-b", "B0B1B2B3B4B5"}, "mifare-classic-1k")
          .status,
      0);
  // Block 5 (data 100): key A reads, only key B writes.
  RunResult r = on(f, {"write", "5", kData});
  // Key A still opens the sector, so the write gets as far as the card's access check and is
  // turned down there.
  EXPECT_EQ(r.status, 1) << r.out;
  r = on(f, {"write", "5", kData, "--key-b", "B0B1B2B3B4B5"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = on(f, {"access", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["blocks"][1]["write"], "B");
  // Back to transport with key B, then key A writes again.
  ASSERT_EQ(on(f, {"access", "1", "--transport", "--key-b", "B0B1B2B3B4B5"}).status, 0);
  // No key is named, so a built-in key must open the sector again: going back to the transport
  // setting has to leave a known key A behind.
  EXPECT_EQ(on(f, {"write", "5", kData}).status, 0);
}

TEST_P(Desk, Gen1aBlock0StaysUntouchedByEveryCommand) {
  const std::string f = dir.file("card.json");
  ASSERT_EQ(on(f, {"info", "--probe-magic"}, "mifare-classic-1k:magic=gen1a,uid=01020304").status, 0);
  const RunResult r = on(f, {"read", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The four UID bytes and their check byte, 01h ^ 02h ^ 03h ^ 04h = 04h. The probe talked to the
  // card in a mode that could write block 0, so this shows that it changed nothing there.
  EXPECT_EQ(parsed(r)["blocks"][0]["data"].get<std::string>().substr(0, 10), "0102030404");
}

INSTANTIATE_TEST_SUITE_P(Buses, Desk, testing::Values("spi", "i2c", "chardev"),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

// ---- usage: exit status 2, nothing run ----
struct Usage {
  std::string name;
  Args args;
  // A phrase that must appear on stderr. It keeps a case from passing because some other usage
  // error also ended with status 2.
  std::string says;
};
class UsageErrors : public testing::TestWithParam<Usage> {};
TEST_P(UsageErrors, ExitTwoWithTheReason) {
  // A working card is on the desk, so a missing card cannot be the cause of the failure. Status 2
  // means a bad command line, against 1 for a command that ran and failed.
  Args argv = {g_sim, "--card", "mifare-classic-1k", "--", g_card};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const RunResult r = run(argv);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  // Nothing may reach stdout, so a script that reads results from it does not take a usage text
  // for data.
  EXPECT_TRUE(r.out.empty()) << r.out;
}
INSTANTIATE_TEST_SUITE_P(
    Card, UsageErrors,
    testing::Values(
        Usage{"NoCommand", {}, "command"}, Usage{"UnknownCommand", {"erase"}, "A subcommand is required"},
        Usage{"ShortKey", {"read", "4", "--key-a", "FFFF"}, "--key-a: expected 12 hexadecimal digits"},
        Usage{"TwoKeySources", {"read", "4", "--key-a", "FFFFFFFFFFFF", "--keys", "k"}, "give one of"},
        Usage{"MissingKeysFile", {"read", "4", "--keys", "/nonexistent/keys"}, "/nonexistent/keys: No such file"},
        Usage{"AddressOnSpi", {"info", "--bus", "spi", "--address", "0x28"}, "--address applies to --bus i2c only"},
        Usage{"DeviceNameUnknown", {"info", "--device", "/dev/ttyS0"}, "cannot tell its bus"},
        Usage{"BadAccessSetting", {"access", "1", "--set", "3=21"}, "expected BLOCK=C1C2C3"},
        Usage{"NewKeyWithoutSet", {"access", "1", "--new-key-a", "FFFFFFFFFFFF"}, "go with --set"},
        Usage{"ProtectWithoutPassword", {"ntag", "protect", "--pack", "1234"}, "--password HEX is required"},
        Usage{"ValueNotANumber", {"value", "set", "5", "ten"}, "expected a whole number"},
        Usage{"WaitNegative", {"info", "--wait=-3"}, "--wait"},
        Usage{"RestoreNoDump", {"restore", "/nonexistent/dump.json"}, "No such file"}),
    ReadableName());

// ---- dump -> rc522-sim --dump -> the same card; restore onto a second card ----
class DumpRestore : public testing::TestWithParam<std::string> {};

TEST_P(DumpRestore, TheEmulatorLoadsTheDumpAsTheCardThatWasDumped) {
  const std::string &bus = GetParam();
  Folder dir;
  const std::string file = dir.file("card.json");
  const Args desk = {"--card",
                     "mifare-classic-1k:uid=04AABBCC,key-a.2=A0A1A2A3A4A5,key-b.2=B0B1B2B3B4B5,block.9=" + kHello};
  RunResult r = card(bus, desk, {"dump", "-o", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r)["file"], file);
  // The second run gets only the dump file. That key A of sector 2 opens it shows that the keys
  // travelled with the dump and not just the block contents.
  r = card(bus, {"--dump", file}, {"read", "8", "4", "--key-a", "A0A1A2A3A4A5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = parsed(r);
  // Block 8 was not set on the first card, so it reads as 16 zero bytes.
  EXPECT_EQ(j["blocks"][0]["data"], std::string(32, '0'));
  EXPECT_EQ(j["blocks"][1]["data"], kHello);
  // The trailer as read: key A zeros, key B readable under FF 07 80.
  EXPECT_EQ(j["blocks"][3]["data"], "000000000000ff078069b0b1b2b3b4b5");
}

TEST_P(DumpRestore, RestoreWritesDataBlocksFirstAndTrailersOnlyWhenAsked) {
  const std::string &bus = GetParam();
  Folder dir;
  const std::string file = dir.file("card.eml");
  ASSERT_EQ(card(bus, {"--card", "mifare-classic-1k:block.4=" + kHello}, {"dump", "-o", file}).status, 0);
  RunResult r = card(bus, {"--card", "mifare-classic-1k:uid=01020304"}, {"restore", file});
  ASSERT_EQ(r.status, 0) << r.err;
  json j = parsed(r);
  // 64 blocks less 16 trailers and block 0 leaves 47. The other 17 have to be listed as skipped,
  // each with a reason.
  EXPECT_EQ(j["written"].size(), 64u - 16u - 1u);
  ASSERT_EQ(j["skipped"].size(), 17u);
  EXPECT_EQ(j["skipped"][0]["block"], 0);
  EXPECT_NE(j["skipped"][1]["reason"].get<std::string>().find("--trailers"), std::string::npos);
  // A new card again, not the one restored above, so the counts below cover a complete restore.
  r = card(bus, {"--card", "mifare-classic-1k:uid=01020304"}, {"restore", file, "--trailers"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = parsed(r);
  EXPECT_EQ(j["written"].size(), 63u);
  EXPECT_EQ(j["written"].back(), 63);  // the trailers come after every data block
  // Entries 0 to 46 are the 47 data blocks, so entry 47 is the first trailer, block 3. Writing a
  // trailer earlier could change the keys or rights that the data blocks of its sector still need.
  EXPECT_EQ(j["written"][47], 3);
}

TEST_P(DumpRestore, TrailersThatWouldLockOrBreakASectorAreSkipped) {
  const std::string &bus = GetParam();
  Folder dir;
  // A dump whose sector 2 trailer freezes the access bits (trailer 111) and
  // whose sector 3 trailer has disagreeing copies (0F 00 88).
  std::string eml;
  for (unsigned b = 0; b < 64; ++b) {
    if (b == 11) eml += trailer("ffffffffffff", {{0, 0, 0, 7}}, "ffffffffffff");
    else if (b == 15) eml += "ffffffffffff0f008869ffffffffffff";
    else if (b % 4 == 3) eml += "ffffffffffffff078069ffffffffffff";
    else eml += b == 0 ? "11223344440804006263646566676869" : std::string(32, '0');
    eml += "\n";
  }
  const RunResult r = card(bus, {"--card", "mifare-classic-1k"}, {"restore", dir.file("locks.eml", eml), "--trailers"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = parsed(r);
  std::map<int, std::string> skipped;
  for (const auto &s : j["skipped"]) skipped[s["block"].get<int>()] = s["reason"];
  // Blocks 0, 11 and 15. The size is checked before the lookups below, because operator[] on a map
  // adds a missing entry.
  ASSERT_EQ(skipped.size(), 3u) << j.dump(2);
  EXPECT_NE(skipped[11].find("take away for good"), std::string::npos);
  EXPECT_NE(skipped[15].find("inverted copies disagree"), std::string::npos);
  // All but the three skipped ones, so the data blocks of sectors 2 and 3 are still written
  // although their trailers are not.
  EXPECT_EQ(j["written"].size(), 61u);
}

TEST_P(DumpRestore, RawAndEmlFilesHoldTheWholeCard) {
  const std::string &bus = GetParam();
  Folder dir;
  const std::string raw = dir.file("card.mfd"), eml = dir.file("card.eml");
  const Args desk = {"--card", "mifare-classic-mini:uid=1D357AE9,block.1=" + kHello};
  ASSERT_EQ(card(bus, desk, {"dump", "-o", raw}).status, 0);
  ASSERT_EQ(card(bus, desk, {"dump", "-o", eml}).status, 0);
  // A raw file is the blocks one after the other without a header: 20 blocks of 16 bytes.
  EXPECT_EQ(fs::file_size(raw), 320u);
  std::ifstream in(eml);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[1], "48656C6C6F2C20636172642100000000");
  EXPECT_EQ(lines[0].substr(0, 8), "1D357AE9");
  std::ifstream bin(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(bin)), {});
  // Block 1 occupies bytes 16 to 31 of the raw file. The hex helper writes lower case, so the
  // result can be compared with kHello directly, unlike the upper-case line of the eml file.
  EXPECT_EQ(cardops::hex(std::vector<std::uint8_t>(bytes.begin() + 16, bytes.begin() + 32)), kHello);
}

TEST_P(DumpRestore, TextOutputIsOneLinePerBlock) {
  const RunResult r = card(GetParam(), {"--card", "mifare-classic-1k:block.5=" + kHello}, {"read", "4", "2"}, false);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // The line shows the block number, the hex data and the same bytes as text, where the four zero
  // bytes appear as dots.
  EXPECT_NE(lines[1].find("   5  " + kHello + "  Hello, card!...."), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Buses, DumpRestore, testing::Values("spi", "i2c", "chardev"),
                         [](const testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace

int main(int argc, char **argv) {
  // Takes GoogleTest's own flags out of argv first, so the loop below sees only what is left. An
  // argument that it does not know is ignored.
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // 6 is the length of "--sim=" and 7 that of "--card=", so what remains is the bare path.
    if (a.rfind("--sim=", 0) == 0) g_sim = a.substr(6);
    if (a.rfind("--card=", 0) == 0) g_card = a.substr(7);
    set_emulator_option(a);
  }
  // Listing the tests starts no command, so it works without the paths, which lets a build tool
  // collect the test names. For a real run a missing path ends here with one clear message, where
  // otherwise every test would fail.
  if (!GTEST_FLAG_GET(list_tests) && (g_sim.empty() || g_card.empty())) {
    std::fprintf(stderr, "card_test: needs --sim=PATH --card=PATH\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}

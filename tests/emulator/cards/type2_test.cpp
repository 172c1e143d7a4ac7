// NTAG213/215/216, MIFARE Ultralight EV1 and Ultralight through the emulated
// chip's registers: GET_VERSION, READ with roll-over, FAST_READ, WRITE and
// COMPATIBILITY_WRITE against the lock bytes, OTP and configuration pages,
// PWD_AUTH with AUTH0/PROT/AUTHLIM, READ_CNT, INCR_CNT, READ_SIG, and the
// 4-bit ACK/NAK as the FIFO holds them.
#include <cstring>
#include <string>
#include <vector>

#include "case_names.h"
#include "chip_reader.h"

namespace sim::test {
namespace {

// Checks Type 2 tags command by command, through a chip-level reader on one side and raw page
// memory on the other. Tag sets up a field with one tag, cmd returns the answer as the chip holds
// it, and data strips and verifies the CRC. Commands that are refused or not answered throw the
// tag out of its active state, so tests activate it again before going on. Activation keeps
// memory, while power_cycle also makes the tag take up its configuration anew. Most of the rules
// are laid out as tables of cases.
const Bytes kUid = {0x04, 0xAB, 0x87, 0xF2, 0xCA, 0x11, 0x90};
// Must spell the same UID as kUid: Tag::activate selects by kUid, whatever the settings say.
const std::string kUidSetting = "uid=04AB87F2CA1190";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One tag in the field and a host on the chip.
struct Tag {
  CardField field;
  ChipReader chip{field};
  explicit Tag(const std::string &cfg) {
    CardConfig c;
    std::string error;
    EXPECT_TRUE(parse_card_config(cfg, c, error)) << cfg << ": " << error;
    field.set_present(field.add(c), true, 0);
  }
  bool activate() { return chip.activate(kUid); }
  // Four bytes straight from memory, past password and protection; page 2Bh shows the password a
  // READ would hide.
  Bytes page(std::size_t p) const {
    return Bytes(field.memory(0).begin() + long(p * 4), field.memory(0).begin() + long(p * 4 + 4));
  }
  ChipReader::Rx cmd(const Bytes &b) { return chip.command(b); }
  // The data bytes of an answer that carries a correct CRC_A; empty otherwise.
  Bytes data(const Bytes &b) {
    const ChipReader::Rx rx = cmd(b);
    // Two CRC bytes and at least one data byte are needed, so a one-byte ACK or NAK gives an empty
    // result.
    if (!rx.answered || rx.error || rx.fifo.size() < 3) return {};
    const Bytes d(rx.fifo.begin(), rx.fifo.end() - 2);
    // The CRC is recomputed over the data, so a test that only looks at the size has still checked
    // the CRC.
    return with_crc(d) == rx.fifo ? d : Bytes{};
  }
  void power_cycle() {
    // The two low bits enable the antenna drivers. Clearing them drops the field and setting them
    // restores it; the tag loses its session state but keeps its memory, and has to be activated
    // again.
    chip.w(TxControlReg, 0x80);
    chip.w(TxControlReg, 0x83);
  }
};

// A 4-bit answer as the chip delivers it: one byte in the FIFO, RxLastBits 4.
bool is4(const ChipReader::Rx &rx, std::uint8_t code) {
  // Only the low nibble counts, as just four bits were received.
  return rx.answered && rx.fifo.size() == 1 && rx.last_bits == 4 && (rx.fifo[0] & 0x0F) == code;
}
bool acked(const ChipReader::Rx &rx) { return is4(rx, 0x0A); }
bool nak0(const ChipReader::Rx &rx) { return is4(rx, 0x00); }

// The native WRITE carries the page and its four bytes in one frame, unlike COMPATIBILITY_WRITE
// with its separate data frame.
Bytes write_cmd(std::uint8_t page, const Bytes &d) { return cat({{0xA2, page}, d}); }

// ---- What each kind is ----

struct KindCase {
  const char *name;
  friend void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }
  const char *kind;
  Bytes version;  // empty: GET_VERSION is not a command of the tag
  std::uint8_t last_page;
  Bytes page3, page4;
};

class Type2Kind : public ::testing::TestWithParam<KindCase> {};

TEST_P(Type2Kind, AnswersItsVersionSizeAndFactoryPages) {
  const KindCase &c = GetParam();
  Tag t(std::string(c.kind) + ":" + kUidSetting);
  ASSERT_TRUE(t.activate());
  const ChipReader::Rx v = t.cmd({0x60});
  if (c.version.empty()) {
    EXPECT_FALSE(v.answered) << "the original Ultralight does not know GET_VERSION";
    // The unknown command has put the tag out of its active state, so it is selected again for the
    // READs below.
    ASSERT_TRUE(t.activate());
  } else {
    ASSERT_TRUE(v.answered);
    EXPECT_EQ(v.fifo, with_crc(c.version));
  }
  const Bytes p = t.data({0x30, 0x00});
  ASSERT_EQ(p.size(), 16u);
  // A READ at page 0 returns pages 0 to 3. The fourth byte is the first BCC, which includes the
  // cascade tag: 88 ^ 04 ^ AB ^ 87 = A0h.
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 8),
            (Bytes{0x04, 0xAB, 0x87, 0x88 ^ 0x04 ^ 0xAB ^ 0x87, 0xF2, 0xCA, 0x11, 0x90}));
  // The second BCC covers the last four UID bytes: F2 ^ CA ^ 11 ^ 90 = B9h.
  EXPECT_EQ(p[8], 0xF2 ^ 0xCA ^ 0x11 ^ 0x90);
  EXPECT_EQ(Bytes(p.begin() + 12, p.end()), c.page3);
  const Bytes p4 = t.data({0x30, 0x04});
  ASSERT_EQ(p4.size(), 16u);
  EXPECT_EQ(Bytes(p4.begin(), p4.begin() + 4), c.page4);
  EXPECT_EQ(t.data({0x30, c.last_page}).size(), 16u) << "the last page reads";
  // Roll-over applies only to a READ that starts inside the memory; a start address beyond it is
  // refused.
  EXPECT_TRUE(nak0(t.cmd({0x30, std::uint8_t(c.last_page + 1)}))) << "the page after it does not";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Type2Kind,
    ::testing::Values(KindCase{"ntag213",
                               "ntag213",
                               {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x0F, 0x03},
                               0x2C,
                               {0xE1, 0x10, 0x12, 0x00},
                               {0x01, 0x03, 0xA0, 0x0C}},
                      KindCase{"ntag215",
                               "ntag215",
                               {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x11, 0x03},
                               0x86,
                               {0xE1, 0x10, 0x3E, 0x00},
                               {0x03, 0x00, 0xFE, 0x00}},
                      KindCase{"ntag216",
                               "ntag216",
                               {0x00, 0x04, 0x04, 0x02, 0x01, 0x00, 0x13, 0x03},
                               0xE6,
                               {0xE1, 0x10, 0x6D, 0x00},
                               {0x03, 0x00, 0xFE, 0x00}},
                      KindCase{"ultralight_ev1",
                               "ultralight-ev1",
                               {0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0B, 0x03},
                               0x13,
                               {0, 0, 0, 0},
                               {0, 0, 0, 0}},
                      KindCase{"ultralight_ev1_128",
                               "ultralight-ev1-128",
                               {0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0E, 0x03},
                               0x28,
                               {0, 0, 0, 0},
                               {0, 0, 0, 0}},
                      KindCase{"ultralight", "mifare-ultralight", {}, 0x0F, {0, 0, 0, 0}, {0, 0, 0, 0}}),
    ReadableName());

// ---- READ and FAST_READ ----

TEST(Type2Read, RollsOverAtTheEndAndHidesPasswordAndPack) {
  Tag t("ntag213:" + kUidSetting + ",password=11223344,pack=8081");
  ASSERT_TRUE(t.activate());
  // CFG0 ends in AUTH0 = FFh, which lies beyond the last page, so no page is protected in this
  // test.
  const Bytes cfg0 = {0x04, 0x00, 0x00, 0xFF}, cfg1 = {0, 0, 0, 0}, zero = {0, 0, 0, 0};
  // Pages 29h to 2Ch: both configuration pages, then PWD and PACK.
  EXPECT_EQ(t.data({0x30, 0x29}), cat({cfg0, cfg1, zero, zero})) << "PWD and PACK read as 00h";
  // Page 2Ch is the last, so the third and fourth page of the answer are 00h and 01h.
  EXPECT_EQ(t.data({0x30, 0x2B}), cat({zero, zero, t.page(0), t.page(1)})) << "2Bh, 2Ch, 00h, 01h";
  EXPECT_EQ(t.page(0x2B), (Bytes{0x11, 0x22, 0x33, 0x44})) << "the memory holds them";
}

struct FastReadCase {
  const char *name;
  friend void PrintTo(const FastReadCase &c, std::ostream *os) { *os << c.name; }
  std::uint8_t start, end;
  // Also selects the check: -1 expects a refusal, 64 an answer cut short, and other values a full
  // answer with CRC_A.
  int bytes;  // -1: NAK 0h
};

class Type2FastRead : public ::testing::TestWithParam<FastReadCase> {};

TEST_P(Type2FastRead, ReturnsTheRangeOrNak) {
  const FastReadCase &c = GetParam();
  Tag t("ntag213:" + kUidSetting + ",page.4=A1A2A3A4,page.7=B1B2B3B4");
  ASSERT_TRUE(t.activate());
  if (c.bytes < 0) {
    EXPECT_TRUE(nak0(t.cmd({0x3A, c.start, c.end})));
    return;
  }
  const ChipReader::Rx rx = t.cmd({0x3A, c.start, c.end});
  Bytes want;
  for (std::size_t p = c.start; p <= c.end; ++p) {
    // Pages 2Bh and 2Ch hold password and PACK, so their expected bytes are zeros and not the
    // memory's.
    const Bytes pg = p >= 0x2B ? Bytes(4, 0) : t.page(p);
    want.insert(want.end(), pg.begin(), pg.end());
  }
  // Fifteen pages make 62 bytes with CRC_A and still fit a 64-byte FIFO. Sixteen would need 66, so
  // the CRC is lost and plain data is compared.
  if (c.bytes == 64) {  // longer than the air link: its first 64 bytes, no CRC_A
    EXPECT_EQ(rx.fifo, Bytes(want.begin(), want.begin() + 64));
  } else {
    EXPECT_EQ(rx.fifo, with_crc(want));
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, Type2FastRead,
                         ::testing::Values(FastReadCase{"user_pages_4_to_7", 4, 7, 16},
                                           FastReadCase{"one_page", 7, 7, 4},
                                           FastReadCase{"config_pages_hide_password", 0x29, 0x2C, 16},
                                           FastReadCase{"fifteen_pages", 0, 14, 60},
                                           FastReadCase{"sixteen_pages_cut_to_the_fifo", 0, 15, 64},
                                           FastReadCase{"start_after_end", 7, 4, -1},
                                           FastReadCase{"end_beyond_memory", 0x2A, 0x2D, -1}),
                         ReadableName());

// ---- WRITE and the lock bytes ----

struct WriteCase {
  const char *name;
  friend void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }
  std::string settings;  // after the kind and the UID
  std::uint8_t page;
  Bytes data;
  bool ack;
  // Usually the page written. For an address beyond the memory it is page 4, to show that the
  // write did not land elsewhere.
  std::uint8_t check_page;  // the page to look at afterwards
  Bytes expect;             // its content
};

class Type2Write : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Type2Write, AcksOrNaksAsTheLocksSay) {
  const WriteCase &c = GetParam();
  // The comma is added only when settings follow, so the string never ends in an empty setting.
  Tag t("ntag213:" + kUidSetting + (c.settings.empty() ? "" : "," + c.settings));
  ASSERT_TRUE(t.activate());
  const ChipReader::Rx rx = t.cmd(write_cmd(c.page, c.data));
  EXPECT_EQ(acked(rx), c.ack);
  // Checked as well as the ACK, so that silence or another NAK code fails in both kinds of case.
  EXPECT_EQ(nak0(rx), !c.ack) << "a refused write answers NAK 0h";
  EXPECT_EQ(t.page(c.check_page), c.expect);
  if (!c.ack) {
    EXPECT_FALSE(t.cmd({0x30, 0x04}).answered) << "after a NAK the tag is IDLE";
  }
}

const Bytes kData = {0xDE, 0xAD, 0xBE, 0xEF};

// Lock bytes, dynamic lock bytes and the CC only gain bits: 01h in memory and 10h written give
// 11h, and CC byte 12h with 01h gives 13h. Block bits freeze lock bits: with 04h set in the first
// static lock byte, writing FFh to the second sets only 03h; with the dynamic block bit set,
// writing 0Fh gives 0Ch, as the two lowest bits stay clear. Bytes that cannot be written keep
// their content while the write is still acknowledged, as bytes 0 and 1 of page 2 show.
INSTANTIATE_TEST_SUITE_P(
    Pages, Type2Write,
    ::testing::Values(
        WriteCase{"user_page", "", 0x10, kData, true, 0x10, kData},
        WriteCase{"last_user_page", "", 0x27, kData, true, 0x27, kData},
        WriteCase{"uid_page_0", "", 0x00, kData, false, 0x00, {0x04, 0xAB, 0x87, 0x88 ^ 0x04 ^ 0xAB ^ 0x87}},
        WriteCase{"uid_page_1", "", 0x01, kData, false, 0x01, {0xF2, 0xCA, 0x11, 0x90}},
        WriteCase{"beyond_the_memory", "", 0x2D, kData, false, 0x04, {0x01, 0x03, 0xA0, 0x0C}},
        // (page.2 sets bytes 0-1 to 00h too; the write leaves them so.)
        WriteCase{"lock_bytes_are_ored_and_bytes_0_1_kept",
                  "page.2=00000100",
                  0x02,
                  {0xAA, 0xBB, 0x10, 0x02},
                  true,
                  0x02,
                  {0x00, 0x00, 0x11, 0x02}},
        WriteCase{"static_lock_L4_locks_page_4", "page.2=00001000", 0x04, kData, false, 0x04, {0x01, 0x03, 0xA0, 0x0C}},
        WriteCase{"static_lock_L15_locks_page_15", "page.2=00000080", 0x0F, kData, false, 0x0F, {0, 0, 0, 0}},
        WriteCase{"static_lock_L5_leaves_page_4", "page.2=00002000", 0x04, kData, true, 0x04, kData},
        WriteCase{"block_bit_BL15_10_freezes_L10_L15",
                  "page.2=00000400",
                  0x02,
                  {0, 0, 0x00, 0xFF},
                  true,
                  0x02,
                  {0x00, 0x00, 0x04, 0x03}},
        WriteCase{"factory_page_2_keeps_bcc_and_internal_byte",
                  "",
                  0x02,
                  {0xAA, 0xBB, 0x00, 0x01},
                  true,
                  0x02,
                  {0xF2 ^ 0xCA ^ 0x11 ^ 0x90, 0x48, 0x00, 0x01}},
        WriteCase{
            "cc_is_one_time_programmable", "", 0x03, {0x00, 0x00, 0x01, 0x0F}, true, 0x03, {0xE1, 0x10, 0x13, 0x0F}},
        WriteCase{"cc_locked_by_L_CC", "page.2=00000800", 0x03, {0, 0, 0, 0x0F}, false, 0x03, {0xE1, 0x10, 0x12, 0x00}},
        WriteCase{"dynamic_lock_bit_0_locks_page_10h", "page.40=01000000", 0x10, kData, false, 0x10, {0, 0, 0, 0}},
        WriteCase{"dynamic_lock_bit_0_locks_page_11h", "page.40=01000000", 0x11, kData, false, 0x11, {0, 0, 0, 0}},
        WriteCase{"dynamic_lock_bit_0_leaves_page_12h", "page.40=01000000", 0x12, kData, true, 0x12, kData},
        WriteCase{"dynamic_lock_bit_11_locks_page_27h", "page.40=00080000", 0x27, kData, false, 0x27, {0, 0, 0, 0}},
        WriteCase{"dynamic_lock_bytes_ored_rfui_kept",
                  "page.40=01000000",
                  0x28,
                  {0x02, 0x01, 0x00, 0xFF},
                  true,
                  0x28,
                  {0x03, 0x01, 0x00, 0x00}},
        WriteCase{"dynamic_block_bit_freezes_its_lock_bits",
                  "page.40=00000100",
                  0x28,
                  {0x0F, 0x00, 0x00, 0x00},
                  true,
                  0x28,
                  {0x0C, 0x00, 0x01, 0x00}},
        WriteCase{
            "cfglck_locks_cfg0", "access=40", 0x29, {0x04, 0x00, 0x00, 0x10}, false, 0x29, {0x04, 0x00, 0x00, 0xFF}},
        WriteCase{"cfglck_leaves_the_password_writable", "access=40", 0x2B, kData, true, 0x2B, kData},
        WriteCase{"auth0_protects_writes", "auth0=10", 0x10, kData, false, 0x10, {0, 0, 0, 0}},
        WriteCase{"below_auth0_stays_writable", "auth0=10", 0x0F, kData, true, 0x0F, kData}),
    ReadableName());

TEST(Type2Write, CfgLckTakesEffectAtTheNextPowerUp) {
  Tag t("ntag213:" + kUidSetting);
  ASSERT_TRUE(t.activate());
  // 40h in the first byte of page 2Ah sets CFGLCK. The tag works with the value taken at power-up,
  // so page 29h accepts one more write.
  ASSERT_TRUE(acked(t.cmd(write_cmd(0x2A, {0x40, 0, 0, 0}))));
  EXPECT_TRUE(acked(t.cmd(write_cmd(0x29, {0x04, 0, 0, 0xFE})))) << "still writable until power-up";
  t.power_cycle();
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(nak0(t.cmd(write_cmd(0x29, {0x04, 0, 0, 0xFF}))));
  // FEh is from the write before the power cycle; the later FFh left no trace.
  EXPECT_EQ(t.page(0x29), (Bytes{0x04, 0, 0, 0xFE}));
}

TEST(Type2Write, CompatibilityWriteTakesFourOfSixteenBytes) {
  // 10h in the first static lock byte locks page 4, used for the refusal further down.
  Tag t("ntag215:" + kUidSetting + ",page.2=00001000");
  ASSERT_TRUE(t.activate());
  // First frame: command and page only. The ACK invites a second frame with 16 data bytes.
  ASSERT_TRUE(acked(t.cmd({0xA0, 0x20})));
  Bytes sixteen(16);
  for (std::size_t i = 0; i < 16; ++i) sixteen[i] = std::uint8_t(0x30 + i);
  EXPECT_TRUE(acked(t.cmd(sixteen)));
  EXPECT_EQ(t.page(0x20), (Bytes{0x30, 0x31, 0x32, 0x33}));
  EXPECT_EQ(t.page(0x21), Bytes(4, 0)) << "bytes 4-15 are not written";
  // A locked page: the address is acknowledged, the data refused.
  ASSERT_TRUE(acked(t.cmd({0xA0, 0x04})));
  EXPECT_TRUE(nak0(t.cmd(sixteen)));
  EXPECT_EQ(t.page(0x04), (Bytes{0x03, 0x00, 0xFE, 0x00}));
  ASSERT_TRUE(t.activate());
  // An address outside the memory is refused at the first step, whereas the locked page was
  // refused only at the second. The NTAG215 ends at 86h.
  EXPECT_TRUE(nak0(t.cmd({0xA0, 0x87}))) << "beyond the memory";
}

TEST(Type2Write, NtagDynamicLockBitsLockSixteenPages) {
  Tag t("ntag215:" + kUidSetting + ",page.130=02000000");  // 82h: bit 1 = pages 20h-2Fh
  ASSERT_TRUE(t.activate());
  // Tests both edges of the range: 1Fh and 30h are just outside, 20h and 2Fh the first and last
  // locked page. On the NTAG213 each such bit covers only two pages, so bit 11 there means 26h and
  // 27h.
  EXPECT_TRUE(acked(t.cmd(write_cmd(0x1F, kData))));
  EXPECT_TRUE(nak0(t.cmd(write_cmd(0x20, kData))));
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(nak0(t.cmd(write_cmd(0x2F, kData))));
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(acked(t.cmd(write_cmd(0x30, kData))));
}

TEST(Type2Write, CrcErrorAnswersNak1) {
  Tag t("ntag213:" + kUidSetting);
  ASSERT_TRUE(t.activate());
  Bytes f = with_crc(write_cmd(0x10, kData));
  f.back() ^= 0x01;
  // The frame goes out through transceive with its own bit count, because its CRC is already in
  // place and deliberately wrong.
  EXPECT_TRUE(is4(t.chip.transceive(f, f.size() * 8), 0x01));
  EXPECT_EQ(t.page(0x10), Bytes(4, 0));
}

TEST(Type2Write, OriginalUltralightWritesAndLocksButHasNoPassword) {
  Tag t("mifare-ultralight:" + kUidSetting + ",page.2=00000001");  // lock byte 1 bit 0: L8
  ASSERT_TRUE(t.activate());
  // Page 7 belongs to the first lock byte, which is clear, so it stays writable right beside the
  // locked page 8.
  EXPECT_TRUE(acked(t.cmd(write_cmd(0x07, kData))));
  EXPECT_EQ(t.page(0x07), kData);
  EXPECT_TRUE(nak0(t.cmd(write_cmd(0x08, kData))));
  ASSERT_TRUE(t.activate());
  EXPECT_FALSE(t.cmd({0x1B, 0xFF, 0xFF, 0xFF, 0xFF}).answered) << "PWD_AUTH is not an Ultralight command";
}

// ---- The password ----

const std::string kProtected = "ntag215:" + kUidSetting + ",password=11223344,pack=8081,auth0=10";
// Matches password=11223344 in the settings of these tests; the settings and this frame must
// change together.
const Bytes kPwd = {0x1B, 0x11, 0x22, 0x33, 0x44};
// Differs in the last byte only, so a comparison that stopped early would let it through.
const Bytes kWrongPwd = {0x1B, 0x11, 0x22, 0x33, 0x45};

TEST(Type2Password, ReadAndWriteProtectionLife) {
  Tag t(kProtected + ",access=80");  // PROT: reads protected too
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(nak0(t.cmd({0x30, 0x10}))) << "protected page, no PWD_AUTH";
  ASSERT_TRUE(t.activate());
  // Taken from memory and not over the air, so the expected bytes do not depend on the protection
  // being tested.
  const Bytes p0 = t.page(0), p1 = t.page(1), p0E = t.page(0x0E), p0F = t.page(0x0F);
  // Without PWD_AUTH the readable area ends before AUTH0 = 10h, so the answer holds pages 0Eh,
  // 0Fh, 00h and 01h.
  EXPECT_EQ(t.data({0x30, 0x0E}), cat({p0E, p0F, p0, p1})) << "a READ rolls over at AUTH0";
  // FAST_READ does not roll over: a range touching a protected page is refused as a whole.
  EXPECT_TRUE(nak0(t.cmd({0x3A, 0x0E, 0x10})));
  ASSERT_TRUE(t.activate());
  EXPECT_FALSE(t.cmd(kWrongPwd).answered) << "a wrong password is not answered";
  EXPECT_FALSE(t.cmd({0x30, 0x04}).answered) << "and the tag fell back to IDLE";
  ASSERT_TRUE(t.activate());
  EXPECT_EQ(t.data(kPwd), (Bytes{0x80, 0x81})) << "PACK";
  EXPECT_EQ(t.data({0x30, 0x10}).size(), 16u);
  EXPECT_TRUE(acked(t.cmd(write_cmd(0x10, kData))));
  // Pages 85h and 86h come back as zeros even when authenticated, then the READ rolls over to
  // pages 0 and 1.
  EXPECT_EQ(t.data({0x30, 0x85}), cat({Bytes(8, 0), p0, p1})) << "PWD and PACK stay unreadable";
  t.chip.hlta();
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(nak0(t.cmd({0x30, 0x10}))) << "HLTA left the AUTHENTICATED state";
  // Unprotect: AUTH0 back to FFh after PWD_AUTH, then pages read without it.
  ASSERT_TRUE(t.activate());
  ASSERT_EQ(t.data(kPwd), (Bytes{0x80, 0x81}));
  // Page 83h is CFG0 of the NTAG215, with AUTH0 as its last byte. It lies above the old AUTH0, so
  // this write needs the PWD_AUTH before it.
  ASSERT_TRUE(acked(t.cmd(write_cmd(0x83, {0x04, 0x00, 0x00, 0xFF}))));
  // Also drops the authenticated state, so the READ below succeeds only because of the new AUTH0.
  t.power_cycle();
  ASSERT_TRUE(t.activate());
  EXPECT_EQ(t.data({0x30, 0x10}), cat({kData, Bytes(12, 0)}));
}

TEST(Type2Password, WriteOnlyProtectionLeavesReads) {
  Tag t(kProtected);  // PROT = 0
  ASSERT_TRUE(t.activate());
  EXPECT_EQ(t.data({0x30, 0x10}).size(), 16u);
  EXPECT_TRUE(nak0(t.cmd(write_cmd(0x10, kData))));
  ASSERT_TRUE(t.activate());
  // Page 85h is above AUTH0 = 10h and follows the same rule as user pages, so the password cannot
  // be replaced without knowing it.
  EXPECT_TRUE(nak0(t.cmd(write_cmd(0x85, kData)))) << "the password page itself is protected";
  ASSERT_TRUE(t.activate());
  ASSERT_EQ(t.data(kPwd).size(), 2u);
  EXPECT_TRUE(acked(t.cmd(write_cmd(0x85, kData)))) << "a new password after PWD_AUTH";
  EXPECT_EQ(t.page(0x85), kData);
}

struct AuthLimCase {
  const char *name;
  friend void PrintTo(const AuthLimCase &c, std::ostream *os) { *os << c.name; }
  const char *kind;
  const char *access;
  // Not always the number in access: on the NTAG kinds 1 allows 2 failures and 2 allows 4, while
  // on the Ultralight EV1 3 means 3.
  int limit;  // failed attempts before the password stops working
};

class Type2AuthLim : public ::testing::TestWithParam<AuthLimCase> {};

TEST_P(Type2AuthLim, FailedAttemptsLockThePasswordForGood) {
  const AuthLimCase &c = GetParam();
  const std::string cfg = std::string(c.kind) + ":" + kUidSetting + ",password=11223344,auth0=10,access=" + c.access;
  {  // A good attempt before the limit starts the count again.
    Tag t(cfg);
    // One failure short of the limit, so the right password still works and must set the count
    // back to 0.
    for (int i = 0; i < c.limit - 1; ++i) {
      ASSERT_TRUE(t.activate());
      EXPECT_FALSE(t.cmd(kWrongPwd).answered);
    }
    ASSERT_TRUE(t.activate());
    EXPECT_EQ(t.data(kPwd).size(), 2u);
    EXPECT_EQ(t.field.snapshot(0).auth_failures, 0u);
  }
  Tag t(cfg);
  for (int i = 0; i < c.limit; ++i) {
    // A wrong password drops the tag to IDLE, so every attempt starts with a new activation.
    ASSERT_TRUE(t.activate());
    EXPECT_FALSE(t.cmd(kWrongPwd).answered) << "attempt " << i + 1;
  }
  EXPECT_EQ(t.field.snapshot(0).auth_failures, std::uint32_t(c.limit)) << "kept across power cycles";
  t.power_cycle();
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(is4(t.cmd(kPwd), 0x04)) << "even the right password: NAK 4h";
  ASSERT_TRUE(t.activate());
  // With the password dead, pages from AUTH0 = 10h on can no longer be written.
  EXPECT_TRUE(nak0(t.cmd(write_cmd(0x10, kData))));
}

INSTANTIATE_TEST_SUITE_P(Limits, Type2AuthLim,
                         ::testing::Values(AuthLimCase{"ntag_authlim_1_is_2", "ntag213", "01", 2},
                                           AuthLimCase{"ntag_authlim_2_is_4", "ntag216", "02", 4},
                                           AuthLimCase{"ev1_authlim_3_is_3", "ultralight-ev1", "03", 3}),
                         ReadableName());

TEST(Type2Password, AuthLimZeroNeverCounts) {
  // These settings name no access byte, so AUTHLIM is 0: ten failures leave the count at 0 and the
  // password usable.
  Tag t(kProtected);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(t.activate());
    EXPECT_FALSE(t.cmd(kWrongPwd).answered);
  }
  EXPECT_EQ(t.field.snapshot(0).auth_failures, 0u);
  ASSERT_TRUE(t.activate());
  EXPECT_EQ(t.data(kPwd), (Bytes{0x80, 0x81}));
}

TEST(Type2Password, UltralightEv1ProtectsFromAuth0) {
  Tag t("ultralight-ev1:" + kUidSetting + ",password=11223344,pack=0102,auth0=08,access=80");
  ASSERT_TRUE(t.activate());
  // Access 80h protects reads too, and page 08h is the first one covered by AUTH0.
  EXPECT_TRUE(nak0(t.cmd({0x30, 0x08})));
  ASSERT_TRUE(t.activate());
  EXPECT_EQ(t.data(kPwd), (Bytes{0x01, 0x02}));
  EXPECT_TRUE(acked(t.cmd(write_cmd(0x08, kData))));
}

// ---- Counters and signature ----

TEST(Type2Counter, NfcCounterCountsTheFirstReadOfEachPowerUp) {
  // Access 10h enables the counter; 5 is only its starting value.
  Tag t("ntag213:" + kUidSetting + ",counter=5,access=10");
  ASSERT_TRUE(t.activate());
  // Counters are three bytes, low byte first. Asking for the value does not itself count.
  EXPECT_EQ(t.data({0x39, 0x02}), (Bytes{5, 0, 0})) << "no READ yet";
  EXPECT_EQ(t.data({0x30, 0x04}).size(), 16u);
  EXPECT_EQ(t.data({0x30, 0x04}).size(), 16u);
  // Two READs in one power-up count once: 5 becomes 6.
  EXPECT_EQ(t.data({0x39, 0x02}), (Bytes{6, 0, 0}));
  t.power_cycle();
  ASSERT_TRUE(t.activate());
  // FAST_READ counts as the first read too, so after the power cycle 6 becomes 7.
  EXPECT_EQ(t.data({0x3A, 0x04, 0x05}).size(), 8u);
  EXPECT_EQ(t.data({0x39, 0x02}), (Bytes{7, 0, 0}));
  EXPECT_EQ(t.field.snapshot(0).counters[2], 7u);
  EXPECT_TRUE(nak0(t.cmd({0x39, 0x00}))) << "NTAG has counter 02h only";
}

TEST(Type2Counter, CounterOffOrPasswordProtected) {
  {
    Tag t("ntag213:" + kUidSetting + ",counter=5");  // NFC_CNT_EN = 0
    ASSERT_TRUE(t.activate());
    t.data({0x30, 0x04});
    EXPECT_EQ(t.data({0x39, 0x02}), (Bytes{5, 0, 0}));
  }
  // Access 18h is 10h, counter enabled, plus 08h, counter readable only after PWD_AUTH.
  Tag t("ntag213:" + kUidSetting + ",counter=258,access=18,password=11223344");
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(nak0(t.cmd({0x39, 0x02}))) << "NFC_CNT_PWD_PROT without PWD_AUTH";
  ASSERT_TRUE(t.activate());
  ASSERT_EQ(t.data(kPwd).size(), 2u);
  // 258 is 000102h, sent as 02 01 00; a value above 255 shows the byte order.
  EXPECT_EQ(t.data({0x39, 0x02}), (Bytes{0x02, 0x01, 0x00}));
}

TEST(Type2Counter, UltralightEv1HasThreeCountersAndIncrCnt) {
  Tag t("ultralight-ev1:" + kUidSetting + ",counter.1=7,counter.2=16777214");
  ASSERT_TRUE(t.activate());
  EXPECT_EQ(t.data({0x39, 0x00}), (Bytes{0, 0, 0}));
  EXPECT_EQ(t.data({0x39, 0x01}), (Bytes{7, 0, 0}));
  // The increment is sent low byte first, and 03 01 00 is 259: 7 + 259 = 266 = 010Ah, read back as
  // 0A 01 00.
  EXPECT_TRUE(acked(t.cmd({0xA5, 0x01, 0x03, 0x01, 0x00, 0x00})));
  EXPECT_EQ(t.data({0x39, 0x01}), (Bytes{10, 1, 0}));
  // 16777214 is FFFFFEh, so one step reaches the maximum and the next is refused; the counter
  // stays at FFFFFFh without wrapping.
  EXPECT_TRUE(acked(t.cmd({0xA5, 0x02, 0x01, 0x00, 0x00, 0x00})));
  EXPECT_TRUE(nak0(t.cmd({0xA5, 0x02, 0x01, 0x00, 0x00, 0x00}))) << "beyond FFFFFFh";
  ASSERT_TRUE(t.activate());
  EXPECT_TRUE(nak0(t.cmd({0x39, 0x03})));
  EXPECT_EQ(t.field.snapshot(0).counters[2], 0xFFFFFFu);
}

TEST(Type2Signature, ReadSigAnswersTheSettingOrZeros) {
  const std::string sig = "67B1750BCCEB1174F9A33BF20E0226551A6366939B31F949848C3C087350FA90";
  std::vector<std::uint8_t> want;
  // Two digits make one byte, so the 64 digits give the 32 bytes expected.
  for (std::size_t i = 0; i < sig.size(); i += 2)
    want.push_back(std::uint8_t(std::stoul(sig.substr(i, 2), nullptr, 16)));
  Tag t("ntag215:" + kUidSetting + ",signature=" + sig);
  ASSERT_TRUE(t.activate());
  EXPECT_EQ(t.data({0x3C, 0x00}), want);
  // The command's address byte must be 00h; another value is refused.
  EXPECT_TRUE(nak0(t.cmd({0x3C, 0x01})));
  Tag plain("ultralight-ev1:" + kUidSetting);
  ASSERT_TRUE(plain.activate());
  EXPECT_EQ(plain.data({0x3C, 0x00}), Bytes(32, 0));
}

TEST(Type2Signature, MalformedSettingsAreRefused) {
  const struct {
    const char *cfg, *message;
  } cases[] = {
      {"ntag215:signature=00", "signature '00' must be 32 bytes of hexadecimal"},
      {"ntag215:password=1122", "password '1122' must be 4 bytes of hexadecimal"},
      {"ntag215:counter=16777216", "counter '16777216' must be a number 0-16777215"},
      {"ultralight-ev1:counter.3=1", "'counter.3': the counters are counter.0, counter.1 and counter.2"},
      {"mifare-ultralight:password=11223344", "'password' is not a setting of a mifare-ultralight card"},
      {"ntag213:counter.1=1", "'counter.1' is not a setting of a ntag213 card"},
      {"ntag213:uid=11223344", "uid '11223344': a ntag213 card has a 7-byte UID"},
      {"1k:magic=gen2", "magic 'gen2': the one magic card emulated is magic=gen1a"},
  };
  // The messages are compared in full, since they are what tells a user which setting is wrong;
  // rewording one in the parser means changing it here too.
  for (const auto &c : cases) {
    CardConfig cfg;
    std::string error;
    EXPECT_FALSE(parse_card_config(c.cfg, cfg, error)) << c.cfg;
    EXPECT_EQ(error, c.message) << c.cfg;
  }
}

}  // namespace
}  // namespace sim::test

// Every card in the field resolved through the emulated chip, as a reader
// that knows cascade levels 1-3 does it: WUPA, bit-oriented anticollision
// with CollReg's collision position, SELECT of each level, HLTA, and a walk
// of the collision tree (one branch per collided bit, resumed after a new
// WUPA with the prefix known so far).
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "chip_reader.h"

namespace sim::test {
namespace {

using namespace rc;

bool bit(const Bytes &b, std::size_t i) { return (b[i / 8] >> (i % 8)) & 1; }
void put(Bytes &b, std::size_t i, bool v) {
  if (b.size() <= i / 8) b.resize(i / 8 + 1, 0);
  if (v) b[i / 8] = std::uint8_t(b[i / 8] | 1u << (i % 8));
}

struct Found {
  Bytes uid;
  std::uint8_t sak;
  std::vector<std::uint8_t> level_saks;  // SAK of every level
};

// A branch of the walk: the full cascade strings of the levels done, and the
// bits known of the current level's string.
struct Branch {
  std::vector<Bytes> levels;
  Bytes known;
  std::size_t known_bits = 0;
};

std::vector<Found> resolve_all(ChipReader &reader, std::string &problem) {
  std::vector<Found> found;
  std::vector<Branch> todo = {Branch{}};
  reader.w(CollReg, 0x00);  // ValuesAfterColl = 0: bits after a collision read 0
  for (int rounds = 0; !todo.empty() && rounds < 64; ++rounds) {
    Branch b = todo.back();
    todo.pop_back();
    if (!reader.wupa().answered) continue;
    std::vector<std::uint8_t> saks;
    bool ok = true;
    for (std::size_t l = 0; l < b.levels.size() && ok; ++l) {
      const int sak = reader.select(int(l) + 1, b.levels[l]);
      ok = sak >= 0 && (sak & 0x04);
      if (ok) saks.push_back(std::uint8_t(sak));
    }
    if (!ok) {
      problem = "a level selected before did not answer again";
      return found;
    }
    for (;;) {
      const int level = int(b.levels.size()) + 1;
      const std::size_t k = b.known_bits;
      Bytes frame = {sel(level), std::uint8_t((2 + k / 8) << 4 | (k % 8))};
      for (std::size_t i = 0; i < k; ++i) put(frame, 16 + i, bit(b.known, i));
      const ChipReader::Rx rx = reader.transceive(frame, 16 + k, std::uint8_t(k % 8));
      if (!rx.answered) break;  // nothing left in this branch
      // The answer is stored from byte k/8 of the cascade string on.
      std::size_t clean = 40;  // cascade-string bits known once this answer is in
      if (rx.error & CollErr) {
        if (rx.coll & CollPosNotValid) {
          problem = "collision without a valid position";
          return found;
        }
        const std::size_t pos = (rx.coll & CollPosMask) ? (rx.coll & CollPosMask) : 32;
        clean = (k / 8) * 8 + pos - 1;
      } else if (rx.error) {
        problem = "receive error " + std::to_string(rx.error);
        return found;
      }
      for (std::size_t i = k; i < clean; ++i) put(b.known, i, bit(rx.fifo, i - (k / 8) * 8));
      if (clean < 40) {
        Branch one = b;
        put(one.known, clean, true);
        one.known_bits = clean + 1;
        todo.push_back(one);
        b.known.resize(clean / 8 + 1);
        b.known[clean / 8] = std::uint8_t(b.known[clean / 8] & ((1u << (clean % 8)) - 1));  // bit `clean` = 0
        b.known_bits = clean + 1;
        continue;
      }
      b.known.resize(5);
      if ((b.known[0] ^ b.known[1] ^ b.known[2] ^ b.known[3]) != b.known[4]) {
        problem = "BCC does not match";
        return found;
      }
      const int sak = reader.select(level, b.known);
      if (sak < 0) {
        problem = "SELECT got no clean SAK";
        return found;
      }
      saks.push_back(std::uint8_t(sak));
      if (sak & 0x04) {
        if (b.known[0] != 0x88 || level == 3) {
          problem = "cascade bit without a cascade tag";
          return found;
        }
        b.levels.push_back(b.known);
        b.known.clear();
        b.known_bits = 0;
        continue;
      }
      Found f;
      for (const Bytes &cl : b.levels) f.uid.insert(f.uid.end(), cl.begin() + 1, cl.begin() + 4);
      f.uid.insert(f.uid.end(), b.known.begin(), b.known.begin() + 4);
      f.sak = std::uint8_t(sak);
      f.level_saks = saks;
      found.push_back(f);
      reader.hlta();
      break;
    }
  }
  return found;
}

struct FieldCase {
  const char *what;
  std::vector<std::string> cards;
  std::map<Bytes, std::uint8_t> expected;  // UID -> final SAK
};

const Bytes kU4a = {0x11, 0x22, 0x33, 0x44};
const Bytes kU7a = {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const Bytes kU10 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

const FieldCase kFields[] = {
    {"one 4-byte card", {"1k:uid=11223344"}, {{kU4a, 0x08}}},
    {"one 7-byte card", {"1k:uid=04112233445566"}, {{kU7a, 0x08}}},
    {"one 10-byte card", {"4k:uid=0102030405060708090A"}, {{kU10, 0x18}}},
    {"two 4-byte cards, first difference at bit 2",
     {"1k:uid=11223344", "1k:uid=15223340"},
     {{kU4a, 0x08}, {{0x15, 0x22, 0x33, 0x40}, 0x08}}},
    {"two 4-byte cards differing only in bit 31 (CollPos reads 00h)",
     {"1k:uid=11223344", "4k:uid=112233C4"},
     {{kU4a, 0x08}, {{0x11, 0x22, 0x33, 0xC4}, 0x18}}},
    {"a 4-byte and a 7-byte card collide in the cascade tag",
     {"1k:uid=11223344", "mini:uid=04112233445566"},
     {{kU4a, 0x08}, {kU7a, 0x09}}},
    {"two 7-byte cards alike in level 1, different in level 2",
     {"1k:uid=04112233445566", "1k:uid=041122334455E6"},
     {{kU7a, 0x08}, {{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0xE6}, 0x08}}},
    {"two 10-byte cards alike in levels 1 and 2",
     {"4k:uid=0102030405060708090A", "1k:uid=0102030405060708098A"},
     {{kU10, 0x18}, {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x8A}, 0x08}}},
    {"an Ultralight and a 7-byte MIFARE Classic card",
     {"mifare-ultralight:uid=04A1B2C3D4E5F6", "1k:uid=04112233445566"},
     {{{0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}, 0x00}, {kU7a, 0x08}}},
    {"four cards of every UID size",
     {"1k:uid=11223344", "4k:uid=A1B2C3D4", "1k:uid=04112233445566", "1k:uid=0102030405060708090A"},
     {{kU4a, 0x08}, {{0xA1, 0xB2, 0xC3, 0xD4}, 0x18}, {kU7a, 0x08}, {kU10, 0x08}}},
};

TEST(Anticollision, ChipResolvesEveryCardThroughAllCascadeLevels) {
  for (const FieldCase &c : kFields) {
    SCOPED_TRACE(c.what);
    CardField field;
    for (const std::string &cfg : c.cards) {
      CardConfig card;
      std::string error;
      ASSERT_TRUE(parse_card_config(cfg, card, error)) << error;
      field.set_present(field.add(card), true, 0);
    }
    ChipReader reader(field);
    std::string problem;
    const std::vector<Found> found = resolve_all(reader, problem);
    EXPECT_EQ(problem, "");
    std::map<Bytes, std::uint8_t> got;
    for (const Found &f : found) {
      EXPECT_TRUE(got.emplace(f.uid, f.sak).second) << "found twice";
      const std::size_t levels = f.uid.size() == 10 ? 3 : f.uid.size() == 7 ? 2 : 1;
      ASSERT_EQ(f.level_saks.size(), levels);
      for (std::size_t l = 0; l + 1 < levels; ++l) EXPECT_EQ(f.level_saks[l], 0x04) << "level " << l + 1;
    }
    EXPECT_EQ(got, c.expected);
    // Every card was halted once: a new walk finds them all again.
    std::string again;
    EXPECT_EQ(resolve_all(reader, again).size(), c.expected.size());
  }
}

}  // namespace
}  // namespace sim::test

/*
 * Computes where the blocks of a MIFARE Classic lie, what a new card holds and which key may do
 * what; it keeps no state beyond constant tables. A block number goes through sector_of and
 * access_group to one of four groups, decode_access turns trailer bytes 6-8 into one condition per
 * group, and data_allowed or trailer_rights looks that condition up for the key in use. Value
 * blocks are checked, read and built apart from this path. Block and sector numbers are not
 * checked against the card's size, so callers must keep them in range.
 */
#include "classic.h"

#include <cstring>

namespace sim::classic {

namespace {

constexpr std::size_t kSmallSectors = 32;  // 4K: sectors 0-31 have 4 blocks
constexpr std::size_t kSmallSectorBlocks = 4;
constexpr std::size_t kLargeSectorBlocks = 16;
constexpr std::size_t kFirstLargeBlock = kSmallSectors * kSmallSectorBlocks;  // 128

// Transport trailer: keys FF*6, access bytes FF 07 80, user byte 69.
constexpr std::uint8_t kTransportTrailer[kBlockSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07,
                                                        0x80, 0x69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Manufacturer data after UID, BCC, SAK and ATQA in block 0; the content is
// the manufacturer's and nothing reads meaning into it.
constexpr std::uint8_t kManufacturerData[8] = {0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69};

// Sets of keys as bit masks: AB is A | B, and NEVER has no bit, so has() is false for either key.
constexpr std::uint8_t A = 1, B = 2, AB = 3, NEVER = 0;

// Data blocks (MF1S50 Table 8), indexed by C1C2C3: read, write, increment,
// decrement/transfer/restore.
constexpr std::uint8_t kDataTable[8][4] = {
    /*000*/ {AB, AB, AB, AB},
    /*001*/ {AB, NEVER, NEVER, AB},
    /*010*/ {AB, NEVER, NEVER, NEVER},
    /*011*/ {B, B, NEVER, NEVER},
    /*100*/ {AB, B, NEVER, NEVER},
    /*101*/ {B, NEVER, NEVER, NEVER},
    /*110*/ {AB, B, B, AB},
    /*111*/ {NEVER, NEVER, NEVER, NEVER},
};

// Sector trailer (MF1S50 Table 7), indexed by C1C2C3: key A write, access bits
// read, access bits write, key B read, key B write.  Key A never reads.
constexpr std::uint8_t kTrailerTable[8][5] = {
    /*000*/ {A, A, NEVER, A, A},
    /*001*/ {A, A, A, A, A},
    /*010*/ {NEVER, A, NEVER, A, NEVER},
    /*011*/ {B, AB, B, NEVER, B},
    /*100*/ {B, AB, NEVER, NEVER, B},
    /*101*/ {NEVER, AB, B, NEVER, NEVER},
    /*110*/ {NEVER, AB, NEVER, NEVER, NEVER},
    /*111*/ {NEVER, AB, NEVER, NEVER, NEVER},
};

bool has(std::uint8_t who, Key key) { return who & (key == Key::A ? A : B); }

}  // namespace

std::size_t memory_bytes(CardType type) {
  switch (type) {
    case CardType::MifareMini: return kMiniBytes;
    case CardType::Mifare1K: return k1KBytes;
    case CardType::Mifare4K: return k4KBytes;
    default: return 0;  // not a MIFARE Classic
  }
}

// A kind that is not a MIFARE Classic has 0 bytes, hence 0 blocks and 0 sectors.
std::size_t block_count(CardType type) { return memory_bytes(type) / kBlockSize; }

std::size_t sector_count(CardType type) {
  // Dividing works only where every sector has 4 blocks: 20 / 4 = 5 and 64 / 4 = 16. The 4K mixes
  // two sizes, and 256 / 4 would give 64, so its 40 is fixed.
  return type == CardType::Mifare4K ? 40 : block_count(type) / kSmallSectorBlocks;
}

std::size_t sector_of(std::size_t block) {
  if (block < kFirstLargeBlock) return block / kSmallSectorBlocks;
  // Block 128 gives sector 32, and block 255 gives 32 + 127 / 16 = 39.
  return kSmallSectors + (block - kFirstLargeBlock) / kLargeSectorBlocks;
}

std::size_t first_block(std::size_t sector) {
  if (sector < kSmallSectors) return sector * kSmallSectorBlocks;
  return kFirstLargeBlock + (sector - kSmallSectors) * kLargeSectorBlocks;
}

std::size_t blocks_in_sector(std::size_t sector) {
  return sector < kSmallSectors ? kSmallSectorBlocks : kLargeSectorBlocks;
}

// The trailer is the last block of its sector: 3 for sector 0, 240 + 16 - 1 = 255 for sector 39.
std::size_t trailer_of(std::size_t sector) { return first_block(sector) + blocks_in_sector(sector) - 1; }

bool is_trailer(std::size_t block) { return trailer_of(sector_of(block)) == block; }

std::size_t access_group(std::size_t block) {
  const std::size_t sector = sector_of(block);
  const std::size_t index = block - first_block(sector);
  // In a 4-block sector the position is the group itself, and position 3 is the trailer.
  if (blocks_in_sector(sector) == kSmallSectorBlocks) return index;
  return index == kLargeSectorBlocks - 1 ? 3 : index / 5;
}

std::uint16_t default_atqa(CardType type, std::size_t uid_len) {
  // Low ATQA byte (first on air): b8-b7 UID size, b5-b1 the anticollision bit.
  const std::uint8_t size_bits = uid_len == 10 ? 0x80 : uid_len == 7 ? 0x40 : 0x00;
  const std::uint8_t frame_bit = type == CardType::Mifare4K ? 0x02 : 0x04;
  // The second byte on air stays 00: a 1K with a 7-byte UID gives 0x4400, a 4K with a 4-byte UID
  // 0x0200.
  return std::uint16_t((size_bits | frame_bit) << 8);
}

std::uint8_t default_sak(CardType type) {
  switch (type) {
    case CardType::MifareMini: return 0x09;
    case CardType::Mifare1K: return 0x08;
    case CardType::Mifare4K: return 0x18;
    default: break;
  }
  return 0x08;
}

// The type must be a MIFARE Classic: for other kinds mem is empty, yet block 0 is filled without
// asking. Block 0 takes UID, SAK and ATQA, then manufacturer bytes up to 16; a 7-byte UID uses 7 +
// 3 bytes and leaves 6 for them.
std::vector<std::uint8_t> factory_memory(CardType type, const std::vector<std::uint8_t> &uid, std::uint8_t sak,
                                         std::uint16_t atqa) {
  std::vector<std::uint8_t> mem(memory_bytes(type), 0);
  std::size_t i = 0;
  for (; i < uid.size() && i < kBlockSize; ++i) mem[i] = uid[i];
  // Only a 4-byte UID is followed by its BCC, the XOR of the four bytes; load_dump recognises such
  // a UID by it.
  if (uid.size() == 4) {
    mem[i++] = std::uint8_t(uid[0] ^ uid[1] ^ uid[2] ^ uid[3]);
  }
  if (i + 3 <= kBlockSize) {
    mem[i++] = sak;
    mem[i++] = std::uint8_t(atqa >> 8);
    mem[i++] = std::uint8_t(atqa);
  }
  for (std::size_t k = 0; i < kBlockSize; ++i, ++k) mem[i] = kManufacturerData[k % 8];
  for (std::size_t s = 0; s < sector_count(type); ++s)
    std::memcpy(&mem[trailer_of(s) * kBlockSize], kTransportTrailer, kBlockSize);
  return mem;
}

// The transport bytes FF 07 80 give c1 = 0, c2 = 0, c3 = 8: bit g of each belongs to group g, so
// groups 0-2 get 000 and the trailer 001. cond is filled even when the result is false, so check
// the result before using it.
bool decode_access(const std::uint8_t b[3], std::uint8_t cond[4]) {
  const unsigned c1 = b[1] >> 4, c2 = b[2] & 0x0F, c3 = b[2] >> 4;
  const bool ok = (b[0] & 0x0F) == (~c1 & 0x0F) && (b[0] >> 4) == (~c2 & 0x0F) && (b[1] & 0x0F) == (~c3 & 0x0F);
  for (int g = 0; g < 4; ++g) cond[g] = std::uint8_t((((c1 >> g) & 1) << 2) | (((c2 >> g) & 1) << 1) | ((c3 >> g) & 1));
  return ok;
}

// Inverse of decode_access, with the inverted copies made to match: conditions 0, 0, 0, 1 give FF
// 07 80.
void encode_access(const std::uint8_t cond[4], std::uint8_t b[3]) {
  unsigned c1 = 0, c2 = 0, c3 = 0;
  for (int g = 0; g < 4; ++g) {
    c1 |= ((cond[g] >> 2) & 1u) << g;
    c2 |= ((cond[g] >> 1) & 1u) << g;
    c3 |= (cond[g] & 1u) << g;
  }
  b[0] = std::uint8_t(((~c2 & 0x0F) << 4) | (~c1 & 0x0F));
  b[1] = std::uint8_t((c1 << 4) | (~c3 & 0x0F));
  b[2] = std::uint8_t((c3 << 4) | c2);
}

// The order of the DataOp enumerators must stay that of the columns of kDataTable.
bool data_allowed(std::uint8_t cond, DataOp op, Key key) { return has(kDataTable[cond & 7][int(op)], key); }

TrailerRights trailer_rights(std::uint8_t cond, Key key) {
  const std::uint8_t *row = kTrailerTable[cond & 7];
  // Filled by position, so the fields of TrailerRights must keep the column order of
  // kTrailerTable.
  return {has(row[0], key), has(row[1], key), has(row[2], key), has(row[3], key), has(row[4], key)};
}

bool key_b_readable(std::uint8_t trailer_cond) { return kTrailerTable[trailer_cond & 7][3] != NEVER; }

bool value_block_valid(const std::uint8_t v[16]) {
  for (int i = 0; i < 4; ++i) {
    // ~ works on a promoted int: without the cast, ~0x01 would be -2 and never equal the byte
    // 0xFE.
    if (v[i] != v[8 + i] || v[i] != std::uint8_t(~v[4 + i])) return false;
  }
  return v[12] == v[14] && v[13] == v[15] && v[12] == std::uint8_t(~v[13]);
}

std::int32_t value_of(const std::uint8_t v[16]) {
  // Least significant byte first, so FE FF FF FF reads as -2.
  const std::uint32_t u =
      std::uint32_t(v[0]) | std::uint32_t(v[1]) << 8 | std::uint32_t(v[2]) << 16 | std::uint32_t(v[3]) << 24;
  return std::int32_t(u);
}

// Value 1 with adr 4 gives 01 00 00 00, FE FF FF FF, 01 00 00 00, 04 FB 04 FB, which
// value_block_valid accepts.
void make_value_block(std::int32_t value, std::uint8_t adr, std::uint8_t v[16]) {
  const std::uint32_t u = std::uint32_t(value);
  for (int i = 0; i < 4; ++i) {
    v[i] = v[8 + i] = std::uint8_t(u >> (8 * i));
    v[4 + i] = std::uint8_t(~v[i]);
  }
  v[12] = v[14] = adr;
  v[13] = v[15] = std::uint8_t(~adr);
}

}  // namespace sim::classic

// MIFARE Classic memory: layout of Mini, 1K and 4K, sector trailers and
// their access conditions, value blocks, and the content of a new card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cards.h"

namespace sim::classic {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kMiniBytes = 320;     // 5 sectors of 4 blocks
constexpr std::size_t k1KBytes = 1024;      // 16 sectors of 4 blocks
constexpr std::size_t k4KBytes = 4096;      // 32 sectors of 4 blocks, 8 of 16
constexpr std::uint8_t kCascadeBit = 0x04;  // SAK b3: UID not complete

std::size_t memory_bytes(CardType type);  // 0 for a kind that is not a MIFARE Classic
std::size_t block_count(CardType type);
std::size_t sector_count(CardType type);
// Sector of an absolute block number; the 4K's sectors 32-39 hold 16 blocks.
std::size_t sector_of(std::size_t block);
std::size_t first_block(std::size_t sector);
std::size_t blocks_in_sector(std::size_t sector);
std::size_t trailer_of(std::size_t sector);
bool is_trailer(std::size_t block);
// Which access-condition group (0-2 data, 3 trailer) governs a block; in the
// 16-block sectors groups 0-2 cover blocks 0-4, 5-9 and 10-14.
std::size_t access_group(std::size_t block);

// Defaults of a card type for a UID of uid_len bytes (facts: ATQA b8-b7 give the UID size).
std::uint16_t default_atqa(CardType type, std::size_t uid_len);  // first byte on air in bits 15-8
std::uint8_t default_sak(CardType type);

// A new card: block 0 from the UID, every trailer FF*6 FF 07 80 69 FF*6, data zero.
std::vector<std::uint8_t> factory_memory(CardType type, const std::vector<std::uint8_t> &uid, std::uint8_t sak,
                                         std::uint16_t atqa);

enum class Key { A, B };

// Access conditions C1 C2 C3 (as a 3-bit number C1<<2 | C2<<1 | C3) of the four
// groups of a sector (0-2 data, 3 trailer) from trailer bytes 6-8.  False if the
// inverted copies do not match: such a sector is blocked.
bool decode_access(const std::uint8_t bytes6_8[3], std::uint8_t cond[4]);
void encode_access(const std::uint8_t cond[4], std::uint8_t bytes6_8[3]);

enum class DataOp { Read, Write, Increment, DecrementTransferRestore };
bool data_allowed(std::uint8_t cond, DataOp op, Key key);

struct TrailerRights {
  bool key_a_write, access_read, access_write, key_b_read, key_b_write;
};
TrailerRights trailer_rights(std::uint8_t cond, Key key);
// Trailer conditions 000, 010 and 001 make key B readable; key B then
// cannot serve for memory access.
bool key_b_readable(std::uint8_t trailer_cond);

// Value block: value, ~value, value, adr, ~adr, adr, ~adr.
bool value_block_valid(const std::uint8_t block[16]);
std::int32_t value_of(const std::uint8_t block[16]);
void make_value_block(std::int32_t value, std::uint8_t adr, std::uint8_t block[16]);

}  // namespace sim::classic

// MIFARE Classic access conditions: bytes 6-8 of a sector trailer, the
// C1C2C3 of each block group they hold, and what key A and key B may do.
//
// Layout (data sheet Fig. 10, "_b" inverted), block group 3 = the trailer:
//   byte 6: C2_3b C2_2b C2_1b C2_0b C1_3b C1_2b C1_1b C1_0b
//   byte 7: C1_3  C1_2  C1_1  C1_0  C3_3b C3_2b C3_1b C3_0b
//   byte 8: C3_3  C3_2  C3_1  C3_0  C2_3  C2_2  C2_1  C2_0
// A card that finds the inverted copies disagreeing blocks the whole sector
// for good, so nothing here ever produces such bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cardops {

// C1C2C3 of one block group as a number: C1 is bit 2, C2 bit 1, C3 bit 0
// ("011" = 3).
using Condition = std::uint8_t;

struct AccessBits {
  std::array<Condition, 4> group{};  // data groups 0-2, trailer 3
  bool operator==(const AccessBits &) const = default;
};

// The three bytes, inverted nibbles included.
std::array<std::uint8_t, 3> encode_access(const AccessBits &bits);
// nullopt when an inverted nibble disagrees with its plain copy.
std::optional<AccessBits> decode_access(std::span<const std::uint8_t, 3> bytes);
// The transport configuration FF 07 80: data 000, trailer 001.
AccessBits transport_access();

std::string condition_text(Condition c);                            // "011"
std::optional<Condition> parse_condition(const std::string &text);  // "011" -> 3

enum class Right { never, key_a, key_b, both };
const char *right_text(Right r);  // "never", "A", "B", "A|B"

struct DataRights {
  Right read, write, increment, decrement;  // decrement stands for decrement, transfer and restore
};
struct TrailerRights {
  Right key_a_read, key_a_write, access_read, access_write, key_b_read, key_b_write;
};

// The data sheet's tables (MIFARE Classic 1K, Tables 7 and 8).
DataRights data_rights(Condition c);
TrailerRights trailer_rights(Condition c);
// Trailer conditions 000, 010 and 001 let key A read key B; key B then does
// not serve for authentication, so every "B" of the sector means never.
bool key_b_readable(Condition trailer);
// A right as it works with this trailer condition (B dropped when key B is readable).
Right effective(Right r, Condition trailer);

// What a trailer with these access bits takes away for good: empty when
// some key may still write the access bits.  Each entry says one right that
// nobody will ever have again ("the access bits", "key A", "block 1 write").
std::vector<std::string> permanent_losses(const AccessBits &bits);

}  // namespace cardops

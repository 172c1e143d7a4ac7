// MIFARE Classic 1K and 4K as NDEF tags: the MIFARE Application Directory
// (MAD1 in sector 0, MAD2 in sector 16 of a 4K) with its CRC-8, the NDEF
// sectors (AID 03E1 as the bytes stand on the card), their keys and sector
// trailers, the message laid across sectors with the trailers skipped, and
// the block writes that format a card in transport state.  The caller
// authenticates and reads or writes the blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ndef.h"
#include "ndef_tlv.h"

namespace ndef::classic {

using Key = std::array<std::uint8_t, 6>;
using Block = std::array<std::uint8_t, 16>;
inline constexpr std::size_t block_size = 16;
// MAD1: blocks 1-2 of sector 0; MAD2: blocks 64-66 (sector 16 of a 4K).
using Mad1Bytes = std::array<std::uint8_t, 32>;
using Mad2Bytes = std::array<std::uint8_t, 48>;

// Key A of the MAD sectors (public: anyone may read the directory).
inline constexpr Key mad_key_a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
// Key A of the NDEF sectors (public: anyone may read, and here write, the message).
inline constexpr Key ndef_key_a{0xD3, 0xF7, 0xD3, 0xF7, 0xD3, 0xF7};
// Both keys of a card as delivered.
inline constexpr Key transport_key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Key B written by plan_format unless the caller names another.  Chosen:
// the transport key, so whoever formats a card can later give it back its
// transport state; a caller that wants the card closed passes a secret.
inline constexpr Key default_key_b = transport_key;

// Sector trailer bytes 6-9: access bits (bytes 6-8) and general purpose byte.
using AccessBytes = std::array<std::uint8_t, 3>;
inline constexpr AccessBytes transport_access{0xFF, 0x07, 0x80};  // data 000, trailer 001
inline constexpr std::uint8_t transport_gpb = 0x69;
inline constexpr AccessBytes mad_access{0x78, 0x77, 0x88};             // data 100 (read A|B, write B), trailer 011
inline constexpr AccessBytes ndef_access{0x7F, 0x07, 0x88};            // data 000, trailer 011
inline constexpr AccessBytes ndef_read_only_access{0x07, 0x8F, 0x0F};  // data 010, trailer 110: irreversible
inline constexpr std::uint8_t gpb_mad1 = 0xC1;                         // DA=1 MA=1 ADV=01
inline constexpr std::uint8_t gpb_mad2 = 0xC2;                         // ADV=10
inline constexpr std::uint8_t gpb_ndef_read_write = 0x40;              // version 1.0, read and write free
inline constexpr std::uint8_t gpb_ndef_read_only = 0x43;

// An application identifier as its two bytes stand in the MAD (low byte
// first): application code, then function cluster code.  The NDEF AID is
// written 03 E1 on the card (function cluster E1h, application 03h).
struct Aid {
  std::uint8_t application = 0;
  std::uint8_t cluster = 0;
  bool operator==(const Aid &) const = default;
};
inline constexpr Aid aid_free{0x00, 0x00};
inline constexpr Aid aid_defect{0x01, 0x00};
inline constexpr Aid aid_reserved{0x02, 0x00};
inline constexpr Aid aid_additional_directory{0x03, 0x00};
inline constexpr Aid aid_card_holder{0x04, 0x00};
inline constexpr Aid aid_not_applicable{0x05, 0x00};
inline constexpr Aid aid_ndef{0x03, 0xE1};

enum class CardSize { classic_1k, classic_4k };
std::size_t sector_count(CardSize size);  // 16 or 40
constexpr int mad2_sector = 16;

// Block numbers: sectors 0..31 have 4 blocks, sectors 32..39 (4K) 16.
std::uint8_t first_block(int sector);
std::size_t block_count(int sector);
std::uint8_t trailer_block(int sector);
int sector_of(std::uint8_t block);

// CRC-8 of the MAD: polynomial x^8+x^4+x^3+x^2+1 (1Dh), most significant bit
// first, preset C7h (E3h bit-reversed), no final XOR.
std::uint8_t mad_crc(ByteView bytes);

struct Mad {
  std::uint8_t info = 0;   // MAD1 info byte: bits 5-0 the card publisher's sector
  std::uint8_t info2 = 0;  // MAD2 info byte (4K)
  bool has_mad2 = false;
  std::vector<Aid> aids;  // by sector number; [0] and [16] (the MAD's own) stay aid_free
};

// Blocks 1 and 2 of sector 0 (32 bytes) and, for a 4K with MAD2, blocks 64-66
// (48 bytes; empty when the card has no MAD2).  Refused (Error, offsets are
// card byte addresses block × 16 + byte): a CRC that does not match (byte
// 16, 1024), an info byte naming a sector the card does not have or a MAD
// sector (17, 1025), MAD2 on a 1K.
Mad parse_mad(ByteView sector0_blocks, ByteView sector16_blocks, CardSize size);
Mad1Bytes encode_mad1(const Mad &mad);  // blocks 1-2, CRC filled in
Mad2Bytes encode_mad2(const Mad &mad);  // blocks 64-66, CRC filled in

// The MAD version a sector 0 general purpose byte announces: 0 when its DA
// bit (7) is clear (no MAD), else its low two bits (1 = MAD1, 2 = MAD2).
int mad_version(std::uint8_t gpb);
// An NDEF sector's general purpose byte allows writing (bits 1-0 = 00).
bool ndef_sector_writable(std::uint8_t gpb);

// The NDEF sectors: the run of sectors with AID 03E1 that starts at the
// lowest one (sector 16 of a 4K may lie inside it).  NDEF sectors after a
// gap are not part of the message and are left out.  Empty when none.
std::vector<int> ndef_sectors(const Mad &mad);
// The data blocks of those sectors in order, trailers (and sector 16) left out.
std::vector<std::uint8_t> data_blocks(std::span<const int> sectors);
// Bytes of TLV stream the sectors hold.
std::size_t stream_capacity(std::span<const int> sectors);

// Sector trailers: key A | access bytes | GPB | key B.
Block trailer(const Key &key_a, const AccessBytes &access, std::uint8_t gpb, const Key &key_b);
Block mad_trailer(const Key &key_b, std::uint8_t gpb = gpb_mad1);
Block ndef_trailer(const Key &key_b, bool read_only = false);
// Bytes 6-9 read back from a trailer are those of a card as delivered.
bool is_transport_trailer(ByteView trailer);

// One block write: authenticate the block's sector with key A `key` (if not
// already), then write `data`.
struct BlockWrite {
  std::uint8_t block = 0;
  Block data{};
  Key key{};
  bool operator==(const BlockWrite &) const = default;
};

// The message as the TLV stream of the NDEF sectors (03 L message FE, then
// zero padding to a whole block), written with the NDEF key in the order
// that keeps the card readable: the first block with length 00, the other
// blocks, the first block with the real length.  Refused before anything
// (Error, too_large) when the stream does not fit.
std::vector<BlockWrite> plan_write(ByteView message, std::span<const int> sectors, const Key &key = ndef_key_a);

// A card in transport state (keys FF..FF, access FF 07 80 69 in every
// sector, which the caller checks) as an NDEF tag with an empty message:
// every sector but the MAD's marked 03E1.  Order: each NDEF sector's data
// blocks, then its trailer; MAD2 (4K: blocks 64-66, then trailer 67); MAD1
// (blocks 1, 2) and sector 0's trailer last, so a card taken away early has
// no directory yet and reads as "no NDEF", never as a directory pointing at
// sectors it cannot open.  Every write authenticates with the transport key.
std::vector<BlockWrite> plan_format(CardSize size, const Key &key_b = default_key_b);

// The MAD plan_format writes (info byte 01h, every sector NDEF).
Mad ndef_mad(CardSize size);

}  // namespace ndef::classic

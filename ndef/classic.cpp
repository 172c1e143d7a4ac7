/*
 * Works out how an NDEF message lies on a MIFARE Classic card: which sectors the directory (MAD)
 * assigns to NDEF, which blocks carry the message and in what order to write them. Nothing here
 * talks to a card; the plan functions return block writes, each with its data and key, meant to be
 * carried out in list order. The sectors that ndef_sectors finds in a parsed directory go to
 * data_blocks, whose block order is the order of the byte stream, and plan_write fills those
 * blocks. plan_format builds a fresh directory with ndef_mad and the two encoders.
 */
#include "ndef_classic.h"

#include <algorithm>
#include <string>

namespace ndef::classic {

namespace {

std::string hex2(std::uint8_t b) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return std::string{digits[b >> 4], digits[b & 0x0F]} + "h";
}

constexpr std::size_t mad1_address = 1 * block_size;   // block 1 byte 0
constexpr std::size_t mad2_address = 64 * block_size;  // block 64 byte 0
constexpr std::size_t mad1_sectors = 15;               // sectors 1..15
constexpr std::size_t mad2_sectors = 23;               // sectors 17..39

// The low six bits can name sectors 0..63, more than either card has. Sector 16 on a 1K already
// fails the range check, so the second test matters only for a 4K. A value of 0 passes.
void check_info(std::uint8_t info, std::size_t address, const char *field, CardSize size) {
  const int publisher = info & 0x3F;  // bits 7-6 are reserved and not looked at
  if (publisher >= static_cast<int>(sector_count(size)))
    throw Error(ErrorKind::malformed, field, address,
                "names sector " + std::to_string(publisher) + ", the card has sectors 0.." +
                    std::to_string(sector_count(size) - 1));
  if (publisher == mad2_sector && size == CardSize::classic_4k)
    throw Error(ErrorKind::malformed, field, address, "names sector 16, which holds the MAD itself");
}

}  // namespace

std::size_t sector_count(CardSize size) { return size == CardSize::classic_1k ? 16 : 40; }

// The first 32 sectors have 4 blocks and the later ones 16: sector 15 starts at block 60, sector
// 32 at 128 and sector 39 at 128 + 7 * 16 = 240, with its trailer at 255.
std::uint8_t first_block(int sector) {
  return static_cast<std::uint8_t>(sector < 32 ? sector * 4 : 128 + (sector - 32) * 16);
}
std::size_t block_count(int sector) { return sector < 32 ? 4 : 16; }
std::uint8_t trailer_block(int sector) {
  return static_cast<std::uint8_t>(first_block(sector) + block_count(sector) - 1);
}
int sector_of(std::uint8_t block) { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }

// CRC-8 with the high bit first, start value C7 and polynomial 1D. Without input the result is C7;
// the single byte 01 gives 7B.
std::uint8_t mad_crc(ByteView bytes) {
  std::uint8_t crc = 0xC7;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x1D : crc << 1);
  }
  return crc;
}

// A wrong view size is the caller's mistake and throws invalid_argument, while bad card contents
// throw Error. An empty s16 means that no MAD2 was read: has_mad2 is not set here and, on a 4K,
// sectors 17..39 stay aid_free.
Mad parse_mad(ByteView s0, ByteView s16, CardSize size) {
  if (s0.size() != 2 * block_size) throw std::invalid_argument("MAD1 is blocks 1 and 2 of sector 0 (32 bytes)");
  if (!s16.empty() && s16.size() != 3 * block_size) throw std::invalid_argument("MAD2 is blocks 64 to 66 (48 bytes)");
  if (!s16.empty() && size != CardSize::classic_4k)
    throw Error(ErrorKind::malformed, "MAD2 on a card that is not a 4K (no sector 16)");
  // The CRC in byte 0 covers the bytes after it, and it is checked before any of them is used.
  const std::uint8_t crc1 = mad_crc(s0.subspan(1));
  if (crc1 != s0[0])
    throw Error(ErrorKind::malformed, "MAD1 CRC", mad1_address,
                "is " + hex2(s0[0]) + ", the directory's bytes give " + hex2(crc1));
  check_info(s0[1], mad1_address + 1, "MAD1 info byte", size);
  Mad mad;
  mad.info = s0[1];
  mad.aids.assign(sector_count(size), aid_free);
  // Byte 0 is the CRC and byte 1 the info byte, so the entry of sector s falls at 2 * s: sector 1
  // at bytes 2 and 3, sector 15 at 30 and 31.
  for (std::size_t s = 1; s <= mad1_sectors; ++s) mad.aids[s] = Aid{s0[2 * s], s0[2 * s + 1]};
  if (!s16.empty()) {
    const std::uint8_t crc2 = mad_crc(s16.subspan(1));
    if (crc2 != s16[0])
      throw Error(ErrorKind::malformed, "MAD2 CRC", mad2_address,
                  "is " + hex2(s16[0]) + ", the directory's bytes give " + hex2(crc2));
    check_info(s16[1], mad2_address + 1, "MAD2 info byte", size);
    mad.info2 = s16[1];
    mad.has_mad2 = true;
    // Entries start at sector 17, so i = 0 reads bytes 2 and 3 and i = 22 reads bytes 46 and 47
    // for sector 39.
    for (std::size_t i = 0; i < mad2_sectors; ++i) mad.aids[17 + i] = Aid{s16[2 + 2 * i], s16[3 + 2 * i]};
  }
  return mad;
}

Mad1Bytes encode_mad1(const Mad &mad) {
  Mad1Bytes out{};
  out[1] = mad.info;
  // A directory with fewer entries than the MAD has room for leaves the remaining bytes zero.
  for (std::size_t s = 1; s <= mad1_sectors && s < mad.aids.size(); ++s) {
    out[2 * s] = mad.aids[s].application;
    out[2 * s + 1] = mad.aids[s].cluster;
  }
  // This has to come last, as the CRC covers the info byte and all entries written above.
  out[0] = mad_crc(ByteView(out).subspan(1));
  return out;
}

Mad2Bytes encode_mad2(const Mad &mad) {
  Mad2Bytes out{};
  out[1] = mad.info2;
  for (std::size_t i = 0; i < mad2_sectors && 17 + i < mad.aids.size(); ++i) {
    out[2 + 2 * i] = mad.aids[17 + i].application;
    out[3 + 2 * i] = mad.aids[17 + i].cluster;
  }
  out[0] = mad_crc(ByteView(out).subspan(1));
  return out;
}

// The top bit says whether the card has a MAD at all; only then do the low two bits give its
// version. C1 gives 1, C2 gives 2 and 69 gives 0.
int mad_version(std::uint8_t gpb) { return (gpb & 0x80) ? (gpb & 0x03) : 0; }
bool ndef_sector_writable(std::uint8_t gpb) { return (gpb & 0x03) == 0; }

// Returns the first unbroken run of NDEF sectors, wherever it starts. Entries 3, 4 and 6 give {3,
// 4}, while 14, 15 and 17 give all three because sector 16 does not end a run.
std::vector<int> ndef_sectors(const Mad &mad) {
  std::vector<int> out;
  for (std::size_t s = 1; s < mad.aids.size(); ++s) {
    if (s == mad2_sector) continue;  // the MAD2 sector may sit inside the run
    if (mad.aids[s] == aid_ndef) {
      out.push_back(static_cast<int>(s));
    } else if (!out.empty()) {
      break;
    }
  }
  return out;
}

std::vector<std::uint8_t> data_blocks(std::span<const int> sectors) {
  std::vector<std::uint8_t> out;
  for (int s : sectors) {
    // b + 1 stops before the last block, the trailer, which holds keys and access bits: sector 1
    // gives blocks 4, 5 and 6. Sectors 1..15 give 45 blocks, or 720 bytes.
    for (std::size_t b = 0; b + 1 < block_count(s); ++b) out.push_back(static_cast<std::uint8_t>(first_block(s) + b));
  }
  return out;
}

std::size_t stream_capacity(std::span<const int> sectors) { return data_blocks(sectors).size() * block_size; }

// The trailer is key A in bytes 0..5, the access bytes in 6..8, the general purpose byte in 9 and
// key B in 10..15.
Block trailer(const Key &key_a, const AccessBytes &access, std::uint8_t gpb, const Key &key_b) {
  Block t{};
  std::copy(key_a.begin(), key_a.end(), t.begin());
  std::copy(access.begin(), access.end(), t.begin() + 6);
  t[9] = gpb;
  std::copy(key_b.begin(), key_b.end(), t.begin() + 10);
  return t;
}

Block mad_trailer(const Key &key_b, std::uint8_t gpb) { return trailer(mad_key_a, mad_access, gpb, key_b); }

Block ndef_trailer(const Key &key_b, bool read_only) {
  return read_only ? trailer(ndef_key_a, ndef_read_only_access, gpb_ndef_read_only, key_b)
                   : trailer(ndef_key_a, ndef_access, gpb_ndef_read_write, key_b);
}

// The key bytes are not compared, since key A does not read back from a card.
bool is_transport_trailer(ByteView t) {
  return t.size() == block_size && t[6] == transport_access[0] && t[7] == transport_access[1] &&
         t[8] == transport_access[2] && t[9] == transport_gpb;
}

std::vector<BlockWrite> plan_write(ByteView message, std::span<const int> sectors, const Key &key) {
  const std::vector<std::uint8_t> blocks = data_blocks(sectors);
  if (blocks.empty()) throw Error(ErrorKind::not_formatted, "the card has no NDEF sector");
  Bytes stream = ndef_tlv(message);
  const std::size_t room = blocks.size() * block_size;
  if (stream.size() > room) {
    // The TLV header takes 2 bytes for messages up to 254 bytes and 4 from 255 on, so the long
    // form needs room for 259. A room of 720 holds 716 bytes, 256 holds 254 and 48 holds 46.
    const std::size_t most = room >= 4 + 0xFF ? room - 4 : std::min<std::size_t>(room >= 2 ? room - 2 : 0, 0xFE);
    throw Error(ErrorKind::too_large, "the message is " + std::to_string(message.size()) +
                                          " bytes, the card's NDEF sectors have room for " + std::to_string(most));
  }
  // A stream that fills the room exactly gets no terminator, as no byte is left for it.
  if (stream.size() < room) stream.push_back(tlv_type::terminator);
  stream.resize((stream.size() + block_size - 1) / block_size * block_size, 0x00);

  const auto block_data = [&](std::size_t i) {
    Block b{};
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(i * block_size), block_size, b.begin());
    return b;
  };
  std::vector<BlockWrite> plan;
  Block first = block_data(0);
  const Block final_first = first;
  first[1] = 0x00;  // a 1-byte length of 0: the card reads as empty until the last write
  plan.push_back({blocks[0], first, key});
  for (std::size_t i = 1; i < stream.size() / block_size; ++i) plan.push_back({blocks[i], block_data(i), key});
  // A 20-byte message makes a 23-byte stream in two blocks, and so three writes: the first block
  // with length 0, the second block, then the first block with its real length. An empty message
  // needs no second pass.
  if (final_first != first) plan.push_back({blocks[0], final_first, key});
  return plan;
}

Mad ndef_mad(CardSize size) {
  Mad mad;
  mad.info = 0x01;
  mad.aids.assign(sector_count(size), aid_ndef);
  mad.aids[0] = aid_free;
  if (size == CardSize::classic_4k) {
    mad.aids[mad2_sector] = aid_free;
    mad.has_mad2 = true;
    mad.info2 = 0x01;  // chosen like MAD1's; no source gives MAD2's info byte of an NDEF card
  }
  return mad;
}

// Writes every block except block 0: 63 writes on a 1K, 255 on a 4K. Sector 0 comes last, so the
// directory names the NDEF sectors only after they have been prepared.
std::vector<BlockWrite> plan_format(CardSize size, const Key &key_b) {
  const Mad mad = ndef_mad(size);
  std::vector<BlockWrite> plan;
  const auto put = [&](std::uint8_t block, ByteView data) {
    BlockWrite w;
    w.block = block;
    // Copies a whole block, so data must hold at least 16 bytes.
    std::copy_n(data.begin(), block_size, w.data.begin());
    w.key = transport_key;
    plan.push_back(w);
  };
  const std::array<std::uint8_t, block_size> zero{};
  bool first_ndef = true;
  for (int s = 1; s < static_cast<int>(sector_count(size)); ++s) {
    if (s == mad2_sector && size == CardSize::classic_4k) continue;
    for (std::size_t b = 0; b + 1 < block_count(s); ++b) {
      if (first_ndef && b == 0) {
        Block empty{};
        empty[0] = tlv_type::ndef_message;  // 03 00 FE: the empty NDEF TLV
        empty[1] = 0x00;
        empty[2] = tlv_type::terminator;
        put(first_block(s), empty);
      } else {
        put(static_cast<std::uint8_t>(first_block(s) + b), zero);
      }
    }
    first_ndef = false;
    // The trailer follows the sector's data blocks because it replaces the keys, and every write
    // in this plan uses transport_key.
    put(trailer_block(s), ndef_trailer(key_b));
  }
  const std::uint8_t gpb = size == CardSize::classic_4k ? gpb_mad2 : gpb_mad1;
  if (size == CardSize::classic_4k) {
    const auto mad2 = encode_mad2(mad);
    for (std::size_t b = 0; b < 3; ++b)
      put(static_cast<std::uint8_t>(first_block(mad2_sector) + b), ByteView(mad2).subspan(b * block_size, block_size));
    // Sector 16's own general purpose byte is chosen like sector 0's.
    put(trailer_block(mad2_sector), mad_trailer(key_b, gpb));
  }
  const auto mad1 = encode_mad1(mad);
  put(1, ByteView(mad1).first(block_size));
  put(2, ByteView(mad1).subspan(block_size, block_size));
  put(trailer_block(0), mad_trailer(key_b, gpb));
  return plan;
}

}  // namespace ndef::classic

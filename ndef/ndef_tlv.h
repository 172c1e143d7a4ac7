// The TLV blocks that hold an NDEF message in a tag's memory: the data area
// of an NFC Forum Type 2 tag (from page 4) and the NDEF sectors of a MIFARE
// Classic, concatenated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ndef.h"

namespace ndef {

namespace tlv_type {
inline constexpr std::uint8_t null_tlv = 0x00;        // padding: no length, no value
inline constexpr std::uint8_t lock_control = 0x01;    // 3-byte value: where the dynamic lock bits are
inline constexpr std::uint8_t memory_control = 0x02;  // 3-byte value: reserved bytes to skip
inline constexpr std::uint8_t ndef_message = 0x03;
inline constexpr std::uint8_t proprietary = 0xFD;
inline constexpr std::uint8_t terminator = 0xFE;  // no length, no value; the last TLV
}  // namespace tlv_type

// The largest value a 3-byte length (FF hh ll) gives; FFFFh is reserved.
inline constexpr std::size_t max_tlv_length = 0xFFFE;

struct Tlv {
  std::uint8_t type = 0;
  std::size_t offset = 0;        // address of the T byte
  std::size_t length = 0;        // of the value
  std::size_t length_size = 0;   // 0 (terminator), 1 or 3
  std::size_t value_offset = 0;  // address of the first value byte
  Bytes raw;                     // T, L and V as found (controls and proprietary TLVs)
};

// What a Lock Control or Memory Control TLV says: `size` bytes from tag
// byte address `address` (page × 4 + byte) are lock bits or reserved, and
// are not part of the TLV stream where they fall inside the data area.
struct ControlArea {
  std::size_t address = 0;
  std::size_t size = 0;           // bytes
  std::size_t lock_bits = 0;      // Lock Control only
  std::size_t bytes_per_bit = 0;  // Lock Control only: bytes locked by one bit
};

// Type 2 tags know Lock and Memory Control TLVs; the MIFARE Classic mapping
// has NULL, NDEF, Proprietary and Terminator TLVs only.
enum class Dialect { type2, classic };

struct TlvArea {
  std::vector<Tlv> tlvs;            // in order, NULL TLVs left out, up to the first NDEF TLV or the terminator
  std::optional<std::size_t> ndef;  // index in tlvs of the first NDEF TLV
  Bytes message;                    // its value (empty for length 0 or no NDEF TLV)
  std::vector<ControlArea> locks;
  std::vector<ControlArea> reserved;
  std::vector<ControlArea> skipped;  // the locks and reserved areas that lie inside the data area
  bool terminated = false;           // a Terminator TLV ended the walk
  // Offset in the area (not an address) where a new NDEF TLV would go when
  // there is none: the terminator, or the byte after the last TLV that is
  // not NULL.
  std::size_t end = 0;
  // Only with more_follows: the bytes ran out before the walk found the end
  // of the NDEF TLV or a terminator; read more and parse again.
  bool incomplete = false;
};

// Walks the TLVs of `area`, whose first byte has tag address `base` (16 for
// a Type 2 tag, 0 for the Classic NDEF stream, whose offsets are then
// positions in the concatenated data blocks).  Stops at the first NDEF TLV
// and copies its value, skipping lock and reserved bytes inside the area.
// Refused (Error, malformed): a length or value past the area, a control
// TLV whose length is not 3, an unknown TLV type, a 3-byte length FFFFh,
// more than max_control_tlvs control TLVs.  A control area outside the data
// area is kept in locks/reserved but changes nothing here.
inline constexpr std::size_t max_control_tlvs = 16;
// more_follows: `area` is the first part of a longer area; where its bytes
// run out the result says incomplete instead of refusing.
TlvArea parse_tlv_area(ByteView area, std::size_t base, Dialect dialect = Dialect::type2, bool more_follows = false);

// The NDEF message of an area: nullopt when there is no NDEF TLV, else the
// parsed message (empty for a TLV of length 0).
std::optional<Message> read_message(ByteView area, std::size_t base, Dialect dialect = Dialect::type2);

// The TLV bytes of one NDEF TLV holding `message`: 03, the length (1 byte up
// to FEh, else FF hh ll), the message.  Throws Error(too_large) above FFFEh.
Bytes ndef_tlv(ByteView message);

}  // namespace ndef

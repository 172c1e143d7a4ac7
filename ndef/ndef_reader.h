// Reading the NDEF message of a tag with as few reads as it takes, over
// read functions the caller supplies (rc522-card and rc522d give theirs,
// over the reader chip; the tests give a memory image).  The functions throw
// whatever their caller wants to see when the tag stops answering; the
// contents are judged here and refused with ndef::Error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ndef_classic.h"
#include "ndef.h"
#include "ndef_tlv.h"
#include "ndef_type2.h"

namespace ndef {

namespace type2 {

// READ: the 16 bytes of pages page..page+3.
using ReadPages = std::function<std::array<std::uint8_t, 16>(std::uint8_t page)>;

struct Content {
  CapabilityContainer cc;
  Bytes area;  // the data area bytes read (from page 4; all of it with whole_area)
  TlvArea tlvs;
  std::optional<Message> message;  // nullopt: no NDEF TLV
  std::size_t reads = 0;           // READ commands used
};

// Page 3 (CC) checked against `user_memory` (the chip's, from GET_VERSION),
// then the data area four pages at a time until the NDEF TLV (or the
// terminator, or the area's end) is in: a short message costs two READs.
// whole_area reads the whole data area (what plan_write needs).
Content read_tag(const ReadPages &read, std::size_t user_memory, bool whole_area = false);

// Page 3 (CC) checked and the whole data area read, nothing of it parsed:
// what erasing needs, which writes over an area that does not parse.
Content read_area(const ReadPages &read, std::size_t user_memory);

}  // namespace type2

namespace classic {

// Reads one block; `key` is the key A to authenticate the block's sector
// with (the function authenticates when the sector changes).
using ReadBlock = std::function<Block(std::uint8_t block, const Key &key)>;

struct Content {
  Mad mad;
  std::uint8_t mad_gpb = 0;        // sector 0's general purpose byte
  std::vector<int> sectors;        // the NDEF sectors
  bool writable = true;            // the first NDEF sector's general purpose byte allows writing
  Bytes stream;                    // the NDEF sectors' data blocks read
  std::optional<Message> message;  // nullopt: no NDEF TLV
  Bytes message_bytes;             // the NDEF TLV's value as stored (empty without one)
  std::size_t reads = 0;           // blocks read
};

// MAD1 with the public MAD key (and MAD2 on a 4K whose sector 0 says MAD2),
// then the NDEF sectors with the public NDEF key, sector by sector until the
// NDEF TLV is in.  Refused: a card without NDEF sectors (not_formatted) and
// what parse_mad and the TLV parser refuse.
Content read_card(const ReadBlock &read, CardSize size);

// Only the MAD, the NDEF sectors and whether they may be written (the first
// NDEF sector's trailer), not their data: what erasing needs, which writes
// over data that does not parse.
Content read_layout(const ReadBlock &read, CardSize size);

}  // namespace classic

}  // namespace ndef
